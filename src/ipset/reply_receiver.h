// The shared socket's receiving side: the reader thread and its loop, the
// draining of the receive queue by whichever thread receives, and what a
// failed receive leaves behind: lost replies (recovering until the queue has
// been emptied) or a socket that cannot be read (broken).
//
// Used under its owner's lock: the owner (the factory) gives it its Mutex,
// which guards the fields marked so here, and is called back to route
// replies and to settle its outstanding requests after a loss or a break.
#ifndef NETROSTER_IPSET_REPLY_RECEIVER_H_
#define NETROSTER_IPSET_REPLY_RECEIVER_H_

#include <linux/netlink.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "netlink/netlink_socket.h"

namespace netroster {

// Where replies are received from: the shared socket, or a test's stand-in.
struct IPSetReceiver {
  // The descriptor that polls readable while a datagram is queued; -1 once
  // the socket is closed.
  std::function<int()> fd;
  // Receives one queued datagram without waiting, as NetlinkSocket's
  // ReceiveInto with dontwait: EAGAIN when the queue is empty.
  std::function<Error(char* area, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from)> receive;
};

class ReplyReceiver {
 public:
  // What the receiver hands on. The Locked calls come with the owner's lock
  // held (the Mutex the receiver was given); the owner keeps no lock of its
  // own across them.
  class Owner {
   public:
    // Routes the messages of one received datagram; takes the lock itself.
    virtual void HandleMessages(const sockaddr_nl& from, const std::vector<NetlinkMessage>& msgs) = 0;
    // Replies were lost (shrink: the kernel dropped them): every outstanding
    // request is to go out again, once registrations are let in again.
    virtual void LoseAllLocked(const Error& why, bool shrink) = 0;
    // The socket cannot be read: every execution with a request in flight
    // ends with err.
    virtual void FailAllLocked(const Error& err) = 0;
    // Registrations may go on: a recovery ended.
    virtual void AdmitLocked() = 0;

   protected:
    ~Owner() = default;
  };

  // Receives from source; one without receive (a test's factory) leaves
  // replies to be handed in by hand.
  ReplyReceiver(Mutex& mu, Owner& owner, IPSetReceiver source)
      : mu_(mu), owner_(owner), source_(std::move(source)) {}
  // A started reader must have been stopped.
  ~ReplyReceiver();
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;

  // Starts the reader on the source.
  Error StartReader();
  // Ends the reader, if started. The owner calls it before it goes: the
  // reader calls the owner back.
  void Stop() NETROSTER_EXCLUDES(mu_);
  // True when replies come from a source (not only from a test's hand).
  bool HasSource() const { return static_cast<bool>(source_.receive); }

  // Receives and hands on queued datagrams, without waiting, until
  // *until_zero (when given) is zero (true) or the queue is empty (false);
  // *broken when the socket became unusable.
  bool Drain(const std::atomic<int64_t>* until_zero, bool* broken) NETROSTER_EXCLUDES(mu_);

  // Handles a failed receive and logs it. Lost replies (ENOBUFS, a datagram
  // that does not parse) start a recovery: the owner loses every outstanding
  // request and registers nothing until the queue has been emptied. Returns
  // false when the socket is unusable, after the owner failed every
  // execution with err; it then stays broken.
  bool HandleReceiveError(const Error& err) NETROSTER_EXCLUDES(mu_);

  // An execution starts or stops waiting for replies that another thread
  // must receive (parked for its replies, or for room).
  void WaitBeginsLocked() NETROSTER_REQUIRES(mu_);
  void WaitEndsLocked() NETROSTER_REQUIRES(mu_);
  // True while registrations are held back for a recovery.
  bool RecoveringLocked() const NETROSTER_REQUIRES(mu_) { return recovering_.load(std::memory_order_relaxed); }
  // The error that made the socket unusable; empty while it is usable.
  const Error& BrokenLocked() const NETROSTER_REQUIRES(mu_) { return broken_; }
  // Tells the analysis that the caller holds the lock the receiver was
  // given, where it holds that lock under its own name. Checks nothing.
  void AssertLockHeld() const NETROSTER_ASSERT_CAPABILITY(mu_) {}

 private:
  // The reader's loop, until the socket fails for good or Stop. Executing
  // threads receive right after sending (the kernel answers a TEST during
  // its send, so the reply is queued at once); the reader receives only
  // while ReaderNeededLocked, so it is not woken by every reply for nothing.
  void Serve() NETROSTER_EXCLUDES(mu_);
  void LoseAllLocked(const Error& why, bool shrink) NETROSTER_REQUIRES(mu_);
  void EndRecoveryLocked() NETROSTER_REQUIRES(mu_);
  // True while the reader must receive, or end: an execution waits for
  // replies another thread must receive, a recovery runs, or Stop was called.
  bool ReaderNeededLocked() const NETROSTER_REQUIRES(mu_);
  // Keeps the no-hang rule: called by whoever may have made
  // ReaderNeededLocked true, it wakes the reader if so.
  void WakeReaderIfNeededLocked() NETROSTER_REQUIRES(mu_);

  Mutex& mu_;  // the owner's lock
  Owner& owner_;
  const IPSetReceiver source_;
  int stop_fd_ = -1;  // eventfd that ends the reader
  std::thread reader_;

  // True: no registrations. Written under mu_; atomic so that a receiver
  // finding the queue empty need not take the lock to see it is not set.
  std::atomic<bool> recovering_{false};
  // Losses declared so far. Raised under mu_; read without it before each
  // receive, so that an empty queue is trusted only when seen after the loss.
  std::atomic<uint64_t> losses_{0};
  Error broken_ NETROSTER_GUARDED_BY(mu_);  // the socket's fatal error
  size_t waiting_ NETROSTER_GUARDED_BY(mu_) = 0;   // executions waiting on another receiver
  bool stopping_ NETROSTER_GUARDED_BY(mu_) = false;
  CondVar reader_wake_;  // the reader waits on mu_ for ReaderNeededLocked
};

}  // namespace netroster

#endif  // NETROSTER_IPSET_REPLY_RECEIVER_H_
