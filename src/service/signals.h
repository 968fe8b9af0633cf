// The signals of the main loop: SIGINT, SIGTERM and SIGHUP, blocked in every
// thread and taken with sigtimedwait, so that no blocking call of any thread
// is interrupted. The main thread takes them between starts (SignalQueue);
// while it loads a configuration and starts an instance, a StopWatcher takes
// SIGINT and SIGTERM.
#ifndef NETROSTER_SERVICE_SIGNALS_H_
#define NETROSTER_SERVICE_SIGNALS_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "common/error.h"

namespace netroster {

class SignalQueue {
 public:
  // Blocks the three signals in the calling thread. Called before the first
  // thread starts, so that every thread inherits the mask.
  static Error Block();

  // Takes the next signal to act on, waiting for one when none is pending;
  // 0 when the timeout passes first. Pending signals are taken together:
  // any number of SIGHUPs give one reload, and a SIGINT or SIGTERM that came
  // with them is kept and given after the reload, so it is never lost.
  int Take(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  void Note(int sig);

  bool reload_ = false;  // a SIGHUP is pending
  int quit_ = 0;         // a pending SIGINT or SIGTERM, 0 when none
};

// While it lives, a thread of its own takes SIGINT and SIGTERM and ends the
// process at once with status 0, as the main loop does after either. The
// main thread holds one across a start or a reload, so that a start that
// hangs (a group look-up, a slow file system) still ends on a stop. SIGHUP
// stays pending for Take. A stop is taken either here or, once the watcher
// is gone, by Take: never lost. The process ends without a leak check or
// destructors, since the main thread is mid-start.
class StopWatcher {
 public:
  // How long the thread waits for a signal before it looks at its stop flag:
  // the most that the destructor waits.
  static constexpr std::chrono::milliseconds kPoll{50};

  // Starts the thread, which inherits the blocked signals (SignalQueue::Block
  // ran first). When no thread can be made, stops wait for Take instead.
  StopWatcher();
  // Stops the thread and waits for it to end.
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  static void* Run(void* self);

  std::atomic<bool> stop_{false};  // set once by the owner; the thread polls it
  pthread_t thread_{};
  bool started_ = false;  // thread_ runs; owner only
};

}  // namespace netroster

#endif  // NETROSTER_SERVICE_SIGNALS_H_
