// The receiving side without the factory: a queue of datagrams and receive
// errors stands in for the socket, and an owner records what it is handed.
#include "ipset/reply_receiver.h"

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipset/fake_receive_queue.h"

namespace netroster {
namespace {

// One acknowledgement for the given number (one hex byte).
std::string Ack(const char* seq) {
  return std::string("14 00 00 00 02 00 00 00 ") + seq + " 00 00 00 bc 0a 00 00 00 00 00 00";
}

// Writes down every call, in order; HandleMessages counts *pending down.
class RecordingOwner : public ReplyReceiver::Owner {
 public:
  void HandleMessages(const sockaddr_nl&, const std::vector<NetlinkMessage>& msgs) override {
    if (pending.load() > 0) pending.fetch_sub(1);
    Note("route " + std::to_string(msgs.at(0).Header.Seq));
  }
  void LoseAllLocked(const Error& why, bool shrink) override {
    Note(std::string(shrink ? "lose, shrink: " : "lose: ") + why.text());
  }
  void FailAllLocked(const Error& err) override { Note("fail: " + err.text()); }
  void AdmitLocked() override { Note("admit"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits until call has been made; false after a guard against a hang.
  bool WaitFor(const std::string& call) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

  std::atomic<int64_t> pending{0};

 private:
  void Note(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// A receiver over a fake queue, with the lock it is given and an owner that
// writes down what it is handed.
struct Rig {
  Mutex mu;
  RecordingOwner owner;
  FakeReceiveQueue queue;
  ReplyReceiver rx{mu, owner, queue.Receiver()};
};

// One drain by an executing thread, with no reader: what it hands on, and
// whether a recovery is left running.
TEST(ReplyReceiverTest, DrainHandsOnRepliesAndSettlesFailedReceives) {
  struct Case {
    const char* name;
    int64_t pending;  // the drain's own requests; -1 = drain until empty
    std::function<void(FakeReceiveQueue& q, ReplyReceiver& rx)> fill;
    bool want_done;
    bool want_broken;
    std::vector<std::string> want_calls;
    bool want_recovering;
  };
  const Case kCases[] = {
      {"until the queue is empty", -1,
       [](FakeReceiveQueue& q, ReplyReceiver&) {
         q.Push(Ack("01"));
         q.Push(Ack("02"));
       },
       false, false, {"route 1", "route 2"}, false},
      {"until its own replies are in", 1,
       [](FakeReceiveQueue& q, ReplyReceiver&) {
         q.Push(Ack("01"));
         q.Push(Ack("02"));
       },
       true, false, {"route 1"}, false},
      {"an interrupted receive loses nothing", 1,
       [](FakeReceiveQueue& q, ReplyReceiver&) {
         q.PushError(Error::Errno(EINTR));
         q.Push(Ack("01"));
       },
       false, false, {"route 1"}, false},
      {"dropped replies: the queue is emptied past its own replies, which ends the recovery", 1,
       [](FakeReceiveQueue& q, ReplyReceiver&) {
         q.PushError(Error::Errno(ENOBUFS));
         q.Push(Ack("01"));
         q.Push(Ack("02"));
       },
       false, false,
       {"lose, shrink: no buffer space available", "route 1", "route 2", "admit"}, false},
      {"an unreadable datagram is a loss that keeps the bound", -1,
       [](FakeReceiveQueue& q, ReplyReceiver&) { q.PushError(Error::Errno(EINVAL)); },
       false, false, {"lose: invalid argument", "admit"}, false},
      {"an empty queue seen before a loss does not end its recovery", -1,
       [](FakeReceiveQueue& q, ReplyReceiver& rx) {
         // Another receiver declares the loss while this receive runs.
         q.PushStep([&rx] { rx.HandleReceiveError(Error::Errno(ENOBUFS)); });
       },
       false, false, {"lose, shrink: no buffer space available"}, true},
      {"an unusable socket fails every execution and ends the drain", -1,
       [](FakeReceiveQueue& q, ReplyReceiver&) {
         q.PushError(Error::Errno(EBADF));
         q.Push(Ack("01"));
       },
       false, true, {"fail: bad file descriptor"}, false},
      {"so does the closed socket's own error", 1,
       [](FakeReceiveQueue& q, ReplyReceiver&) { q.PushError(ErrReceiveClosed()); },
       false, true, {"fail: Receive called on a closed socket"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;  // drained by hand: the reader is never started
    auto& [mu, owner, queue, rx] = rig;
    c.fill(queue, rx);
    owner.pending = c.pending < 0 ? 0 : c.pending;
    testing::internal::CaptureStderr();
    bool broken = false;
    const bool done = rx.Drain(c.pending < 0 ? nullptr : &owner.pending, &broken);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(done, c.want_done);
    EXPECT_EQ(broken, c.want_broken);
    EXPECT_EQ(owner.Calls(), c.want_calls);
    MutexLock lock(mu);
    rx.AssertLockHeld();
    EXPECT_EQ(rx.RecoveringLocked(), c.want_recovering);
    EXPECT_EQ(static_cast<bool>(rx.BrokenLocked()), c.want_broken);
  }
}

// The reader receives whenever no other thread will: for an execution that
// waits, and to empty the queue after a loss.
TEST(ReplyReceiverTest, ReaderReceivesWhileNeeded) {
  struct Case {
    const char* name;
    std::function<void(FakeReceiveQueue& q, Mutex& mu, ReplyReceiver& rx)> need;
    const char* want_call;
  };
  const Case kCases[] = {
      {"an execution waits for its reply",
       [](FakeReceiveQueue& q, Mutex& mu, ReplyReceiver& rx) {
         q.Push(Ack("07"));
         MutexLock lock(mu);
         rx.AssertLockHeld();
         rx.WaitBeginsLocked();
       },
       "route 7"},
      {"replies were lost",
       [](FakeReceiveQueue& q, Mutex&, ReplyReceiver& rx) {
         q.Push(Ack("07"));  // queued before the loss, and received by the reader
         rx.HandleReceiveError(Error::Errno(ENOBUFS));
       },
       "admit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& [mu, owner, queue, rx] = rig;
    ASSERT_FALSE(rx.StartReader());
    // Lets the reader reach its wait, so that only a wake-up gets it going.
    // Should it come later, the case still passes; it only proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStderr();
    c.need(queue, mu, rx);
    EXPECT_TRUE(owner.WaitFor(c.want_call)) << "the reader never received";
    rx.Stop();
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace netroster
