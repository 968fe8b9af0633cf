#include "common/timer.h"

#include <algorithm>

namespace netroster {

bool Timer::Stop() {
  if (!state_) return false;
  int armed = kArmed;
  return state_->phase.compare_exchange_strong(armed, kStopped);
}

TimerService::TimerService() : thread_([this] { Run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

Timer TimerService::AfterFunc(std::chrono::nanoseconds after, std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>();
  const Clock::time_point due = Clock::now() + std::max(after, std::chrono::nanoseconds(0));
  bool earliest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push(Pending{due, next_order_++, state, std::move(fn)});
    earliest = queue_.top().state == state;
  }
  // Only a new earliest deadline changes how long the thread sleeps.
  if (earliest) wake_.notify_one();
  return Timer(std::move(state));
}

TimerService& TimerService::Default() {
  static TimerService* service = new TimerService();
  return *service;
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // A copy: the queue may reallocate while the thread sleeps.
    const Clock::time_point due = queue_.top().due;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // priority_queue::top is const; the entry is popped right after.
    Pending p = std::move(const_cast<Pending&>(queue_.top()));
    queue_.pop();
    // The callback, and whatever it holds, is run and released outside the
    // lock, so it may arm timers itself.
    lock.unlock();
    int armed = Timer::kArmed;
    if (p.state->phase.compare_exchange_strong(armed, Timer::kFired)) p.fn();
    p = Pending{};
    lock.lock();
  }
}

}  // namespace netroster
