// Holds back repeats of one kind of log record: at most one is written per
// interval, carrying the number held back since the one before, so that a
// failure repeated thousands of times a second costs one line a second.
//
//   uint64_t left_out = 0;
//   if (limit.Allow(Clock::now(), &left_out)) LogError(msg, {{"suppressed", left_out}});
#ifndef NETROSTER_COMMON_LOG_LIMIT_H_
#define NETROSTER_COMMON_LOG_LIMIT_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace netroster {

// Lock-free: any number of threads may ask at once; a record held back costs
// one atomic load and one addition. The caller reads the clock, so a test
// sets the time.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // True when a record may be written at `now`: the first one, and then one
  // at least an interval after the last one allowed. *suppressed then holds
  // the number held back since that one. False counts this record as held
  // back (it is carried by the next record allowed).
  bool Allow(Clock::time_point now, uint64_t* suppressed);

 private:
  const Clock::duration interval_;
  // When the next record may go, in clock ticks; the thread that moves it on
  // writes the record.
  std::atomic<Clock::rep> next_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<uint64_t> held_{0};  // held back since the last record allowed
};

}  // namespace netroster

#endif  // NETROSTER_COMMON_LOG_LIMIT_H_
