/*
 * Builds the exact wire bytes of outgoing netlink messages. A request holds a list of elements
 * (attributes, possibly nested, or other headers) and a raw tail. Serialize runs Check first, then
 * appends each element's own bytes after a 16-byte header slot, and fills in the header last, once
 * the total length is known. An attribute works out its length recursively from its children,
 * padding each one to 4 bytes. Integer fields go through the Native helpers, which use the byte
 * order that NativeEndian probes once, and each new request takes its sequence number from one
 * process-wide atomic counter.
 */
#include "netlink/netlink_request.h"

#include <atomic>
#include <cstring>
#include <limits>

namespace netroster {

namespace {

// Process-wide request counter; lock-free: one fetch_add per request.
std::atomic<uint32_t> nextSeqNr{0};

}  // namespace

ByteOrder NativeEndian() {
  // A function-local static is initialised once, thread-safely.
  static const ByteOrder order = [] {
    uint32_t probe = 0x01020304;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    // A big-endian host stores the most significant byte 0x01 first; a little-endian host stores
    // 0x04 first.
    return first == 0x01 ? ByteOrder::kBig : ByteOrder::kLittle;
  }();
  return order;
}

uint16_t NativeUint16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (NativeEndian() == ByteOrder::kBig) return static_cast<uint16_t>(b[0] << 8 | b[1]);
  return static_cast<uint16_t>(b[1] << 8 | b[0]);
}

uint32_t NativeUint32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (NativeEndian() == ByteOrder::kBig) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  }
  // On a little-endian host b[0] is the lowest byte, so the bytes 04 03 02 01 give 0x01020304.
  return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}

void PutNativeUint16(char* p, uint16_t v) {
  auto* b = reinterpret_cast<unsigned char*>(p);
  bool big = NativeEndian() == ByteOrder::kBig;
  // Byte i of the value, counted from the least significant, goes to b[i] on a little-endian host
  // and to b[1 - i] on a big one; for example 0x1234 is written as 34 12 on a little-endian host.
  for (int i = 0; i < 2; ++i) b[big ? 1 - i : i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutNativeUint32(char* p, uint32_t v) {
  auto* b = reinterpret_cast<unsigned char*>(p);
  bool big = NativeEndian() == ByteOrder::kBig;
  for (int i = 0; i < 4; ++i) b[big ? 3 - i : i] = static_cast<unsigned char>(v >> (8 * i));
}

// For example 5 becomes 8, 8 stays 8 and 0 stays 0.
int rtaAlignOf(int n) { return (n + 3) & ~3; }

NetlinkRequestData::~NetlinkRequestData() = default;

int RtAttr::Len() const {
  // A 1-byte payload gives 5; the padding to 8 is added by whoever lays the attribute out.
  if (children_.empty()) return 4 + static_cast<int>(Data.size());
  int sum = 0;
  for (const auto& child : children_) sum += rtaAlignOf(child->Len());
  return rtaAlignOf(4 + static_cast<int>(Data.size()) + sum);
}

std::string RtAttr::Serialize() const {
  int len = Len();
  // The buffer is sized to the aligned length, so the padding bytes stay zero.
  std::string buf(rtaAlignOf(len), '\0');
  Data.copy(buf.data() + 4, Data.size());
  // The children start after the payload, padded to 4.
  size_t next = 4 + rtaAlignOf(static_cast<int>(Data.size()));
  for (const auto& child : children_) {
    std::string bytes = child->Serialize();
    bytes.copy(buf.data() + next, bytes.size());
    next += rtaAlignOf(static_cast<int>(bytes.size()));
  }
  // Too long for the field: length 0, which no reader accepts. The bytes
  // keep their full size, so whatever carries them is too long as well and
  // NetlinkRequest::Check refuses it.
  PutNativeUint16(buf.data(), len > kMaxAttrLen ? 0 : static_cast<uint16_t>(len));
  PutNativeUint16(buf.data() + 2, Type);
  return buf;
}

void RtAttr::AddChild(std::unique_ptr<NetlinkRequestData> child) {
  children_.push_back(std::move(child));
}

RtAttr* RtAttr::AddRtAttr(int attr_type, std::string data) {
  auto attr = NewRtAttr(attr_type, std::move(data));
  RtAttr* raw = attr.get();
  AddChild(std::move(attr));
  return raw;
}

std::unique_ptr<RtAttr> NewRtAttr(int attr_type, std::string data) {
  return std::make_unique<RtAttr>(static_cast<uint16_t>(attr_type), std::move(data));
}

std::string Uint8Attr(uint8_t v) { return std::string(1, static_cast<char>(v)); }

std::string ZeroTerminated(std::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

NetlinkRequest& NetlinkRequest::AddData(std::unique_ptr<NetlinkRequestData> data) {
  Data.push_back(std::move(data));
  return *this;
}

NetlinkRequest& NetlinkRequest::AddRawData(std::string_view raw) {
  RawData.append(raw);
  return *this;
}

Error NetlinkRequest::Check() const {
  // A nested attribute is never longer than its parent, and the bytes of an
  // attribute carried as payload are never shorter than the attribute, so
  // the top level decides for all.
  uint64_t total = kNlMsghdrLen + RawData.size();
  for (const auto& d : Data) {
    int len = d->Len();
    if (len > kMaxAttrLen) return Error::New("netlink attribute too long");
    total += rtaAlignOf(len);
  }
  // The sum is kept in 64 bits so it cannot wrap before this comparison.
  if (total > std::numeric_limits<uint32_t>::max()) return Error::New("netlink message too long");
  return Error();
}

std::string NetlinkRequest::Serialize() {
  if (Check()) return {};
  // The header slot is filled in only after the body's length is known.
  std::string out(kNlMsghdrLen, '\0');
  for (const auto& d : Data) out += d->Serialize();
  out += RawData;
  // For example, a header, one attribute with a 1-byte payload (padded to 8) and 3 raw bytes give
  // 16 + 8 + 3 = 27.
  hdr.Len = static_cast<uint32_t>(out.size());
  PutNativeUint32(out.data(), hdr.Len);
  PutNativeUint16(out.data() + 4, hdr.Type);
  PutNativeUint16(out.data() + 6, hdr.Flags);
  PutNativeUint32(out.data() + 8, hdr.Seq);
  PutNativeUint32(out.data() + 12, hdr.Pid);
  return out;
}

std::unique_ptr<NetlinkRequest> NewNetlinkRequest(int proto, int flags) {
  auto req = std::make_unique<NetlinkRequest>();
  // This is a placeholder; Serialize overwrites it with the real length.
  req->hdr.Len = kNlMsghdrLen;
  req->hdr.Type = static_cast<uint16_t>(proto);
  // NLM_F_REQUEST is always set, whatever the caller passes in flags.
  req->hdr.Flags = static_cast<uint16_t>(NLM_F_REQUEST | static_cast<uint16_t>(flags));
  // fetch_add returns the earlier value, so the first request gets 1; only the distinct value
  // matters, so relaxed ordering is enough.
  req->hdr.Seq = nextSeqNr.fetch_add(1, std::memory_order_relaxed) + 1;
  req->hdr.Pid = 0;
  return req;
}

}  // namespace netroster
