#include "ipset/ipset_request.h"

#include "netlink/netlink_conntrack.h"

namespace netroster {

namespace {

// An attribute of outer_type holding the attribute inner_type with data.
// Held as a child rather than as serialized payload: the bytes are the same,
// and an inner attribute too long for its length field stays visible to
// NetlinkRequest::Check through the outer one.
std::unique_ptr<RtAttr> Wrapped(int outer_type, int inner_type, std::string data) {
  auto outer = NewRtAttr(outer_type, "");
  outer->AddChild(NewRtAttr(inner_type, std::move(data)));
  return outer;
}

// The 4 address bytes of an IPv4 or IPv4-mapped IPv6 address.
std::optional<std::string> IPv4Bytes(const std::string& ip) {
  static constexpr char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (ip.size() == 4) return ip;
  if (ip.size() == 16 && ip.compare(0, 12, kMappedPrefix, 12) == 0) return ip.substr(12);
  return std::nullopt;
}

}  // namespace

int GetIpsetFlags(int cmd) {
  switch (cmd) {
    case IPSET_CMD_CREATE:
      return NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
    case IPSET_CMD_DESTROY:
    case IPSET_CMD_FLUSH:
    case IPSET_CMD_RENAME:
    case IPSET_CMD_SWAP:
    case IPSET_CMD_ADD:
    case IPSET_CMD_DEL:
    case IPSET_CMD_TEST:
      return NLM_F_REQUEST | NLM_F_ACK;
    case IPSET_CMD_LIST:
    case IPSET_CMD_SAVE:
      return NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH;
    case IPSET_CMD_PROTOCOL:
    case IPSET_CMD_HEADER:
    case IPSET_CMD_TYPE:
      return NLM_F_REQUEST;
    default:
      return 0;
  }
}

std::unique_ptr<NetlinkRequest> newIpsetRequest(int cmd) {
  auto req = NewNetlinkRequest(cmd | (NFNL_SUBSYS_IPSET << 8), GetIpsetFlags(cmd));
  req->AddData(std::make_unique<Nfgenmsg>(kNfgenFamilyNetlink, 0, 0));
  req->AddData(NewRtAttr(IPSET_ATTR_PROTOCOL, Uint8Attr(IPSET_PROTOCOL)));
  return req;
}

std::unique_ptr<NetlinkRequest> newIpsetRequestName(int cmd, std::string_view name) {
  auto req = newIpsetRequest(cmd);
  req->AddData(NewRtAttr(IPSET_ATTR_SETNAME, ZeroTerminated(name)));
  return req;
}

std::unique_ptr<NetlinkRequest> newIpsetTestRequest(std::string_view name, const IPSetEntry& entry) {
  auto req = newIpsetRequestName(IPSET_CMD_TEST, name);
  auto data = NewRtAttr(IPSET_ATTR_DATA | NLA_F_NESTED, "");
  if (entry.MAC) {
    data->AddChild(Wrapped(IPSET_ATTR_ETHER | NLA_F_NESTED, IPSET_ATTR_ETHER | NLA_F_NET_BYTEORDER,
                           *entry.MAC));
  }
  if (entry.IP) {
    if (auto v4 = IPv4Bytes(*entry.IP)) {
      data->AddChild(Wrapped(IPSET_ATTR_IP | NLA_F_NESTED,
                             IPSET_ATTR_IPADDR_IPV4 | NLA_F_NET_BYTEORDER, *v4));
    } else if (entry.IP->size() == 16) {
      data->AddChild(Wrapped(IPSET_ATTR_IP | NLA_F_NESTED,
                             IPSET_ATTR_IPADDR_IPV6 | NLA_F_NET_BYTEORDER, *entry.IP));
    }
  }
  req->AddData(std::move(data));
  return req;
}

}  // namespace netroster
