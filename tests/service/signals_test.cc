#include "service/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "thread_state.h"

namespace netroster {
namespace {

using namespace std::chrono_literals;

// Each test sends its signals to this process, where they stay pending
// because every thread blocks them.
class SignalQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(SignalQueue::Block()); }
  void Send(const std::vector<int>& sigs) {
    for (int sig : sigs) ASSERT_EQ(::kill(::getpid(), sig), 0);
  }
  // What the queue gives until nothing is left.
  std::vector<int> Drain(SignalQueue& q) {
    std::vector<int> got;
    while (const int sig = q.Take(0ms)) got.push_back(sig);
    return got;
  }
};

TEST_F(SignalQueueTest, PendingSignalsGiveAReloadThenTheStop) {
  struct Case {
    const char* name;
    std::vector<int> sent;  // while the main loop loads and starts
    std::vector<int> want;
  };
  const Case kCases[] = {
      {"a stop alone", {SIGTERM}, {SIGTERM}},
      {"an interrupt alone", {SIGINT}, {SIGINT}},
      {"two reloads make one", {SIGHUP, SIGHUP}, {SIGHUP}},
      {"a stop after a reload is kept", {SIGHUP, SIGTERM}, {SIGHUP, SIGTERM}},
      {"a stop before a reload is kept", {SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}},
      {"reloads around a stop", {SIGHUP, SIGINT, SIGHUP}, {SIGHUP, SIGINT}},
      {"nothing", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SignalQueue q;
    Send(c.sent);
    EXPECT_EQ(Drain(q), c.want);
  }
}

TEST_F(SignalQueueTest, AStopKeptWithAReloadComesBeforeLaterReloads) {
  SignalQueue q;
  Send({SIGHUP, SIGTERM});
  EXPECT_EQ(q.Take(), SIGHUP);
  Send({SIGHUP});  // during the reload
  EXPECT_EQ(q.Take(), SIGTERM);
  EXPECT_EQ(Drain(q), (std::vector<int>{SIGHUP}));
}

TEST_F(SignalQueueTest, WaitsForASignalFromAnotherThread) {
  SignalQueue q;
  // The signal is sent only once this thread waits in Take, so Take cannot
  // have found it pending.
  const pid_t taker = ThisThreadId();
  ::testing::AssertionResult waited = ::testing::AssertionFailure();
  std::thread sender([&] {
    waited = WaitUntilBlockedIn(taker, SYS_rt_sigtimedwait);
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_EQ(q.Take(), SIGTERM);
  sender.join();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace netroster
