#include "ipset/reply_receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/log.h"

namespace netroster {

namespace {

// Errors after which the socket cannot be read any more.
bool SocketUnusable(const Error& err) {
  return err.IsErrno(EBADF) || err.IsErrno(ENOTSOCK) || err.Is(ErrReceiveClosed());
}

// Errors that lose nothing: the receive is simply tried again.
bool NothingLost(const Error& err) { return err.IsErrno(EINTR) || err.IsErrno(EAGAIN); }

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

Error ReplyReceiver::StartReader() {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return Error::Errno(errno);
  reader_ = std::thread([this] { Serve(); });
  return Error();
}

void ReplyReceiver::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    WakeReaderIfNeededLocked();
  }
  if (reader_.joinable()) {
    uint64_t one = 1;
    while (write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
}

void ReplyReceiver::Serve() {
  for (;;) {
    bool recovering;
    {
      // Idle while every execution receives for itself: a reader blocked in
      // poll would be woken by every reply for nothing.
      MutexLock lock(mu_);
      while (!ReaderNeededLocked()) reader_wake_.Wait(mu_);
      if (stopping_) return;
      recovering = recovering_;
    }
    const int fd = source_.fd();
    if (fd < 0) {
      HandleReceiveError(ErrReceiveClosed());
      return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // While recovering, an empty queue is the news: the kernel delivers
    // again only once the queue has been emptied.
    const int n = poll(fds, 2, recovering ? 0 : -1);
    if (n < 0) continue;  // interrupted, or short of memory for a moment
    if (fds[1].revents != 0) return;
    bool broken = false;
    Drain(nullptr, &broken);
    if (broken) return;
  }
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
  // After lost replies the queue is emptied whatever until_zero says: only
  // an empty queue ends the recovery, and this receiver may be the only one.
  bool must_empty = false;
  while (must_empty || until_zero == nullptr || until_zero->load(std::memory_order_acquire) > 0) {
    sockaddr_nl from{};
    // An empty queue ends a recovery only when this receive began after the
    // loss was declared: one that found the queue empty just before the
    // overflow proves nothing, and ending the recovery then would let new
    // requests go out while the kernel still drops replies without a word.
    const uint64_t losses = losses_.load(std::memory_order_acquire);
    const Error err = source_.receive(buf, &msgs, &from);
    if (err.IsErrno(EAGAIN) || err.IsErrno(EWOULDBLOCK)) {
      if (recovering_.load(std::memory_order_relaxed)) {
        MutexLock lock(mu_);
        if (losses_.load(std::memory_order_relaxed) == losses) EndRecoveryLocked();
      }
      return false;
    }
    if (err) {
      if (!HandleReceiveError(err)) {
        *broken = true;
        return false;
      }
      must_empty = true;
      continue;
    }
    owner_.HandleMessages(from, msgs);
  }
  return true;
}

bool ReplyReceiver::HandleReceiveError(const Error& err) {
  LogError("Receive: " + err.text(), {{"error", err}});
  if (NothingLost(err)) return true;
  MutexLock lock(mu_);
  if (SocketUnusable(err)) {
    broken_ = err;
    owner_.FailAllLocked(err);
    return false;
  }
  // Replies were dropped (ENOBUFS) or a datagram was unreadable: which
  // requests lost theirs is unknown, so all outstanding ones go out again.
  LoseAllLocked(err, err.IsErrno(ENOBUFS));
  if (!source_.receive) EndRecoveryLocked();  // no source, no queue to empty
  return true;
}

void ReplyReceiver::LoseAllLocked(const Error& why, bool shrink) {
  // While the queue overflowed the kernel dropped every reply, also those
  // to requests sent after the drop was reported, and it delivers again only
  // once the queue is empty. So nothing is registered until a receiver has
  // emptied it; then the lost requests go out under new numbers.
  recovering_ = true;
  losses_.fetch_add(1, std::memory_order_release);
  owner_.LoseAllLocked(why, shrink);
  WakeReaderIfNeededLocked();  // the queue must be emptied
}

void ReplyReceiver::EndRecoveryLocked() {
  if (!recovering_) return;
  recovering_ = false;
  owner_.AdmitLocked();
}

void ReplyReceiver::WaitBeginsLocked() {
  waiting_++;
  WakeReaderIfNeededLocked();
}

void ReplyReceiver::WaitEndsLocked() { waiting_--; }

bool ReplyReceiver::ReaderNeededLocked() const {
  return stopping_ || waiting_ > 0 || recovering_.load(std::memory_order_relaxed);
}

void ReplyReceiver::WakeReaderIfNeededLocked() {
  // Only the reader waits on reader_wake_; with it receiving already, this
  // finds no waiter and costs no system call.
  if (ReaderNeededLocked()) reader_wake_.NotifyOne();
}

}  // namespace netroster
