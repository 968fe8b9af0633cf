// The signals of the main loop: SIGINT, SIGTERM and SIGHUP.
//
// Threads: the signal thread (StartSignalThread), which takes all three with
// sigwaitinfo for the life of the process; the main loop (WaitForReload).
// The three are blocked in every thread, so that none of them interrupts a
// blocking call of any thread.
// States of the main loop, as the hand-over sees it: busy (loading a
// configuration and starting an instance) -> idle (in WaitForReload) ->
// busy once a reload is taken.
// Never loses a stop: a SIGINT or SIGTERM acts on the signal thread the
// moment it is taken, whatever the main loop does (Deliver), so a start or a
// reload that hangs cannot hold a stop back.
// Reloads coalesce: any number of SIGHUPs that come while a reload is
// pending, or while a pass loads and starts, give one further reload.
#ifndef NETROSTER_SERVICE_SIGNALS_H_
#define NETROSTER_SERVICE_SIGNALS_H_

#include "common/error.h"
#include "common/mutex.h"

namespace netroster {

// Blocks the three signals in the calling thread. Called before the first
// thread starts, so that every thread inherits the mask.
Error BlockSignals();

// Hands what the signal thread takes over to the main loop.
class SignalHandover {
 public:
  // What a stop does. Called on the signal thread with SIGINT or SIGTERM,
  // and with idle true when the main loop waits in WaitForReload with no
  // reload pending, false when it is mid-start or about to start a reload.
  // The hand-over's lock is held throughout, so the main loop stays where it
  // is (an idle one does not start a reload) until the call returns. The
  // daemon's ends the process and never returns.
  using StopFn = void (*)(int sig, bool idle);

  explicit SignalHandover(StopFn stop) : stop_(stop) {}
  SignalHandover(const SignalHandover&) = delete;
  SignalHandover& operator=(const SignalHandover&) = delete;

  // Acts on one signal taken: a SIGHUP marks a reload pending and wakes the
  // main loop; SIGINT or SIGTERM runs the stop at once. Called by the signal
  // thread.
  void Deliver(int sig) NETROSTER_EXCLUDES(mu_);

  // Waits, without a time limit and without polling, until a reload is
  // pending, and takes it. Called by the main loop between starts.
  void WaitForReload() NETROSTER_EXCLUDES(mu_);

 private:
  const StopFn stop_;  // fixed at construction
  Mutex mu_;
  CondVar reload_cv_;                          // signalled when reload_ is set
  bool reload_ NETROSTER_GUARDED_BY(mu_) = false;  // a SIGHUP not yet taken
  bool idle_ NETROSTER_GUARDED_BY(mu_) = false;    // the main loop is in WaitForReload
};

// Starts the signal thread, which takes the three signals (blocked first by
// BlockSignals) and delivers each to `to`, for the rest of the process's
// life; `to` must live as long. Fails only when no thread can be made.
Error StartSignalThread(SignalHandover* to);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_SIGNALS_H_
