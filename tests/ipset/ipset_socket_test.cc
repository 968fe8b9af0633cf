// Batches and the reply reader's routing, without the kernel: a factory whose
// sends are recorded and whose replies the test queues in a stand-in for the
// socket's receive queue, where the executing threads and the reader receive
// them as they would from the socket.
#include "ipset/ipset_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "ipset/ipset_error.h"
#include "ipset/ipset_request.h"
#include "hex.h"
#include "ipset/fake_receive_queue.h"

namespace netroster {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The factory's port id in these tests: bc 0a 00 00 in a header.
constexpr uint32_t kPid = 0x0abc;

// Stands in for the socket: records the sequence number of every request
// sent, and fails one send on request.
class FakeKernel {
 public:
  IPSetSendFunc Sender() {
    return [this](NetlinkRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      if (++calls_ == fail_call_) return fail_err_;
      seqs_.push_back(r.hdr.Seq);
      sent_.notify_all();
      return Error();
    };
  }

  // The nth send (from 1) returns err.
  void FailCall(int nth, Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_call_ = nth;
    fail_err_ = std::move(err);
  }

  // Waits until n requests have gone out in all; returns their numbers.
  std::vector<uint32_t> WaitSent(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Only a guard against a hung test; nothing here is timed.
    EXPECT_TRUE(sent_.wait_for(lock, seconds(20), [&] { return seqs_.size() >= n; }))
        << "only " << seqs_.size() << " of " << n << " requests were sent";
    return seqs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable sent_;
  std::vector<uint32_t> seqs_;  // guarded by mu_
  int calls_ = 0;               // guarded by mu_
  int fail_call_ = 0;           // guarded by mu_
  Error fail_err_;              // guarded by mu_
};

// A TEST of 192.0.2.1 in the set.
std::unique_ptr<NetlinkRequest> TestRequest(std::string_view set) {
  IPSetEntry e;
  e.IP = Hex("c0 00 02 01");
  return newIpsetTestRequest(set, e);
}

void AddTests(IPSetSocketBatch& b, int n) {
  for (int i = 0; i < n; i++) b.AddRequest(TestRequest("set" + std::to_string(i)));
}

std::future<Error> ExecuteAsync(const std::shared_ptr<IPSetSocketBatch>& b) {
  return std::async(std::launch::async, [b] { return b->Execute(); });
}

std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e ? e.text() : "");
  return out;
}

// Final replies (NLMSG_ERROR) carrying only their code; port id kPid.
//   len         type  flags seq         pid         code
//   14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00

// That reply for any number and code, for tests with many of them.
std::string ReplyHex(uint32_t seq, int32_t code) {
  auto le = [](uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x %02x %02x %02x ", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    return std::string(buf);
  };
  return "14 00 00 00 02 00 00 00 " + le(seq) + "bc 0a 00 00 " + le(static_cast<uint32_t>(code));
}

// A factory over a fake kernel and a fake receive queue.
std::unique_ptr<IPSetSocketFactory> NewFactoryOn(IPSetSendFunc send, FakeReceiveQueue& queue,
                                                 const IPSetSocketOptions& opts = {}) {
  auto [f, err] = NewIPSetSocketOn(IPSetTransport{kPid, std::move(send), queue.Source()}, opts);
  EXPECT_FALSE(err) << err.text();
  return std::move(f);
}

// Waits until no outstanding request of a batch carries seq: its reply, and
// every other reply of the same datagram (routed under one hold of the
// factory's lock), has been routed. False after a guard against a hang.
bool WaitUnregistered(IPSetSocketFactory& f, uint32_t seq) {
  const auto guard = std::chrono::steady_clock::now() + seconds(20);
  while (f.GetBatch(seq) != nullptr) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::yield();
  }
  return true;
}

class IPSetSocketTest : public ::testing::Test {
 protected:
  IPSetSocketFactory& NewFactory(uint32_t first_seq = 1, uint32_t max_in_flight = 0,
                                 std::atomic<uint32_t>* seq_counter = nullptr) {
    IPSetSocketOptions opts;
    opts.first_seq = first_seq;
    opts.max_in_flight = max_in_flight;
    opts.seq_counter = seq_counter;
    opts.timers = &timers_;
    factory_ = NewFactoryOn(kernel_.Sender(), queue_, opts);
    return *factory_;
  }

  // Runs one TEST on a fresh factory's batch (number 1) and acknowledges it.
  void FirstExecutionSucceeds(const std::shared_ptr<IPSetSocketBatch>& a) {
    AddTests(*a, 1);
    auto ra = ExecuteAsync(a);
    kernel_.WaitSent(1);
    queue_.Push("14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00");
    ASSERT_FALSE(ra.get());
  }

  // Runs a batch as large as the bound, which can go out in full only once
  // the late replies queued before it have freed the places they hold: so
  // when it returns, those replies have been handled.
  void RunPastLateReplies(IPSetSocketFactory& f, int bound) {
    auto b = f.NewBatch();
    AddTests(*b, bound);
    const size_t before = kernel_.WaitSent(0).size();
    auto rb = ExecuteAsync(b);
    const std::vector<uint32_t> sent = kernel_.WaitSent(before + static_cast<size_t>(bound));
    std::string acks;
    for (size_t k = before; k < sent.size(); k++) acks += ReplyHex(sent[k], 0);
    queue_.Push(acks);
    ASSERT_FALSE(rb.get());
  }

  FakeKernel kernel_;
  FakeReceiveQueue queue_;
  TimerService timers_;
  std::unique_ptr<IPSetSocketFactory> factory_;  // declared after what it uses: goes first
};

TEST_F(IPSetSocketTest, NumbersBlocksPerExecutionAcrossBatches) {
  IPSetSocketFactory& f = NewFactory();
  auto a = f.NewBatch();
  auto b = f.NewBatch();
  AddTests(*a, 3);
  AddTests(*b, 2);
  auto ra = ExecuteAsync(a);
  EXPECT_EQ(kernel_.WaitSent(3), (std::vector<uint32_t>{1, 2, 3}));
  auto rb = ExecuteAsync(b);
  EXPECT_EQ(kernel_.WaitSent(5), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(f.GetBatch(2), a);
  EXPECT_EQ(f.GetBatch(5), b);
  EXPECT_EQ(f.GetBatch(6), nullptr);
  queue_.Push(
      "14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 03 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 04 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 05 00 00 00 bc 0a 00 00 00 00 00 00");
  EXPECT_FALSE(ra.get());
  EXPECT_FALSE(rb.get());
  EXPECT_EQ(a->Seq(), 1u);
  EXPECT_EQ(b->Seq(), 4u);
  EXPECT_EQ(f.GetBatch(2), nullptr);
}

// Many requests in flight, across the wrap, answered in a scrambled order
// one datagram at a time: each outcome lands in its own slot.
TEST_F(IPSetSocketTest, ScrambledRepliesAcrossTheWrap) {
  constexpr int kBatches = 4;
  constexpr int kPerBatch = 300;
  IPSetSocketFactory& f = NewFactory(4294967295u - 500, 2048);
  std::vector<std::shared_ptr<IPSetSocketBatch>> batches;
  std::vector<std::future<Error>> results;
  for (int b = 0; b < kBatches; b++) {
    batches.push_back(f.NewBatch());
    AddTests(*batches.back(), kPerBatch);
    results.push_back(ExecuteAsync(batches.back()));
    kernel_.WaitSent(static_cast<size_t>(b + 1) * kPerBatch);
  }
  std::vector<uint32_t> seqs = kernel_.WaitSent(kBatches * kPerBatch);
  // Request k (in sending order) gets code -(k % 7): 0 or a system error.
  std::vector<size_t> order(seqs.size());
  for (size_t k = 0; k < order.size(); k++) order[k] = (k * 7919) % order.size();  // 7919 is prime
  for (size_t k : order) queue_.Push(ReplyHex(seqs[k], -static_cast<int32_t>(k % 7)));
  for (int b = 0; b < kBatches; b++) {
    SCOPED_TRACE("batch " + std::to_string(b));
    ASSERT_FALSE(results[b].get());
    for (int i = 0; i < kPerBatch; i++) {
      const size_t k = static_cast<size_t>(b) * kPerBatch + i;
      const Error& got = batches[b]->Errors()[i];
      if (k % 7 == 0) {
        ASSERT_FALSE(got) << "slot " << i << ": " << got.text();
      } else {
        ASSERT_TRUE(got.IsErrno(static_cast<int>(k % 7))) << "slot " << i << ": " << got.text();
      }
    }
  }
}

// One datagram answers two batches, with an unknown number, a reply for
// another port id and a multi-part answer among them.
TEST_F(IPSetSocketTest, RoutesEachReplyToItsBatchAndSlot) {
  IPSetSocketFactory& f = NewFactory();
  auto a = f.NewBatch();  // numbers 1, 2, 3
  auto b = f.NewBatch();  // numbers 4, 5, 6
  AddTests(*a, 3);
  AddTests(*b, 3);
  auto ra = ExecuteAsync(a);
  kernel_.WaitSent(3);
  auto rb = ExecuteAsync(b);
  kernel_.WaitSent(6);

  queue_.Push(
      // 1: acknowledged
      "14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00"
      // 4: "exist" (-4103)
      "14 00 00 00 02 00 00 00 04 00 00 00 bc 0a 00 00 f9 ef ff ff"
      // 99: never handed out; the messages after it still count
      "14 00 00 00 02 00 00 00 63 00 00 00 bc 0a 00 00 00 00 00 00"
      // 2: a data reply with NLM_F_MULTI, then another, both kept
      "18 00 00 00 10 06 02 00 02 00 00 00 bc 0a 00 00 aa bb cc dd 01 02 03 04"
      "14 00 00 00 10 06 02 00 02 00 00 00 bc 0a 00 00 ee ff 00 11"
      // 5: a reply for another port id is skipped
      "14 00 00 00 02 00 00 00 05 00 00 00 bd 0a 00 00 00 00 00 00"
      // 6: a system error (-2)
      "14 00 00 00 02 00 00 00 06 00 00 00 bc 0a 00 00 fe ff ff ff");
  ASSERT_TRUE(WaitUnregistered(f, 6));  // the datagram has been routed
  EXPECT_EQ(f.GetBatch(5), b);  // still waiting
  EXPECT_EQ(f.GetBatch(2), a);  // the multi-part answer goes on
  queue_.Push(
      // 2: NLMSG_DONE ends the multi-part answer
      "14 00 00 00 03 00 00 00 02 00 00 00 bc 0a 00 00 00 00 00 00"
      // 3: a data reply without NLM_F_MULTI is final
      "14 00 00 00 10 06 00 00 03 00 00 00 bc 0a 00 00 de ad be ef"
      // 5: now for this socket
      "14 00 00 00 02 00 00 00 05 00 00 00 bc 0a 00 00 00 00 00 00");

  ASSERT_FALSE(ra.get());
  ASSERT_FALSE(rb.get());
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(Texts(b->Errors()), (std::vector<std::string>{"exist", "", "no such file or directory"}));
  EXPECT_EQ(b->Errors()[0].code(), 4103);
  ASSERT_EQ(a->Msgs().size(), 3u);
  EXPECT_TRUE(a->Msgs()[0].empty());
  ASSERT_EQ(a->Msgs()[1].size(), 2u);
  EXPECT_EQ(ToHex(a->Msgs()[1][0]), Dump("aa bb cc dd 01 02 03 04"));
  EXPECT_EQ(ToHex(a->Msgs()[1][1]), Dump("ee ff 00 11"));
  ASSERT_EQ(a->Msgs()[2].size(), 1u);
  EXPECT_EQ(ToHex(a->Msgs()[2][0]), Dump("de ad be ef"));
  EXPECT_TRUE(b->Msgs()[0].empty());
}

TEST_F(IPSetSocketTest, NumbersWrapFromTheTopToZero) {
  IPSetSocketFactory& f = NewFactory(4294967295u);
  auto a = f.NewBatch();
  AddTests(*a, 3);
  auto ra = ExecuteAsync(a);
  EXPECT_EQ(kernel_.WaitSent(3), (std::vector<uint32_t>{4294967295u, 0, 1}));
  queue_.Push(
      "14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 fe ff ff ff"    // 1: -2
      "14 00 00 00 02 00 00 00 ff ff ff ff bc 0a 00 00 00 00 00 00"    // 4294967295: ack
      "14 00 00 00 02 00 00 00 00 00 00 00 bc 0a 00 00 f9 ef ff ff");  // 0: exist
  ASSERT_FALSE(ra.get());
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "exist", "no such file or directory"}));

  auto b = f.NewBatch();
  AddTests(*b, 1);
  auto rb = ExecuteAsync(b);
  EXPECT_EQ(kernel_.WaitSent(4).back(), 2u);
  queue_.Push("14 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00 00 00 00 00");
  EXPECT_FALSE(rb.get());
}

// The numbers come round to one that a request still holds: the new request
// takes the number and its reply, and the request it displaced goes out
// again under a number of its own.
TEST_F(IPSetSocketTest, NumberThatComesRoundWhileHeld) {
  std::atomic<uint32_t> seq{4294967294u};
  IPSetSocketFactory& f = NewFactory(1, 0, &seq);
  f.SetTimeout(seconds(20));  // only a guard: a request left waiting fails instead of stalling
  auto a = f.NewBatch();
  AddTests(*a, 3);
  auto ra = ExecuteAsync(a);
  EXPECT_EQ(kernel_.WaitSent(3), (std::vector<uint32_t>{4294967294u, 4294967295u, 0}));
  seq.fetch_add(4294967295u);  // 1 + that = 0 again, still held by a's third request

  auto b = f.NewBatch();
  AddTests(*b, 1);
  auto rb = ExecuteAsync(b);
  EXPECT_EQ(kernel_.WaitSent(4).back(), 0u);
  EXPECT_EQ(f.GetBatch(0), b);
  queue_.Push(ReplyHex(0, -4103));
  ASSERT_FALSE(rb.get());
  EXPECT_EQ(Texts(b->Errors()), (std::vector<std::string>{"exist"}));

  queue_.Push(ReplyHex(4294967294u, 0) + ReplyHex(4294967295u, -2));
  EXPECT_EQ(kernel_.WaitSent(5).back(), 1u);
  queue_.Push(ReplyHex(1, 0));
  ASSERT_FALSE(ra.get());
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "no such file or directory", ""}));
}

// A final reply too short for its code ends its request with an error.
TEST_F(IPSetSocketTest, ShortFinalReplyIsAnErrorOutcome) {
  IPSetSocketFactory& f = NewFactory();
  auto a = f.NewBatch();
  AddTests(*a, 2);
  auto ra = ExecuteAsync(a);
  kernel_.WaitSent(2);
  queue_.Push(
      "12 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 | 00 00"  // NLMSG_ERROR, 2-byte payload
      "10 00 00 00 03 00 00 00 02 00 00 00 bc 0a 00 00");              // NLMSG_DONE, no payload
  ASSERT_FALSE(ra.get());
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"bad message", "bad message"}));
}

TEST_F(IPSetSocketTest, DatagramFromAnotherSenderIsDroppedAndLogged) {
  IPSetSocketFactory& f = NewFactory();
  auto a = f.NewBatch();
  AddTests(*a, 1);
  auto ra = ExecuteAsync(a);
  kernel_.WaitSent(1);
  const char* kAck = "14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00";
  CaptureStderr();
  queue_.Push(kAck, 4242);
  // One thread receives here, in order: the one datagram was handled when
  // the next receive comes.
  std::promise<std::shared_ptr<IPSetSocketBatch>> after;
  queue_.PushStep([&] { after.set_value(f.GetBatch(1)); });
  EXPECT_EQ(after.get_future().get(), a);
  queue_.Push(kAck);
  ASSERT_FALSE(ra.get());
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find(" level=error msg=\"Receive: Wrong sender portid 4242, expected 0\"\n"), std::string::npos)
      << log;
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{""}));
}

TEST_F(IPSetSocketTest, EmptyBatchDoesNothing) {
  IPSetSocketFactory& f = NewFactory();
  f.SetTimeout(milliseconds(-1));
  auto a = f.NewBatch();
  EXPECT_FALSE(a->Execute());  // no number, no timer
  AddTests(*a, 1);
  EXPECT_EQ(a->Execute().text(), "timeout");
  a->Reset();
  // The batch error is set, yet an empty list reports success.
  EXPECT_FALSE(a->Execute());
  EXPECT_EQ(kernel_.WaitSent(1), (std::vector<uint32_t>{1}));
}

TEST_F(IPSetSocketTest, NegativeTimeoutCancelsAtOnceAndStays) {
  IPSetSocketFactory& f = NewFactory();
  f.SetTimeout(milliseconds(-1));
  auto a = f.NewBatch();
  AddTests(*a, 2);
  Error err = a->Execute();
  EXPECT_TRUE(err.Is(IPSetSocketBatchErrTimeout)) << err.text();
  EXPECT_EQ(f.GetBatch(1), nullptr);  // nothing stays registered
  EXPECT_EQ(f.GetBatch(2), nullptr);

  // Later executions of the batch send, wait, and answer "timeout".
  f.SetTimeout(std::chrono::nanoseconds(0));
  auto ra = ExecuteAsync(a);
  EXPECT_EQ(kernel_.WaitSent(4).back(), 4u);
  queue_.Push(
      "14 00 00 00 02 00 00 00 03 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 04 00 00 00 bc 0a 00 00 00 00 00 00");
  EXPECT_EQ(ra.get().text(), "timeout");
}

// The kernel answers a TEST while it is being sent: a deadline that had
// passed when the execution began still ends it, however fast the replies.
TEST(IPSetSocketDeadlineTest, APassedDeadlineBeatsImmediateReplies) {
  TimerService timers;
  IPSetSocketOptions opts;
  opts.timers = &timers;
  FakeReceiveQueue queue;
  auto owned = NewFactoryOn(
      [&queue](NetlinkRequest& r) {
        queue.Push(ReplyHex(r.hdr.Seq, 0));
        return Error();
      },
      queue, opts);
  IPSetSocketFactory& f = *owned;
  f.SetTimeout(milliseconds(-1));
  for (int i = 0; i < 20; i++) {
    auto a = f.NewBatch();
    AddTests(*a, 2);
    EXPECT_EQ(a->Execute().text(), "timeout");
  }
}

// Factories go while their batches' wake-ups run. Each batch's time-out has
// passed as it executes, so its wake-up is due as it is armed; the batches
// go right after, as they must before their factory, and then the factory.
// A wake-up that has fired holds its batch while it runs, and the batch then
// goes on the timer thread. Threads at once, each with a timer service and
// factories of its own, so that timer threads are also held up between
// their steps.
TEST(IPSetSocketDeadlineTest, FactoriesGoWhileTheirWakeupsRun) {
  constexpr int kThreads = 8, kFactories = 200, kBatches = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([] {
      TimerService timers;
      for (int n = 0; n < kFactories; n++) {
        FakeReceiveQueue queue;
        IPSetSocketOptions opts;
        opts.timers = &timers;
        auto f = NewFactoryOn(
            [&queue](NetlinkRequest& r) {
              queue.Push(ReplyHex(r.hdr.Seq, 0));
              return Error();
            },
            queue, opts);
        f->SetTimeout(std::chrono::nanoseconds(-1));
        std::vector<std::shared_ptr<IPSetSocketBatch>> batches;
        for (int i = 0; i < kBatches; i++) {
          auto b = f->NewBatch();
          AddTests(*b, 1);
          EXPECT_EQ(b->Execute().text(), "timeout");
          batches.push_back(std::move(b));
        }
        batches.clear();
        f.reset();
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// A successful execution leaves its deadline armed; when it fires during the
// next execution of the batch, that execution ends with "timeout".
TEST_F(IPSetSocketTest, LateTimerEndsTheNextExecution) {
  IPSetSocketFactory& f = NewFactory();
  f.SetTimeout(milliseconds(300));
  auto a = f.NewBatch();
  ASSERT_NO_FATAL_FAILURE(FirstExecutionSucceeds(a));

  // No deadline of its own: only the first one's timer can end it.
  f.SetTimeout(std::chrono::nanoseconds(0));
  a->Reset();
  AddTests(*a, 2);
  Error err = a->Execute();
  EXPECT_TRUE(err.Is(IPSetSocketBatchErrTimeout)) << err.text();
  EXPECT_EQ(f.GetBatch(2), nullptr);
  EXPECT_EQ(f.GetBatch(3), nullptr);
}

// Every execution keeps its own deadline: a shorter time-out set after a
// first execution still ends the second one in time, although the first
// one's deadline lies far ahead.
TEST_F(IPSetSocketTest, ShorterTimeoutOfALaterExecutionFiresFirst) {
  IPSetSocketFactory& f = NewFactory();
  f.SetTimeout(std::chrono::seconds(600));
  auto a = f.NewBatch();
  ASSERT_NO_FATAL_FAILURE(FirstExecutionSucceeds(a));

  f.SetTimeout(milliseconds(50));
  a->Reset();
  AddTests(*a, 1);
  auto rb = ExecuteAsync(a);  // never answered
  if (rb.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    a->Cancel();
    FAIL() << "the 50 ms deadline never fired";
  }
  EXPECT_EQ(rb.get().text(), "timeout");
  EXPECT_EQ(f.GetBatch(2), nullptr);
}

// Time-outs beyond the clock's range once added to the current time: the
// largest saturate and never pass, the smallest have passed at once.
TEST_F(IPSetSocketTest, TimeoutsAtTheEndsOfTheRange) {
  IPSetSocketFactory& f = NewFactory();
  const std::chrono::nanoseconds kFar[] = {milliseconds(9223372036854), std::chrono::nanoseconds::max()};
  uint32_t seq = 1;
  for (const std::chrono::nanoseconds far : kFar) {
    SCOPED_TRACE(far.count());
    f.SetTimeout(far);
    auto a = f.NewBatch();
    AddTests(*a, 1);
    auto ra = ExecuteAsync(a);
    kernel_.WaitSent(seq);
    queue_.Push(ReplyHex(seq++, 0));
    EXPECT_FALSE(ra.get());
  }
  f.SetTimeout(std::chrono::nanoseconds::min());
  auto b = f.NewBatch();
  AddTests(*b, 1);
  EXPECT_EQ(b->Execute().text(), "timeout");
}

TEST_F(IPSetSocketTest, ResetAfterTimeoutKeepsTheError) {
  IPSetSocketFactory& f = NewFactory();
  f.SetTimeout(milliseconds(-1));
  auto a = f.NewBatch();
  AddTests(*a, 1);
  EXPECT_EQ(a->Execute().text(), "timeout");
  f.SetTimeout(std::chrono::nanoseconds(0));
  a->Reset();
  EXPECT_TRUE(a->Errors().empty());
  AddTests(*a, 1);
  auto ra = ExecuteAsync(a);
  EXPECT_EQ(kernel_.WaitSent(2).back(), 2u);
  queue_.Push("14 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00 00 00 00 00");
  EXPECT_EQ(ra.get().text(), "timeout");
}

TEST_F(IPSetSocketTest, CancelKeepsTheOutcomesThatArrived) {
  IPSetSocketFactory& f = NewFactory(1, 3);
  auto a = f.NewBatch();
  AddTests(*a, 3);
  auto ra = ExecuteAsync(a);
  kernel_.WaitSent(3);
  queue_.Push(
      "14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00 f9 ef ff ff");
  ASSERT_TRUE(WaitUnregistered(f, 2));
  a->Cancel();
  Error err = ra.get();
  EXPECT_TRUE(err.Is(IPSetSocketBatchErrCanceled)) << err.text();
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "exist", ""}));
  // The third reply comes too late and changes nothing.
  queue_.Push("14 00 00 00 02 00 00 00 03 00 00 00 bc 0a 00 00 fe ff ff ff");
  ASSERT_NO_FATAL_FAILURE(RunPastLateReplies(f, 3));
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "exist", ""}));
}

// A thread that had a batch's record gives a later batch a record of its
// own while the first batch lives: the first batch's error stays its own.
TEST_F(IPSetSocketTest, BatchesOfOneThreadKeepTheirOwnRecords) {
  IPSetSocketFactory& f = NewFactory();
  auto a = f.NewBatch();
  a->Cancel();  // given its record on this thread
  auto b = f.NewBatch();
  AddTests(*b, 1);
  // Queued before the request goes out: this thread receives it after the send.
  queue_.Push("14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00");
  ASSERT_FALSE(b->Execute());
  AddTests(*a, 1);
  queue_.Push("14 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00 00 00 00 00");
  EXPECT_EQ(a->Execute().text(), "canceled");
  EXPECT_EQ(kernel_.WaitSent(2), (std::vector<uint32_t>{1, 2}));
}

TEST_F(IPSetSocketTest, FailedSendEndsTheExecutionAtOnce) {
  IPSetSocketFactory& f = NewFactory(1, 3);
  kernel_.FailCall(2, Error::New("Send called on a closed socket"));
  auto a = f.NewBatch();
  AddTests(*a, 3);
  EXPECT_EQ(a->Execute().text(), "Send called on a closed socket");
  EXPECT_EQ(kernel_.WaitSent(1), (std::vector<uint32_t>{1}));  // only the first went out
  EXPECT_EQ(f.GetBatch(1), nullptr);
  queue_.Push("14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 f9 ef ff ff");
  ASSERT_NO_FATAL_FAILURE(RunPastLateReplies(f, 3));
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "", ""}));
}

// The real socket's text, and its replies skipped, when the socket is closed.
TEST(IPSetSocketClosedTest, SendOnClosedSocket) {
  auto [sock, err] = GetNetlinkSocket(kNetlinkNetfilter);
  ASSERT_FALSE(err) << err.text();
  sock->Close();
  FakeReceiveQueue queue;
  FakeKernel kernel;
  IPSetSendFunc to_kernel = kernel.Sender();
  std::atomic<bool> closed{true};
  IPSetSocketOptions opts;
  opts.max_in_flight = 2;
  auto owned = NewFactoryOn(
      [&, s = sock.get()](NetlinkRequest& r) { return closed ? s->Send(r) : to_kernel(r); }, queue, opts);
  IPSetSocketFactory& f = *owned;
  auto a = f.NewBatch();
  AddTests(*a, 2);
  EXPECT_EQ(a->Execute().text(), "Send called on a closed socket");
  EXPECT_EQ(a->Execute().text(), "Send called on a closed socket");
  queue.Push("14 00 00 00 02 00 00 00 03 00 00 00 bc 0a 00 00 f9 ef ff ff");
  EXPECT_EQ(f.GetBatch(3), nullptr);
  // The next execution receives the reply before its own, and its two
  // requests fit: a request that was never sent holds no place in flight.
  closed = false;
  auto b = f.NewBatch();
  AddTests(*b, 2);
  auto rb = ExecuteAsync(b);
  EXPECT_EQ(kernel.WaitSent(2), (std::vector<uint32_t>{5, 6}));
  queue.Push(ReplyHex(5, 0) + ReplyHex(6, 0));
  ASSERT_FALSE(rb.get());
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", ""}));
}

// An execution larger than the bound on requests in flight goes out in
// parts, each after room was made.
TEST_F(IPSetSocketTest, BoundOnRequestsInFlight) {
  IPSetSocketFactory& f = NewFactory(1, 2);
  auto a = f.NewBatch();
  AddTests(*a, 5);
  auto ra = ExecuteAsync(a);
  EXPECT_EQ(kernel_.WaitSent(2), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(f.GetBatch(3), nullptr);  // not registered before there is room
  queue_.Push("14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00");
  EXPECT_EQ(kernel_.WaitSent(3).back(), 3u);
  queue_.Push(
      "14 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 03 00 00 00 bc 0a 00 00 f9 ef ff ff");
  EXPECT_EQ(kernel_.WaitSent(5).back(), 5u);
  queue_.Push(
      "14 00 00 00 02 00 00 00 04 00 00 00 bc 0a 00 00 00 00 00 00"
      "14 00 00 00 02 00 00 00 05 00 00 00 bc 0a 00 00 f9 ef ff ff");
  ASSERT_FALSE(ra.get());
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "", "exist", "", "exist"}));
}

// A cancelled execution's requests keep their places in flight until their
// late replies have been drained, or a loss has cleared the table, so that
// no more go out than the receive buffer was sized for; a request that was
// never sent holds none. With a bound of 4, execution a of 3 requests
// (numbers 1 to 3) ends as each case says; then b's 4 requests go out only
// as far as the places a still holds allow, and the rest once a's late
// replies are drained. Those replies reach no slot of a.
TEST(IPSetSocketInFlightTest, CancelledRequestsHoldTheirPlacesUntilTheirRepliesAreDrained) {
  using End = std::function<Error(IPSetSocketFactory& f, FakeKernel& kernel, FakeReceiveQueue& queue,
                                  const std::shared_ptr<IPSetSocketBatch>& a)>;
  struct Case {
    const char* name;
    End end;
    std::string want_err;
    size_t held;       // places a holds when b begins
    std::string late;  // a's late replies, queued after b's first part went out
  };
  const std::string kLate1 = ReplyHex(1, -2), kLate2 = ReplyHex(2, -2), kLate3 = ReplyHex(3, -2);
  const Case kCases[] = {
      {"cancelled with every request outstanding",
       [](IPSetSocketFactory&, FakeKernel& kernel, FakeReceiveQueue&, const std::shared_ptr<IPSetSocketBatch>& a) {
         auto ra = ExecuteAsync(a);
         kernel.WaitSent(3);
         a->Cancel();
         return ra.get();
       },
       "canceled", 3, kLate1 + kLate2 + kLate3},
      {"cancelled after one reply",
       [](IPSetSocketFactory& f, FakeKernel& kernel, FakeReceiveQueue& queue,
          const std::shared_ptr<IPSetSocketBatch>& a) {
         auto ra = ExecuteAsync(a);
         kernel.WaitSent(3);
         queue.Push(ReplyHex(1, 0));
         EXPECT_TRUE(WaitUnregistered(f, 1));
         a->Cancel();
         return ra.get();
       },
       "canceled", 2, kLate2 + kLate3},
      {"timed out at once, its requests sent all the same",
       [](IPSetSocketFactory& f, FakeKernel&, FakeReceiveQueue&, const std::shared_ptr<IPSetSocketBatch>& a) {
         f.SetTimeout(milliseconds(-1));
         Error err = a->Execute();
         f.SetTimeout(std::chrono::nanoseconds(0));
         return err;
       },
       "timeout", 3, kLate1 + kLate2 + kLate3},
      {"the second send failed: only the first went out",
       [](IPSetSocketFactory&, FakeKernel& kernel, FakeReceiveQueue&, const std::shared_ptr<IPSetSocketBatch>& a) {
         kernel.FailCall(2, Error::New("Send called on a closed socket"));
         return a->Execute();
       },
       "Send called on a closed socket", 1, kLate1},
      {"a loss clears the table: nothing stays held",
       [](IPSetSocketFactory& f, FakeKernel& kernel, FakeReceiveQueue& queue,
          const std::shared_ptr<IPSetSocketBatch>& a) {
         auto ra = ExecuteAsync(a);
         kernel.WaitSent(3);
         a->Cancel();
         Error err = ra.get();
         // Another execution waits while an unreadable datagram (a loss that
         // keeps the bound) is received; it asks again and is answered.
         auto c = f.NewBatch();
         AddTests(*c, 1);
         auto rc = ExecuteAsync(c);
         kernel.WaitSent(4);
         CaptureStderr();
         queue.PushError(Error::Errno(EINVAL));
         EXPECT_EQ(kernel.WaitSent(5).back(), 5u);
         GetCapturedStderr();
         queue.Push(ReplyHex(5, 0));
         EXPECT_FALSE(rc.get());
         return err;
       },
       "canceled", 0, kLate1 + kLate2 + kLate3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    FakeReceiveQueue queue;
    TimerService timers;
    IPSetSocketOptions opts;
    opts.max_in_flight = 4;
    opts.timers = &timers;
    auto f = NewFactoryOn(kernel.Sender(), queue, opts);
    auto a = f->NewBatch();
    AddTests(*a, 3);
    EXPECT_EQ(c.end(*f, kernel, queue, a).text(), c.want_err);
    const std::vector<std::string> outcomes = Texts(a->Errors());

    auto b = f->NewBatch();
    AddTests(*b, 4);
    const size_t before = kernel.WaitSent(0).size();
    auto rb = ExecuteAsync(b);
    const std::vector<uint32_t> first = kernel.WaitSent(before + 4 - c.held);
    if (c.held > 0) {
      // The next of b's numbers waits for a place.
      EXPECT_EQ(f->GetBatch(first.back() + 1), nullptr);
      EXPECT_EQ(kernel.WaitSent(0).size(), before + 4 - c.held);
    }
    queue.Push(c.late);
    const std::vector<uint32_t> all = kernel.WaitSent(before + 4);
    std::string acks;
    for (size_t k = before; k < all.size(); k++) acks += ReplyHex(all[k], 0);
    queue.Push(acks);
    EXPECT_FALSE(rb.get());
    EXPECT_EQ(Texts(b->Errors()), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(Texts(a->Errors()), outcomes);
  }
}

// Lost replies: the outstanding requests go out again under new numbers;
// replies to the old numbers are skipped.
TEST_F(IPSetSocketTest, DroppedRepliesAreAskedForAgain) {
  IPSetSocketFactory& f = NewFactory(1, 64);
  auto a = f.NewBatch();
  AddTests(*a, 3);
  auto ra = ExecuteAsync(a);
  kernel_.WaitSent(3);
  queue_.Push("14 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00 f9 ef ff ff");
  CaptureStderr();
  queue_.PushError(Error::Errno(ENOBUFS));
  EXPECT_EQ(kernel_.WaitSent(4), (std::vector<uint32_t>{1, 2, 3, 4}));
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find(" level=error msg=\"Receive: no buffer space available\" "
                     "error=\"no buffer space available\"\n"),
            std::string::npos)
      << log;
  // Two were in flight at the drop: the bound halves to one, so the second
  // goes out once the first is answered.
  EXPECT_EQ(f.MaxInFlight(), 1u);
  EXPECT_EQ(f.GetBatch(5), nullptr);
  queue_.Push(
      "14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 f9 ef ff ff"    // old number: skipped
      "14 00 00 00 02 00 00 00 04 00 00 00 bc 0a 00 00 00 00 00 00");  // request 0
  EXPECT_EQ(kernel_.WaitSent(5).back(), 5u);
  queue_.Push("14 00 00 00 02 00 00 00 05 00 00 00 bc 0a 00 00 f9 ef ff ff");  // request 2
  ASSERT_FALSE(ra.get());
  EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "exist", "exist"}));
}

// A datagram that cannot be read may have held any reply: as after a drop,
// every outstanding request goes out again under a new number.
TEST(IPSetSocketLossTest, UnreadableDatagramIsALoss) {
  // The socket's own parser on a datagram whose second message is shorter
  // than a header.
  const Error parse_err = ParseNetlinkMessages(Hex(
      "14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00"
      "08 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00")).second;
  ASSERT_TRUE(parse_err.IsErrno(EINVAL)) << parse_err.text();
  struct Case {
    const char* name;
    Error err;
    const char* want_log;
  };
  const Case kCases[] = {
      {"a message that does not fit", parse_err,
       " level=error msg=\"Receive: invalid argument\" error=\"invalid argument\"\n"},
      {"fewer bytes than a header", Error::New("Got short response from netlink"),
       " level=error msg=\"Receive: Got short response from netlink\" error=\"Got short response from netlink\"\n"},
      {"sender not a netlink address", Error::New("Error converting to netlink sockaddr"),
       " level=error msg=\"Receive: Error converting to netlink sockaddr\" "
       "error=\"Error converting to netlink sockaddr\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    FakeReceiveQueue queue;
    auto owned = NewFactoryOn(kernel.Sender(), queue);
    IPSetSocketFactory& f = *owned;
    f.SetTimeout(seconds(20));  // only a guard: a request left waiting fails instead of stalling
    auto a = f.NewBatch();
    AddTests(*a, 3);
    auto ra = ExecuteAsync(a);
    kernel.WaitSent(3);
    queue.Push(ReplyHex(2, -4103));
    CaptureStderr();
    queue.PushError(c.err);
    // Requests 0 and 2 again, as 4 and 5; the late reply to 1 is skipped.
    EXPECT_EQ(kernel.WaitSent(5), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
    queue.Push(ReplyHex(1, -2) + ReplyHex(4, 0) + ReplyHex(5, -2));
    ASSERT_FALSE(ra.get());
    EXPECT_EQ(Texts(a->Errors()), (std::vector<std::string>{"", "exist", "no such file or directory"}));
  }
}

TEST_F(IPSetSocketTest, RepeatedLossFailsWithTheReceiveError) {
  IPSetSocketFactory& f = NewFactory();
  auto a = f.NewBatch();
  AddTests(*a, 1);
  auto ra = ExecuteAsync(a);
  CaptureStderr();
  for (int i = 0; i <= kIPSetMaxResends; i++) {
    kernel_.WaitSent(static_cast<size_t>(i) + 1);
    queue_.PushError(Error::Errno(ENOBUFS));
  }
  EXPECT_EQ(ra.get().text(), "no buffer space available");
  GetCapturedStderr();
  EXPECT_EQ(kernel_.WaitSent(0).size(), static_cast<size_t>(kIPSetMaxResends) + 1);
  (void)f;
}

// Losses, recovery and an unusable socket through the factory's own receive
// path: the executing thread and the reader receive from a fake queue that
// the fake kernel fills as each request goes out.
TEST(IPSetSocketReceiveTest, LossRecoveryAndUnusableSocket) {
  // What lands in the queue after the nth send (from 1) of request seq.
  using Answer = std::function<void(FakeReceiveQueue& q, int nth, uint32_t seq)>;
  struct Case {
    const char* name;
    uint32_t first_seq;
    uint32_t max_in_flight;
    int requests;
    Answer answer;
    std::string want_err;
    std::vector<std::string> want_errors;  // checked when want_err is empty
    std::vector<uint32_t> want_sent;
    uint32_t want_bound;  // after the execution
    const char* want_log;
  };
  const Case kCases[] = {
      // Two in flight at the drop: the bound halves to one, and grows by one
      // once as many requests as it allows have been answered.
      {"dropped replies: the rest go out again under new numbers", 1, 64, 3,
       [](FakeReceiveQueue& q, int nth, uint32_t seq) {
         if (nth == 3) {
           q.Push(ReplyHex(2, -4103));
           q.PushError(Error::Errno(ENOBUFS));
           q.Push(ReplyHex(1, -2));  // queued before the drop, for a number given up
         }
         if (nth > 3) q.Push(ReplyHex(seq, seq == 5 ? -2 : 0));
       },
       "", {"", "exist", "no such file or directory"}, {1, 2, 3, 4, 5}, 2,
       " level=error msg=\"Receive: no buffer space available\""},
      {"an unreadable datagram is a loss that keeps the bound", 4294967295u, 64, 3,
       [](FakeReceiveQueue& q, int nth, uint32_t seq) {
         if (nth == 3) {
           q.Push(ReplyHex(0, -4103));
           q.Push("14 00 00 00 02 00 00 00 01 00 00 00 bc 0a 00 00 00 00 00 00"
                  "08 00 00 00 02 00 00 00 02 00 00 00 bc 0a 00 00");
         }
         if (nth > 3) q.Push(ReplyHex(seq, 0));
       },
       "", {"", "exist", ""}, {4294967295u, 0, 1, 2, 3}, 64,
       " level=error msg=\"Receive: invalid argument\""},
      {"the kernel drops every reply: the receive error, after the last resend", 1, 64, 1,
       [](FakeReceiveQueue& q, int, uint32_t) { q.PushError(Error::Errno(ENOBUFS)); },
       "no buffer space available", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 1,
       " level=error msg=\"Receive: no buffer space available\""},
      {"a closed socket fails the execution", 1, 64, 2,
       [](FakeReceiveQueue& q, int nth, uint32_t) {
         if (nth == 2) q.Close();
       },
       "Receive called on a closed socket", {}, {1, 2}, 64,
       " level=error msg=\"Receive: Receive called on a closed socket\""},
      {"an unusable descriptor fails the execution", 1, 64, 2,
       [](FakeReceiveQueue& q, int nth, uint32_t) {
         if (nth == 2) q.PushError(Error::Errno(EBADF));
       },
       "bad file descriptor", {}, {1, 2}, 64, " level=error msg=\"Receive: bad file descriptor\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeReceiveQueue queue;
    FakeKernel kernel;
    int sends = 0;  // only the executing thread sends
    IPSetSendFunc send = kernel.Sender();
    IPSetSocketOptions opts;
    opts.first_seq = c.first_seq;
    opts.max_in_flight = c.max_in_flight;
    auto f = NewFactoryOn(
        [&](NetlinkRequest& r) {
          Error e = send(r);
          c.answer(queue, ++sends, r.hdr.Seq);
          return e;
        },
        queue, opts);
    ASSERT_NE(f, nullptr);
    f->SetTimeout(seconds(20));  // only a guard: a request left waiting fails instead of stalling
    auto a = f->NewBatch();
    AddTests(*a, c.requests);
    CaptureStderr();
    const Error got = a->Execute();
    const bool broken = !c.want_err.empty() && c.want_err != "no buffer space available";
    Error later;
    if (broken) {
      // A later execution fails at once, sending nothing.
      auto b = f->NewBatch();
      AddTests(*b, 1);
      later = b->Execute();
    }
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(got ? got.text() : "", c.want_err);
    if (c.want_err.empty()) {
      EXPECT_EQ(Texts(a->Errors()), c.want_errors);
    }
    if (broken) {
      EXPECT_EQ(later.text(), c.want_err);
    }
    EXPECT_EQ(kernel.WaitSent(0), c.want_sent);
    EXPECT_EQ(f->MaxInFlight(), c.want_bound);
    EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
  }
}

// A socket that can no longer be read fails every execution, outstanding or
// later, at once.
TEST_F(IPSetSocketTest, UnusableSocketFailsEveryExecution) {
  IPSetSocketFactory& f = NewFactory();
  auto a = f.NewBatch();
  AddTests(*a, 2);
  auto ra = ExecuteAsync(a);
  kernel_.WaitSent(2);
  CaptureStderr();
  queue_.PushError(ErrReceiveClosed());
  EXPECT_EQ(ra.get().text(), "Receive called on a closed socket");
  GetCapturedStderr();
  auto b = f.NewBatch();
  AddTests(*b, 1);
  EXPECT_EQ(b->Execute().text(), "Receive called on a closed socket");
  EXPECT_EQ(kernel_.WaitSent(0).size(), 2u);  // b sent nothing
}

// Whether a receive error leaves the socket unusable is known by the error
// itself, not by its words: the closed socket's own error does; the same
// words from elsewhere are a loss like any other, and the socket goes on.
TEST_F(IPSetSocketTest, UnusableSocketKnownByIdentity) {
  auto [sock, err] = GetNetlinkSocket(kNetlinkNetfilter);
  ASSERT_FALSE(err) << err.text();
  sock->Close();
  struct Case {
    const char* name;
    Error err;
    bool usable;
  };
  const Case kCases[] = {
      {"a closed socket", sock->Receive().second, false},
      {"a closed descriptor", Error::Errno(EBADF), false},
      {"the closed socket's words from elsewhere", Error::New("Receive called on a closed socket"), true},
      {"dropped replies", Error::Errno(ENOBUFS), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    FakeReceiveQueue queue;
    auto f = NewFactoryOn(kernel.Sender(), queue);
    auto a = f->NewBatch();
    AddTests(*a, 1);
    auto ra = ExecuteAsync(a);
    kernel.WaitSent(1);
    CaptureStderr();
    queue.PushError(c.err);
    if (c.usable) {
      // A loss: the request goes out again, and its answer ends the execution.
      EXPECT_EQ(kernel.WaitSent(2).back(), 2u);
      queue.Push(ReplyHex(2, 0));
      EXPECT_FALSE(ra.get());
    } else {
      EXPECT_EQ(ra.get().text(), c.err.text());
    }
    GetCapturedStderr();
  }
}

}  // namespace
}  // namespace netroster
