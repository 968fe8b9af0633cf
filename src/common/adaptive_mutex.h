// Lets a std::mutex spin for a moment before its waiter sleeps.
#ifndef NETROSTER_COMMON_ADAPTIVE_MUTEX_H_
#define NETROSTER_COMMON_ADAPTIVE_MUTEX_H_

#include <pthread.h>

#include <mutex>

namespace netroster {

// For locks that many threads hold for short stretches: every sleeping
// waiter costs the thread that unlocks a wake-up call. Call before the mutex
// is first used; it stays a plain mutex where that cannot be set.
inline void SpinBeforeSleeping(std::mutex& mu) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return;
  if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) pthread_mutex_init(mu.native_handle(), &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace netroster

#endif  // NETROSTER_COMMON_ADAPTIVE_MUTEX_H_
