/*
 * Takes SIGINT, SIGTERM and SIGHUP on one detached thread that waits for them with sigwaitinfo,
 * and hands each to a SignalHandover, which runs the stop at once or marks a reload that wakes the
 * main loop.
 */
#include "service/signals.h"

#include <pthread.h>
#include <signal.h>

namespace netroster {

namespace {

sigset_t Signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void* RunSignalThread(void* arg) {
  auto* to = static_cast<SignalHandover*>(arg);
  const sigset_t set = Signals();
  for (;;) {
    // Fails only with EINTR (a tracer, a stop and continue): wait again.
    const int sig = ::sigwaitinfo(&set, nullptr);
    if (sig > 0) to->Deliver(sig);
  }
  return nullptr;
}

}  // namespace

Error BlockSignals() {
  const sigset_t set = Signals();
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) return Error::Errno(err);
  return Error();
}

void SignalHandover::Deliver(int sig) {
  MutexLock lock(mu_);
  if (sig != SIGHUP) {
    // Idle only while the main loop sits in WaitForReload with no SIGHUP pending; with one pending
    // it is about to wake and start a reload.
    stop_(sig, idle_ && !reload_);
    return;
  }
  reload_ = true;
  reload_cv_.NotifyOne();
}

void SignalHandover::WaitForReload() {
  MutexLock lock(mu_);
  idle_ = true;
  while (!reload_) reload_cv_.Wait(mu_);
  // Cleared as it is taken, so any number of SIGHUPs during the coming pass set it once and give
  // one more reload.
  reload_ = false;
  idle_ = false;
}

Error StartSignalThread(SignalHandover* to) {
  pthread_t thread;
  if (const int err = ::pthread_create(&thread, nullptr, RunSignalThread, to); err != 0) {
    return Error::Errno(err).Prefix("signal thread");
  }
  ::pthread_detach(thread);
  return Error();
}

}  // namespace netroster
