/*
 * Keeps a batch's deadlines and its service timers in two vectors, and arms a new timer through
 * arm_ only when no armed wake-up is due at or before the time needed. Clear hands the wake-ups to
 * a Retired holder, which stops them when it goes.
 */
#include "ipset/batch_deadlines.h"

#include <algorithm>

namespace netroster {

BatchDeadlines::~BatchDeadlines() { StopWakeups(); }

void BatchDeadlines::Add(Clock::time_point due, Timer first) {
  deadlines_.push_back(Deadline{due, ++arms_});
  if (first) wakeups_.push_back(Wakeup{due, std::move(first)});
  EnsureWakeup(due);
}

void BatchDeadlines::WithdrawLatest() {
  // Only the deadline whose arm equals arms_ is removed, so nothing is erased once TakeDue has
  // already dropped it.
  std::erase_if(deadlines_, [latest = arms_](const Deadline& d) { return d.arm == latest; });
}

bool BatchDeadlines::TakeDue(Clock::time_point now) {
  return std::erase_if(deadlines_, [now](const Deadline& d) { return d.due <= now; }) > 0;
}

void BatchDeadlines::Rearm() {
  if (deadlines_.empty()) return;
  Clock::time_point next = deadlines_.front().due;
  for (const Deadline& d : deadlines_) next = std::min(next, d.due);
  EnsureWakeup(next);
}

void BatchDeadlines::StopWakeups() {
  for (Wakeup& w : wakeups_) w.timer.Stop();
}

void BatchDeadlines::Clear(Retired* retired) {
  retired->wakeups_.clear();
  // Swapping after the clear leaves retired's emptied, reserved storage in wakeups_, so Clear
  // allocates nothing.
  retired->wakeups_.swap(wakeups_);
  deadlines_.clear();
  arms_ = 0;
}

void BatchDeadlines::Retired::StopAll() {
  for (Wakeup& w : wakeups_) w.timer.Stop();
}

void BatchDeadlines::EnsureWakeup(Clock::time_point due) {
  // Fired or stopped timers are dropped first, so a wake-up that has already fired does not keep a
  // new one from being armed.
  std::erase_if(wakeups_, [](const Wakeup& w) { return !w.timer.Armed(); });
  for (const Wakeup& w : wakeups_) {
    if (w.due <= due) return;
  }
  wakeups_.push_back(Wakeup{due, arm_(due)});
}

Timer BatchDeadlines::ArmAt(TimerService& timers, Clock::time_point due, Clock::time_point now,
                            std::function<void()> fn) {
  // Neither difference may leave the clock's range: a far deadline lies at
  // the clock's end, one long passed near its start.
  const std::chrono::nanoseconds after = due > now ? due - now : std::chrono::nanoseconds(0);
  return timers.AfterFunc(after, std::move(fn));
}

}  // namespace netroster
