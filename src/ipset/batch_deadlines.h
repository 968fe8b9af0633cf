// A batch's deadlines: each execution with a time-out adds one; one that is
// due cancels whatever of the batch runs then, and a cancel withdraws the
// latest. They are kept here, and the timer service holds only a wake-up for
// the earliest: with one time-out for all, a batch arms one service timer
// however many executions it runs.
//
// Not synchronised: a batch keeps its deadlines under the factory's lock
// (the batch's field is guarded by that lock). Times are given in, so the
// rules run without a clock.
#ifndef NETROSTER_IPSET_BATCH_DEADLINES_H_
#define NETROSTER_IPSET_BATCH_DEADLINES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/timer.h"

namespace netroster {

class BatchDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  // Arms a service timer that wakes the owner at due.
  using ArmFunc = std::function<Timer(Clock::time_point due)>;

  explicit BatchDeadlines(ArmFunc arm) : arm_(std::move(arm)) {}
  // Stops every wake-up armed: once the owner is gone they would do nothing,
  // and a stopped timer costs its service nothing more.
  ~BatchDeadlines();
  BatchDeadlines(const BatchDeadlines&) = delete;
  BatchDeadlines& operator=(const BatchDeadlines&) = delete;

  // Adds the deadline of a new execution. `first` is a wake-up armed for it
  // beforehand, or none; a wake-up is armed only when none comes early
  // enough (a shorter time-out, or after one fired).
  void Add(Clock::time_point due, Timer first);
  // A cancel: withdraws the latest deadline; one that has fired stays fired.
  void WithdrawLatest();
  // Drops every deadline due by now; true when any was, and then the owner
  // cancels what runs.
  bool TakeDue(Clock::time_point now);
  // After a wake-up: makes sure one is armed for the earliest deadline left.
  void Rearm();
  // Stops every wake-up armed, for an owner that goes; the deadlines stay.
  void StopWakeups();

  // Wake-ups taken off by Clear; stops them when it goes. The owner's lock
  // is then not held while their timers' lines, which the timer service
  // writes too, are fetched.
  class Retired;
  // Forgets every deadline, as for a new owner. The wake-ups armed go to
  // *retired, whose storage (empty) is kept in their place.
  void Clear(Retired* retired);

  // A service timer that runs fn at due; a due already passed (however long
  // ago) runs it at once, a due at the clock's end never.
  static Timer ArmAt(TimerService& timers, Clock::time_point due, Clock::time_point now, std::function<void()> fn);

 private:
  struct Deadline {
    Clock::time_point due;
    uint64_t arm;  // which execution added it, counted from 1
  };
  struct Wakeup {
    Clock::time_point due;
    Timer timer;
  };
  void EnsureWakeup(Clock::time_point due);

  const ArmFunc arm_;
  // Neither fired nor withdrawn, in arming order.
  std::vector<Deadline> deadlines_;
  // Executions that added a deadline; the latest is the one a cancel withdraws.
  uint64_t arms_ = 0;
  // Service timers armed for deadlines_; those that fired or were stopped
  // are dropped on the next look.
  std::vector<Wakeup> wakeups_;
};

class BatchDeadlines::Retired {
 public:
  Retired() = default;
  ~Retired() { StopAll(); }
  Retired(Retired&& o) noexcept : wakeups_(std::move(o.wakeups_)) { o.wakeups_.clear(); }
  Retired& operator=(Retired&&) = delete;
  // Storage for n wake-ups, so that Clear allocates nothing later.
  void Reserve(size_t n) { wakeups_.reserve(n); }

 private:
  friend class BatchDeadlines;
  void StopAll();
  std::vector<Wakeup> wakeups_;
};

}  // namespace netroster

#endif  // NETROSTER_IPSET_BATCH_DEADLINES_H_
