// The ini reader: its line rules, values, references and errors as a loaded
// configuration shows them, and its integer and list forms.
#include "service/ini.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quote.h"
#include "config_load.h"

namespace netroster {
namespace {

// The ini file read through ConfigLoad, whose fields show what it read.
using IniTest = ConfigTest;

// Each FieldCase gives an ini text, a configuration field and the value the field should hold
// after loading; a want of def shows the line was not taken as the socket key. Blanks, non-ASCII
// ones included, are trimmed around names. Only the first = or : splits a line. Quoted names lose
// their quotes and blanks. Only keys before any header, or under the exact header [DEFAULT],
// count.
TEST_F(IniTest, LineRules) {
  const std::string def = kDefaultSocketPath;
  const std::vector<FieldCase> cases = {
      {"equals sign", "socket = /tmp/s\n", "Socket", "/tmp/s"},
      {"colon", "socket: /tmp/s\n", "Socket", "/tmp/s"},
      {"no line feed at the end", "socket=/tmp/s", "Socket", "/tmp/s"},
      {"carriage returns", "socket = /tmp/s\r\nuser_name = g\r\n", "Socket", "/tmp/s"},
      {"indented", "  \t socket = /tmp/s\n", "Socket", "/tmp/s"},
      {"unicode white space", "\u00a0socket\u3000=\u2003/tmp/s\u00a0\n", "Socket", "/tmp/s"},
      {"names are case-sensitive", "Socket = /tmp/s\n", "Socket", def},
      {"later value wins", "socket = /tmp/a\nsocket = /tmp/b\n", "Socket", "/tmp/b"},
      {"unknown keys are ignored", "colour = blue\nsocket = /tmp/s\n", "Socket", "/tmp/s"},
      {"[DEFAULT] continues the default section", "[x]\nsocket = /tmp/x\n[DEFAULT]\nsocket = /tmp/s\n",
       "Socket", "/tmp/s"},
      {"[default] is another section", "[default]\nsocket = /tmp/s\n", "Socket", def},
      {"[ DEFAULT ] is another section", "[ DEFAULT ]\nsocket = /tmp/s\n", "Socket", def},
      {"keys of another section", "socket = /tmp/a\n[other]\nsocket = /tmp/b\n", "Socket", "/tmp/a"},
      {"text after the header's last ]", "[DEFAULT] trailing\nsocket = /tmp/s\n", "Socket", "/tmp/s"},
      {"double-quoted name", "\"socket\" = /tmp/s\n", "Socket", "/tmp/s"},
      {"quoted name is trimmed", "\" socket \" = /tmp/s\n", "Socket", "/tmp/s"},
      {"back-quoted name", "`socket`: /tmp/s\n", "Socket", "/tmp/s"},
      {"triple-quoted name", "\"\"\"socket\"\"\" = /tmp/s\n", "Socket", "/tmp/s"},
      {"delimiter inside a quoted name", "\"sock=et\" = x\nsocket = /tmp/s\n", "Socket", "/tmp/s"},
      {"value begins after the first delimiter after the quote", "\"socket\" junk = /tmp/s\n", "Socket",
       "/tmp/s"},
      {"first delimiter splits", "socket = a=b:c\n", "Socket", "a=b:c"},
  };
  CheckFields(cases);
  // Byte-order marks, ahead of everything.
  for (const char* bom : {"\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"}) {
    // The same path is rewritten on each pass, so each load sees only that pass's mark.
    const std::string path = dir_ + "/bom.ini";
    WriteFile(path, std::string(bom) + "socket = /tmp/s\n");
    Loaded l = LoadPath(path);
    // ASSERT ends the pass before l.cfg is used when the load failed.
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.cfg->Socket, "/tmp/s");
  }
}

// After trimming, a # or ; starts a comment even inside ordinary quotes, one matched pair of outer
// quotes is removed, and an empty result leaves the default. Back quotes and triple quotes give a
// raw value, kept as written up to the last closing quote, which may span lines. A trailing
// backslash joins the next line with its indent dropped: "/tmp/" + "long " + "path" gives
// "/tmp/long path". Joined values keep # ; and quotes literally, and joining stops at an empty
// line or at the end of the file.
TEST_F(IniTest, ValueRules) {
  const std::string def = kDefaultSocketPath;
  const std::vector<FieldCase> cases = {
      {"inline comment with #", "socket = /tmp/s # note\n", "Socket", "/tmp/s"},
      {"inline comment with ; and no blank", "socket = /tmp/s;x\n", "Socket", "/tmp/s"},
      {"empty value takes the default", "socket =\n", "Socket", def},
      {"comment-only value takes the default", "socket = # none\n", "Socket", def},
      {"double quotes removed", "socket = \"/tmp/s\"\n", "Socket", "/tmp/s"},
      {"single quotes removed", "socket = '/tmp/s'\n", "Socket", "/tmp/s"},
      {"quotes keep blanks", "socket = \" /tmp/s \"\n", "Socket", " /tmp/s "},
      {"two quotes give the empty value", "socket = \"\"\n", "Socket", def},
      {"a third quote keeps them", "socket = \"/tmp/\"s\"\n", "Socket", "\"/tmp/\"s\""},
      {"mismatched quotes stay", "socket = \"/tmp/s'\n", "Socket", "\"/tmp/s'"},
      {"quotes do not protect #", "socket = '/tmp/#s'\n", "Socket", "'/tmp/"},
      {"back-quoted raw value", "socket = `/tmp/#s;x` ignored\n", "Socket", "/tmp/#s;x"},
      {"raw value ends at the last quote", "socket = `a`b` c\n", "Socket", "a`b"},
      {"triple-quoted raw value", "socket = \"\"\" /tmp/s \"\"\"\n", "Socket", " /tmp/s "},
      {"raw value over lines", "socket = `/tmp\n  /s` x\nuser_name = g\n", "Socket", "/tmp\n  /s"},
      {"triple-quoted raw value over lines", "socket = \"\"\"a\nb\nc\"\"\"\n", "Socket", "a\nb\nc"},
      {"continued value", "socket = /tmp/\\\n  long \\\n  path  \nuser_name = g\n", "Socket",
       "/tmp/long path"},
      {"continuation ends at an empty line", "socket = /a\\\n\nuser_name = g\n", "UserName", "g"},
      {"continuation ends at the end of the file", "socket = /a\\\n b\\", "Socket", "/ab"},
      {"continued value keeps comments", "socket = /a#\\\n;b\n", "Socket", "/a#;b"},
      {"continued value keeps quotes", "socket = \"/a\\\n/b\"\n", "Socket", "\"/a/b\""},
  };
  CheckFields(cases);
}

// Builds the expected value of the doubling case. 1 << 17 = 131072 copies of the 7-byte %(log)s
// make 917504 bytes, under 1 MiB (1048576), while one more doubling would make 1835008.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// %(name)s is replaced by that key's value, at every occurrence and through chains. A key not set
// in the file supplies its default when its field is read earlier; when its field is read later,
// the reference stays as written. An unknown name leaves the whole value unreplaced. For the self
// reference, each pass adds one x, so the first x plus 99 passes gives 100.
TEST_F(IniTest, References) {
  const std::string def = kDefaultSocketPath;
  const std::vector<FieldCase> cases = {
      {"reference to a key of the file", "log = /var/log\nsocket = %(log)s/s\n", "Socket", "/var/log/s"},
      {"every occurrence", "log = x\nsocket = %(log)s-%(log)s\n", "Socket", "x-x"},
      {"no reference without its trailing s", "log = /l\nsocket = %(log)/%(log)s\n", "Socket", "%(log)//l"},
      {"chain", "a = %(b)s\nb = /x\nsocket = %(a)s\n", "Socket", "/x"},
      {"absent key read earlier gives its default", "user_name = %(socket)s\n", "UserName", def},
      {"absent key read later stays", "socket = %(user_name)s\n", "Socket", "%(user_name)s"},
      {"unusable integer read earlier gives its default",
       "request_timeout_ms = 5s\nuser_name = %(request_timeout_ms)s\n", "UserName", "60000"},
      {"absent list key read earlier is empty", "user_name = [%(whitelist_ipset)s]\n", "UserName", "[]"},
      {"list key read earlier", "whitelist_ipset = a,b\nuser_name = [%(whitelist_ipset)s]\n", "UserName",
       "[a,b]"},
      {"unknown key stops the replacing", "log = /l\nsocket = %(nokey)s %(log)s\n", "Socket",
       "%(nokey)s %(log)s"},
      {"keys of other sections are not seen", "[x]\nname = v\n[DEFAULT]\nsocket = %(name)s\n", "Socket",
       "%(name)s"},
      {"raw value refers too", "log = /l\nsocket = `%(log)s#`\n", "Socket", "/l#"},
      {"self reference stops after 99 passes", "log = x%(log)s\n", "LogFilename",
       std::string(100, 'x') + "%(log)s"},
      {"a value that doubles with each pass stops below 1 MiB", "log = %(log)s%(log)s\n", "LogFilename",
       Repeat("%(log)s", 1 << 17)},
  };
  CheckFields(cases);
}

// A syntax error anywhere, even under a section the loader does not use, fails the whole load and
// leaves no configuration. Messages quote the offending line with its line feed and without its
// indent. An unclosed raw value quotes its opening line and the final line reached, which is empty
// when it opened on the last line.
TEST_F(IniTest, SyntaxErrorsFailTheLoad) {
  struct Case {
    const char* name;
    std::string ini;
    std::string want;
  };
  const Case kCases[] = {
      {"no delimiter", "socket /tmp/s\n", "fail to read config: key-value delimiter not found: socket /tmp/s\n"},
      {"no delimiter after an indent", "  socket /tmp/s", "fail to read config: key-value delimiter not found: socket /tmp/s"},
      {"unclosed section", "  [DEFAULT\nsocket = /tmp/s\n", "fail to read config: unclosed section: [DEFAULT\n"},
      {"empty section name", "[]\n", "fail to read config: empty section name"},
      {"quoted name without closing quote", "\"socket = /tmp/s\n",
       "fail to read config: missing closing key quote: \"socket = /tmp/s\n"},
      {"back-quoted name without closing quote", "`socket = /tmp/s\n",
       "fail to read config: missing closing key quote: `socket = /tmp/s\n"},
      {"quoted name without delimiter", "\"socket\" /tmp/s\n",
       "fail to read config: key-value delimiter not found: \"socket\" /tmp/s\n"},
      {"empty key name", "= x\n", "fail to read config: error creating new key: empty key name"},
      {"empty key name with colon", ": x\n", "fail to read config: error creating new key: empty key name"},
      {"empty quoted key name", "\" \" = x\n", "fail to read config: error creating new key: empty key name"},
      {"raw value without closing quote", "socket = `abc\ndef\n",
       "fail to read config: missing closing key quote from \"`abc\\n\" to \"def\\n\""},
      {"raw value without closing quote on the last line", "socket = \"\"\"abc\n",
       "fail to read config: missing closing key quote from \"\\\"\\\"\\\"abc\\n\" to \"\""},
      {"error in another section", "socket = /tmp/s\n[other]\nbad line\n",
       "fail to read config: key-value delimiter not found: bad line\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.ini);
    EXPECT_EQ(l.err.text(), c.want);
    EXPECT_EQ(l.cfg, nullptr);
  }
}

// A missing file fails at open. A directory opens but fails on its first read, which is the
// byte-order-mark check.
TEST_F(IniTest, FileErrors) {
  const std::string missing = dir_ + "/missing.ini";
  Loaded l = LoadPath(missing);
  EXPECT_EQ(l.err.text(), "fail to read config: open " + missing + ": no such file or directory");
  EXPECT_EQ(l.cfg, nullptr);

  l = LoadPath(dir_);
  EXPECT_EQ(l.err.text(), "fail to read config: BOM: read " + dir_ + ": is a directory");
  EXPECT_EQ(l.cfg, nullptr);
}

// A sign may come first. Then 0x, 0b or 0o in either case sets the base, or a leading 0 means
// octal, so 017 is 15 and 08 fails. Single underscores may sit between digits or right after a
// prefix, but not first, last or doubled. The full int64 range parses, and -0x8000000000000000
// gives INT64_MIN while 0x8000000000000000 overflows. Blanks, fractions, exponents and units fail.
TEST(IniIntTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  const Case kCases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+7", true, 7},
      {"42", true, 42},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"0b101", true, 5},
      {"0B1", true, 1},
      {"0o17", true, 15},
      {"0O17", true, 15},
      {"017", true, 15},
      {"00", true, 0},
      {"1_000_000", true, 1000000},
      {"0x_ff", true, 255},
      {"0_7", true, 7},
      {"-0x10", true, -16},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"-0x8000000000000000", true, INT64_MIN},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"0x8000000000000000", false, 0},
      {"99999999999999999999999", false, 0},
      {"08", false, 0},
      {"0o8", false, 0},
      {"0b2", false, 0},
      {"0x", false, 0},
      {"0x_", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {"1__0", false, 0},
      {"0x__1", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"5000ms", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Seeded with a value no successful case expects, so a parse that reports success without
    // writing fails the check.
    int64_t got = 12345;
    EXPECT_EQ(ParseIniInt(c.text, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// ParseIniList splits at commas and trims the blanks of each element, non-ASCII ones included. A
// backslash escapes a comma or another backslash, stays before any other character, and is dropped
// when it ends the text. A comma at the very end adds no element, but a comma followed only by
// blanks adds an empty one. An invalid byte becomes U+FFFD.
TEST(IniListTest, Elements) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a, b,,c", {"a", "b", "", "c"}},
      {"a,", {"a"}},
      {"a, ", {"a", ""}},
      {",", {""}},
      {"a\\,b", {"a,b"}},
      {"a\\\\,b", {"a\\", "b"}},
      {"a\\b", {"a\\b"}},
      {"a\\", {"a"}},
      {"  a  ,\tb\t", {"a", "b"}},
      {"\u00a0a\u3000,b", {"a", "b"}},
      {"a\xff" "b", {"a\xEF\xBF\xBD" "b"}},
      {"ipv6://x,y", {"ipv6://x", "y"}},
  };
  for (const Case& c : kCases) {
    // Quote makes control and non-UTF-8 bytes printable in the trace.
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(ParseIniList(c.text), c.want);
  }
}

}  // namespace
}  // namespace netroster
