#include "common/wait_group.h"

namespace netroster {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

int64_t WaitGroup::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace netroster
