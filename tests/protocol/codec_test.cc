// The messages' own encoder and decoder, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/message.h"
#include "protocol/wire.h"
#include "hex.h"

namespace netroster::api {
namespace {

// Concatenates n copies of bytes; an n of zero or less gives an empty string.
std::string Repeat(std::string_view bytes, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out.append(bytes);
  return out;
}

// sovMessage counts 7-bit groups: one for 0 through 127 and one more for each further 7 bits. So
// 2^56 needs 9 groups, and 2^63, with 64 significant bits, needs 10.
TEST(SovMessage, VarintLengthAtEveryBoundary) {
  struct Case { uint64_t x; int want; };
  const Case kCases[] = {
      {0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ull << 21) - 1, 3}, {1ull << 21, 4},
      {(1ull << 56) - 1, 8}, {1ull << 56, 9}, {(1ull << 63) - 1, 9}, {1ull << 63, 10},
      {std::numeric_limits<uint64_t>::max(), 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(sovMessage(c.x), c.want);
    // The encoder writes exactly that many bytes, ending at the offset.
    std::string buf(12, '\x55');
    // The start offset is returned, which is 11 minus the length. buf[11] keeps its filler, and
    // buf[10], the final group, has its continuation bit clear.
    const int64_t start = encodeVarintMessage(buf, 11, c.x);
    EXPECT_EQ(start, 11 - c.want);
    EXPECT_EQ(buf[11], '\x55');
    EXPECT_EQ(static_cast<unsigned char>(buf[10]) & 0x80, 0);
  }
  // The maximum value fills ten bytes from offset 0: nine ff groups hold 63 bits and a final 01
  // carries the 64th.
  std::string buf(10, '\0');
  EXPECT_EQ(encodeVarintMessage(buf, 10, std::numeric_limits<uint64_t>::max()), 0);
  EXPECT_EQ(ToHex(buf), "ff ff ff ff ff ff ff ff ff 01");
}

TEST(Encode, WorkedExamples) {
  const std::string ip200(200, 'a');
  struct Case {
    const char* name;
    bool response;
    std::string ip;
    int32_t result;
    std::string want;
  };
  // Key 0a is field 1 with wire type 2 (length-delimited), and key 10 is field 2 as a varint. Both
  // fields are written even when empty or zero. A length of 200 is c8 01: the low 7 bits, 72, with
  // the continuation bit set, then 1 for 128. A negative result is sign-extended to 64 bits, so -1
  // and INT32_MIN both take ten bytes.
  const Case kCases[] = {
      {"request", false, "192.0.2.1", 0, Hex("0a 09 31 39 32 2e 30 2e 32 2e 31")},
      {"request, empty ip still written", false, "", 0, Hex("0a 00")},
      {"response", true, "192.0.2.1", 10, Hex("0a 09 31 39 32 2e 30 2e 32 2e 31 10 0a")},
      {"response, empty ip and IP_NOT_FOUND still written", true, "", 0, Hex("0a 00 10 00")},
      {"response, IPv6", true, "2001:db8::1", 31, Hex("0a 0b 32 30 30 31 3a 64 62 38 3a 3a 31 10 1f")},
      {"request, 200-byte ip", false, ip200, 0, Hex("0a c8 01") + ip200},
      {"response, 200-byte ip", true, ip200, 30, Hex("0a c8 01") + ip200 + Hex("10 1e")},
      {"result -1 takes ten bytes", true, "", -1, Hex("0a 00 10 ff ff ff ff ff ff ff ff ff 01")},
      {"result outside the enumeration", true, "", 5, Hex("0a 00 10 05")},
      {"result minimum", true, "", INT32_MIN, Hex("0a 00 10 80 80 80 80 f8 ff ff ff ff 01")},
      {"result maximum", true, "", INT32_MAX, Hex("0a 00 10 ff ff ff ff 07")},
      {"ip bytes copied unchanged", false, Hex("ff 00"), 0, Hex("0a 02 ff 00")},
      {"length prefix 127", false, std::string(127, 'x'), 0, Hex("0a 7f") + std::string(127, 'x')},
      {"length prefix 128", false, std::string(128, 'x'), 0, Hex("0a 80 01") + std::string(128, 'x')},
      {"length prefix 16383", false, std::string(16383, 'x'), 0, Hex("0a ff 7f") + std::string(16383, 'x')},
      {"length prefix 16384", false, std::string(16384, 'x'), 0, Hex("0a 80 80 01") + std::string(16384, 'x')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got;
    int64_t size;
    if (c.response) {
      Response m;
      m.Ip = c.ip;
      m.Result = c.result;
      auto [bytes, err] = m.Marshal();
      EXPECT_FALSE(err);
      got = bytes;
      size = m.Size();
    } else {
      Request m;
      m.Ip = c.ip;
      auto [bytes, err] = m.Marshal();
      EXPECT_FALSE(err);
      got = bytes;
      size = m.Size();
    }
    // Comparing the first 40 bytes first keeps a failure readable when long encodings differ.
    EXPECT_EQ(ToHex(got.substr(0, 40)), ToHex(c.want.substr(0, 40)));
    EXPECT_EQ(got, c.want);
    // Size must agree with the number of bytes Marshal wrote.
    EXPECT_EQ(size, static_cast<int64_t>(c.want.size()));
  }
}

// Size, Marshal, MarshalTo and MarshalToSizedBuffer each give want; a
// larger buffer gets it in its head (MarshalTo) or its tail
// (MarshalToSizedBuffer) with the rest untouched.
template <typename M>
void CheckBuffers(const M& m, const std::string& want) {
  const int64_t n = m.Size();
  ASSERT_EQ(n, static_cast<int64_t>(want.size()));
  const auto [bytes, err] = m.Marshal();
  EXPECT_FALSE(err);
  EXPECT_EQ(ToHex(bytes), ToHex(want));

  // Three spare 0x77 bytes show which end of the buffer each variant fills.
  std::string to(n + 3, '\x77');
  auto [count, to_err] = m.MarshalTo(to);
  EXPECT_FALSE(to_err);
  EXPECT_EQ(count, n);
  EXPECT_EQ(ToHex(to), ToHex(want + "\x77\x77\x77"));

  std::string sized(n + 3, '\x77');
  auto [sized_count, sized_err] = m.MarshalToSizedBuffer(sized);
  EXPECT_FALSE(sized_err);
  EXPECT_EQ(sized_count, n);
  EXPECT_EQ(ToHex(sized), ToHex("\x77\x77\x77" + want));

  // Too little room: an error, and nothing written.
  std::string small(n - 1, '\x77');
  auto [small_count, small_err] = m.MarshalToSizedBuffer(small);
  EXPECT_TRUE(small_err);
  EXPECT_EQ(small_count, 0);
  EXPECT_EQ(small, std::string(n - 1, '\x77'));
  // MarshalTo refuses the same short buffer and also leaves it unchanged.
  auto [small_to_count, small_to_err] = m.MarshalTo(small);
  EXPECT_TRUE(small_to_err);
  EXPECT_EQ(small, std::string(n - 1, '\x77'));
}

TEST(Encode, BufferVariantsWriteTheEncoding) {
  // Each ip and result with its bytes on the wire: the field key, then the
  // length and text, or the result as a varint of its 64-bit sign extension.
  struct Ip {
    std::string text;
    std::string field;  // hex
  };
  // A length of 300 is ac 02: the low 7 bits, 44, with the continuation bit set, then 2 for 256.
  const std::string z300(300, 'z');
  const Ip kIps[] = {
      {"", "0a 00"},
      {"192.0.2.1", "0a 09 31 39 32 2e 30 2e 32 2e 31"},
      {z300, "0a ac 02 " + ToHex(z300)},
  };
  struct Result {
    int32_t value;
    const char* field;  // hex
  };
  const Result kResults[] = {
      {0, "10 00"},
      {10, "10 0a"},
      {31, "10 1f"},
      {5, "10 05"},
      {-1, "10 ff ff ff ff ff ff ff ff ff 01"},
      {INT32_MIN, "10 80 80 80 80 f8 ff ff ff ff 01"},
  };
  // Each ip is checked as a Request, then with every result as a Response, whose encoding is the
  // ip field followed by the result field.
  for (const Ip& ip : kIps) {
    SCOPED_TRACE("ip of " + std::to_string(ip.text.size()) + " bytes");
    Request req;
    req.Ip = ip.text;
    CheckBuffers(req, Hex(ip.field));
    for (const Result& result : kResults) {
      SCOPED_TRACE(result.value);
      Response resp;
      resp.Ip = ip.text;
      resp.Result = result.value;
      CheckBuffers(resp, Hex(ip.field) + Hex(result.field));
    }
  }
}

TEST(Encode, SizeOfNoMessageIsZero) {
  // Size of a null message is 0 under both names.
  EXPECT_EQ(Request::Size(nullptr), 0);
  EXPECT_EQ(Response::Size(nullptr), 0);
  EXPECT_EQ(Request::XXX_Size(nullptr), 0);
  EXPECT_EQ(Response::XXX_Size(nullptr), 0);
  Response r;
  // An empty Response still takes 4 bytes, 0a 00 and 10 00, because both fields are written.
  EXPECT_EQ(Response::Size(&r), 4);
}

// Error texts used across the decoder tables below.
const char kEOF[] = "unexpected EOF";
const char kOverflow[] = "proto: integer overflow";
const char kNegative[] = "proto: negative length found during unmarshaling";

TEST(DecodeRequest, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string want_error;  // empty: success
    std::string want_ip;
  };
  // Fields other than 1 are skipped by wire type, and a group is skipped through its matching end
  // key at any depth. Decoding stops at the first error and keeps fields read before it. A key is
  // a 64-bit varint whose bits above the wire type are cut to a 32-bit field number: key 2^35 + 2
  // is field 2^32, read as tag 0. A length is checked as a signed 64-bit end offset: nine bytes
  // ending 7f give 2^63 - 1, and adding the 10 bytes before it goes negative.
  const Case kCases[] = {
      {"empty", "", "proto: required field \"ip\" not set", ""},
      {"address", Hex("0a 09 31 39 32 2e 30 2e 32 2e 31"), "", "192.0.2.1"},
      {"empty ip is present", Hex("0a 00"), "", ""},
      {"later occurrence wins", Hex("0a 01 31 0a 01 32"), "", "2"},
      {"field 2 skipped and dropped", Hex("10 0a 0a 01 31"), "", "1"},
      {"field 31, two-byte key, skipped", Hex("0a 01 31 fa 01 00"), "", "1"},
      {"fixed 32-bit field skipped", Hex("0a 01 31 15 01 02 03 04"), "", "1"},
      {"fixed 64-bit field skipped", Hex("0a 01 31 11 01 02 03 04 05 06 07 08"), "", "1"},
      {"group closed by another field's end key", Hex("0a 01 31 1b 0c"), "", "1"},
      {"nested groups skipped whole", Hex("0a 01 31 1b 13 1c 24"), "", "1"},
      {"group holding every wire type", Hex("0a 01 31 1b 08 96 01 11 01 02 03 04 05 06 07 08 12 01 41 15 01 02 03 04 1c"),
       "", "1"},
      {"field number 2^32+1 counts as 1", Hex("8a 80 80 80 80 01 01 31"), "", "1"},
      // Padded varints of more than 5 bytes and field 0 inside a group, which
      // the protocol library refuses, follow the varint and skip rules.
      {"key padded to 6 bytes", Hex("8a 80 80 80 80 00 01 31"), "", "1"},
      {"length padded to 7 bytes", Hex("0a 81 80 80 80 80 80 00 31"), "", "1"},
      {"field 0 inside a group", Hex("0a 01 31 1b 00 05 1c"), "", "1"},
      {"no length", Hex("0a"), kEOF, ""},
      {"length beyond input", Hex("0a 05 31 32"), kEOF, ""},
      {"key cut short", Hex("80"), kEOF, ""},
      {"ten-byte key", Repeat(Hex("80"), 10), kOverflow, ""},
      {"ten-byte key, input goes on", Repeat(Hex("80"), 10) + Hex("01"), kOverflow, ""},
      {"tag 0", Hex("00"), "proto: Request: illegal tag 0 (wire type 0)", ""},
      {"tag 0, wire type 2", Hex("02"), "proto: Request: illegal tag 0 (wire type 2)", ""},
      {"negative field number", Hex("80 80 80 80 40"), "proto: Request: illegal tag -2147483648 (wire type 17179869184)",
       ""},
      {"field number 2^32", Hex("82 80 80 80 80 01 00"), "proto: Request: illegal tag 0 (wire type 34359738370)", ""},
      {"end group outside a group", Hex("04"), "proto: Request: wiretype end group for non-group", ""},
      {"end group of field 1", Hex("0c"), "proto: Request: wiretype end group for non-group", ""},
      {"ip as varint", Hex("08 01"), "proto: wrong wireType = 0 for field Ip", ""},
      {"ip as group", Hex("0b"), "proto: wrong wireType = 3 for field Ip", ""},
      {"negative length", Hex("0a ff ff ff ff ff ff ff ff ff 01"), kNegative, ""},
      {"end passes int64", Hex("0a ff ff ff ff ff ff ff ff 7f"), kNegative, ""},
      {"skipped field's end passes int64", Hex("0a 01 31 1a f5 ff ff ff ff ff ff ff 7f"), kNegative, "1"},
      {"skipped length negative", Hex("0a 01 31 1a ff ff ff ff ff ff ff ff ff 01"), kNegative, "1"},
      {"wire type 6", Hex("0a 01 31 1e"), "proto: illegal wireType 6", "1"},
      {"wire type 7 inside a group", Hex("0a 01 31 1b 1f"), "proto: illegal wireType 7", "1"},
      {"wire type 6 inside a group", Hex("0a 01 31 1b 1e"), "proto: illegal wireType 6", "1"},
      {"group never closed", Hex("0a 01 31 1b"), kEOF, "1"},
      {"fixed 64-bit beyond input", Hex("0a 01 31 11 01 02 03"), kEOF, "1"},
      {"fixed 32-bit beyond input", Hex("0a 01 31 15 01 02 03"), kEOF, "1"},
      {"fixed 64-bit inside group beyond input", Hex("0a 01 31 1b 11 01 02"), kEOF, "1"},
      {"length-delimited beyond input", Hex("0a 01 31 1a 03 41 42"), kEOF, "1"},
      {"length inside a group beyond input", Hex("0a 01 31 1b 1a 05 00 0c"), kEOF, "1"},
      {"skipped varint of 11 bytes", Hex("0a 01 31 20 ff ff ff ff ff ff ff ff ff ff 01"), kOverflow, "1"},
      {"skipped varint cut short", Hex("0a 01 31 20 ff"), kEOF, "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    const Error err = r.Unmarshal(c.input);
    EXPECT_EQ(err ? err.text() : "", c.want_error);
    // Ip is checked on failure too, to see which value was kept.
    EXPECT_EQ(r.Ip, c.want_ip);
  }
}

TEST(DecodeResponse, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string want_error;
    std::string want_ip;
    int32_t want_result;
  };
  // Response requires both fields and checks ip first, whatever order the fields arrive in, and
  // later occurrences win. Result is read as a 64-bit varint and keeps its low 32 bits: 2^32 reads
  // as 0, 2^31 reads as INT32_MIN, and -1 may arrive in five bytes or ten. Bits read before a
  // varint is cut short or overflows are still stored, so 85 followed by end of input leaves 5.
  const Case kCases[] = {
      {"empty", "", "proto: required field \"ip\" not set", "", 0},
      {"no result", Hex("0a 00"), "proto: required field \"result\" not set", "", 0},
      {"no ip, tested first", Hex("10 0a"), "proto: required field \"ip\" not set", "", 10},
      {"empty ip, IP_NOT_FOUND", Hex("0a 00 10 00"), "", "", 0},
      {"address, IP_WHITE", Hex("0a 09 31 39 32 2e 30 2e 32 2e 31 10 0a"), "", "192.0.2.1", 10},
      {"later result wins, order free", Hex("10 14 10 0a 0a 00"), "", "", 10},
      {"result outside the enumeration", Hex("0a 00 10 05"), "", "", 5},
      {"five-byte -1", Hex("0a 00 10 ff ff ff ff 0f"), "", "", -1},
      {"ten-byte -1", Hex("0a 00 10 ff ff ff ff ff ff ff ff ff 01"), "", "", -1},
      {"ten-byte minimum", Hex("0a 00 10 80 80 80 80 f8 ff ff ff ff 01"), "", "", INT32_MIN},
      {"2^32 keeps low 32 bits", Hex("0a 00 10 80 80 80 80 10"), "", "", 0},
      {"2^31 reads negative", Hex("0a 00 10 80 80 80 80 08"), "", "", INT32_MIN},
      {"field 3 dropped", Hex("0a 00 10 0a 18 01"), "", "", 10},
      {"result length-delimited", Hex("0a 00 12 00"), "proto: wrong wireType = 2 for field Result", "", 0},
      {"result fixed 32-bit", Hex("15 00 00 00 00"), "proto: wrong wireType = 5 for field Result", "", 0},
      {"ip as varint", Hex("08 00"), "proto: wrong wireType = 0 for field Ip", "", 0},
      {"result cut short", Hex("0a 00 10 80"), kEOF, "", 0},
      {"result cut short keeps bits read", Hex("0a 00 10 85"), kEOF, "", 5},
      {"result of eleven bytes", Hex("0a 00 10 ff ff ff ff ff ff ff ff ff ff 01"), kOverflow, "", -1},
      {"end group outside a group", Hex("04"), "proto: Response: wiretype end group for non-group", "", 0},
      {"tag 0", Hex("00"), "proto: Response: illegal tag 0 (wire type 0)", "", 0},
      {"two encodings read as one", Hex("0a 01 31 10 0a 0a 01 32 10 14"), "", "2", 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response r;
    const Error err = r.Unmarshal(c.input);
    EXPECT_EQ(err ? err.text() : "", c.want_error);
    EXPECT_EQ(r.Ip, c.want_ip);
    EXPECT_EQ(r.Result, c.want_result);
  }
}

TEST(Decode, SentinelsAreTheSharedValues) {
  Request r;
  // Each error must be the shared sentinel under Is, not merely text that matches.
  EXPECT_TRUE(r.Unmarshal(Hex("0a")).Is(ErrUnexpectedEOF));
  EXPECT_TRUE(r.Unmarshal(Repeat(Hex("80"), 10)).Is(ErrIntOverflowMessage));
  EXPECT_TRUE(r.Unmarshal(Hex("0a ff ff ff ff ff ff ff ff ff 01")).Is(ErrInvalidLengthMessage));
  Response resp;
  EXPECT_TRUE(resp.Unmarshal(Hex("0a 00 10 80")).Is(ErrUnexpectedEOF));
}

TEST(Decode, LeavesFieldsNotInTheInputAlone) {
  Response r;
  // Decoding into a used message overwrites only the fields in the input: Result becomes 10 and Ip
  // stays old. The missing-ip error still fires, because it counts what the input held.
  r.Ip = "old";
  r.Result = 20;
  EXPECT_EQ(r.Unmarshal(Hex("10 0a")).text(), "proto: required field \"ip\" not set");
  EXPECT_EQ(r.Ip, "old");
  EXPECT_EQ(r.Result, 10);
}

TEST(Decode, DecodedTextIsACopy) {
  std::string input = Hex("0a 01 31");
  Request r;
  ASSERT_FALSE(r.Unmarshal(input));
  // Changing the input after decoding leaves Ip as decoded, so Ip holds its own bytes.
  input[2] = '9';
  EXPECT_EQ(r.Ip, "1");
}

TEST(Decode, DeepGroupNestingDoesNotExhaustTheStack) {
  // 65534 group starts and no end: as deep as a request frame allows.
  const std::string open = Hex("0a 01 31") + Repeat(Hex("1b"), 65534);
  Request r;
  // No end key ever comes, so decoding ends in unexpected EOF.
  EXPECT_EQ(r.Unmarshal(open).text(), kEOF);
  // The same depth, every group closed, then more fields.
  const std::string closed = open + Repeat(Hex("1c"), 65534) + Hex("0a 01 32");
  // With every group closed at the same depth, the groups are skipped and the later ip wins.
  EXPECT_FALSE(r.Unmarshal(closed));
  EXPECT_EQ(r.Ip, "2");
  // Far deeper than any frame, through the hook.
  const int kDeep = 4'000'000;
  Response resp;
  // Four million levels each way through XXX_Unmarshal would need that many stack frames if each
  // level were a call.
  EXPECT_FALSE(resp.XXX_Unmarshal(Hex("0a 00 10 00") + Repeat(Hex("1b"), kDeep) + Repeat(Hex("1c"), kDeep)));
}

TEST(SkipMessage, CountsOneField) {
  struct Case {
    const char* name;
    std::string input;
    int64_t want_count;
    std::string want_error;
  };
  // skipMessage returns the number of bytes the first field takes, key included, so 08 96 01 gives
  // 3. Fixed and length-delimited sizes are added without checking that they fit the input, so 09
  // alone gives 1 + 8 = 9 and 0a 05 gives 2 + 5 = 7. A group runs to the first end key at its own
  // depth, whatever that key's field number, and a lone end key counts 1.
  const Case kCases[] = {
      {"varint", Hex("08 96 01 ff"), 3, ""},
      {"fixed 64-bit not compared with the end", Hex("09"), 9, ""},
      {"fixed 32-bit not compared with the end", Hex("0d 01"), 5, ""},
      {"length-delimited not compared with the end", Hex("0a 05"), 7, ""},
      {"end group alone counts its key", Hex("0c 00"), 1, ""},
      {"group up to its end key", Hex("0b 08 01 0c 08 01"), 4, ""},
      {"end key's field number not compared", Hex("0b 14"), 2, ""},
      {"two-level group", Hex("0b 13 08 01 14 0c ff"), 6, ""},
      {"group never closed", Hex("0b 13 14"), 0, kEOF},
      {"wire type 7", Hex("0f"), 0, "proto: illegal wireType 7"},
      {"length overflows", Hex("0a ff ff ff ff ff ff ff ff 7f"), 0, kNegative},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [count, err] = skipMessage(c.input);
    EXPECT_EQ(err ? err.text() : "", c.want_error);
    EXPECT_EQ(count, c.want_count);
  }
}

}  // namespace
}  // namespace netroster::api
