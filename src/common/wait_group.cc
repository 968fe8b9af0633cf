/*
 * Each method takes mu_, and Add wakes every waiter on zero_ whenever its change leaves the
 * counter exactly zero.
 */
#include "common/wait_group.h"

namespace netroster {

void WaitGroup::Add(int64_t n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ == 0) zero_.NotifyAll();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  while (count_ != 0) zero_.Wait(mu_);
}

int64_t WaitGroup::Count() {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace netroster
