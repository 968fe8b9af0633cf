// ParseNetlinkMessages against the netlink splitting rule: 16-byte headers
// in host order, lengths of at least 16 raised to a multiple of 4, the whole
// datagram failing with EINVAL on a bad one, fewer than 16 trailing bytes
// ignored.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "netlink/netlink_socket.h"

namespace {

[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "datagram mismatch: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Mismatch(what);
}

template <typename T>
T At(std::string_view d, size_t off) {
  T v;
  std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  auto [msgs, err] = netroster::ParseNetlinkMessages(d);

  // The rule's offsets of the messages, or none when one is bad.
  std::vector<size_t> offsets;
  for (size_t off = 0; d.size() - off >= 16;) {
    const uint32_t len = At<uint32_t>(d, off);
    const uint64_t aligned = (uint64_t{len} + 3) / 4 * 4;
    if (len < 16 || aligned > d.size() - off) {
      Check(err.IsErrno(EINVAL), "bad message length not refused with EINVAL");
      Check(msgs.empty(), "messages returned beside the error");
      return 0;
    }
    offsets.push_back(off);
    off += aligned;
  }
  Check(!err, "error for a well-formed datagram");
  Check(msgs.size() == offsets.size(), "message count");
  for (size_t i = 0; i < offsets.size(); i++) {
    const size_t off = offsets[i];
    const netroster::NetlinkMessage& m = msgs[i];
    const uint32_t len = At<uint32_t>(d, off);
    Check(m.Header.Len == len, "Len");
    Check(m.Header.Type == At<uint16_t>(d, off + 4), "Type");
    Check(m.Header.Flags == At<uint16_t>(d, off + 6), "Flags");
    Check(m.Header.Seq == At<uint32_t>(d, off + 8), "Seq");
    Check(m.Header.Pid == At<uint32_t>(d, off + 12), "Pid");
    Check(m.Data.data() == d.data() + off + 16 && m.Data.size() == len - 16, "payload view");
  }
  return 0;
}
