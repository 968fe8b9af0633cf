#include "ipset/reply_receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace netroster {

namespace {

// A thread's receive area, mapped apart from the heap: a connection thread
// lives as long as its connection, and 64 KiB blocks freed among the heap's
// small allocations would leave it fragmented. Only the pages that a
// datagram touches become resident.
class ReceiveArea {
 public:
  ReceiveArea() {
    void* p = mmap(nullptr, kReceiveAreaLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    p_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~ReceiveArea() {
    if (p_) munmap(p_, kReceiveAreaLen);
  }
  ReceiveArea(const ReceiveArea&) = delete;
  ReceiveArea& operator=(const ReceiveArea&) = delete;
  char* get() const { return p_; }

 private:
  char* p_;  // nullptr when the mapping failed
};

}  // namespace

ReplyReceiver::~ReplyReceiver() {
  if (stop_fd_ >= 0) close(stop_fd_);
}

Error ReplyReceiver::Open() {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return Error::Errno(errno);
  return Error();
}

bool ReplyReceiver::Drain(const std::atomic<int64_t>* until_zero, bool* broken) {
  *broken = false;
  // One area per thread, reused: a receive allocates nothing.
  thread_local ReceiveArea area;
  thread_local std::vector<NetlinkMessage> msgs;
  std::unique_ptr<char[]> fallback;  // only when the mapping failed
  char* buf = area.get();
  if (buf == nullptr) {
    fallback.reset(new char[kReceiveAreaLen]);
    buf = fallback.get();
  }
  bool must_empty = false;
  while (must_empty || until_zero == nullptr || until_zero->load(std::memory_order_acquire) > 0) {
    sockaddr_nl from{};
    // Read before the receive: an empty queue proves a loss over only when
    // the receive that found it began after the loss was declared.
    const uint64_t losses = sink_.Losses();
    const Error err = source_.receive(buf, &msgs, &from);
    if (err.IsErrno(EAGAIN) || err.IsErrno(EWOULDBLOCK)) {
      sink_.HandleQueueEmpty(losses);
      return false;
    }
    if (err) {
      if (!sink_.HandleReceiveError(err)) {
        *broken = true;
        return false;
      }
      must_empty = true;
      continue;
    }
    sink_.HandleDatagram(from, msgs);
  }
  return true;
}

ReplyReceiver::Wake ReplyReceiver::WaitReadable(bool look_only) {
  const int fd = source_.fd();
  if (fd < 0) return Wake::kClosed;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  // Interrupted, or short of memory for a moment: the caller looks again.
  if (poll(fds, 2, look_only ? 0 : -1) < 0) return Wake::kReadable;
  if (fds[1].revents != 0) return Wake::kInterrupted;
  return Wake::kReadable;
}

void ReplyReceiver::Interrupt() {
  uint64_t one = 1;
  while (write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace netroster
