// One-shot timers: a callback armed for a duration, run once on the timer
// service's own thread unless it is stopped first. An owner that goes while
// its timers may fire stops them all, then waits out a callback that runs
// (TimerService::AwaitRunningCallback): after that none of its callbacks runs.
#ifndef NETROSTER_COMMON_TIMER_H_
#define NETROSTER_COMMON_TIMER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace netroster {

// t + d within the clock's range: a deadline too far to represent is the
// clock's largest time, which never passes, and one too far back its
// smallest.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point t,
                                                    std::chrono::nanoseconds d);

// ms milliseconds in nanoseconds; beyond the 64-bit range the nearest end.
inline std::chrono::nanoseconds MillisToNanos(int64_t ms) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(ms, int64_t{1000000}, &ns)) ns = ms < 0 ? INT64_MIN : INT64_MAX;
  return std::chrono::nanoseconds(ns);
}

// A handle of one armed timer. Copies refer to the same timer; a
// default-constructed handle refers to none.
class Timer {
 public:
  Timer() = default;

  // Keeps the callback from running. True when this call stopped the timer;
  // false when it had fired (its callback may still be running), was
  // stopped before, or the handle is empty. Lock-free, so it may be called
  // while the caller holds any lock.
  bool Stop();

  // True when the handle refers to a timer.
  explicit operator bool() const { return state_ != nullptr; }

  // True while the timer has neither fired nor been stopped.
  bool Armed() const { return state_ && state_->phase.load() == kArmed; }

 private:
  friend class TimerService;
  enum : int { kArmed, kStopped, kFired };
  struct State {
    std::atomic<int> phase{kArmed};  // kArmed -> kStopped or kFired, once
  };
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// One thread that runs armed callbacks in deadline order. Arming costs one
// heap insertion, so thousands of pending timers are cheap. A callback runs
// without any lock of the service held and delays the callbacks after it,
// so callbacks are short. Stopped timers are dropped without waiting for
// their deadline, and the thread wakes only for the earliest armed one.
class TimerService {
 public:
  TimerService();
  // Ends the thread; callbacks that have not run by then never run.
  // Must not be called from a callback.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Arms fn to run once, `after` from now; zero or negative runs it as soon
  // as the service thread gets to it, and one beyond the clock's range never.
  // Never runs fn on the calling thread.
  Timer AfterFunc(std::chrono::nanoseconds after, std::function<void()> fn) NETROSTER_EXCLUDES(mu_);

  // Returns once the callback running at the call, if any, has returned and
  // what it holds has been let go; later ones are not waited for. A timer
  // whose Stop found it fired has its callback running or returned, so
  // after stopping all of its timers an owner calls this, and none of its
  // callbacks runs any more. It takes mu_ and then waits: the caller holds
  // no lock that a callback may take. From a callback it returns at once:
  // the callback running is the caller.
  void AwaitRunningCallback() NETROSTER_EXCLUDES(mu_);

  // The process-wide service, started on first use and never destroyed, so
  // callbacks armed late in the process's life stay valid.
  static TimerService& Default();

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    uint64_t order;  // arming order: equal deadlines fire first-armed first
    std::shared_ptr<Timer::State> state;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Pending& a, const Pending& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  void Run() NETROSTER_EXCLUDES(mu_);
  // Pops a stopped or fired entry off the top into *dead (released by the
  // caller outside the lock); false when the top is armed or none.
  bool PopDeadLocked(Pending* dead) NETROSTER_REQUIRES(mu_);

  Mutex mu_;  // a leaf lock: no other lock is taken while it is held
  CondVar wake_;
  std::priority_queue<Pending, std::vector<Pending>, Later> queue_ NETROSTER_GUARDED_BY(mu_);
  uint64_t next_order_ NETROSTER_GUARDED_BY(mu_) = 0;
  bool stopping_ NETROSTER_GUARDED_BY(mu_) = false;
  // When the thread wakes by itself; max while it waits for a first timer.
  Clock::time_point sleeps_until_ NETROSTER_GUARDED_BY(mu_) = Clock::time_point::max();
  // A callback runs: set before its timer is marked fired, cleared once it
  // has returned and been let go.
  bool running_ NETROSTER_GUARDED_BY(mu_) = false;
  uint64_t returned_ NETROSTER_GUARDED_BY(mu_) = 0;  // callbacks that have returned so far
  CondVar returned_cv_;  // AwaitRunningCallback waits on mu_ for returned_ to move
  std::thread thread_;
};

}  // namespace netroster

#endif  // NETROSTER_COMMON_TIMER_H_
