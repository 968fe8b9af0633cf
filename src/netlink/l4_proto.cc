// Transport protocol names; the daemon itself does not use them.
#include "netlink/l4_proto.h"

namespace netroster {

const std::map<uint8_t, std::string> L4ProtoMap = {{6, "tcp"}, {17, "udp"}};

}  // namespace netroster
