// Transport protocol names; the daemon itself does not use them.
#ifndef NETROSTER_NETLINK_L4_PROTO_H_
#define NETROSTER_NETLINK_L4_PROTO_H_

#include <cstdint>
#include <map>
#include <string>

namespace netroster {

// Transport protocol number to name: 6 "tcp", 17 "udp". Built during static
// initialisation, before any thread starts; read-only afterwards.
extern const std::map<uint8_t, std::string> L4ProtoMap;

}  // namespace netroster

#endif  // NETROSTER_NETLINK_L4_PROTO_H_
