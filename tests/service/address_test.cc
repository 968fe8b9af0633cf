/*
 * Checks ParseAddress against texts it must accept, each with the family and the 16 bytes it
 * should yield, and against texts it must reject. The bytes are compared as spaced lowercase hex,
 * so a mismatch shows which byte differs, and each case is traced by its text.
 */
#include "service/address.h"

#include <gtest/gtest.h>

#include "common/quote.h"

namespace netroster {
namespace {

// Writes each byte as two lowercase hex digits, high half first, with one space between bytes:
// 0xc0 gives "c0", and 16 bytes give 16*2 + 15 = 47 characters.
std::string HexOf(const std::array<uint8_t, 16>& ip) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : ip) {
    if (!out.empty()) out.push_back(' ');
    // b >> 4 and b & 15 are both 0 to 15, so the index always stays within the sixteen digits.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(AddressTest, Parses) {
  struct Case {
    std::string text;
    int family;
    const char* ip;  // the 16 bytes, hex
  };
  // Each ip string must match HexOf's output exactly: lowercase digits and single spaces. The last
  // case checks that a very long run of leading zeros is still accepted.
  const Case kCases[] = {
      {"192.0.2.1", 2, "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01"},
      {"010.000.002.001", 2, "00 00 00 00 00 00 00 00 00 00 ff ff 0a 00 02 01"},
      {"0.0.0.0", 2, "00 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00"},
      {"255.255.255.255", 2, "00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff"},
      {"::ffff:192.0.2.1", 2, "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01"},
      {"::FFFF:c000:201", 2, "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01"},
      {"0:0:0:0:0:ffff:192.0.2.1", 2, "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01"},
      {"::192.0.2.1", 10, "00 00 00 00 00 00 00 00 00 00 00 00 c0 00 02 01"},
      // ff ff after ten bytes that are not all zero: the first or the last of them set.
      {"::1:ffff:1.2.3.4", 10, "00 00 00 00 00 00 00 00 00 01 ff ff 01 02 03 04"},
      {"100::ffff:1.2.3.4", 10, "01 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04"},
      // Only one of the two marker bytes set.
      {"::ff:1.2.3.4", 10, "00 00 00 00 00 00 00 00 00 00 00 ff 01 02 03 04"},
      {"::ff00:1.2.3.4", 10, "00 00 00 00 00 00 00 00 00 00 ff 00 01 02 03 04"},
      {"::", 10, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"::1", 10, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"1::", 10, "00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"2001:db8::1", 10, "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"2001:DB8:0:0:0:0:0:1", 10, "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"1:2:3:4:5:6:7::", 10, "00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 00"},
      {"::2:3:4:5:6:7:8", 10, "00 00 00 02 00 03 00 04 00 05 00 06 00 07 00 08"},
      {"0000000001::00ffff", 10, "00 01 00 00 00 00 00 00 00 00 00 00 00 00 ff ff"},
      {"1:2:3:4:5:6:1.2.3.4", 10, "00 01 00 02 00 03 00 04 00 05 00 06 01 02 03 04"},
      {"1::5:6:1.2.3.4", 10, "00 01 00 00 00 00 00 00 00 05 00 06 01 02 03 04"},
      {"64:ff9b::192.0.2.1", 10, "00 64 ff 9b 00 00 00 00 00 00 00 00 c0 00 02 01"},
      {std::string(65520, '0') + "1.2.3.4", 2, "00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04"},
  };
  for (const Case& c : kCases) {
    // The 65520-zero text would flood the trace, so any text over 64 bytes gets a short label
    // instead.
    SCOPED_TRACE(c.text.size() > 64 ? "long leading zeros" : c.text);
    auto a = ParseAddress(c.text);
    // ASSERT ends the whole test at the first text that fails to parse, since reading a-> from an
    // empty optional is not allowed. Later cases then go unchecked.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Family, c.family);
    EXPECT_EQ(HexOf(a->IP), c.ip);
  }
}

TEST(AddressTest, DoesNotParse) {
  const std::string kCases[] = {
      "",
      "not-an-ip",
      "12345",
      " 192.0.2.1",
      "192.0.2.1 ",
      "192.0.2.1\n",
      "fe80::1%eth0",
      "[::1]",
      "192.0.2.0/24",
      "2001:db8::/32",
      "127.1",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "1.2.3.-1",
      "1..2.3",
      "1.2.3.4.",
      ".1.2.3.4",
      "0x7f.0.0.1",
      "1.2.3.0x4",
      "a.b.c.d",
      "1.2.3.4:80",
      "1::2::3",
      ":::",
      ":1::",
      "1::2:",
      ":",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::8",
      "10000::",
      "g::1",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "1::2:3:4:5:6:1.2.3.4",
      "::1.2.3.4:5",
      "::1.2.3",
      "::ffff:1.2.3.256",
      ":: 1",
      "::\xEF\xBC\x91",  // a full-width digit
  };
  // Quote makes blanks, the newline and non-ASCII bytes readable in the trace. EXPECT_FALSE does
  // not stop the loop, so every rejected text is checked.
  for (const std::string& text : kCases) {
    SCOPED_TRACE(Quote(text));
    EXPECT_FALSE(ParseAddress(text).has_value());
  }
}

}  // namespace
}  // namespace netroster
