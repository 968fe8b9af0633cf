// The nfnetlink generic header and the transport protocol names.
#ifndef NETROSTER_NETLINK_NETLINK_CONNTRACK_H_
#define NETROSTER_NETLINK_NETLINK_CONNTRACK_H_

#include <cstdint>
#include <map>
#include <string>

#include "netlink/netlink_request.h"

namespace netroster {

// The nfnetlink generic header (struct nfgenmsg): 4 bytes on the wire.
class Nfgenmsg : public NetlinkRequestData {
 public:
  Nfgenmsg(uint8_t family, uint8_t version, uint16_t res_id)
      : NfgenFamily(family), Version(version), ResId(res_id) {}

  // Always 4.
  int Len() const override;
  // Family, version, then the resource id in network byte order.
  std::string Serialize() const override;

  uint8_t NfgenFamily;
  uint8_t Version;
  uint16_t ResId;
};

// Transport protocol number to name: 6 "tcp", 17 "udp". Built during static
// initialisation, before any thread starts; read-only afterwards.
extern const std::map<uint8_t, std::string> L4ProtoMap;

}  // namespace netroster

#endif  // NETROSTER_NETLINK_NETLINK_CONNTRACK_H_
