#include "common/timer.h"

#include <algorithm>

namespace netroster {

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point t,
                                                    std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  Clock::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), Clock::duration(d).count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

bool Timer::Stop() {
  if (!state_) return false;
  int armed = kArmed;
  return state_->phase.compare_exchange_strong(armed, kStopped);
}

TimerService::TimerService() {
  // Every execution of a batch arms and stops a timer: many threads take
  // this lock for a moment each.
  mu_.SpinBeforeSleeping();
  thread_ = std::thread([this] { Run(); });
}

TimerService::~TimerService() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyOne();
  thread_.join();
}

Timer TimerService::AfterFunc(std::chrono::nanoseconds after, std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>();
  const Clock::time_point due = DeadlineAfter(Clock::now(), std::max(after, std::chrono::nanoseconds(0)));
  bool earlier;
  // Destroyed after the lock is released, with whatever they hold.
  Pending dead1, dead2;
  {
    MutexLock lock(mu_);
    // Two stopped entries off the top for every one added keep the heap
    // near the number of armed timers when most are stopped early.
    if (PopDeadLocked(&dead1)) PopDeadLocked(&dead2);
    queue_.push(Pending{due, next_order_++, state, std::move(fn)});
    earlier = due < sleeps_until_;
  }
  // Only a deadline before the thread's own wake-up changes its sleep.
  if (earlier) wake_.NotifyOne();
  return Timer(std::move(state));
}

bool TimerService::PopDeadLocked(Pending* dead) {
  if (queue_.empty() || queue_.top().state->phase.load() == Timer::kArmed) return false;
  // priority_queue::top is const; the entry is popped right after.
  *dead = std::move(const_cast<Pending&>(queue_.top()));
  queue_.pop();
  return true;
}

void TimerService::AwaitRunningCallback() {
  if (std::this_thread::get_id() == thread_.get_id()) return;
  MutexLock lock(mu_);
  if (!running_) return;
  const uint64_t until = returned_ + 1;
  while (returned_ < until) returned_cv_.Wait(mu_);
}

TimerService& TimerService::Default() {
  static TimerService* service = new TimerService();
  return *service;
}

void TimerService::Run() {
  std::vector<Pending> dead;  // reused: popping stopped entries allocates nothing
  MutexLock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      sleeps_until_ = Clock::time_point::max();
      wake_.Wait(mu_);
      continue;
    }
    // A copy: the queue may reallocate while the thread sleeps. A stopped
    // entry is dropped at once, without waiting for its deadline.
    const Clock::time_point due = queue_.top().due;
    if (queue_.top().state->phase.load() == Timer::kArmed && Clock::now() < due) {
      sleeps_until_ = due;
      wake_.WaitUntil(mu_, due);
      sleeps_until_ = Clock::time_point::min();  // awake: it looks at the top before sleeping again
      continue;
    }
    if (queue_.top().state->phase.load() != Timer::kArmed) {
      // Stopped entries go in one stretch, released outside the lock.
      Pending d;
      while (dead.size() < 64 && PopDeadLocked(&d)) dead.push_back(std::move(d));
      lock.Unlock();
      dead.clear();
      lock.Lock();
      continue;
    }
    // priority_queue::top is const; the entry is popped right after.
    Pending p = std::move(const_cast<Pending&>(queue_.top()));
    queue_.pop();
    // Set before the timer is marked fired: a Stop that finds it fired finds
    // its callback running, or returned, in AwaitRunningCallback.
    running_ = true;
    // The callback, and whatever it holds, is run and released outside the
    // lock, so it may arm timers itself.
    lock.Unlock();
    int armed = Timer::kArmed;
    if (p.state->phase.compare_exchange_strong(armed, Timer::kFired)) p.fn();
    p = Pending{};
    lock.Lock();
    running_ = false;
    returned_++;
    // Without a waiter this costs no system call.
    returned_cv_.NotifyAll();
  }
}

}  // namespace netroster
