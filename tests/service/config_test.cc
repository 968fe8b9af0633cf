/*
 * Tests ConfigLoad through ConfigTest's scratch-file Load: defaults of an empty file, integer and
 * comma-list parsing, the logfile and sentry predicates, and reading of the shared key file. A
 * path that is no regular file, or that holds more than its limit, must be refused at once. As the
 * ini file such a path gives an error and no Config; as the key file it gives the default key and
 * one warning. LoadWithoutWaiting turns a blocking load into a failure rather than a hang.
 * LongCommandLine supplies a /proc file whose size reads 0, and the last test hides the host's
 * default key file in a private mount namespace.
 */
#include "service/config.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/quote.h"
#include "config_load.h"
#include "require.h"
#include "service/ini.h"

namespace netroster {
namespace {

// Neither text sets a key, so every field shows its default except SharedKey. Load names the
// scratch key file first, and its "test-key\n" is read with the newline trimmed; nothing is
// logged.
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

// A 0x prefix is hex, underscores between digits are dropped, and a leading 0 means octal, so 010
// is 8 while 08 fails. A value that does not parse whole (unit, fraction, one past the int64
// maximum, empty, blanks inside quotes) keeps the default, 60000 or 0, and CheckFields still
// demands no error.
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

// A non-empty list value replaces the whole default list: "a, b,,c" gives four names with the
// empty third kept, while "," gives a single empty name. A backslash escapes a comma, ';' starts a
// comment, and a backquoted value keeps its trailing blank, which yields a second, empty name.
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

// Logfile and verbose mode both follow whether log is set. Sentry stays on unless the value is
// exactly lowercase "off", so "OFF" leaves it on.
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
  // An empty sentry value keeps the default endpoint rather than an empty string.
  EXPECT_EQ(Load("sentry =\n").cfg->Sentry, kDefaultSentryEndpoint);
}

// Surrounding white space is trimmed, Unicode spaces such as U+3000 and U+00A0 included, but a
// line break between lines is kept.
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

// Each unusable key file gives the default key and exactly one warning record, whose error field
// is "<nil>" when reading succeeded but left nothing.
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
    // The default key itself must never reach the log.
    EXPECT_EQ(l.log.find(kDefaultSharedKey), std::string::npos);
  }
}

// The warning of a key file that gave no key, as the log shows it.
std::string KeyWarning(const std::string& path, const std::string& cause) {
  // The cause appears twice: inside msg and again as the error field.
  return "level=warning msg=\"Key file " + path + " read error (default value used): " + cause + "\" error=\"" +
         cause + "\" filename=" + path + "\n";
}

// Runs load on a thread of its own, so that a load that blocks fails the
// test instead of hanging it: after 10 s the FIFO is opened for writing and
// closed, which lets a reader blocked in its open go on to the end of it.
void LoadWithoutWaiting(const std::function<void()>& load, const std::string& fifo) {
  std::promise<void> done;
  std::future<void> loaded = done.get_future();
  std::thread t([&] {
    load();
    done.set_value();
  });
  if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the load still waits after 10 s";
    // A non-blocking open for writing succeeds only while a reader has the FIFO open. If it fails,
    // nothing is blocked there, and the result is ignored.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  t.join();
}

// A process whose command line, as /proc shows it, is longer than an ini
// file may be: a regular file whose size says 0. The process stops itself
// and is killed at the end.
class LongCommandLine {
 public:
  // sh -c "kill -STOP $$" stops the shell itself. The trailing "sh" becomes $0, and the long
  // strings are unused positional parameters that only lengthen /proc/<pid>/cmdline.
  LongCommandLine() {
    std::vector<std::string> args = {"sh", "-c", "kill -STOP $$", "sh"};
    // 12 × 102400 bytes is 1228800, past the 1048576-byte ini limit and the 65536-byte key limit.
    args.resize(args.size() + 12, std::string(100 << 10, 'a'));  // 1.2 MiB
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    err_ = ::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ);
    // Stopped, the shell runs: its command line is set. posix_spawn may
    // return before the new program's command line is.
    int st = 0;
    if (err_ != 0) {
      pid_ = -1;
    } else if (::waitpid(pid_, &st, WUNTRACED) != pid_ || !WIFSTOPPED(st)) {
      err_ = ECHILD;  // it ended: nothing is left to kill
      pid_ = -1;
    }
  }
  ~LongCommandLine() {
    // pid_ is -1 whenever spawning failed or the child already ended, so nothing is killed then.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int error() const { return err_; }
  std::string path() const { return "/proc/" + std::to_string(pid_) + "/cmdline"; }

 private:
  pid_t pid_ = -1;
  int err_ = 0;
};

// Each path is tried both as the ini file and as the key file. A FIFO with no writer would block
// an open for reading, and /dev/zero never ends, so both must be refused before reading, by file
// type.
TEST_F(ConfigTest, FilesThatAreNoConfigurationAreRefusedAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << ErrnoText(errno);
  const std::string sparse = dir_ + "/sparse";
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << ErrnoText(errno);
  // Extending by ftruncate makes a sparse file of limit + 1 bytes without writing data, too large
  // for both limits.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxIniFileSize) + 1), 0) << ErrnoText(errno);
  ::close(fd);
  const LongCommandLine process;
  ASSERT_EQ(process.error(), 0) << ErrnoText(process.error());
  const std::string cmdline = process.path();
  struct Case {
    const char* name;
    std::string path;
    std::string want_ini;  // the cause of ConfigLoad's error, as the ini file
    std::string want_key;  // the cause of the warning, as the key file
  };
  const Case kCases[] = {
      {"a FIFO that no one writes", fifo, "open " + fifo + ": not a regular file",
       "open " + fifo + ": not a regular file"},
      {"a device without end", "/dev/zero", "open /dev/zero: not a regular file",
       "open /dev/zero: not a regular file"},
      {"larger than either limit", sparse, "read " + sparse + ": larger than 1048576 bytes",
       "read " + sparse + ": larger than 65536 bytes"},
      // Its size says 0: only the count of the bytes read stops it.
      {"far more than its size says", cmdline, "read " + cmdline + ": larger than 1048576 bytes",
       "read " + cmdline + ": larger than 65536 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Loaded ini;
    // The FIFO is passed so that a load blocked on opening it can be released after the timeout.
    LoadWithoutWaiting([&] { ini = LoadPath(c.path); }, fifo);
    EXPECT_EQ(ini.err.text(), "fail to read config: " + c.want_ini);
    // An ini file that cannot be read yields no Config at all.
    EXPECT_EQ(ini.cfg, nullptr);

    Loaded key;
    LoadWithoutWaiting([&] { key = Load("shared_key_file = " + c.path + "\n", false); }, fifo);
    ASSERT_FALSE(key.err) << key.err.text();
    EXPECT_EQ(key.cfg->SharedKey, kDefaultSharedKey);
    EXPECT_EQ(key.log, KeyWarning(c.path, c.want_key));
  }
}

// Exactly the limit is accepted and one byte more is refused, for the ini file (kMaxIniFileSize)
// and the key file (kMaxKeyFileSize) alike.
TEST_F(ConfigTest, FilesUpToTheirLimitAreRead) {
  const std::string ini_path = dir_ + "/netroster.ini";
  struct Case {
    const char* name;
    size_t past;  // bytes past the limit
  };
  for (const Case& c : {Case{"at the limit", 0}, Case{"one byte past", 1}}) {
    SCOPED_TRACE(c.name);
    // A comment line: nothing in it changes the configuration. Made whole
    // and then marked: g++ 12 in Release takes "#" + a long temporary for
    // an overlapping copy (-Wrestrict).
    std::string comment(kMaxIniFileSize + c.past, 'x');
    comment.front() = '#';
    comment.back() = '\n';
    WriteFile(ini_path, comment);
    Loaded ini = LoadPath(ini_path);
    // At the limit, a null error renders as "<nil>".
    EXPECT_EQ(ini.err.text(), c.past == 0 ? "<nil>" : "fail to read config: read " + ini_path +
                                                          ": larger than 1048576 bytes");

    const std::string key(kMaxKeyFileSize + c.past, 'k');
    WriteFile(key_path_, key);
    Loaded l = Load("");
    ASSERT_FALSE(l.err) << l.err.text();
    // The key has no white space to trim, so at the limit it comes back whole, all 65536 'k's.
    EXPECT_EQ(l.cfg->SharedKey, c.past == 0 ? key : kDefaultSharedKey);
    EXPECT_EQ(l.log, c.past == 0 ? "" : KeyWarning(key_path_, "read " + key_path_ + ": larger than 65536 bytes"));
  }
}

TEST_F(ConfigTest, EmptyKeyFileValueReadsTheDefaultPath) {
  // The host may hold the default key file. From here on this thread has a
  // mount namespace of its own, private so that nothing mounted in it reaches
  // the host, where /opt (if there is one) is an empty tmpfs.
  NETROSTER_REQUIRE(Unshare(CLONE_NEWNS, "this test hides the host's default key file"));
  // MS_REC | MS_PRIVATE on / stops the tmpfs mounted below from propagating to the host's
  // namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << ErrnoText(errno);
  // Without /opt on the host, the default key path is absent anyway, so nothing needs hiding.
  if (::access("/opt", F_OK) == 0) {
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=64k"), 0) << ErrnoText(errno);
  }
  // An empty shared_key_file value makes the loader read the default path,
  // /opt/vrd4_kovr_vardel/key, which the empty tmpfs lacks.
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
