#include "service/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "thread_state.h"

namespace netroster {
namespace {

using namespace std::chrono_literals;
using Stop = std::pair<int, bool>;  // a stop's signal, and whether the loop was idle

// The stops that every hand-over of this binary ran, in order.
std::mutex stops_mu;
std::vector<Stop> stops;  // guarded by stops_mu

void RecordStop(int sig, bool idle) {
  std::lock_guard<std::mutex> lock(stops_mu);
  stops.push_back({sig, idle});
}

std::vector<Stop> TakeStops() {
  std::lock_guard<std::mutex> lock(stops_mu);
  return std::exchange(stops, {});
}

// Waits until n stops are recorded (they are run on the signal thread, after
// the kill that sent them has returned), and takes them.
std::vector<Stop> WaitForStops(size_t n) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stops_mu);
      if (stops.size() >= n || std::chrono::steady_clock::now() > end) return std::exchange(stops, {});
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The arguments of the system call that thread tid of this process sleeps
// in (after WaitUntilBlockedIn); empty when it runs.
std::vector<uint64_t> CallArgs(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  in >> nr;
  std::vector<uint64_t> args;
  for (std::string a; args.size() < 6 && in >> a;) args.push_back(std::stoull(a, nullptr, 16));
  return args;
}

// A main loop on a thread of its own, as the daemon's: a pass that loads and
// starts, then a wait for a reload, and again. The first pass is held in a
// read of a pipe until the test lets it go (FinishFirstPass); later ones
// take no time. So the loop is busy while it reads and idle while it sleeps
// in a futex.
class MainLoop {
 public:
  explicit MainLoop(SignalHandover& to) : to_(to) {
    EXPECT_EQ(::pipe(pass_), 0);
    std::promise<pid_t> tid;
    thread_ = std::thread([this, &tid] {
      tid.set_value(ThisThreadId());
      char c;
      if (::read(pass_[0], &c, 1) != 1) return;
      while (!quit_) {
        to_.WaitForReload();
        ++reloads_;
      }
    });
    tid_ = tid.get_future().get();
  }
  ~MainLoop() {
    quit_ = true;
    FinishFirstPass();
    to_.Deliver(SIGHUP);  // wakes a waiting loop
    thread_.join();
    ::close(pass_[0]);
    ::close(pass_[1]);
  }

  pid_t tid() const { return tid_; }
  int reloads() const { return reloads_; }

  void FinishFirstPass() {
    if (finished_) return;
    finished_ = true;
    EXPECT_EQ(::write(pass_[1], "x", 1), 1);
  }
  ::testing::AssertionResult WaitBusy() { return WaitUntilBlockedIn(tid_, SYS_read); }
  // Waits until the loop has taken n reloads in all and waits for another.
  ::testing::AssertionResult WaitIdleAfter(int n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (reloads_ < n) {
      if (std::chrono::steady_clock::now() > end) return ::testing::AssertionFailure() << reloads_ << " reloads";
      std::this_thread::sleep_for(1ms);
    }
    return WaitUntilBlockedIn(tid_, SYS_futex);
  }

 private:
  SignalHandover& to_;
  int pass_[2] = {-1, -1};
  std::thread thread_;
  pid_t tid_ = 0;
  bool finished_ = false;          // test thread only
  std::atomic<bool> quit_{false};  // set once by the destructor
  std::atomic<int> reloads_{0};    // written by the loop, read by the test
};

class SignalsTest : public ::testing::Test {
 protected:
  // Before any thread of the test starts, so that every one inherits it.
  static void SetUpTestSuite() { ASSERT_FALSE(BlockSignals()); }
  void SetUp() override { TakeStops(); }
};

TEST_F(SignalsTest, ReloadsCoalesceAndAStopActsAtOnce) {
  struct Case {
    const char* name;
    std::vector<int> busy;  // delivered while the first pass loads and starts
    std::vector<int> idle;  // then, one at a time, while the loop waits
    std::vector<Stop> want_stops;
    int want_reloads;
  };
  const Case kCases[] = {
      {"nothing", {}, {}, {}, 0},
      {"a reload during a pass", {SIGHUP}, {}, {}, 1},
      {"reloads during a pass give one", {SIGHUP, SIGHUP, SIGHUP}, {}, {}, 1},
      {"reloads one at a time give one each", {}, {SIGHUP, SIGHUP}, {}, 2},
      {"a stop mid-start", {SIGTERM}, {}, {{SIGTERM, false}}, 0},
      {"an interrupt while waiting", {}, {SIGINT}, {{SIGINT, true}}, 0},
      {"a stop after a reload mid-start", {SIGHUP, SIGTERM}, {}, {{SIGTERM, false}}, 1},
      {"a stop before a reload mid-start", {SIGTERM, SIGHUP}, {}, {{SIGTERM, false}}, 1},
      {"stops around reloads",
       {SIGHUP, SIGINT, SIGHUP, SIGTERM},
       {SIGTERM},
       {{SIGINT, false}, {SIGTERM, false}, {SIGTERM, true}},
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SignalHandover to(RecordStop);
    MainLoop loop(to);
    ASSERT_TRUE(loop.WaitBusy());
    std::vector<Stop> got;
    // A stop runs as it is delivered, before the pass ends: were it kept
    // for after a pass that hangs, it would be lost with it.
    for (int sig : c.busy) to.Deliver(sig);
    for (const Stop& s : TakeStops()) got.push_back(s);
    loop.FinishFirstPass();
    int reloads = 0;
    for (int sig : c.idle) {
      ASSERT_TRUE(loop.WaitIdleAfter(reloads));
      reloads = loop.reloads();
      to.Deliver(sig);
      if (sig == SIGHUP) ++reloads;
    }
    ASSERT_TRUE(loop.WaitIdleAfter(c.want_reloads));
    for (const Stop& s : TakeStops()) got.push_back(s);
    EXPECT_EQ(loop.reloads(), c.want_reloads);
    EXPECT_EQ(got, c.want_stops);
  }
}

// The real signal thread, started once: it lives as long as this process
// and takes every signal sent to it from then on.
TEST_F(SignalsTest, TheSignalThreadHandsEachSignalOverWithoutPolling) {
  static SignalHandover* const to = new SignalHandover(RecordStop);
  ASSERT_FALSE(StartSignalThread(to));
  // The new thread is the one that sleeps in rt_sigtimedwait (sigwaitinfo),
  // with no time-out.
  pid_t taker = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (taker == 0 && std::chrono::steady_clock::now() < end) {
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(t.path() / "syscall");
      long nr = -1;
      if (in >> nr && nr == SYS_rt_sigtimedwait) taker = std::stoi(t.path().filename());
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(taker, 0) << "no thread waits for a signal";
  ASSERT_TRUE(WaitUntilBlockedIn(taker, SYS_rt_sigtimedwait));
  EXPECT_EQ(CallArgs(taker).at(2), 0u) << "the signal thread waits with a time-out";

  MainLoop loop(*to);
  ASSERT_TRUE(loop.WaitBusy());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(WaitForStops(1), (std::vector<Stop>{{SIGTERM, false}}));

  loop.FinishFirstPass();
  ASSERT_TRUE(loop.WaitIdleAfter(0));
  // FUTEX_WAIT's fourth argument is its time-out.
  EXPECT_EQ(CallArgs(loop.tid()).at(3), 0u) << "the main loop waits with a time-out";
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(loop.WaitIdleAfter(1));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(WaitForStops(1), (std::vector<Stop>{{SIGINT, true}}));
  EXPECT_EQ(loop.reloads(), 1);
}

}  // namespace
}  // namespace netroster
