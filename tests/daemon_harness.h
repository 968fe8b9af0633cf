// The real daemon as a child process, and a client connection that speaks
// in frames: what the end-to-end tests, the load test and the daemon
// benchmark drive the daemon with.
//
// A DaemonProcess is the guard of its daemon: whatever way its owner leaves
// (a test returning at a failed ASSERT included), its destructor kills and
// reaps a daemon that still runs, so no daemon outlives its test.
#ifndef NETROSTER_TESTS_DAEMON_HARNESS_H_
#define NETROSTER_TESTS_DAEMON_HARNESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace netroster::harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous waits: the daemon may run under a sanitizer on a busy machine.
inline constexpr Clock::duration kLongWait = 20s;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How a daemon is started besides its arguments.
struct DaemonOptions {
  std::optional<rlimit> nofile;  // the daemon's RLIMIT_NOFILE, when given
  int stderr_fd = -1;            // standard error to this descriptor instead of the log file
  // The daemon's main thread is traced by the test from its exec on, where
  // it first stops; the test runs its stops until it lets it go. Where the
  // host refuses tracing, the child ends before the exec with the error
  // number as its status.
  bool traced = false;
};

// The daemon as a child process, its standard error to a log file.
class DaemonProcess {
 public:
  using Options = DaemonOptions;

  // Starts `binary` with the arguments after its name, and with SIGPIPE at
  // its default, as a service manager would.
  DaemonProcess(const std::string& binary, const std::vector<std::string>& options, const std::string& log,
                const Options& o = {})
      : log_(log) {
    std::vector<std::string> args = {binary};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err = o.stderr_fd >= 0 ? o.stderr_fd : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err, 2);
      ::signal(SIGPIPE, SIG_DFL);  // an ignored signal stays ignored across exec
      if (o.nofile) ::setrlimit(RLIMIT_NOFILE, &*o.nofile);
      if (o.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(errno);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (o.stderr_fd < 0) ::close(err);
  }
  // `binary -f ini`.
  DaemonProcess(const std::string& binary, const std::string& ini, const std::string& log)
      : DaemonProcess(binary, std::vector<std::string>{"-f", ini}, log) {}
  ~DaemonProcess() { Stop(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its standard error so far; "" when it went to a descriptor.
  std::string Log() const { return ReadFile(log_); }
  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status (128 + the signal when a signal ended it) once the
  // process ended within the wait; -1 otherwise.
  int Wait(Clock::duration wait = kLongWait) {
    if (pid_ <= 0) return -1;  // never started
    const auto end = Clock::now() + wait;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (r < 0 || Clock::now() > end) {
        return -1;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return *status_;
  }
  bool Running() { return pid_ > 0 && Wait(0ms) == -1; }
  // True once its owner has seen the process end (and its status).
  bool Ended() const { return status_.has_value(); }

  // Ends the daemon as its service manager would, with SIGTERM, and returns
  // its exit status; -1 when it did not end within the wait, after which it
  // is killed.
  int Terminate(Clock::duration wait = kLongWait) {
    Signal(SIGTERM);
    const int status = Wait(wait);
    if (status == -1) Stop();
    return status;
  }
  // Kills a daemon that still runs and reaps it.
  void Stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }

  // A "Vm..." figure of /proc/PID/status in KiB; -1 when unreadable.
  long StatusKiB(const std::string& key) const { return StatusNumber(key); }
  // The number of its threads; -1 when unreadable.
  long Threads() const { return StatusNumber("Threads"); }
  // Waits until it has at most `most` threads (those of connections that
  // ended are gone); false when the wait passed first.
  bool WaitForThreads(long most, Clock::duration wait = kLongWait) const {
    const auto end = Clock::now() + wait;
    for (;;) {
      const long n = Threads();
      if (n >= 0 && n <= most) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // User plus system CPU time of all threads, in seconds.
  double CpuSeconds() const {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are 14 and 15.
    for (int f = 3; f <= 15 && in >> field; f++) {
      if (f == 14) utime = std::stoull(field);
      if (f == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  long StatusNumber(const std::string& key) const {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }

  const std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // set once the process is reaped
};

// A client connection that speaks in frames. Used by one thread.
class Conn {
 public:
  // Connects once; ok() tells whether it did (errno kept when not).
  explicit Conn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      errno = e;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Connects, retrying while the daemon starts; never null, ok() tells.
  static std::unique_ptr<Conn> Dial(const std::string& path, Clock::duration wait = kLongWait) {
    const auto end = Clock::now() + wait;
    for (;;) {
      auto c = std::make_unique<Conn>(path);
      if (c->ok() || Clock::now() > end) return c;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Writes all bytes; false when the connection failed.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Bytes sent that the daemon has not read yet; -1 when unknown.
  int Unread() const {
    int n = -1;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }

  // The next frame's payload into *payload. Fails on the end of the stream,
  // an error, or when `until` passes first (*timed_out set).
  bool ReadFrame(std::string* payload, Clock::time_point until, bool* timed_out) {
    *timed_out = false;
    for (;;) {
      if (buf_.size() >= 2) {
        const size_t n = static_cast<uint8_t>(buf_[0]) * 256u + static_cast<uint8_t>(buf_[1]);
        if (buf_.size() >= 2 + n) {
          payload->assign(buf_, 2, n);
          buf_.erase(0, 2 + n);
          return true;
        }
      }
      if (!Receive(until, timed_out)) return false;
    }
  }
  // The next whole frame's payload; absent at the end of the stream or when
  // the wait passes first.
  std::optional<std::string> ReadFrame(Clock::duration wait = kLongWait) {
    std::string payload;
    bool timed_out = false;
    if (!ReadFrame(&payload, Clock::now() + wait, &timed_out)) return std::nullopt;
    return payload;
  }

  // True when the daemon ends the stream within the wait, reading past any
  // bytes that arrive meanwhile; *extra gets those bytes.
  bool Closed(Clock::duration wait = kLongWait, std::string* extra = nullptr) {
    const auto until = Clock::now() + wait;
    for (;;) {
      if (extra) extra->append(buf_);
      buf_.clear();
      bool timed_out = false;
      if (!Receive(until, &timed_out)) return !timed_out;
    }
  }

  // True when the peer has ended the stream or reset the connection,
  // looked at without waiting.
  bool PeerClosed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  // Appends what arrives before `until` to buf_; false at the end of the
  // stream, on an error, or when `until` passes first (*timed_out set).
  bool Receive(Clock::time_point until, bool* timed_out) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) {
        *timed_out = true;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r <= 0) {
        if (r == 0 && left == 0) {
          *timed_out = true;
          return false;
        }
        continue;  // re-checks the time
      }
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;  // received bytes not yet handed out
};

}  // namespace netroster::harness

#endif  // NETROSTER_TESTS_DAEMON_HARNESS_H_
