#include "common/log_limit.h"

#include "common/timer.h"

namespace netroster {

bool LogLimiter::Allow(Clock::time_point now, uint64_t* suppressed) {
  Clock::rep next = next_.load(std::memory_order_relaxed);
  // Of the threads that find the time come, the one whose exchange succeeds
  // writes; the others count as held back.
  if (now.time_since_epoch().count() >= next &&
      next_.compare_exchange_strong(next, DeadlineAfter(now, interval_).time_since_epoch().count(),
                                    std::memory_order_relaxed)) {
    // A record held back by a thread that lost the race to this one is
    // counted here or by the next record: never twice, never lost.
    *suppressed = held_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  held_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace netroster
