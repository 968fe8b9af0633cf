// The one-shot timer service and the wait counter that executions block on.
#include "common/timer.h"

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/wait_group.h"
#include "thread_state.h"

namespace netroster {
namespace {

using std::chrono::milliseconds;

// Records which callbacks ran, in which order and on which thread.
class Recorder {
 public:
  std::function<void()> Callback(int id, WaitGroup* done) {
    return [this, id, done] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        order_.push_back(id);
        threads_.push_back(std::this_thread::get_id());
      }
      if (done) done->Done();
    };
  }
  std::vector<int> order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<int> order_;                // guarded by mu_
  std::vector<std::thread::id> threads_;  // guarded by mu_
};

TEST(TimerServiceTest, FiresInDeadlineOrderOnItsOwnThread) {
  TimerService service;
  Recorder rec;
  WaitGroup done;
  done.Add(5);
  // The timer thread waits in a first callback until every timer is armed,
  // so the order is the service's and not that of arming.
  std::mutex gate;
  gate.lock();
  service.AfterFunc(milliseconds(0), [&gate] { std::lock_guard<std::mutex> pass(gate); });
  // Each deadline lies between the clock before and after its arming plus
  // its delay; on a busy machine arming can take longer than the gaps, so
  // the order to expect is that of these bounds, not of the delays alone.
  struct Bounds {
    std::chrono::steady_clock::time_point earliest, latest;
  };
  std::map<int, Bounds> due;
  for (int ms : {40, 10, -5, 25, 0}) {
    const auto before = std::chrono::steady_clock::now();
    service.AfterFunc(milliseconds(ms), rec.Callback(ms, &done));
    due[ms] = {before + milliseconds(ms), std::chrono::steady_clock::now() + milliseconds(ms)};
  }
  // Every deadline passes while the gate holds the timer thread, so the
  // service finds them all due at once and must choose by deadline.
  std::chrono::steady_clock::time_point all_due;
  for (const auto& [ms, bounds] : due) all_due = std::max(all_due, bounds.latest);
  std::this_thread::sleep_until(all_due);
  gate.unlock();
  done.Wait();
  const std::vector<int> order = rec.order();
  ASSERT_EQ(order.size(), 5u);
  for (size_t i = 0; i < order.size(); i++) {
    for (size_t j = i + 1; j < order.size(); j++) {
      // A timer fired after another only when its deadline cannot lie before it.
      EXPECT_LE(due[order[i]].earliest, due[order[j]].latest) << order[i] << " fired before " << order[j];
    }
  }
  for (std::thread::id id : rec.threads()) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, rec.threads()[0]);
  }
}

TEST(TimerServiceTest, ADeadlineBeyondTheClockNeverFires) {
  TimerService service;
  Recorder rec;
  WaitGroup done;
  done.Add(1);
  Timer far = service.AfterFunc(std::chrono::nanoseconds::max(), rec.Callback(1, nullptr));
  service.AfterFunc(milliseconds(0), rec.Callback(2, &done));
  done.Wait();  // deadline order: a far timer that fired would have come first
  EXPECT_EQ(rec.order(), (std::vector<int>{2}));
  EXPECT_TRUE(far.Armed());
}

TEST(TimerServiceTest, StopBeforeAndAfterFiring) {
  TimerService service;
  Recorder rec;
  WaitGroup done;
  done.Add(1);
  Timer fired = service.AfterFunc(milliseconds(0), rec.Callback(1, &done));
  Timer stopped = service.AfterFunc(milliseconds(20), rec.Callback(2, nullptr));
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());  // a second Stop finds it stopped
  done.Wait();
  EXPECT_FALSE(fired.Stop());  // has fired: no effect

  // A later timer shows that the service went past the stopped one.
  done.Add(1);
  service.AfterFunc(milliseconds(40), rec.Callback(3, &done));
  done.Wait();
  EXPECT_EQ(rec.order(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(Timer().Stop());
}

TEST(TimerServiceTest, ThousandsOfTimersOnOneThread) {
  TimerService service;
  constexpr int kTimers = 5000;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<std::thread::id> threads;  // guarded by mu
  std::vector<Timer> timers;
  int want = 0;
  for (int i = 0; i < kTimers; i++) {
    timers.push_back(service.AfterFunc(milliseconds(i % 50), [&] {
      runs++;
      std::lock_guard<std::mutex> lock(mu);
      threads.push_back(std::this_thread::get_id());
    }));
    // Stop every third; one that fired first counts as run.
    if (i % 3 != 0 || !timers.back().Stop()) want++;
  }
  // The last deadline: every timer above, stopped or not, had its turn
  // before this one fires.
  WaitGroup later;
  later.Add(1);
  service.AfterFunc(milliseconds(50), [&later] { later.Done(); });
  later.Wait();
  EXPECT_EQ(runs.load(), want);
  std::lock_guard<std::mutex> lock(mu);
  for (std::thread::id id : threads) ASSERT_EQ(id, threads[0]);
}

TEST(TimerServiceTest, CallbackMayArmAnotherTimer) {
  TimerService service;
  Recorder rec;
  WaitGroup done;
  done.Add(2);
  service.AfterFunc(milliseconds(0), [&] {
    rec.Callback(1, &done)();
    service.AfterFunc(milliseconds(0), rec.Callback(2, &done));
  });
  done.Wait();
  EXPECT_EQ(rec.order(), (std::vector<int>{1, 2}));
}

TEST(TimerServiceTest, DestroyedServiceRunsNothingMore) {
  std::atomic<bool> ran{false};
  pid_t timer_thread = 0;
  {
    TimerService service;
    WaitGroup known;
    known.Add(1);
    service.AfterFunc(milliseconds(0), [&] {
      timer_thread = ThisThreadId();
      known.Done();
    });
    known.Wait();
    service.AfterFunc(milliseconds(50), [&] { ran = true; });
  }
  // Once the service's thread is gone nothing of it can run any more.
  EXPECT_TRUE(WaitUntilGone(timer_thread));
  EXPECT_FALSE(ran.load());
}

// An owner that goes waits out the callback that runs: the wait ends once
// the callback has returned and what it held is gone; with none running, or
// called from a callback, at once.
TEST(TimerServiceTest, AwaitRunningCallbackWaitsOutTheOneThatRuns) {
  TimerService service;
  service.AwaitRunningCallback();

  std::mutex gate;
  gate.lock();
  std::atomic<bool> let_go{false};
  std::shared_ptr<int> held(new int(0), [&let_go](int* p) {
    delete p;
    let_go = true;
  });
  WaitGroup started;
  started.Add(1);
  service.AfterFunc(milliseconds(0), [&gate, &started, held = std::move(held)] {
    started.Done();
    std::lock_guard<std::mutex> pass(gate);
  });
  started.Wait();
  std::promise<pid_t> waiter;
  std::thread t([&] {
    waiter.set_value(ThisThreadId());
    service.AwaitRunningCallback();
    EXPECT_TRUE(let_go.load());
  });
  // The wait sleeps while the callback is held at the gate.
  EXPECT_TRUE(WaitUntilBlockedIn(waiter.get_future().get(), SYS_futex));
  gate.unlock();
  t.join();

  std::promise<void> done;
  service.AfterFunc(milliseconds(0), [&] {
    service.AwaitRunningCallback();
    done.set_value();
  });
  // Only a guard against a hung test; nothing here is timed.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(WaitGroupTest, ZeroReturnsAtOnce) {
  WaitGroup wg;
  wg.Wait();
  wg.Add(2);
  wg.Done();
  wg.Done();
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroupTest, WaitEndsWithTheLastDone) {
  constexpr int kThreads = 16;
  WaitGroup wg;
  wg.Add(kThreads);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // Every Done comes while this thread sleeps in Wait: once in_wait is set,
  // Wait's is the only futex it can sleep on before the workers are joined.
  const pid_t waiter = ThisThreadId();
  std::atomic<bool> in_wait{false};
  std::atomic<int> waited{0};
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      while (!in_wait.load()) std::this_thread::yield();
      if (WaitUntilBlockedIn(waiter, SYS_futex)) waited++;
      finished++;
      wg.Done();
    });
  }
  in_wait = true;
  wg.Wait();
  EXPECT_EQ(finished.load(), kThreads);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(waited.load(), kThreads);
}

}  // namespace
}  // namespace netroster
