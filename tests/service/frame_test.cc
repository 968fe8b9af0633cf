/*
 * Tests the framing in which a two-byte big-endian length comes before each payload. ScanMsg cuts
 * at most one frame off the front of a buffer, EncodeFrame builds frames that ScanMsg cuts back,
 * and FrameReader pulls bytes through a read callback and hands out one payload per Next.
 * ChunkStream stands in for the connection: it serves fixed chunks, then an end error, and records
 * how much room each read was offered. The cases cover split reads, an empty frame that waits for
 * a byte after it, the largest length the reader's buffer holds, and a read error that follows
 * complete frames.
 */
#include "service/frame.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "conn_test_util.h"

namespace netroster {
namespace {

TEST(ScanMsgTest, CutsOneFrameFromTheFront) {
  struct Case {
    const char* name;
    std::string data;
    size_t advance;
    const char* payload;  // nullptr: no frame
  };
  // An advance of 0 with no payload means more bytes are needed. Lengths are big-endian, so 01 00
  // asks for 256 payload bytes, and 255 of them give no frame yet.
  const Case kCases[] = {
      {"nothing", "", 0, nullptr},
      {"a length alone", Hex("00 02"), 0, nullptr},
      {"an empty frame waits for one more byte", Hex("00 00"), 0, nullptr},
      {"an empty frame then a byte", Hex("00 00 0a"), 2, ""},
      {"a short payload", Hex("00 03 0a 01"), 0, nullptr},
      {"one frame", Hex("00 02 0a 00"), 4, "0a 00"},
      {"two frames: the first", Hex("00 01 aa 00 01 bb"), 3, "aa"},
      {"length 256", Hex("01 00") + std::string(255, 'x'), 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case is scanned both mid-stream and at the end of the stream and must give the same
    // result, so at_eof changes none of these outcomes.
    for (bool at_eof : {false, true}) {
      ScanResult r = ScanMsg(c.data, at_eof);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.advance, c.advance);
      ASSERT_EQ(r.payload.has_value(), c.payload != nullptr);
      if (c.payload) {
        // Comparing as hex makes a mismatch print readable bytes.
        EXPECT_EQ(ToHex(*r.payload), ToHex(Hex(c.payload)));
      }
    }
  }
}

// A stream that hands out the given chunks, one per read, then the given end.
struct ChunkStream {
  explicit ChunkStream(std::deque<std::string> c, Error e = ErrEndOfStream()) : chunks(std::move(c)), end(e) {}

  std::deque<std::string> chunks;
  Error end = ErrEndOfStream();
  std::vector<size_t> asked;  // the room offered to each read

  // The callback captures this, so the ChunkStream must outlive the FrameReader that uses it. A
  // chunk longer than the offered room is served over several reads, but two chunks never share
  // one read.
  FrameReader::ReadFn Fn() {
    return [this](char* buf, size_t n) -> std::pair<size_t, Error> {
      asked.push_back(n);
      // Once the chunks run out, every later read returns the end error with no bytes.
      if (chunks.empty()) return {0, end};
      std::string& c = chunks.front();
      const size_t k = std::min(n, c.size());
      c.copy(buf, k);
      c.erase(0, k);
      if (c.empty()) chunks.pop_front();
      return {k, Error()};
    };
  }
};

// Each payload is copied as hex before Next is called again, so the result does not rely on an
// earlier view once the reader moves on.
std::vector<std::string> ReadAll(FrameReader& r) {
  std::vector<std::string> out;
  std::string_view p;
  while (r.Next(&p)) out.push_back(ToHex(p));
  return out;
}

TEST(EncodeFrameTest, WhatScanMsgCutsBackUpToTheLargestLength) {
  for (size_t n : {size_t{1}, size_t{255}, size_t{256}, size_t{300}, kMaxFramePayload}) {
    SCOPED_TRACE(n);
    std::string payload(n, 'p');
    // A distinct last byte makes a payload that was cut short or shifted by one compare unequal.
    payload.back() = 'e';
    const std::optional<std::string> frame = EncodeFrame(payload);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), n + 2);
    // One more byte, as ScanMsg waits for a third byte.
    const std::string data = *frame + "x";
    ScanResult r = ScanMsg(data, false);
    EXPECT_EQ(r.advance, n + 2);
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(*r.payload, payload);
  }
  EXPECT_EQ(ToHex(*EncodeFrame("")), "00 00");
  EXPECT_EQ(ToHex(*EncodeFrame(Hex("0a 01 31"))), "00 03 0a 01 31");
  // One byte over the limit gives no frame at all, not a truncated one.
  EXPECT_FALSE(EncodeFrame(std::string(kMaxFramePayload + 1, 'p')));
}

TEST(FrameReaderTest, HandsOutFramesWhateverTheReadBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // Two frames, with 2 and 3 payload bytes, 9 bytes in all.
  const std::string two = Hex("00 02 0a 00 00 03 0a 01 31");
  std::vector<std::string> bytewise;
  for (char c : two) bytewise.emplace_back(1, c);
  const Case kCases[] = {
      {"two frames in one read", {two}, {"0a 00", "0a 01 31"}},
      {"one byte at a time", bytewise, {"0a 00", "0a 01 31"}},
      {"a frame cut by the end of the stream", {Hex("00 02 0a 00 00 05 0a")}, {"0a 00"}},
      {"00 00 at the end is never a frame", {Hex("00 02 0a 00 00 00")}, {"0a 00"}},
      {"00 00 then a byte", {Hex("00 00 0a")}, {""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChunkStream s({c.chunks.begin(), c.chunks.end()});
    FrameReader r(s.Fn());
    EXPECT_EQ(ReadAll(r), c.want);
    // A stream that stops inside a frame, or after a bare 00 00, ends without an error, and the
    // partial bytes are dropped.
    EXPECT_FALSE(r.err()) << r.err().text();
  }
}

TEST(FrameReaderTest, GrowsToTheLargestFrameAndNoFurther) {
  // 65534 bytes of payload fill the 65536-byte buffer exactly.
  const std::string big = Hex("ff fe") + std::string(65534, 'p');
  ChunkStream s({big, Hex("00 01 0a")});
  FrameReader r(s.Fn());
  std::string_view p;
  ASSERT_TRUE(r.Next(&p)) << r.err().text();
  EXPECT_EQ(p.size(), 65534u);
  // A one-byte frame at the very end is still handed out, because only an empty frame needs a byte
  // after it.
  ASSERT_TRUE(r.Next(&p));
  EXPECT_EQ(ToHex(p), "0a");
  EXPECT_FALSE(r.Next(&p));
  EXPECT_FALSE(r.err());
  // The first read offers 4096 bytes, so the 65536-byte frame above can only come out if the
  // buffer grows.
  EXPECT_EQ(s.asked.front(), 4096u);

  // A length of 65535 cannot fit: the reader fails once 65536 bytes wait.
  ChunkStream t({Hex("ff ff") + std::string(70000, 'p')});
  FrameReader too_long(t.Fn());
  EXPECT_FALSE(too_long.Next(&p));
  EXPECT_TRUE(too_long.err().Is(ErrFrameTooLong()));
  EXPECT_EQ(too_long.err().text(), "frame too long");
}

TEST(FrameReaderTest, AReadErrorComesAfterTheCompleteFrames) {
  // The trailing 00 05 is an unfinished frame, and the stream ends with this error instead of the
  // end-of-stream error.
  ChunkStream s({Hex("00 01 aa 00 01 bb 00 05")}, Error::New("read unix /s: i/o timeout"));
  FrameReader r(s.Fn());
  EXPECT_EQ(ReadAll(r), (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(r.err().text(), "read unix /s: i/o timeout");
  std::string_view p;
  EXPECT_FALSE(r.Next(&p));  // stays ended
}

TEST(FrameReaderTest, KeepsUnconsumedBytesAcrossBufferMoves) {
  // Many frames of 99 bytes through a 4096-byte buffer: the bytes move to
  // the front again and again, and no frame is torn.
  std::string stream;
  // Each frame is 2 + 97 = 99 bytes, 19800 in all, and the payload letter cycles from a to z.
  for (int i = 0; i < 200; ++i) stream += Hex("00 61") + std::string(97, static_cast<char>('a' + i % 26));
  std::vector<std::string> chunks;
  // This gives 20 chunks of 1000 bytes, the last one 800. Since 1000 is no multiple of 99, frames
  // straddle chunk boundaries.
  for (size_t at = 0; at < stream.size(); at += 1000) chunks.push_back(stream.substr(at, 1000));
  ChunkStream s({chunks.begin(), chunks.end()});
  FrameReader r(s.Fn());
  std::string_view p;
  int n = 0;
  while (r.Next(&p)) {
    ASSERT_EQ(p, std::string(97, static_cast<char>('a' + n % 26))) << n;
    ++n;
  }
  EXPECT_EQ(n, 200);
  EXPECT_FALSE(r.err());
}

}  // namespace
}  // namespace netroster
