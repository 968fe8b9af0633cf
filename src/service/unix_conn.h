// Unix-domain stream sockets: a listener and its connections.
//
// A connection has one combined read/write deadline, an absolute point in
// time applied with poll(2) before every read and write. Operations on a
// closed connection or listener fail with ErrClosed(), prefixed with the
// operation; the end of the peer's data is ErrEndOfStream().
#ifndef NETROSTER_SERVICE_UNIX_CONN_H_
#define NETROSTER_SERVICE_UNIX_CONN_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"

namespace netroster {

// The end of the stream: the peer shut down its side in order.
const Error& ErrEndOfStream();

// An operation on a connection or listener that the process closed: "use of
// closed network connection", known by Is through the operation's prefix.
const Error& ErrClosed();

// True when the error is worth a log record: not absent, not the end of the
// stream, and not an operation on a connection that the process closed.
bool shouldLogError(const Error& err);

// A descriptor that is held open while in use: Close marks it closed, wakes
// blocked users with shutdown(2), and the last user closes it. So a
// concurrent Close never hands an operation a reused descriptor.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // Takes the descriptor for one operation; -1 once closed.
  int Acquire() NETROSTER_EXCLUDES(mu_);
  // Gives back a descriptor taken with Acquire.
  void Release() NETROSTER_EXCLUDES(mu_);
  // True once Close was called.
  bool IsClosed() NETROSTER_EXCLUDES(mu_);
  // Marks the descriptor closed; false when it already was.
  bool Close() NETROSTER_EXCLUDES(mu_);

 private:
  Mutex mu_;
  int fd_ NETROSTER_GUARDED_BY(mu_);  // -1 after the real close
  int users_ NETROSTER_GUARDED_BY(mu_) = 0;
  bool closed_ NETROSTER_GUARDED_BY(mu_) = false;
};

// One connected Unix-domain stream socket. Safe for one reader and one writer
// at a time, with Close and Control from any thread.
class UnixConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of fd; path is the listener's path, used in error texts.
  UnixConn(int fd, std::string path);
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  // Reads at most n bytes into buf. At the end of the stream: 0 bytes and
  // ErrEndOfStream(); when the deadline passes: "read unix PATH: i/o timeout".
  std::pair<size_t, Error> Read(char* buf, size_t n);
  // Writes all of data, or fails; a partial write is retried until done or
  // the deadline passes.
  Error Write(std::string_view data);
  // Closes the connection; the second close fails like any closed operation.
  Error Close();
  // Sets the deadline for reads and writes; Clock::time_point{} means none.
  Error SetDeadline(Clock::time_point deadline);
  // Runs fn with the descriptor held open; fails if the connection is closed.
  Error Control(const std::function<Error(int fd)>& fn);

  const std::string& path() const { return path_; }

 private:
  // Waits until fd is ready for events or the deadline passes.
  Error Wait(int fd, short events, std::string_view op);
  Error OpError(std::string_view op, const Error& cause) const;

  SharedFd fd_;
  const std::string path_;
  std::atomic<int64_t> deadline_ns_{0};  // lock-free: one load per wait; 0 = none
};

// A listening Unix-domain stream socket.
class UnixListener {
 public:
  // Binds a new socket at path and listens with the given backlog. Errors
  // read "listen unix PATH: CALL: TEXT". With bind_at, the socket is bound
  // there instead and is still named path in every text (a socket made
  // under another name and renamed to path afterwards).
  static std::pair<std::unique_ptr<UnixListener>, Error> Listen(const std::string& path, int backlog,
                                                                const std::string& bind_at = "");
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Waits for the next connection. Errors read "accept unix PATH: accept4:
  // TEXT" and keep the error number.
  std::pair<std::unique_ptr<UnixConn>, Error> Accept();
  // Closes the listener; a blocked Accept returns the closed error.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  SharedFd fd_;
  const std::string path_;
};

// The system's listen backlog: the number at the start of
// "/proc/sys/net/core/somaxconn", at most 65535; 128 when unreadable.
int ListenBacklog();
// The same, read from the given file (for tests).
int ListenBacklogFrom(const std::string& file);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_UNIX_CONN_H_
