// Frames of the client socket: a 2-byte big-endian payload length, then the
// payload, in both directions.
#ifndef NETROSTER_SERVICE_FRAME_H_
#define NETROSTER_SERVICE_FRAME_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace netroster {

// The largest payload that a frame's 2-byte length can announce.
inline constexpr size_t kMaxFramePayload = 65535;

// The largest buffer of a frame reader; a whole frame must fit in it, so the
// largest payload read is one byte short of kMaxFramePayload.
inline constexpr size_t kMaxFrameBuffer = kMaxFramePayload + 1;

// The frame carrying payload; absent when the payload is longer than
// kMaxFramePayload.
std::optional<std::string> EncodeFrame(std::string_view payload);

// What ScanMsg found in the buffered bytes.
struct ScanResult {
  size_t advance = 0;                      // bytes to consume
  std::optional<std::string_view> payload;  // absent when no frame is complete
  Error err;                               // always absent
};

// Cuts one frame from the front of data. A frame is recognised only when
// data holds more than 2 bytes, so a lone 00 00 waits for one more byte.
// at_eof is not looked at.
ScanResult ScanMsg(std::string_view data, bool at_eof);

// The error of a frame reader whose full buffer holds no frame.
const Error& ErrFrameTooLong();

// Hands out the payloads of the frames read from a stream. The buffer starts
// at 4096 bytes and doubles up to max_size as needed.
class FrameReader {
 public:
  // Reads at most n bytes into buf; ErrEndOfStream() at the end.
  using ReadFn = std::function<std::pair<size_t, Error>(char* buf, size_t n)>;
  using SplitFn = std::function<ScanResult(std::string_view data, bool at_eof)>;

  FrameReader(ReadFn read, SplitFn split = ScanMsg, size_t max_size = kMaxFrameBuffer);

  // Sets *payload to the next frame's payload, valid until the next call.
  // False when the reader has ended; err() then tells why.
  bool Next(std::string_view* payload);
  // The error that ended the reader; absent at the end of the stream.
  Error err() const { return err_; }

 private:
  ReadFn read_;
  SplitFn split_;
  const size_t max_size_;
  std::string buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of the buffered bytes
  bool eof_ = false;
  bool done_ = false;
  Error read_err_;  // a read error, reported once the buffer holds no frame
  Error err_;
};

}  // namespace netroster

#endif  // NETROSTER_SERVICE_FRAME_H_
