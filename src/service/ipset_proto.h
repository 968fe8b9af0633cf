// Configured kernel sets in the form that classification tests them.
#ifndef NETROSTER_SERVICE_IPSET_PROTO_H_
#define NETROSTER_SERVICE_IPSET_PROTO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netroster {

// One configured kernel set to test.
struct IPSetProto {
  std::string SetName;  // the kernel set name, handed unchanged to the TEST request
  uint8_t Family = 0;   // 2: IPv4 set; 10: IPv6 set; 0: never tested

  bool operator==(const IPSetProto&) const = default;
};

// Reads one configured name as a URL reference. A name without scheme is an
// IPv4 set under its whole text; "ip://" and "ipv4://" give an IPv4 set and
// "ipv6://" an IPv6 set named by the host part (scheme compared without
// regard to case); any other scheme gives family 0 under the whole text.
// Gives nothing for a malformed name or an empty set name.
std::optional<IPSetProto> ParseSetName(std::string_view name);

// ParseSetName of every name, in order, leaving out those that give nothing.
std::vector<IPSetProto> GetSetsProto(const std::vector<std::string>& names);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_IPSET_PROTO_H_
