// Outgoing netlink messages: the message header, its elements (nested
// attributes and the nfnetlink header) and their exact wire bytes.
//
// Header fields and attribute length/type fields are written in host byte
// order; payloads are copied unchanged.
#ifndef NETROSTER_NETLINK_NETLINK_REQUEST_H_
#define NETROSTER_NETLINK_NETLINK_REQUEST_H_

#include <linux/netlink.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace netroster {

// Flags, message types and attribute flags (NLM_F_REQUEST, NLMSG_ERROR,
// NLA_F_NESTED, ...) are the platform's, from <linux/netlink.h>.

// Size of the netlink message header on the wire.
constexpr int kNlMsghdrLen = 16;
// Largest length an attribute's 16-bit length field can state.
constexpr int kMaxAttrLen = 0xFFFF;

// The netlink message header (struct nlmsghdr).
struct NlMsghdr {
  uint32_t Len;    // whole message, header included
  uint16_t Type;
  uint16_t Flags;
  uint32_t Seq;
  uint32_t Pid;    // sender's port id; 0 in every request
};

// Host byte order.
enum class ByteOrder { kLittle, kBig };

// The host byte order, found once; safe under concurrent first use.
ByteOrder NativeEndian();

// 16- and 32-bit values in host byte order at p (no alignment needed).
uint16_t NativeUint16(const char* p);
uint32_t NativeUint32(const char* p);
void PutNativeUint16(char* p, uint16_t v);
void PutNativeUint32(char* p, uint32_t v);

// n raised to the next multiple of 4.
int rtaAlignOf(int n);

// One element of a message, or a nested element of an attribute.
class NetlinkRequestData {
 public:
  virtual ~NetlinkRequestData();
  // The element's own length (for an attribute, its length field).
  virtual int Len() const = 0;
  // The wire form; its length is always a multiple of 4.
  virtual std::string Serialize() const = 0;
};

// One netlink attribute (struct nlattr), with optional nested children.
class RtAttr : public NetlinkRequestData {
 public:
  RtAttr(uint16_t type, std::string data) : Type(type), Data(std::move(data)) {}

  // Without children: 4 + payload, unaligned. With children: the aligned
  // sum of header, payload and every child.
  int Len() const override;
  // Header, payload, children, each padded with zeros to a multiple of 4.
  // An attribute whose Len exceeds kMaxAttrLen gets the length field 0
  // rather than a truncated one, and keeps its full size, so that a carrier
  // of its bytes is refused by NetlinkRequest::Check like a parent.
  std::string Serialize() const override;

  // Appends a nested element.
  void AddChild(std::unique_ptr<NetlinkRequestData> child);
  // Makes an attribute, appends it as a child and returns it.
  RtAttr* AddRtAttr(int attr_type, std::string data);

  uint16_t Type;     // flag bits included
  std::string Data;  // payload, written unchanged

 private:
  std::vector<std::unique_ptr<NetlinkRequestData>> children_;
};

// A childless attribute with the low 16 bits of attr_type.
std::unique_ptr<RtAttr> NewRtAttr(int attr_type, std::string data);

// A one-byte payload.
std::string Uint8Attr(uint8_t v);
// The text's bytes followed by one 0 byte.
std::string ZeroTerminated(std::string_view s);

class SocketHandle;

// One netlink message under construction.
class NetlinkRequest {
 public:
  NlMsghdr hdr;  // the netlink message header; Len is set by Serialize
  std::vector<std::unique_ptr<NetlinkRequestData>> Data;  // in wire order
  std::string RawData;  // appended after Data, unaligned
  // Shared sockets for Execute, by netlink protocol number. Execute and the
  // sockets are the synchronous exchange (netlink_exec.h); the daemon itself
  // does not call it.
  std::map<int, std::shared_ptr<SocketHandle>> Sockets;

  // Appends an element; returns the request for chaining.
  NetlinkRequest& AddData(std::unique_ptr<NetlinkRequestData> data);
  // Appends bytes to the raw tail.
  NetlinkRequest& AddRawData(std::string_view raw);

  // Why the request cannot be put on the wire: an attribute longer than its
  // 16-bit length field ("netlink attribute too long") or a message longer
  // than its 32-bit one ("netlink message too long"). Empty when it can.
  Error Check() const;

  // The message bytes; stores the total length in hdr.Len. Empty, with
  // hdr.Len unchanged, when Check fails.
  std::string Serialize();

  // Sends the request and collects the payloads of its replies in the
  // calling thread, over the shared socket in Sockets[sock_type] or a
  // private socket of that protocol. res_type 0 takes replies of any type.
  // A non-zero reply code is returned as the system error number -code.
  std::pair<std::vector<std::string>, Error> Execute(int sock_type, uint16_t res_type);
};

// A request with Type proto, Flags NLM_F_REQUEST | flags and the next
// process-wide sequence number.
std::unique_ptr<NetlinkRequest> NewNetlinkRequest(int proto, int flags);

}  // namespace netroster

#endif  // NETROSTER_NETLINK_NETLINK_REQUEST_H_
