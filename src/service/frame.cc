/*
 * Implements the 2-byte length-prefixed framing of the client socket. EncodeFrame builds outgoing
 * frames. FrameReader pulls bytes through its read function into a growing buffer and asks a split
 * function, ScanMsg by default, to cut complete frames from the front of it.
 */
#include "service/frame.h"

#include <algorithm>
#include <cstring>

#include "service/unix_conn.h"

namespace netroster {

std::optional<std::string> EncodeFrame(std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return std::nullopt;
  std::string frame;
  frame.reserve(2 + payload.size());
  // High byte first: a 300-byte payload gets the header 01 2C.
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame.append(payload);
  return frame;
}

ScanResult ScanMsg(std::string_view data, bool /*at_eof*/) {
  if (data.size() <= 2) return {};
  const size_t n = static_cast<size_t>(static_cast<unsigned char>(data[0])) * 256 +
                   static_cast<unsigned char>(data[1]);
  // Example: 00 03 'a' 'b' 'c' gives n = 3, advance 5 and payload "abc"; with only 00 03 'a'
  // buffered it waits.
  if (data.size() < n + 2) return {};
  return {n + 2, data.substr(2, n), Error()};
}

const Error& ErrFrameTooLong() {
  static const Error kErr = Error::New("frame too long");
  return kErr;
}

FrameReader::FrameReader(ReadFn read, SplitFn split, size_t max_size)
    : read_(std::move(read)), split_(std::move(split)), max_size_(max_size) {}

bool FrameReader::Next(std::string_view* payload) {
  if (done_) return false;
  for (;;) {
    if (end_ > start_ || eof_) {
      // The payload view points into buf_, which the next call may move or resize; that is why a
      // payload is valid only until the next call.
      ScanResult r = split_(std::string_view(buf_).substr(start_, end_ - start_), eof_);
      if (r.err) {
        err_ = r.err;
        done_ = true;
        return false;
      }
      start_ += r.advance;
      if (r.payload) {
        *payload = *r.payload;
        return true;
      }
      if (r.advance > 0) continue;
    }
    if (eof_) {
      done_ = true;  // an incomplete frame is dropped
      return false;
    }
    // A read error waits until every frame already buffered has been handed out.
    if (read_err_) {
      err_ = read_err_;
      done_ = true;
      return false;
    }
    if (buf_.empty()) buf_.resize(std::min<size_t>(4096, max_size_));
    // Move the unconsumed bytes to the front when the end is reached or
    // more than half of the buffer is consumed.
    if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // A full buffer that still holds no frame doubles, for example from 4096 to 8192, up to
    // max_size_; once it is already at max_size_ the reader ends with ErrFrameTooLong.
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_size_) {
        err_ = ErrFrameTooLong();
        done_ = true;
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, max_size_));
    }
    auto [n, err] = read_(buf_.data() + end_, buf_.size() - end_);
    // Bytes read together with an error still count.
    end_ += n;
    if (err) {
      if (err.Is(ErrEndOfStream())) {
        eof_ = true;
      } else {
        read_err_ = err;
      }
    }
  }
}

}  // namespace netroster
