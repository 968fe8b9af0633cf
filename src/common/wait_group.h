// A wait counter: one thread blocks until the counter comes down to zero.
#ifndef NETROSTER_COMMON_WAIT_GROUP_H_
#define NETROSTER_COMMON_WAIT_GROUP_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace netroster {

// Add raises the counter, Done lowers it by one, Wait blocks (sleeping, not
// spinning) until it is zero. The counter must never go below zero.
class WaitGroup {
 public:
  void Add(int64_t n);
  void Done();
  // Returns at once when the counter is zero.
  void Wait();
  // The counter's current value.
  int64_t Count();

 private:
  std::mutex mu_;  // a leaf lock: no other lock is taken while it is held
  std::condition_variable zero_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace netroster

#endif  // NETROSTER_COMMON_WAIT_GROUP_H_
