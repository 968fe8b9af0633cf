#include "service/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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
// in; empty when it runs.
std::vector<uint64_t> CallArgs(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  in >> nr;
  std::vector<uint64_t> args;
  for (std::string a; args.size() < 6 && in >> a;) args.push_back(std::stoull(a, nullptr, 16));
  return args;
}

// The system call that thread tid of this process sleeps in, once it
// sleeps in one of calls (/proc shows the number of the call, and the stat
// state 'S'); -1 when it has not after a minute (a hang).
long SleepsIn(pid_t tid, const std::vector<long>& calls) {
  const std::string task = "/proc/self/task/" + std::to_string(tid) + "/";
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream syscall(task + "syscall");
    std::ifstream stat_file(task + "stat");
    long nr = -1;
    std::string stat;
    if (syscall >> nr && std::getline(stat_file, stat) && std::count(calls.begin(), calls.end(), nr) > 0) {
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return nr;
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

// A main loop on a thread of its own, as the daemon's: a pass that loads and
// starts, held in a read of a pipe until the test lets it go, then a wait
// for a reload, and again. So the loop is busy while it sleeps in a read and
// idle while it sleeps in a futex.
class MainLoop {
 public:
  explicit MainLoop(SignalHandover& to) : to_(to) {
    EXPECT_EQ(::pipe(pass_), 0);
    std::promise<pid_t> tid;
    thread_ = std::thread([this, &tid] {
      tid.set_value(ThisThreadId());
      for (char c; ::read(pass_[0], &c, 1) == 1 && !quit_;) {
        ++passes_;
        to_.WaitForReload();
        ++reloads_;
      }
    });
    tid_ = tid.get_future().get();
  }
  ~MainLoop() {
    quit_ = true;
    EXPECT_EQ(::write(pass_[1], "x", 1), 1);  // ends a pass that is held
    to_.Deliver(SIGHUP);                        // wakes a waiting loop
    thread_.join();
    ::close(pass_[0]);
    ::close(pass_[1]);
  }

  pid_t tid() const { return tid_; }
  int reloads() const { return reloads_; }

  ::testing::AssertionResult WaitBusy() { return WaitUntilBlockedIn(tid_, SYS_read); }
  // Lets the passes go, one at a time, until the loop has taken at least n
  // reloads and waits for another with none pending.
  ::testing::AssertionResult Settle(int n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const long nr = SleepsIn(tid_, {SYS_read, SYS_futex});
      if (nr == -1) return ::testing::AssertionFailure() << "the loop neither reads nor waits";
      if (nr == SYS_futex && reloads_ >= n) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > end) {
        return ::testing::AssertionFailure() << "the loop does not settle: " << reloads_ << " reloads, for " << n;
      }
      if (nr == SYS_futex) {  // a reload sent is yet to wake it, or was lost
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const int before = passes_;
      if (::write(pass_[1], "x", 1) != 1) return ::testing::AssertionFailure() << "write: " << std::strerror(errno);
      while (passes_ == before) std::this_thread::yield();
    }
  }

 private:
  SignalHandover& to_;
  int pass_[2] = {-1, -1};
  std::thread thread_;
  pid_t tid_ = 0;
  std::atomic<bool> quit_{false};  // set once by the destructor
  std::atomic<int> passes_{0};     // passes begun; written by the loop, read by the test
  std::atomic<int> reloads_{0};    // reloads taken; written by the loop, read by the test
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
    std::vector<std::vector<int>> idle;  // then groups sent together, each once the loop waits
    std::vector<Stop> want_stops;
    int want_reloads;
  };
  const Case kCases[] = {
      {"nothing", {}, {}, {}, 0},
      {"a reload during a pass", {SIGHUP}, {}, {}, 1},
      {"reloads during a pass give one", {SIGHUP, SIGHUP, SIGHUP}, {}, {}, 1},
      {"reloads one at a time give one each", {}, {{SIGHUP}, {SIGHUP}}, {}, 2},
      {"a stop mid-start", {SIGTERM}, {}, {{SIGTERM, false}}, 0},
      {"an interrupt while waiting", {}, {{SIGINT}}, {{SIGINT, true}}, 0},
      // Whether or not the loop has taken the reload yet, it is no longer idle.
      {"a stop right after a reload while waiting", {}, {{SIGHUP, SIGTERM}}, {{SIGTERM, false}}, 1},
      {"a stop after a reload mid-start", {SIGHUP, SIGTERM}, {}, {{SIGTERM, false}}, 1},
      {"a stop before a reload mid-start", {SIGTERM, SIGHUP}, {}, {{SIGTERM, false}}, 1},
      {"stops around reloads",
       {SIGHUP, SIGINT, SIGHUP, SIGTERM},
       {{SIGTERM}},
       {{SIGINT, false}, {SIGTERM, false}, {SIGTERM, true}},
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SignalHandover to(RecordStop);
    MainLoop loop(to);
    ASSERT_TRUE(loop.WaitBusy());
    // A stop runs as it is delivered, before the pass ends: were it kept
    // for after a pass that hangs, it would be lost with it.
    for (int sig : c.busy) to.Deliver(sig);
    std::vector<Stop> got = TakeStops();
    int reloads = std::count(c.busy.begin(), c.busy.end(), SIGHUP) > 0 ? 1 : 0;  // at least
    ASSERT_TRUE(loop.Settle(reloads));
    for (const std::vector<int>& together : c.idle) {
      reloads = loop.reloads();
      for (int sig : together) to.Deliver(sig);
      if (std::count(together.begin(), together.end(), SIGHUP) > 0) ++reloads;
      ASSERT_TRUE(loop.Settle(reloads));
    }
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

  ASSERT_TRUE(loop.Settle(0));
  // FUTEX_WAIT's fourth argument is its time-out.
  EXPECT_EQ(CallArgs(loop.tid()).at(3), 0u) << "the main loop waits with a time-out";
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(loop.Settle(1));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(WaitForStops(1), (std::vector<Stop>{{SIGINT, true}}));
  EXPECT_EQ(loop.reloads(), 1);
}

}  // namespace
}  // namespace netroster
