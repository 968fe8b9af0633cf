// A wait counter: one thread blocks until the counter comes down to zero.
#ifndef NETROSTER_COMMON_WAIT_GROUP_H_
#define NETROSTER_COMMON_WAIT_GROUP_H_

#include <cstdint>

#include "common/mutex.h"

namespace netroster {

// Add raises the counter, Done lowers it by one, Wait blocks (sleeping, not
// spinning) until it is zero. The counter must never go below zero.
class WaitGroup {
 public:
  void Add(int64_t n) NETROSTER_EXCLUDES(mu_);
  void Done() NETROSTER_EXCLUDES(mu_);
  // Returns at once when the counter is zero.
  void Wait() NETROSTER_EXCLUDES(mu_);
  // The counter's current value.
  int64_t Count() NETROSTER_EXCLUDES(mu_);

 private:
  Mutex mu_;  // a leaf lock: no other lock is taken while it is held
  CondVar zero_;
  int64_t count_ NETROSTER_GUARDED_BY(mu_) = 0;
};

}  // namespace netroster

#endif  // NETROSTER_COMMON_WAIT_GROUP_H_
