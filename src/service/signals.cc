#include "service/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace netroster {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

sigset_t Signals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGHUP);
  return set;
}

// One pending signal, waiting at most until timeout (nullptr: for ever).
int Wait(const timespec* timeout) {
  const sigset_t set = Signals();
  for (;;) {
    const int sig = ::sigtimedwait(&set, nullptr, timeout);
    if (sig > 0) return sig;
    if (errno == EINTR) continue;
    return 0;  // EAGAIN: the timeout passed
  }
}

}  // namespace

Error SignalQueue::Block() {
  const sigset_t set = Signals();
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) return Error::Errno(err);
  return Error();
}

void SignalQueue::Note(int sig) {
  if (sig == SIGHUP) {
    reload_ = true;
  } else if (quit_ == 0) {
    quit_ = sig;
  }
}

int SignalQueue::Take(std::optional<std::chrono::milliseconds> timeout) {
  if (quit_ != 0) {  // came with the reload given last time
    const int sig = quit_;
    quit_ = 0;
    return sig;
  }
  {
    timespec ts{};
    if (timeout) {
      ts.tv_sec = timeout->count() / 1000;
      ts.tv_nsec = (timeout->count() % 1000) * 1000000;
    }
    const int sig = Wait(timeout ? &ts : nullptr);
    if (sig == 0) return 0;
    Note(sig);
  }
  const timespec now{};
  while (const int sig = Wait(&now)) Note(sig);
  if (reload_) {
    reload_ = false;
    return SIGHUP;
  }
  const int sig = quit_;
  quit_ = 0;
  return sig;
}

StopWatcher::StopWatcher() { started_ = ::pthread_create(&thread_, nullptr, Run, this) == 0; }

StopWatcher::~StopWatcher() {
  if (!started_) return;
  stop_.store(true, std::memory_order_relaxed);
  ::pthread_join(thread_, nullptr);
}

void* StopWatcher::Run(void* self) {
  auto* w = static_cast<StopWatcher*>(self);
  const sigset_t set = StopSignals();
  const timespec poll{0, static_cast<long>(std::chrono::nanoseconds(kPoll).count())};
  while (!w->stop_.load(std::memory_order_relaxed)) {
    if (::sigtimedwait(&set, nullptr, &poll) > 0) {
      std::fflush(stderr);
      std::_Exit(0);
    }
  }
  return nullptr;
}

}  // namespace netroster
