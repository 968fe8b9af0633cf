// A batch's deadlines, without a batch: times are given in, and wake-ups are
// timers of the test's own service, armed far ahead so that none fires by
// itself; the test says which have fired.
#include "ipset/batch_deadlines.h"

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace netroster {
namespace {

using Clock = BatchDeadlines::Clock;
using std::chrono::hours;
using std::chrono::seconds;

Clock::time_point At(int s) { return Clock::time_point{} + seconds(s); }

TEST(BatchDeadlinesTest, WakeupsForTheEarliestAndTheLatestWithdrawn) {
  struct Step {
    // 'A': an execution adds a deadline due at t; with a wake-up armed
    //      beforehand when first is set (a batch's first execution).
    // 'C': a cancel.
    // 'W': the wake-ups due by t have fired: what is due by t fires, and the
    //      cancel that follows withdraws the latest.
    char op;
    int t;
    bool first;
    bool want_fired;         // 'W' only
    std::vector<int> want_armed;  // every wake-up armed by the deadlines so far
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"one time-out for all: the first wake-up serves every execution",
       {{'A', 10, true, false, {}},
        {'A', 12, false, false, {}},
        {'A', 14, false, false, {}},
        // 10 fires and cancels the third execution, whose 14 goes with it.
        {'W', 10, false, true, {12}},
        {'W', 12, false, true, {12}},
        {'W', 14, false, false, {12}}}},
      {"a shorter time-out arms a wake-up of its own",
       {{'A', 100, true, false, {}},
        {'A', 50, false, false, {50}},
        {'W', 50, false, true, {50}},
        {'W', 100, false, true, {50}}}},
      {"after a wake-up, the earliest left is armed, whatever its place",
       {{'A', 10, true, false, {}},
        {'A', 30, false, false, {}},
        {'A', 20, false, false, {}},
        {'A', 40, false, false, {}},
        {'W', 10, false, true, {20}},
        {'W', 20, false, true, {20, 30}},
        {'W', 30, false, true, {20, 30}}}},
      {"a cancel withdraws the latest only, and only once",
       {{'A', 10, true, false, {}},
        {'A', 20, false, false, {}},
        {'A', 30, false, false, {}},
        {'C', 0, false, false, {}},
        {'C', 0, false, false, {}},
        {'W', 15, false, true, {20}},
        {'W', 30, false, true, {20}}}},
      {"a deadline that fired stays fired; the next is armed anew",
       {{'A', 10, true, false, {}},
        {'W', 10, false, true, {}},
        {'C', 0, false, false, {}},
        {'A', 20, false, false, {20}},
        {'W', 19, false, false, {20}},
        {'W', 20, false, true, {20}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TimerService timers;
    struct Armed {
      int t;
      Timer timer;
    };
    std::vector<Armed> all;   // every wake-up, for the test to fire
    std::vector<int> armed;   // those the deadlines armed
    auto wakeup = [&](int t) {
      Timer timer = timers.AfterFunc(hours(24), [] {});
      all.push_back({t, timer});
      return timer;
    };
    BatchDeadlines d([&](Clock::time_point due) {
      const int t = static_cast<int>(std::chrono::duration_cast<seconds>(due - At(0)).count());
      armed.push_back(t);
      return wakeup(t);
    });
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case 'A':
          d.Add(At(s.t), s.first ? wakeup(s.t) : Timer());
          break;
        case 'C':
          d.WithdrawLatest();
          break;
        case 'W': {
          for (Armed& a : all) {
            if (a.t <= s.t) a.timer.Stop();
          }
          const bool fired = d.TakeDue(At(s.t));
          if (fired) d.WithdrawLatest();
          d.Rearm();
          EXPECT_EQ(fired, s.want_fired);
          break;
        }
      }
      EXPECT_EQ(armed, s.want_armed);
    }
  }
}

// A wake-up whose due has passed runs at once, however long ago that was.
TEST(BatchDeadlinesTest, PassedDueWakesAtOnce) {
  TimerService timers;
  const Clock::time_point now = Clock::now();
  const Clock::time_point kDues[] = {Clock::time_point::min(), now - hours(1), now};
  for (const Clock::time_point due : kDues) {
    SCOPED_TRACE(due.time_since_epoch().count());
    std::promise<void> ran;
    BatchDeadlines::ArmAt(timers, due, now, [&ran] { ran.set_value(); });
    // Only a guard against a hung test; nothing here is timed.
    EXPECT_EQ(ran.get_future().wait_for(seconds(20)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace netroster
