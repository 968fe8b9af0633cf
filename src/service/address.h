// The address rule: the textual IPv4 and IPv6 forms that clients may send.
#ifndef NETROSTER_SERVICE_ADDRESS_H_
#define NETROSTER_SERVICE_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace netroster {

// A parsed address: 16 bytes in network order, IPv4 in its IPv4-mapped form.
struct Address {
  std::array<uint8_t, 16> IP{};
  uint8_t Family = 0;  // 2 when IP has an IPv4 form (::ffff:a.b.c.d), else 10
};

// Parses the text as it stands: dotted IPv4 (four decimal numbers of at most
// 255, leading zeros meaning decimal) or IPv6 (hexadecimal groups, at most one
// "::", an optional dotted IPv4 tail). The first "." or ":" decides which.
// No blanks, zones, brackets or prefix lengths; nothing for any other text.
std::optional<Address> ParseAddress(std::string_view text);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_ADDRESS_H_
