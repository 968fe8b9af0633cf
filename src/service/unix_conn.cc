/*
 * Wraps Unix-domain stream sockets so that one thread can close a descriptor while another is
 * blocked on it. Each operation takes the descriptor through FdUse, which acquires it from
 * SharedFd and releases it on return. Close marks it closed and shuts it down, so a blocked ppoll,
 * recv, send or accept4 wakes up, sees IsClosed and reports ErrClosed, and the last user does the
 * real close. Reads and writes wait with ppoll against the atomic deadline, then call recv or send
 * without blocking.
 */
#include "service/unix_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace netroster {

namespace {

Error TimeoutError() { return Error::Coded(Error::Domain::kErrno, ETIMEDOUT, "i/o timeout"); }

// Holds a descriptor of a SharedFd for one operation.
class FdUse {
 public:
  // Acquire returns -1 without counting a user once the descriptor is closed, so the destructor
  // releases only when fd_ is valid; otherwise the count would drop below the number of real
  // users.
  explicit FdUse(SharedFd& s) : s_(s), fd_(s.Acquire()) {}
  ~FdUse() {
    if (fd_ >= 0) s_.Release();
  }
  int fd() const { return fd_; }

 private:
  SharedFd& s_;
  int fd_;
};

}  // namespace

const Error& ErrEndOfStream() {
  // A function-local static hands every call the same record, and Is compares records, not texts,
  // so a separate Error reading "EOF" never matches.
  static const Error kEOF = Error::New("EOF");
  return kEOF;
}

const Error& ErrClosed() {
  static const Error kClosed = Error::New("use of closed network connection");
  return kClosed;
}

bool shouldLogError(const Error& err) {
  if (!err) return false;
  if (err.Is(ErrEndOfStream())) return false;
  return !err.Is(ErrClosed());
}

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int SharedFd::Acquire() {
  MutexLock lock(mu_);
  if (closed_) return -1;
  ++users_;
  return fd_;
}

void SharedFd::Release() {
  MutexLock lock(mu_);
  // The last user of a closed descriptor closes it, and fd_ becomes -1 so that the destructor does
  // not close it a second time.
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SharedFd::IsClosed() {
  MutexLock lock(mu_);
  return closed_;
}

bool SharedFd::Close() {
  MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  } else {
    ::shutdown(fd_, SHUT_RDWR);  // wakes blocked users; the last one closes
  }
  return true;
}

UnixConn::UnixConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

UnixConn::~UnixConn() = default;

Error UnixConn::OpError(std::string_view op, const Error& cause) const {
  std::string prefix(op);
  prefix.append(" unix ").append(path_);
  return cause.Prefix(prefix);
}

Error UnixConn::SetDeadline(Clock::time_point deadline) {
  FdUse use(fd_);
  if (use.fd() < 0) return OpError("set", ErrClosed());
  // The zero time point means no deadline and is stored as 0, which Wait takes as blocking with no
  // timeout.
  deadline_ns_.store(deadline.time_since_epoch().count() == 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  return Error();
}

Error UnixConn::Wait(int fd, short events, std::string_view op) {
  for (;;) {
    const int64_t deadline = deadline_ns_.load();
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != 0) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      if (now >= deadline) return OpError(op, TimeoutError());
      const int64_t left = deadline - now;
      // Example: 1,500,000,000 ns left gives tv_sec 1 and tv_nsec 500,000,000.
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      timeout = &ts;
    }
    pollfd p{fd, events, 0};
    // The deadline is reloaded on each pass, so a SetDeadline from another thread applies to the
    // next wait. A timeout (n == 0) loops back and fails at the deadline check.
    const int n = ::ppoll(&p, 1, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError(op, Error::Errno(errno));
    }
    if (n > 0) return Error();  // ready, or an error condition the call reports
  }
}

std::pair<size_t, Error> UnixConn::Read(char* buf, size_t n) {
  FdUse use(fd_);
  if (use.fd() < 0) return {0, OpError("read", ErrClosed())};
  for (;;) {
    if (Error err = Wait(use.fd(), POLLIN, "read")) return {0, err};
    const ssize_t got = ::recv(use.fd(), buf, n, MSG_DONTWAIT);
    const int saved = errno;
    if (fd_.IsClosed()) return {0, OpError("read", ErrClosed())};  // closed while waiting
    if (got > 0) return {static_cast<size_t>(got), Error()};
    // After Close's shutdown, recv also returns 0, which is why the closed check comes first. Here
    // 0 bytes with n > 0 means the peer ended its data, while a request of n == 0 reads nothing
    // and is no error.
    if (got == 0) return {0, n == 0 ? Error() : ErrEndOfStream()};
    if (saved == EINTR || saved == EAGAIN || saved == EWOULDBLOCK) continue;
    return {0, OpError("read", Error::Errno(saved))};
  }
}

Error UnixConn::Write(std::string_view data) {
  FdUse use(fd_);
  if (use.fd() < 0) return OpError("write", ErrClosed());
  while (!data.empty()) {
    if (Error err = Wait(use.fd(), POLLOUT, "write")) return err;
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE. A short send drops
    // what went out and loops for the rest.
    const ssize_t sent = ::send(use.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int saved = errno;
    if (fd_.IsClosed()) return OpError("write", ErrClosed());
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (saved == EINTR || saved == EAGAIN || saved == EWOULDBLOCK) continue;
    return OpError("write", Error::Errno(saved));
  }
  return Error();
}

Error UnixConn::Close() {
  if (!fd_.Close()) return OpError("close", ErrClosed());
  return Error();
}

Error UnixConn::Control(const std::function<Error(int fd)>& fn) {
  FdUse use(fd_);
  if (use.fd() < 0) return ErrClosed();
  return fn(use.fd());
}

std::pair<std::unique_ptr<UnixListener>, Error> UnixListener::Listen(const std::string& path, int backlog,
                                                                     const std::string& bind_at) {
  auto fail = [&](const char* call, int errnum) {
    return Error::New("listen unix " + path + ": " + call + ": " + ErrnoText(errnum));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the name must be shorter than sun_path, so the copied name keeps a
  // terminating NUL; an empty path fails with EINVAL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return {nullptr, fail("bind", EINVAL)};
  // The socket is bound at bind_at when one is given, but the listener and every error text keep
  // path.
  const std::string& at = bind_at.empty() ? path : bind_at;
  if (at.size() >= sizeof addr.sun_path) return {nullptr, fail("bind", EINVAL)};
  std::memcpy(addr.sun_path, at.data(), at.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, fail("socket", errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd);
    return {nullptr, fail("bind", saved)};
  }
  if (::listen(fd, backlog) != 0) {
    const int saved = errno;
    ::close(fd);
    return {nullptr, fail("listen", saved)};
  }
  return {std::unique_ptr<UnixListener>(new UnixListener(fd, path)), Error()};
}

UnixListener::~UnixListener() = default;

std::pair<std::unique_ptr<UnixConn>, Error> UnixListener::Accept() {
  const std::string prefix = "accept unix " + path_;
  FdUse use(fd_);
  if (use.fd() < 0) return {nullptr, ErrClosed().Prefix(prefix)};
  for (;;) {
    // The listening socket blocks, so accept4 waits here until a connection arrives or Close's
    // shutdown wakes it.
    const int fd = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    const int saved = errno;
    if (fd_.IsClosed()) {  // closed while waiting
      // A connection accepted just as the listener closed is closed here rather than leaked.
      if (fd >= 0) ::close(fd);
      return {nullptr, ErrClosed().Prefix(prefix)};
    }
    if (fd >= 0) return {std::make_unique<UnixConn>(fd, path_), Error()};
    if (saved == EINTR) continue;
    return {nullptr, Error::PathErrno("accept unix", path_ + ": accept4", saved)};
  }
}

Error UnixListener::Close() {
  if (!fd_.Close()) return ErrClosed().Prefix("close unix " + path_);
  return Error();
}

int ListenBacklogFrom(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return 128;
  long long n = 0;
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Digits stop adding once n reaches 65535, so n stays small. For "70000", n grows 7, 70, 700,
    // 7000, 70000 and is then clamped to 65535.
    if (n < 65535) n = n * 10 + (text[i] - '0');
    ++i;
  }
  // A line that does not start with a digit (i == 0), or a value of 0, also gives 128.
  if (i == 0 || n <= 0) return 128;
  return n > 65535 ? 65535 : static_cast<int>(n);
}

int ListenBacklog() { return ListenBacklogFrom("/proc/sys/net/core/somaxconn"); }

}  // namespace netroster
