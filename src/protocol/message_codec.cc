// The proto2 binary form of Request and Response, written and read by hand.
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "common/quote.h"
#include "protocol/message.h"
#include "protocol/wire.h"

namespace netroster::api {

namespace {

// A key is the field number shifted left by 3, joined with the wire type: 1<<3|2 gives 0x0A, and
// 2<<3|0 gives 0x10.
constexpr char kKeyIp = 0x0A;      // field 1, length-delimited
constexpr char kKeyResult = 0x10;  // field 2, varint

// A length-delimited field's end would pass the largest position.
bool PastInt64(int64_t pos, uint64_t length) {
  // A length with its top bit set reads as negative once cast. The second test keeps pos+length
  // from overflowing int64.
  return static_cast<int64_t>(length) < 0 ||
         static_cast<int64_t>(length) > std::numeric_limits<int64_t>::max() - pos;
}

Error ShortBuffer() { return Error::New("proto: buffer too small for the message"); }

Error RequiredNotSet(std::string_view field) {
  return Error::New("proto: required field " + Quote(field) + " not set");
}

Error EndGroupForNonGroup(const char* message) {
  return Error::New(std::string("proto: ") + message + ": wiretype end group for non-group");
}

Error IllegalTag(const char* message, int32_t field, uint64_t key) {
  return Error::New(std::string("proto: ") + message + ": illegal tag " + std::to_string(field) +
                    " (wire type " + std::to_string(key) + ")");
}

Error WrongWireType(int wire_type, const char* field) {
  return Error::New("proto: wrong wireType = " + std::to_string(wire_type) + " for field " + field);
}

// Reads the length and bytes of field Ip at *pos into *ip.
Error ReadIp(std::string_view data, int64_t* pos, int wire_type, std::string* ip) {
  if (wire_type != 2) return WrongWireType(wire_type, "Ip");
  uint64_t length = 0;
  if (Error err = readVarint(data, pos, &length)) return err;
  if (PastInt64(*pos, length)) return ErrInvalidLengthMessage;
  const int64_t end = *pos + static_cast<int64_t>(length);
  // The length can be valid and still reach past the data, e.g. length 10 with only 4 bytes left.
  if (end > static_cast<int64_t>(data.size())) return ErrUnexpectedEOF;
  ip->assign(data.substr(*pos, end - *pos));
  *pos = end;
  return {};
}

// Skips the unknown field whose key begins at key_start.
Error SkipField(std::string_view data, int64_t key_start, int64_t* pos) {
  // skipMessage gets the data from the key on, so count covers the key and the whole field; the
  // bounds checks follow here because skipMessage does not check fixed-width fields against the
  // size.
  auto [count, err] = skipMessage(data.substr(key_start));
  if (err) return err;
  if (count < 0 || count > std::numeric_limits<int64_t>::max() - key_start) return ErrInvalidLengthMessage;
  if (key_start + count > static_cast<int64_t>(data.size())) return ErrUnexpectedEOF;
  *pos = key_start + count;
  return {};
}

// Writes field Ip so that it ends at p; returns where it begins.
int64_t PutIpBefore(std::span<char> buf, int64_t p, const std::string& ip) {
  p -= static_cast<int64_t>(ip.size());
  if (!ip.empty()) std::memcpy(buf.data() + p, ip.data(), ip.size());
  p = encodeVarintMessage(buf, p, ip.size());
  buf[--p] = kKeyIp;
  return p;
}

// Sign-extended to 64 bits, as the wire carries it.
uint64_t ResultWire(Response_Result r) { return static_cast<uint64_t>(static_cast<int64_t>(int32_t{r})); }

// Marshal and MarshalTo of either message: both rest on its Size and
// MarshalToSizedBuffer.
template <typename M>
std::pair<std::string, Error> MarshalNew(const M& m) {
  // The buffer is exactly Size bytes, so the writer, which fills from the end, fills all of it.
  std::string out(m.Size(), '\0');
  m.MarshalToSizedBuffer(out);
  return {std::move(out), {}};
}

template <typename M>
std::pair<int64_t, Error> MarshalToFront(const M& m, std::span<char> buf) {
  const int64_t n = m.Size();
  if (static_cast<int64_t>(buf.size()) < n) return {0, ShortBuffer()};
  // Cutting buf to its first n bytes makes the end-filling writer land at the front.
  return m.MarshalToSizedBuffer(buf.first(n));
}

}  // namespace

// x|1 makes 0 count as one bit, so it takes one byte; 300 has 9 bits, so (9+6)/7 = 2 bytes.
int sovMessage(uint64_t x) { return (std::bit_width(x | 1) + 6) / 7; }

// Steps back by the encoded size and then writes forward, low 7 bits first, with 0x80 on each byte
// but the last; 300 becomes 0xAC 0x02. It returns where the varint starts.
int64_t encodeVarintMessage(std::span<char> buf, int64_t offset, uint64_t v) {
  offset -= sovMessage(v);
  const int64_t start = offset;
  while (v >= 0x80) {
    buf[offset++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[offset] = static_cast<char>(v);
  return start;
}

Error readVarint(std::string_view data, int64_t* pos, uint64_t* out) {
  uint64_t v = 0;
  // Stops at the first byte below 0x80. The eleventh byte gives overflow; in the tenth, at shift
  // 63, only the lowest bit survives.
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return ErrIntOverflowMessage;
    if (*pos >= static_cast<int64_t>(data.size())) return ErrUnexpectedEOF;
    const auto b = static_cast<uint8_t>(data[(*pos)++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *out = v;
  return {};
}

// Reads one field from the start of data and returns the bytes it spans. A start-group key raises
// depth, and the scan goes on until the matching end-group brings it back to 0. Fixed-width fields
// only move pos, so the result can pass the data's end.
std::pair<int64_t, Error> skipMessage(std::string_view data) {
  int64_t pos = 0;
  int64_t depth = 0;  // groups opened and not yet closed
  for (;;) {
    uint64_t key = 0;
    if (Error err = readVarint(data, &pos, &key)) return {0, err};
    const int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case 0: {
        uint64_t ignored;
        if (Error err = readVarint(data, &pos, &ignored)) return {0, err};
        break;
      }
      case 1:
        pos += 8;
        break;
      case 2: {
        uint64_t length = 0;
        if (Error err = readVarint(data, &pos, &length)) return {0, err};
        if (PastInt64(pos, length)) return {0, ErrInvalidLengthMessage};
        pos += static_cast<int64_t>(length);
        break;
      }
      case 3:
        depth++;
        break;
      case 4:
        if (depth > 0) depth--;  // an end-group key at the top counts alone
        break;
      case 5:
        pos += 4;
        break;
      default:
        return {0, Error::New("proto: illegal wireType " + std::to_string(wire_type))};
    }
    if (depth == 0) return {pos, {}};
  }
}

// One key byte, the length varint and the bytes; e.g. an 8-byte Ip gives 1+1+8 = 10.
int64_t Request::Size() const {
  const auto l = static_cast<int64_t>(Ip.size());
  return 1 + sovMessage(l) + l;
}

int64_t Request::Size(const Request* m) { return m == nullptr ? 0 : m->Size(); }

std::pair<std::string, Error> Request::Marshal() const { return MarshalNew(*this); }

std::pair<int64_t, Error> Request::MarshalTo(std::span<char> buf) const { return MarshalToFront(*this, buf); }

std::pair<int64_t, Error> Request::MarshalToSizedBuffer(std::span<char> buf) const {
  const auto len = static_cast<int64_t>(buf.size());
  if (len < Size()) return {0, ShortBuffer()};
  const int64_t p = PutIpBefore(buf, len, Ip);
  // p is where the field begins, so len-p is the count written, which equals Size() when buf is
  // larger.
  return {len - p, {}};
}

Error Request::Unmarshal(std::string_view data) {
  const auto l = static_cast<int64_t>(data.size());
  int64_t pos = 0;
  bool ip_seen = false;
  while (pos < l) {
    const int64_t key_start = pos;
    uint64_t key = 0;
    if (Error err = readVarint(data, &pos, &key)) return err;
    // The key is cut to 32 bits and read as signed, so field 0, or one with the top bit set,
    // counts as illegal.
    const auto field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    const int wire_type = static_cast<int>(key & 7);
    if (wire_type == 4) return EndGroupForNonGroup("Request");
    if (field <= 0) return IllegalTag("Request", field, key);
    if (field == 1) {
      if (Error err = ReadIp(data, &pos, wire_type, &Ip)) return err;
      ip_seen = true;
    } else {
      if (Error err = SkipField(data, key_start, &pos)) return err;
    }
  }
  if (!ip_seen) return RequiredNotSet("ip");
  if (pos > l) return ErrUnexpectedEOF;
  return {};
}

// An 8-byte Ip and Result 20 give 10 + 1 + 1 = 12; Result -1 gives 10 + 1 + 10 = 21.
int64_t Response::Size() const {
  const auto l = static_cast<int64_t>(Ip.size());
  return 1 + sovMessage(l) + l + 1 + sovMessage(ResultWire(Result));
}

int64_t Response::Size(const Response* m) { return m == nullptr ? 0 : m->Size(); }

std::pair<std::string, Error> Response::Marshal() const { return MarshalNew(*this); }

std::pair<int64_t, Error> Response::MarshalTo(std::span<char> buf) const { return MarshalToFront(*this, buf); }

std::pair<int64_t, Error> Response::MarshalToSizedBuffer(std::span<char> buf) const {
  const auto len = static_cast<int64_t>(buf.size());
  if (len < Size()) return {0, ShortBuffer()};
  // Result is written first at the very end, so the output puts Ip before Result.
  int64_t p = encodeVarintMessage(buf, len, ResultWire(Result));
  buf[--p] = kKeyResult;
  p = PutIpBefore(buf, p, Ip);
  return {len - p, {}};
}

Error Response::Unmarshal(std::string_view data) {
  const auto l = static_cast<int64_t>(data.size());
  int64_t pos = 0;
  bool ip_seen = false;
  bool result_seen = false;
  while (pos < l) {
    const int64_t key_start = pos;
    uint64_t key = 0;
    if (Error err = readVarint(data, &pos, &key)) return err;
    const auto field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    const int wire_type = static_cast<int>(key & 7);
    if (wire_type == 4) return EndGroupForNonGroup("Response");
    if (field <= 0) return IllegalTag("Response", field, key);
    switch (field) {
      case 1:
        if (Error err = ReadIp(data, &pos, wire_type, &Ip)) return err;
        ip_seen = true;
        break;
      case 2: {
        if (wire_type != 0) return WrongWireType(wire_type, "Result");
        // Each byte goes straight into Result: a cut-short varint leaves the
        // bits read so far, and bits from 32 up are dropped.
        uint32_t v = 0;
        Result = 0;
        for (unsigned shift = 0;; shift += 7) {
          if (shift >= 64) return ErrIntOverflowMessage;
          if (pos >= l) return ErrUnexpectedEOF;
          const auto b = static_cast<uint8_t>(data[pos++]);
          // Bits at shift 28 keep only their low 4, and later bytes add nothing. The ten-byte wire
          // form of -1 thus gives v = 0xFFFFFFFF, back to -1.
          if (shift < 32) v |= static_cast<uint32_t>(b & 0x7F) << shift;
          Result = static_cast<int32_t>(v);
          if (b < 0x80) break;
        }
        result_seen = true;
        break;
      }
      default:
        if (Error err = SkipField(data, key_start, &pos)) return err;
    }
  }
  // Ip is checked first, so when both fields are missing the error names ip.
  if (!ip_seen) return RequiredNotSet("ip");
  if (!result_seen) return RequiredNotSet("result");
  if (pos > l) return ErrUnexpectedEOF;
  return {};
}

}  // namespace netroster::api
