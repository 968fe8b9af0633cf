// The signals of the main loop: SIGINT, SIGTERM and SIGHUP, blocked in every
// thread and taken on the main thread with sigtimedwait, so that no blocking
// call of any thread is interrupted.
#ifndef NETROSTER_SERVICE_SIGNALS_H_
#define NETROSTER_SERVICE_SIGNALS_H_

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

}  // namespace netroster

#endif  // NETROSTER_SERVICE_SIGNALS_H_
