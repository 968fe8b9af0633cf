// The nfnetlink generic header.
#ifndef NETROSTER_NETLINK_NETLINK_CONNTRACK_H_
#define NETROSTER_NETLINK_NETLINK_CONNTRACK_H_

#include <cstdint>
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

}  // namespace netroster

#endif  // NETROSTER_NETLINK_NETLINK_CONNTRACK_H_
