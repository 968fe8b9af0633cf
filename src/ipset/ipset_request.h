// ipset requests: the common beginning of every ipset message, the set-name
// attribute and the TEST request for one element.
#ifndef NETROSTER_IPSET_IPSET_REQUEST_H_
#define NETROSTER_IPSET_IPSET_REQUEST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipset/ipset_error.h"
#include "netlink/netlink_request.h"

namespace netroster {

// nfnetlink subsystem of ipset: the high byte of every message type.
constexpr int NFNL_SUBSYS_IPSET = 6;
// Protocol version carried by every request.
constexpr uint8_t IPSET_PROTOCOL = 6;
// Longest set name the kernel takes, terminating NUL included.
constexpr int IPSET_MAXNAMELEN = 32;
// Value of the nfnetlink header's family.
constexpr uint8_t kNfgenFamilyNetlink = 16;  // AF_NETLINK

// Commands.
constexpr int IPSET_CMD_PROTOCOL = 1;
constexpr int IPSET_CMD_CREATE = 2;
constexpr int IPSET_CMD_DESTROY = 3;
constexpr int IPSET_CMD_FLUSH = 4;
constexpr int IPSET_CMD_RENAME = 5;
constexpr int IPSET_CMD_SWAP = 6;
constexpr int IPSET_CMD_LIST = 7;
constexpr int IPSET_CMD_SAVE = 8;
constexpr int IPSET_CMD_ADD = 9;
constexpr int IPSET_CMD_DEL = 10;
constexpr int IPSET_CMD_TEST = 11;
constexpr int IPSET_CMD_HEADER = 12;
constexpr int IPSET_CMD_TYPE = 13;

// Top-level attributes.
constexpr int IPSET_ATTR_PROTOCOL = 1;
constexpr int IPSET_ATTR_SETNAME = 2;
constexpr int IPSET_ATTR_DATA = 7;
// Attributes inside DATA.
constexpr int IPSET_ATTR_IP = 1;
constexpr int IPSET_ATTR_ETHER = 17;
// Attributes inside IP.
constexpr int IPSET_ATTR_IPADDR_IPV4 = 1;
constexpr int IPSET_ATTR_IPADDR_IPV6 = 2;

// One set element. Only MAC and IP reach the wire.
struct IPSetEntry {
  std::string Comment;
  std::optional<std::string> MAC;  // hardware address; sent when present, even empty
  std::optional<std::string> IP;   // 4 or 16 bytes, network order
  std::optional<uint32_t> Timeout;
  std::optional<uint64_t> Packets;
  std::optional<uint64_t> Bytes;
  bool Replace = false;
};

// The netlink flags of a command (without the NLM_F_REQUEST that
// NewNetlinkRequest adds); 0 for an unknown command.
int GetIpsetFlags(int cmd);

// Netlink header, nfnetlink header and protocol attribute of a command.
std::unique_ptr<NetlinkRequest> newIpsetRequest(int cmd);

// newIpsetRequest followed by the set-name attribute. The name is sent as
// given: neither its length nor its bytes are checked.
std::unique_ptr<NetlinkRequest> newIpsetRequestName(int cmd, std::string_view name);

// A TEST of the entry's address (and hardware address, when present) in
// the named set. An IPv4-mapped IPv6 address is sent as IPv4; an address
// that is neither 4 nor 16 bytes leaves the element empty.
std::unique_ptr<NetlinkRequest> newIpsetTestRequest(std::string_view name, const IPSetEntry& entry);

}  // namespace netroster

#endif  // NETROSTER_IPSET_IPSET_REQUEST_H_
