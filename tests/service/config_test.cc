#include "service/config.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/quote.h"
#include "service/ini.h"

namespace netroster {
namespace {

const char kDefaultSocketPath[] = "/var/run/vardelon/libnetroster-daemon.sock";

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/netroster-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      ::lseek(fd_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      ::close(fd_);
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Log lines without their time field, which the test cannot know.
std::string DropTime(const std::string& lines) {
  std::string out;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    const size_t level = line.find(" level=");
    out += (level == std::string::npos ? line : line.substr(level + 1)) + "\n";
  }
  return out;
}

struct FieldCase {
  const char* name;
  std::string ini;
  const char* field;
  std::string want;
};

// A scratch directory removed with its files at the end of the test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netroster-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    key_path_ = dir_ + "/key";
    WriteFile(key_path_, "test-key\n");
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  struct Loaded {
    std::shared_ptr<const Config> cfg;
    Error err;
    std::string log;  // what was written to standard error, without times
  };

  // Loads the ini text as a file; unless it names one itself, a readable key
  // file is named first so that no warning gets in the way.
  Loaded Load(const std::string& ini, bool with_key_file = true) {
    const std::string path = dir_ + "/netroster.ini";
    WriteFile(path, (with_key_file ? "shared_key_file = " + key_path_ + "\n" : std::string()) + ini);
    return LoadPath(path);
  }
  static Loaded LoadPath(const std::string& path) {
    StderrCapture capture;
    Loaded l;
    std::tie(l.cfg, l.err) = ConfigLoad(path);
    l.log = DropTime(capture.Stop());
    return l;
  }

  // Loads each case's text and compares the one field it names.
  void CheckFields(const std::vector<FieldCase>& cases);

  std::string dir_;
  std::string key_path_;
};

std::string ListText(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ' ';
    out += Quote(s);
  }
  return out;
}

// The named field of the Config as text; lists as their quoted names.
std::string Field(const Config& c, const std::string& field) {
  if (field == "LogFilename") return c.LogFilename;
  if (field == "Sentry") return c.Sentry;
  if (field == "Socket") return c.Socket;
  if (field == "SharedKey") return c.SharedKey;
  if (field == "RequestTimeout") return std::to_string(c.RequestTimeout);
  if (field == "ResponseTimeout") return std::to_string(c.ResponseTimeout);
  if (field == "WhiteListIPSet") return ListText(c.WhiteListIPSet);
  if (field == "RemoteProxyListIPSet") return ListText(c.RemoteProxyListIPSet);
  if (field == "BlackListIPSet") return ListText(c.BlackListIPSet);
  if (field == "IgnoreListIPSet") return ListText(c.IgnoreListIPSet);
  if (field == "GrayListIPSet") return ListText(c.GrayListIPSet);
  if (field == "SplashIPSet") return ListText(c.SplashIPSet);
  if (field == "UserName") return c.UserName;
  ADD_FAILURE() << "no field " << field;
  return "";
}

void ConfigTest::CheckFields(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.ini);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(Field(*l.cfg, c.field), c.want);
  }
}

TEST_F(ConfigTest, EmptyOrCommentOnlyFileGivesEveryDefault) {
  for (const char* ini : {"", "# comment\n\n   \n; another\n\t# indented\n"}) {
    SCOPED_TRACE(Quote(ini));
    Loaded l = Load(ini);
    ASSERT_FALSE(l.err) << l.err.text();
    const Config& c = *l.cfg;
    EXPECT_EQ(c.LogFilename, "");
    EXPECT_EQ(c.Sentry, kDefaultSentryEndpoint);
    EXPECT_EQ(c.Socket, kDefaultSocketPath);
    EXPECT_EQ(c.SharedKey, "test-key");
    EXPECT_EQ(c.RequestTimeout, 60000);
    EXPECT_EQ(c.ResponseTimeout, 0);
    EXPECT_EQ(c.WhiteListIPSet,
              (std::vector<std::string>{"vrd4.ipv4.whitelist.full_access", "vrd4.ipv4.whitelist.static",
                                        "vrd4.ipv4.whitelist.custom", "vrd4.ipv4.whitelist",
                                        "ipv6://vrd4.ipv6.whitelist.full_access",
                                        "ipv6://vrd4.ipv6.whitelist.static",
                                        "ipv6://vrd4.ipv6.whitelist.custom", "ipv6://vrd4.ipv6.whitelist"}));
    EXPECT_EQ(c.RemoteProxyListIPSet,
              (std::vector<std::string>{"vrd4.ipv4.remote_proxy", "vrd4.ipv4.remote_proxy_static",
                                        "ipv6://vrd4.ipv6.remote_proxy",
                                        "ipv6://vrd4.ipv6.remote_proxy_static"}));
    EXPECT_EQ(c.BlackListIPSet,
              (std::vector<std::string>{"vrd4.ipv4.blacklist", "vrd4.ipv4.blacklist.custom",
                                        "ipv6://vrd4.ipv6.blacklist", "ipv6://vrd4.ipv6.blacklist.custom"}));
    EXPECT_EQ(c.IgnoreListIPSet, (std::vector<std::string>{"vrd4.ipv4.ignorelist", "ipv6://vrd4.ipv6.ignorelist"}));
    EXPECT_EQ(c.GrayListIPSet, (std::vector<std::string>{"vrd4.ipv4.graylist", "ipv6://vrd4.ipv6.graylist"}));
    EXPECT_EQ(c.SplashIPSet,
              (std::vector<std::string>{"vrd4.ipv4.graysplashlist", "ipv6://vrd4.ipv6.graysplashlist"}));
    EXPECT_EQ(c.UserName, "vardelon-portvane");
    EXPECT_EQ(l.log, "");
  }
}

TEST_F(ConfigTest, LineRules) {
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
    const std::string path = dir_ + "/bom.ini";
    WriteFile(path, std::string(bom) + "socket = /tmp/s\n");
    Loaded l = LoadPath(path);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.cfg->Socket, "/tmp/s");
  }
}

TEST_F(ConfigTest, ValueRules) {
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

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST_F(ConfigTest, References) {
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

TEST_F(ConfigTest, IntegerValues) {
  const std::vector<FieldCase> cases = {
      {"hexadecimal", "request_timeout_ms = 0x10\n", "RequestTimeout", "16"},
      {"underscore", "request_timeout_ms = 1_000\n", "RequestTimeout", "1000"},
      {"leading zero is octal", "request_timeout_ms = 010\n", "RequestTimeout", "8"},
      {"negative", "request_timeout_ms = -1\n", "RequestTimeout", "-1"},
      {"zero", "request_timeout_ms = 0\n", "RequestTimeout", "0"},
      {"quoted", "request_timeout_ms = \"250\"\n", "RequestTimeout", "250"},
      {"unit", "request_timeout_ms = 5000ms\n", "RequestTimeout", "60000"},
      {"fraction", "request_timeout_ms = 1.5\n", "RequestTimeout", "60000"},
      {"bad octal digit", "request_timeout_ms = 08\n", "RequestTimeout", "60000"},
      {"out of range", "request_timeout_ms = 9223372036854775808\n", "RequestTimeout", "60000"},
      {"empty", "request_timeout_ms =\n", "RequestTimeout", "60000"},
      {"blanks inside quotes", "request_timeout_ms = \" 5\"\n", "RequestTimeout", "60000"},
      {"not a number", "response_timeout_ms = abc\n", "ResponseTimeout", "0"},
      {"response time-out", "response_timeout_ms = 250\n", "ResponseTimeout", "250"},
  };
  CheckFields(cases);
}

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
    int64_t got = 12345;
    EXPECT_EQ(ParseIniInt(c.text, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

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
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(ParseIniList(c.text), c.want);
  }
}

TEST_F(ConfigTest, ListValues) {
  const std::string white = ListText({"vrd4.ipv4.whitelist.full_access", "vrd4.ipv4.whitelist.static",
                                      "vrd4.ipv4.whitelist.custom", "vrd4.ipv4.whitelist",
                                      "ipv6://vrd4.ipv6.whitelist.full_access", "ipv6://vrd4.ipv6.whitelist.static",
                                      "ipv6://vrd4.ipv6.whitelist.custom", "ipv6://vrd4.ipv6.whitelist"});
  const std::vector<FieldCase> cases = {
      {"absent", "", "WhiteListIPSet", white},
      {"empty", "whitelist_ipset =\n", "WhiteListIPSet", white},
      {"one empty name replaces the default", "whitelist_ipset = ,\n", "WhiteListIPSet", "\"\""},
      {"names in order", "whitelist_ipset = a, b,,c\n", "WhiteListIPSet", "\"a\" \"b\" \"\" \"c\""},
      {"escaped comma", "whitelist_ipset = a\\,b\n", "WhiteListIPSet", "\"a,b\""},
      {"semicolon starts a comment", "whitelist_ipset = a;b\n", "WhiteListIPSet", "\"a\""},
      {"trailing blank kept in a raw value", "whitelist_ipset = `a, `\n", "WhiteListIPSet", "\"a\" \"\""},
      {"remote proxy", "remote_proxy_ipset = p\n", "RemoteProxyListIPSet", "\"p\""},
      {"black", "blacklist_ipset = b1, ipv6://b2\n", "BlackListIPSet", "\"b1\" \"ipv6://b2\""},
      {"ignore", "ignorelist_ipset = i\n", "IgnoreListIPSet", "\"i\""},
      {"gray", "graylist_ipset = g\n", "GrayListIPSet", "\"g\""},
      {"splash", "splash_ipset = s\n", "SplashIPSet", "\"s\""},
      {"other lists keep their defaults", "whitelist_ipset = a\n", "SplashIPSet",
       "\"vrd4.ipv4.graysplashlist\" \"ipv6://vrd4.ipv6.graysplashlist\""},
  };
  CheckFields(cases);
}

TEST_F(ConfigTest, Predicates) {
  struct Case {
    std::string ini;
    bool logfile;
    bool sentry;
  };
  const Case kCases[] = {
      {"", false, true},
      {"sentry =\n", false, true},
      {"sentry = off\n", false, false},
      {"sentry = OFF\n", false, true},
      {"sentry = https://e.invalid/1\nlog = /var/log/n.log\n", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ini);
    Loaded l = Load(c.ini);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.cfg->IsLogfileEnabled(), c.logfile);
    EXPECT_EQ(l.cfg->IsVerboseLoggingMode(), c.logfile);
    EXPECT_EQ(l.cfg->IsSentryEnabled(), c.sentry);
  }
  EXPECT_EQ(Load("sentry =\n").cfg->Sentry, kDefaultSentryEndpoint);
}

TEST_F(ConfigTest, SyntaxErrorsFailTheLoad) {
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

TEST_F(ConfigTest, FileErrors) {
  const std::string missing = dir_ + "/missing.ini";
  Loaded l = LoadPath(missing);
  EXPECT_EQ(l.err.text(), "fail to read config: open " + missing + ": no such file or directory");
  EXPECT_EQ(l.cfg, nullptr);

  l = LoadPath(dir_);
  EXPECT_EQ(l.err.text(), "fail to read config: BOM: read " + dir_ + ": is a directory");
  EXPECT_EQ(l.cfg, nullptr);
}

TEST_F(ConfigTest, KeyFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case kCases[] = {
      {"trimmed", "  s3cr3t-key \n", "s3cr3t-key"},
      {"inner line break kept", "line one\nline two\n", "line one\nline two"},
      {"unicode white space trimmed", "\u3000key\u00a0", "key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(key_path_, c.content);
    Loaded l = Load("");
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.cfg->SharedKey, c.want);
    EXPECT_EQ(l.log, "");
  }
}

TEST_F(ConfigTest, KeyFileWarnings) {
  const std::string missing = dir_ + "/no-key";
  const std::string blank = dir_ + "/blank-key";
  WriteFile(blank, "  \n\n \t\n");
  struct Case {
    const char* name;
    std::string path;
    std::string want_log;
  };
  // The scratch paths are letters, digits, "/", "-" and "." only, so the
  // filename field stands bare.
  const Case kCases[] = {
      {"missing", missing,
       "level=warning msg=\"Key file " + missing + " read error (default value used): open " + missing +
           ": no such file or directory\" error=\"open " + missing + ": no such file or directory\" filename=" +
           missing + "\n"},
      {"a directory", dir_,
       "level=warning msg=\"Key file " + dir_ + " read error (default value used): read " + dir_ +
           ": is a directory\" error=\"read " + dir_ + ": is a directory\" filename=" + dir_ + "\n"},
      {"only white space", blank,
       "level=warning msg=\"Key file " + blank + " read error (default value used): empty\" error=\"<nil>\" "
           "filename=" + blank + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load("shared_key_file = " + c.path + "\n", false);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.cfg->SharedKey, kDefaultSharedKey);
    EXPECT_EQ(l.log, c.want_log);
    EXPECT_EQ(l.log.find(kDefaultSharedKey), std::string::npos);
  }
}

TEST_F(ConfigTest, EmptyKeyFileValueReadsTheDefaultPath) {
  // The host may hold the default key file. From here on this thread has a
  // mount namespace of its own, private so that nothing mounted in it reaches
  // the host, where /opt (if there is one) is an empty tmpfs.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << ErrnoText(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << ErrnoText(errno);
  if (::access("/opt", F_OK) == 0) {
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=64k"), 0) << ErrnoText(errno);
  }
  Loaded l = Load("shared_key_file =\n", false);
  ASSERT_FALSE(l.err) << l.err.text();
  EXPECT_EQ(l.cfg->SharedKey, kDefaultSharedKey);
  EXPECT_EQ(l.log,
            "level=warning msg=\"Key file /opt/vrd4_kovr_vardel/key read error (default value used): open "
            "/opt/vrd4_kovr_vardel/key: no such file or directory\" error=\"open /opt/vrd4_kovr_vardel/key: no "
            "such file or directory\" filename=/opt/vrd4_kovr_vardel/key\n");
}

}  // namespace
}  // namespace netroster
