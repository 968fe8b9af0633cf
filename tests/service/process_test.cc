#include "service/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "conn_test_util.h"
#include "require.h"

namespace netroster {
namespace {

namespace fs = std::filesystem;

TEST(ConnProcessTest, NamesThePeerOfAConnection) {
  auto p = MakeConnPair();  // a socket pair's peer is its maker: this process
  auto [pid, err] = connProcessPid(*p->conn);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(pid, ::getpid());

  auto [proc, perr] = ConnProcess(*p->conn);
  ASSERT_FALSE(perr) << perr.text();
  auto [name, nerr] = proc->Name();
  EXPECT_FALSE(nerr) << nerr.text();
  EXPECT_EQ(name, "process_test");
  auto [exe, eerr] = proc->Exe();
  EXPECT_FALSE(eerr) << eerr.text();
  EXPECT_EQ(exe, fs::read_symlink("/proc/self/exe").string());
  auto [running, rerr] = proc->IsRunning();
  EXPECT_FALSE(rerr) << rerr.text();
  EXPECT_TRUE(running);

  // The start time is a whole second, before now and not long before.
  auto [start, serr] = proc->CreateTime();
  ASSERT_FALSE(serr) << serr.text();
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_EQ(start % 1000, 0);
  EXPECT_LE(start, now);
  EXPECT_GT(start, now - 600000);

  ASSERT_FALSE(p->conn->Close());
  EXPECT_EQ(ConnProcess(*p->conn).second.text(), "GetsockoptUcred: use of closed network connection");
}

TEST(ConnProcessTest, APeerThatLeftDoesNotExist) {
  const std::string dir = MakeTempDir("process_test");
  ASSERT_NE(dir, "") << "mkdtemp: " << std::strerror(errno);
  auto [l, err] = UnixListener::Listen(dir + "/s.sock", 4);
  ASSERT_FALSE(err) << err.text();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (dir + "/s.sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  auto [conn, aerr] = l->Accept();
  ASSERT_FALSE(aerr) << aerr.text();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  auto [pid, perr] = connProcessPid(*conn);
  EXPECT_EQ(pid, child);
  EXPECT_EQ(ConnProcess(*conn).second.text(), "process does not exist");
  fs::remove_all(dir);
}

TEST(ProcessTest, RefusesIdsThatCannotBeProcesses) {
  EXPECT_EQ(Process::New(0).second.text(), "invalid pid 0");
  EXPECT_EQ(Process::New(-7).second.text(), "invalid pid -7");
}

// A process directory of its own under a fake root named by HOST_PROC.
class FakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("fake_proc");
    ASSERT_NE(root_, "") << "mkdtemp: " << std::strerror(errno);
    dir_ = root_ + "/" + std::to_string(::getpid());
    fs::create_directory(dir_);
    ::setenv("HOST_PROC", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HOST_PROC");
    fs::remove_all(root_);
  }
  void Write(const std::string& entry, const std::string& content) {
    std::ofstream(dir_ + "/" + entry, std::ios::binary) << content;
  }
  std::unique_ptr<Process> Self() {
    // The fake root is no mount point: existence is asked with signal 0.
    auto [p, err] = Process::New(::getpid());
    EXPECT_FALSE(err) << err.text();
    return std::move(p);
  }
  static std::string Stat(const std::string& comm, const std::string& start) {
    std::string s = "4242 (" + comm + ") S";
    for (int field = 4; field <= 21; ++field) s += " 0";
    return s + " " + start + " 1000 2000\n";
  }

  std::string root_;
  std::string dir_;
};

TEST_F(FakeProcTest, NameCompletesLongNamesFromTheArgumentList) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string status_name;
    std::optional<std::string> cmdline;  // absent: no file
    std::string want;
    const char* want_error;  // %DIR% stands for the process directory
  };
  const std::string kLong = "abcdefghijklmno";  // 15 bytes: maybe cut
  // First arguments that end where the reader's pieces do, and one that is
  // as long as the kernel lets an argument be.
  const std::string k4096 = "/" + std::string(4096 - 2 - kLong.size(), 'd') + "/" + kLong;
  const std::string kMaxArg = kLong + std::string(131071 - kLong.size(), 'z');
  const Case kCases[] = {
      {"short name", "ssh-agent", std::nullopt, "ssh-agent", ""},
      {"14 bytes: no argument list", "abcdefghijklmn", std::nullopt, "abcdefghijklmn", ""},
      {"15 bytes: the path's last element", kLong, "/usr/bin/abcdefghijklmnopq\0-x\0"s, "abcdefghijklmnopq", ""},
      {"15 bytes: another program's path whole", kLong, "/usr/bin/python3\0/x.py\0"s, "/usr/bin/python3", ""},
      {"15 bytes: no path", kLong, "abcdefghijklmnopqr\0-x\0"s, "abcdefghijklmnopqr", ""},
      {"15 bytes: one argument", kLong, "/bin/abcdefghijklmnop\0"s, "abcdefghijklmnop", ""},
      {"15 bytes: no trailing NUL", kLong, "/bin/abcdefghijklmnop"s, "abcdefghijklmnop", ""},
      {"15 bytes: no trailing NUL after several", kLong, "/bin/abcdefghijklmnop\0-x"s, "abcdefghijklmnop", ""},
      {"15 bytes: no arguments", kLong, "", kLong, ""},
      {"15 bytes: a lone NUL", kLong, "\0"s, kLong, ""},
      {"15 bytes: an empty first argument", kLong, "\0\0"s, "", ""},
      {"15 bytes: an empty first argument, then more", kLong, "\0-x\0"s, "", ""},
      {"15 bytes: first argument of 4,096 bytes", kLong, k4096 + "\0-x\0"s, kLong, ""},
      {"15 bytes: first argument across pieces", kLong, "/x" + k4096 + "\0-x\0"s, kLong, ""},
      {"15 bytes: the longest first argument", kLong, kMaxArg + "\0-x\0"s, kMaxArg, ""},
      {"15 bytes: argument list unreadable", kLong, std::nullopt, "",
       "open %DIR%/cmdline: no such file or directory"},
      {"blanks around the name", " \tnetroster \t", std::nullopt, "netroster", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/cmdline");
    Write("status", "Name:\t" + c.status_name + "\nUmask:\t0022\nState:\tS (sleeping)\nno tab here\n");
    if (c.cmdline) Write("cmdline", *c.cmdline);
    auto p = Self();
    ASSERT_NE(p, nullptr);
    auto [name, err] = p->Name();
    std::string want_error = c.want_error;
    if (const size_t at = want_error.find("%DIR%"); at != std::string::npos) want_error.replace(at, 5, dir_);
    EXPECT_EQ(err ? err.text() : "", want_error);
    EXPECT_EQ(name, c.want);
  }

  // A read that fails.
  fs::remove(dir_ + "/cmdline");
  fs::create_directory(dir_ + "/cmdline");
  Write("status", "Name:\t" + kLong + "\n");
  EXPECT_EQ(Self()->Name().second.text(), "read " + dir_ + "/cmdline: is a directory");
}

// A client's argument list may be megabytes long: only its first argument
// is read, and never more than the kernel's limit for one argument. The
// argument list is a FIFO that takes no more than one small pipe buffer
// beyond what has been read of it.
TEST_F(FakeProcTest, NameReadsOnlyTheFirstArgument) {
  const std::string kLong = "abcdefghijklmno";
  std::string args;  // 1.5 MB of arguments
  while (args.size() < 1500000) args += std::string(999, 'y') + '\0';
  const std::string kNoNul = kLong + std::string(1500000, 'z');  // a rewritten argument memory
  struct Case {
    const char* name;
    std::string cmdline;
    std::string want;
    size_t max_read;  // bytes of the FIFO read at most, beyond its buffer
    size_t pause = std::string::npos;  // the writer waits there until all is read
  };
  const Case kCases[] = {
      {"short first argument", "/usr/bin/" + kLong + "pq" + '\0' + args, kLong + "pq", 16384},
      {"no NUL: the limit counts as the argument", kNoNul, kNoNul.substr(0, 131072), 131072},
      // A read that ends at the NUL of an empty first argument does not
      // tell whether more follows.
      {"empty first argument read alone", std::string(1, '\0') + args, "", 16384, 1},
  };
  Write("status", "Name:\t" + kLong + "\n");
  const std::string fifo = dir_ + "/cmdline";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);  // the writer learns of the closed end by EPIPE
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t written = 0;
    int capacity = 0;
    std::atomic<bool> opened{false};
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      opened = true;
      ::fcntl(fd, F_SETPIPE_SZ, 4096);
      capacity = ::fcntl(fd, F_GETPIPE_SZ);
      while (written < c.cmdline.size()) {
        if (written == c.pause) {
          int queued = 1;
          for (int i = 0; i < 10000 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        const size_t end = written < c.pause && c.pause < c.cmdline.size() ? c.pause : c.cmdline.size();
        const ssize_t n = ::write(fd, c.cmdline.data() + written, std::min<size_t>(4096, end - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    auto p = Self();
    auto [name, err] = p ? p->Name() : std::pair<std::string, Error>("", Error::New("no process"));
    // A writer still waiting for a reader (the FIFO never opened) is let go.
    if (!opened) {
      if (const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    }
    writer.join();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(name.size(), c.want.size());
    EXPECT_TRUE(name == c.want);  // not printed: up to 128 KiB
    EXPECT_GT(capacity, 0);
    EXPECT_LE(written, c.max_read + static_cast<size_t>(capacity)) << "of " << c.cmdline.size();
  }
  ::signal(SIGPIPE, old_pipe);
}

TEST_F(FakeProcTest, NameIsKeptOnceRead) {
  Write("status", "Name:\tfirst\n");
  auto p = Self();
  EXPECT_EQ(p->Name().first, "first");
  Write("status", "Name:\tsecond\n");
  EXPECT_EQ(p->Name().first, "first");
  fs::remove(dir_ + "/status");
  auto [name, err] = Self()->Name();
  EXPECT_EQ(err.text(), "open " + dir_ + "/status: no such file or directory");
}

// The boot time read a second differently later (a guest's clock minus its
// uptime, cut to whole seconds) does not make a living process look replaced.
TEST_F(FakeProcTest, StillRunningWhenTheBootTimeReadsDifferently) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  Write("stat", Stat("plain", std::to_string(500 * ticks)));
  std::ofstream(root_ + "/stat") << "cpu  1 2 3\nbtime 1700000000\n";
  std::ofstream(root_ + "/uptime") << "1000.50 2000.00\n";
  auto p = Self();
  ASSERT_FALSE(p->CreateTime().second);
  std::ofstream(root_ + "/stat") << "cpu  1 2 3\nbtime 1700000001\n";
  std::ofstream(root_ + "/uptime") << "999.50 2000.00\n";
  auto [running, err] = p->IsRunning();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(running);
}

TEST_F(FakeProcTest, ExeReadsTheLink) {
  EXPECT_EQ(Self()->Exe().second.text(), "readlink " + dir_ + "/exe: no such file or directory");
  fs::create_symlink("/usr/sbin/some daemon", dir_ + "/exe");
  EXPECT_EQ(Self()->Exe().first, "/usr/sbin/some daemon");
}

TEST_F(FakeProcTest, StartTimeComesFromFieldTwentyTwo) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // A command name with blanks and parentheses does not shift the fields.
  Write("stat", Stat("a) (b c", std::to_string(500 * ticks + ticks - 1)));
  auto p = Self();
  auto [t1, err] = p->CreateTime();
  ASSERT_FALSE(err) << err.text();
  Write("stat", Stat("plain", std::to_string(500 * ticks)));
  auto q = Self();
  auto [t2, err2] = q->CreateTime();
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(t1 % 1000, 0);
  EXPECT_EQ(t1, t2);  // the same second

  // The same process: still running. Another start time: a reused id.
  auto [same, serr] = q->IsRunning();
  EXPECT_FALSE(serr) << serr.text();
  EXPECT_TRUE(same);
  Write("stat", Stat("plain", std::to_string(900 * ticks)));
  auto [reused, rerr] = q->IsRunning();
  EXPECT_FALSE(rerr) << rerr.text();
  EXPECT_FALSE(reused);

  struct Case {
    const char* name;
    std::string stat;
    const char* want;
  };
  const Case kCases[] = {
      {"start time not a number", Stat("x", "12a"), "invalid number \"12a\""},
      {"too few fields", "4242 (x) S 1 2 3\n", "malformed %DIR%/stat"},
      {"no command name", "4242 x S\n", "malformed %DIR%/stat"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("stat", c.stat);
    std::string want = c.want;
    if (const size_t at = want.find("%DIR%"); at != std::string::npos) want.replace(at, 5, dir_);
    auto [t, terr] = Self()->CreateTime();
    EXPECT_EQ(terr.text(), want);
    EXPECT_EQ(t, 0);
  }
}

TEST(ProcRootTest, EmptyHostProcMeansProc) {
  ::setenv("HOST_PROC", "", 1);
  EXPECT_EQ(ProcRoot(), "/proc");
  ::setenv("HOST_PROC", "/host/proc", 1);
  EXPECT_EQ(ProcRoot(), "/host/proc");
  ::unsetenv("HOST_PROC");
  EXPECT_EQ(ProcRoot(), "/proc");
}

TEST(ProcRootTest, AMountPointRootIsAskedWithStat) {
  // /proc is a mount point: a process directory that is missing there means
  // the process does not exist, whatever signal 0 would say.
  ::setenv("HOST_PROC", "/", 1);  // the file-system root counts as a mount point
  EXPECT_EQ(Process::New(::getpid()).second.text(), "process does not exist");
  ::unsetenv("HOST_PROC");
}

}  // namespace
}  // namespace netroster
