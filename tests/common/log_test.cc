/*
 * Checks how log records are formatted: FormatLogLine's key=value line with its quoting and
 * ordering of fields, LogExcerpt's cut of long text, the colored short form, and that LogFatal
 * writes its record and ends the process with status one. The fixture sets the time zone, so the
 * fixed kNow formats the same way on any host.
 */
#include "common/log.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "capture.h"

namespace netroster {
namespace {

// Each test of the fixture starts with TZ set to UTC and tzset called, because the time field
// follows the local zone; LocalOffset then sets another zone on top of this.
class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// 2026-12-14T06:11:37Z
constexpr std::time_t kNow = 1797228697;

TEST_F(LogLineTest, Records) {
  struct Case {
    const char* name;
    LogLevel level;
    std::string msg;
    LogFields fields;
    std::string want;
  };
  const Case kCases[] = {
      {"bare message", LogLevel::kInfo, "started", {},
       "time=\"2026-12-14T06:11:37Z\" level=info msg=started\n"},
      {"fields sorted by key", LogLevel::kError, "read: x",
       {{"process_name", "curl"}, {"error", Error::New("boom")}, {"len", 3}},
       "time=\"2026-12-14T06:11:37Z\" level=error msg=\"read: x\" error=boom len=3 process_name=curl\n"},
      {"bare characters", LogLevel::kWarning, "a-b.c_d/e@f^g+h", {{"filename", "/opt/x/key"}},
       "time=\"2026-12-14T06:11:37Z\" level=warning msg=a-b.c_d/e@f^g+h filename=/opt/x/key\n"},
      {"escapes", LogLevel::kError, "m", {{"data", std::string("a\"b\n\x01", 5)}},
       "time=\"2026-12-14T06:11:37Z\" level=error msg=m data=\"a\\\"b\\n\\x01\"\n"},
      {"empty error is <nil>", LogLevel::kFatal, "start: x", {{"error", Error()}},
       "time=\"2026-12-14T06:11:37Z\" level=fatal msg=\"start: x\" error=\"<nil>\"\n"},
      {"empty value is bare", LogLevel::kError, "m", {{"k", ""}, {"b", true}},
       "time=\"2026-12-14T06:11:37Z\" level=error msg=m b=true k=\n"},
  };
  // As the expectations show, time, level and msg always come first, and the fields follow them
  // sorted by key. A value goes bare unless it holds a blank, a quote, a control byte or a
  // character such as '<', so msg=started stays bare and msg="read: x" is quoted.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLogLine(kNow, c.level, c.msg, c.fields), c.want);
  }
}

TEST(LogExcerptTest, CutsOnlyPastTheShownBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"exactly the shown bytes", "abcd", "abcd"},
      {"one byte more", "abcde", "abcd... (5 bytes)"},
      {"bytes kept as they are", std::string("\xff\0\xff\0\xff\0", 6),
       std::string("\xff\0\xff\0", 4) + "... (6 bytes)"},
  };
  // With 4 bytes shown, "abcde" keeps "abcd" and appends the full length, 5, rather than the count
  // of bytes cut; text of 4 bytes or fewer comes back unchanged.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogExcerpt(c.text, 4), c.want);
  }
}

TEST_F(LogLineTest, LocalOffset) {
  // In POSIX form "XYZ-1" means one hour ahead of UTC, so the same instant shows as 07:11:37 with
  // a +01:00 offset.
  setenv("TZ", "XYZ-1", 1);
  tzset();
  EXPECT_EQ(FormatLogLine(kNow, LogLevel::kInfo, "m", {}),
            "time=\"2026-12-14T07:11:37+01:00\" level=info msg=m\n");
}

TEST(LogColoredTest, ShortForm) {
  // The first argument is shown zero-padded in brackets as [0003], the level as four red letters,
  // and the message is padded to a fixed width before the fields.
  EXPECT_EQ(FormatLogLineColored(3, LogLevel::kError, "oops", {{"error", Error::New("x y")}}),
            "\x1b[31mERRO\x1b[0m[0003] oops                                         \x1b[31merror\x1b[0m=\"x y\"\n");
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  // The record is searched for in the captured standard error, not compared whole, since the
  // stream may hold more than this one line.
  const Ended ended = RunToExit([] { LogFatal("start: bad", {{"error", Error::New("bad")}}); });
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.err.find("level=fatal msg=\"start: bad\" error=bad\n"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace netroster
