/*
 * Writes the 4-byte nfnetlink header: the family and version bytes, then the resource id with its
 * high byte first.
 */
#include "netlink/netlink_conntrack.h"

namespace netroster {

int Nfgenmsg::Len() const { return 4; }

std::string Nfgenmsg::Serialize() const {
  std::string out(4, '\0');
  out[0] = static_cast<char>(NfgenFamily);
  out[1] = static_cast<char>(Version);
  out[2] = static_cast<char>(ResId >> 8);
  out[3] = static_cast<char>(ResId & 0xFF);
  return out;
}

}  // namespace netroster
