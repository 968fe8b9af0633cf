/*
 * Tests Quote and QuoteBackquoteIfPossible. Quote wraps text in double quotes and escapes quotes,
 * backslashes, control characters and bytes that are not valid UTF-8, while valid multibyte
 * characters pass through unchanged. QuoteBackquoteIfPossible uses back quotes when the text needs
 * no escaping.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

namespace netroster {
namespace {

TEST(QuoteTest, Quote) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", "", "\"\""},
      {"plain", "abc 1.2", "\"abc 1.2\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"valid utf-8 stays", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"invalid byte", "a\xff" "b", "\"a\\xffb\""},
      {"truncated sequence", "\xc3", "\"\\xc3\""},
      {"overlong encoding", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"byte-order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, BackquoteIfPossible) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Back quotes are chosen only when the text holds no back quote and nothing that would need
  // escaping apart from a tab; otherwise the double-quoted, escaped form is returned.
  const Case kCases[] = {
      {"plain", "10.0", "`10.0`"},
      {"tab allowed", "a\tb", "`a\tb`"},
      {"back quote", "a`b", "\"a`b\""},
      {"newline", "a\nb", "\"a\\nb\""},
      {"DEL", "a\x7f", "\"a\\x7f\""},
      {"invalid utf-8", "\xff", "\"\\xff\""},
      {"byte-order mark", "\xef\xbb\xbf" "1", "\"\\ufeff1\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteBackquoteIfPossible(c.in), c.want);
  }
}

}  // namespace
}  // namespace netroster
