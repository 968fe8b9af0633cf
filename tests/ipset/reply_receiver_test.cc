// The receiving side without the factory: a queue of datagrams and receive
// errors stands in for the socket, and a sink records what it is handed.
#include "ipset/reply_receiver.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipset/fake_receive_queue.h"
#include "thread_state.h"

namespace netroster {
namespace {

// One acknowledgement for the given number (one hex byte).
std::string Ack(const char* seq) {
  return std::string("14 00 00 00 02 00 00 00 ") + seq + " 00 00 00 bc 0a 00 00 00 00 00 00";
}

// Writes down every call, in order. A receive error counts as a loss unless
// it leaves the socket unusable (EBADF, the closed socket's error), which the
// sink reports back; HandleDatagram counts *pending down.
class RecordingSink : public ReplyReceiver::Sink {
 public:
  void HandleDatagram(const sockaddr_nl& from, const std::vector<NetlinkMessage>& msgs) override {
    if (pending.load() > 0) pending.fetch_sub(1);
    Note("route " + std::to_string(msgs.at(0).Header.Seq) + " from " + std::to_string(from.nl_pid));
  }
  bool HandleReceiveError(const Error& err) override {
    Note("error: " + err.text());
    if (err.IsErrno(EBADF) || err.Is(ErrReceiveClosed())) return false;
    losses++;
    return true;
  }
  uint64_t Losses() const override { return losses.load(); }
  void HandleQueueEmpty(uint64_t seen) override { Note("empty after " + std::to_string(seen) + " losses"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  std::atomic<int64_t> pending{0};
  std::atomic<uint64_t> losses{0};

 private:
  void Note(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// One drain: what it hands over, in order, and how it ends.
TEST(ReplyReceiverTest, DrainHandsOverDatagramsAndFailedReceives) {
  struct Case {
    const char* name;
    int64_t pending;  // the drain's own requests; -1 = drain until empty
    std::function<void(FakeReceiveQueue& q, RecordingSink& sink)> fill;
    bool want_done;
    bool want_broken;
    std::vector<std::string> want_calls;
  };
  const Case kCases[] = {
      {"until the queue is empty", -1,
       [](FakeReceiveQueue& q, RecordingSink&) {
         q.Push(Ack("01"));
         q.Push(Ack("02"), 4242);
       },
       false, false, {"route 1 from 0", "route 2 from 4242", "empty after 0 losses"}},
      {"until its own replies are in", 1,
       [](FakeReceiveQueue& q, RecordingSink&) {
         q.Push(Ack("01"));
         q.Push(Ack("02"));
       },
       true, false, {"route 1 from 0"}},
      {"after a failed receive the queue is emptied past its own replies", 1,
       [](FakeReceiveQueue& q, RecordingSink&) {
         q.PushError(Error::Errno(ENOBUFS));
         q.Push(Ack("01"));
         q.Push(Ack("02"));
       },
       false, false,
       {"error: no buffer space available", "route 1 from 0", "route 2 from 0", "empty after 1 losses"}},
      {"an empty queue is reported with the losses seen before its receive", -1,
       [](FakeReceiveQueue& q, RecordingSink& sink) {
         // Another receiver declares a loss while this receive runs.
         q.PushStep([&sink] { sink.losses++; });
       },
       false, false, {"empty after 0 losses"}},
      {"an unusable socket ends the drain", -1,
       [](FakeReceiveQueue& q, RecordingSink&) {
         q.PushError(Error::Errno(EBADF));
         q.Push(Ack("01"));
       },
       false, true, {"error: bad file descriptor"}},
      {"so does the closed socket", 1, [](FakeReceiveQueue& q, RecordingSink&) { q.Close(); }, false, true,
       {"error: Receive called on a closed socket"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeReceiveQueue queue;
    RecordingSink sink;
    ReplyReceiver rx(queue.Source(), sink);
    c.fill(queue, sink);
    sink.pending = c.pending < 0 ? 0 : c.pending;
    bool broken = false;
    const bool done = rx.Drain(c.pending < 0 ? nullptr : &sink.pending, &broken);
    EXPECT_EQ(done, c.want_done);
    EXPECT_EQ(broken, c.want_broken);
    EXPECT_EQ(sink.Calls(), c.want_calls);
  }
}

// A wait for a datagram blocks until one is queued, the socket is closed or
// Interrupt is called; the test sees the waiting thread blocked in poll
// before it makes any of them happen.
TEST(ReplyReceiverTest, WaitReadableBlocksUntilWoken) {
  struct Case {
    const char* name;
    std::function<void(FakeReceiveQueue& q, ReplyReceiver& rx)> wake;
    ReplyReceiver::Wake want;
  };
  const Case kCases[] = {
      {"a datagram is queued", [](FakeReceiveQueue& q, ReplyReceiver&) { q.Push(Ack("07")); },
       ReplyReceiver::Wake::kReadable},
      {"Interrupt", [](FakeReceiveQueue&, ReplyReceiver& rx) { rx.Interrupt(); },
       ReplyReceiver::Wake::kInterrupted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeReceiveQueue queue;
    RecordingSink sink;
    ReplyReceiver rx(queue.Source(), sink);
    ASSERT_FALSE(rx.Open());
    std::promise<pid_t> tid;
    std::atomic<bool> returned{false};
    auto waited = std::async(std::launch::async, [&] {
      tid.set_value(ThisThreadId());
      const ReplyReceiver::Wake w = rx.WaitReadable(false);
      returned = true;
      return w;
    });
    const pid_t t = tid.get_future().get();
    ASSERT_TRUE(WaitUntilBlockedIn(t, SYS_poll)) << "the wait never blocked";
    EXPECT_FALSE(returned);
    c.wake(queue, rx);
    EXPECT_EQ(waited.get(), c.want);
  }
  // A closed socket is seen without waiting.
  FakeReceiveQueue queue;
  RecordingSink sink;
  ReplyReceiver rx(queue.Source(), sink);
  ASSERT_FALSE(rx.Open());
  queue.Close();
  EXPECT_EQ(rx.WaitReadable(false), ReplyReceiver::Wake::kClosed);
}

}  // namespace
}  // namespace netroster
