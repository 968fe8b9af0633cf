// The limiter of repeated log records, on a clock the test sets.
#include "common/log_limit.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace netroster {
namespace {

using std::chrono::milliseconds;
using Clock = LogLimiter::Clock;

// A time this far from an arbitrary origin.
Clock::time_point At(milliseconds ms) { return Clock::time_point(std::chrono::hours(1000)) + ms; }

TEST(LogLimiterTest, OneRecordPerIntervalCarriesTheCountHeldBack) {
  struct Step {
    int ms;
    bool allowed;
    uint64_t suppressed;  // when allowed
  };
  const Step kSteps[] = {
      {0, true, 0},  // the first record goes at once
      {0, false, 0},    {400, false, 0}, {999, false, 0},
      {1000, true, 3},  // a whole interval after the last one allowed
      {1500, false, 0},
      {5000, true, 1},  // after a quiet stretch: the next one goes at once
      {5999, false, 0},
      {6000, true, 1},
      {7000, true, 0},  // nothing held back in between
  };
  LogLimiter limit;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.ms);
    uint64_t suppressed = 12345;
    EXPECT_EQ(limit.Allow(At(milliseconds(s.ms)), &suppressed), s.allowed);
    if (s.allowed) {
      EXPECT_EQ(suppressed, s.suppressed);
    }
  }
}

TEST(LogLimiterTest, ManyThreadsAtOnceWriteOneRecordAndLoseNoCount) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  LogLimiter limit;
  std::atomic<int> allowed{0};
  std::atomic<uint64_t> carried{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        uint64_t n = 0;
        if (limit.Allow(At(milliseconds(0)), &n)) {
          allowed++;
          carried += n;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1);
  uint64_t n = 0;
  ASSERT_TRUE(limit.Allow(At(milliseconds(1000)), &n));
  EXPECT_EQ(carried.load() + n, uint64_t{kThreads} * kEach - 1);
}

}  // namespace
}  // namespace netroster
