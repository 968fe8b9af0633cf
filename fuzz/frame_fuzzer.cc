// The frame splitter and the frame reader against the frame rule. The stream
// reaches the reader in chunks of random sizes and with a random limit, and
// the reader must hand out exactly the frames the rule cuts, then end as the
// rule says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service/frame.h"
#include "service/unix_conn.h"

namespace {

[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "frame mismatch: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Mismatch(what);
}

// The frames of the stream by the rule, and the unconsumed rest.
std::vector<std::string_view> Cut(std::string_view s, std::string_view* rest) {
  std::vector<std::string_view> frames;
  while (s.size() > 2) {
    const size_t n = static_cast<uint8_t>(s[0]) * 256u + static_cast<uint8_t>(s[1]);
    if (s.size() < n + 2) break;
    frames.push_back(s.substr(2, n));
    s.remove_prefix(n + 2);
  }
  *rest = s;
  return frames;
}

const size_t kLimits[] = {netroster::kMaxFrameBuffer, 3, 5, 16, 100, 4096, 5000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint8_t mode = fdp.ConsumeIntegral<uint8_t>();
  const uint32_t seed = fdp.ConsumeIntegral<uint32_t>();
  const std::string stream = fdp.ConsumeRemainingBytesAsString();

  std::string_view rest;
  const std::vector<std::string_view> want = Cut(stream, &rest);

  // The splitter alone, on the whole stream.
  std::string_view s = stream;
  for (std::string_view frame : want) {
    const netroster::ScanResult r = netroster::ScanMsg(s, mode & 1);
    Check(!r.err && r.payload && *r.payload == frame && r.payload->data() == frame.data(), "ScanMsg payload");
    Check(r.advance == frame.size() + 2, "ScanMsg advance");
    s.remove_prefix(r.advance);
  }
  const netroster::ScanResult last = netroster::ScanMsg(s, mode & 1);
  Check(!last.err && !last.payload && last.advance == 0, "ScanMsg cut an incomplete frame");

  // The reader, fed in chunks; the stream ends with the end of data or, in
  // some runs, with another read error; the last bytes may come with it.
  const size_t limit = kLimits[(mode >> 1) % std::size(kLimits)];
  const bool fail_at_end = mode & 0x40;
  const bool end_with_data = mode & 0x80;
  const netroster::Error read_failed = netroster::Error::New("read failed");
  std::minstd_rand rng(seed);
  size_t fed = 0;
  bool last_read_had_data = false;
  auto read = [&](char* buf, size_t n) -> std::pair<size_t, netroster::Error> {
    Check(n > 0, "read into an empty area");
    const size_t chunk = std::min({n, stream.size() - fed, static_cast<size_t>(rng() % 300 + 1)});
    std::memcpy(buf, stream.data() + fed, chunk);
    fed += chunk;
    last_read_had_data = chunk > 0;
    if (fed < stream.size() || (chunk > 0 && !end_with_data)) return {chunk, {}};
    return {chunk, fail_at_end ? read_failed : netroster::ErrEndOfStream()};
  };
  netroster::FrameReader reader(read, netroster::ScanMsg, limit);

  std::vector<std::string> got;
  std::string_view payload;
  while (got.size() <= want.size() && reader.Next(&payload)) got.emplace_back(payload);

  // The reader ends at the first frame that does not fit its limit, or else
  // after the last frame; a full buffer without a frame is too long, unless
  // the stream's end came with the bytes that filled it.
  size_t fitting = 0;
  while (fitting < want.size() && want[fitting].size() + 2 <= limit) fitting++;
  const bool overfull = fitting < want.size() || rest.size() >= limit;
  const netroster::Error stream_end = fail_at_end ? read_failed : netroster::Error();
  Check(got.size() == fitting, "frame count");
  for (size_t i = 0; i < fitting; i++) Check(got[i] == want[i], "frame payload");
  if (overfull) {
    Check(reader.err().Is(netroster::ErrFrameTooLong()) ||
              (last_read_had_data && end_with_data && reader.err().Is(stream_end)),
          "a full buffer without a frame");
  } else {
    Check(reader.err().Is(stream_end), "how the reader ended");
  }
  Check(!reader.Next(&payload), "a reader that ended goes on");
  return 0;
}
