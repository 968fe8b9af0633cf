// A mutex that clang's thread-safety analysis checks: fields say which lock
// guards them, functions which lock they need, and a build with
// -Wthread-safety rejects an access without it. Under other compilers the
// attributes expand to nothing and the types cost what std::mutex costs.
//
//   Mutex mu_;
//   int count_ NETROSTER_GUARDED_BY(mu_);
//   void AddLocked(int n) NETROSTER_REQUIRES(mu_);
#ifndef NETROSTER_COMMON_MUTEX_H_
#define NETROSTER_COMMON_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/adaptive_mutex.h"

#if defined(__clang__)
#define NETROSTER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NETROSTER_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define NETROSTER_CAPABILITY(x) NETROSTER_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its lifetime.
#define NETROSTER_SCOPED_CAPABILITY NETROSTER_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define NETROSTER_GUARDED_BY(x) NETROSTER_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define NETROSTER_PT_GUARDED_BY(x) NETROSTER_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the lock held, which it keeps.
#define NETROSTER_REQUIRES(...) NETROSTER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define NETROSTER_ACQUIRE(...) NETROSTER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that gives back a lock its caller holds.
#define NETROSTER_RELEASE(...) NETROSTER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called without the lock, because it takes it.
#define NETROSTER_EXCLUDES(...) NETROSTER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function after which the analysis takes the lock as held.
#define NETROSTER_ASSERT_CAPABILITY(x) NETROSTER_THREAD_ANNOTATION(assert_capability(x))
// A function the analysis skips; each use says why it cannot be checked.
#define NETROSTER_NO_THREAD_SAFETY_ANALYSIS NETROSTER_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace netroster {

class CondVar;

// std::mutex with the attributes; every member is inline.
class NETROSTER_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() NETROSTER_ACQUIRE() { mu_.lock(); }
  void Unlock() NETROSTER_RELEASE() { mu_.unlock(); }

  // Tells the analysis that the caller holds this lock where it cannot see
  // so (a lock reached through another object's pointer). Checks nothing.
  void AssertHeld() const NETROSTER_ASSERT_CAPABILITY(this) {}

  // Lets a waiter spin for a moment before it sleeps, for locks that many
  // threads hold for short stretches. Call before the first Lock.
  void SpinBeforeSleeping() { netroster::SpinBeforeSleeping(mu_); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock give it
// back and take it again in between.
class NETROSTER_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NETROSTER_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() NETROSTER_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NETROSTER_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() NETROSTER_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable for a Mutex. A wait gives the lock back while it
// sleeps and holds it again when it returns; it may return without a notify,
// so callers wait in a loop on their condition.
class CondVar {
 public:
  void Wait(Mutex& mu) NETROSTER_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller still holds it
  }
  // Like Wait, also returning once the clock reaches due.
  template <typename Clock, typename Duration>
  void WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& due) NETROSTER_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait_until(lock, due);
    lock.release();
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace netroster

#endif  // NETROSTER_COMMON_MUTEX_H_
