// netroster-daemon: tells local clients which access list an address
// belongs to. Runs until SIGINT or SIGTERM; SIGHUP starts a new instance
// with the configuration read again, leaving the earlier ones serving.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "protocol/message.h"
#include "service/command_line.h"
#include "service/config.h"
#include "service/daemon.h"
#include "service/signals.h"

// AddressSanitizer's leak check: g++ says it builds with it by a macro,
// clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define NETROSTER_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETROSTER_LEAK_CHECK 1
#endif
#endif
#if defined(NETROSTER_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace netroster {
namespace {

// Raises the soft limit of open files to the hard one: every client holds a
// descriptor, and any local user may connect.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // on failure the old limit stays
}

[[noreturn]] void Fatal(const Error& err) { LogFatal("start: " + err.text(), {{"error", err}}); }

// A stop, on the signal thread: ends the process at once with status 0,
// whatever the main loop does. Instances still serve on other threads: no
// destructors run.
[[noreturn]] void Stop(int /*sig*/, [[maybe_unused]] bool idle) {
#if defined(NETROSTER_LEAK_CHECK)
  // _Exit skips the sanitizer's own check at exit; a leak ends the process
  // with the sanitizer's status instead of 0. Only when the main loop waits
  // for a reload, where it stays while this runs: a stop mid-start ends
  // without it, since the main thread may be anywhere in the start (between
  // an allocation and the field that keeps it, which the check would take
  // for a leak).
  if (idle) __lsan_do_leak_check();
#endif
  std::fflush(stderr);
  std::_Exit(0);
}

int Main(int argc, char** argv) {
  api::RegisterMessageTypes();

  const std::vector<std::string> args(argv, argv + argc);
  auto [ini_path, err] = ParseCommandLine(args);
  if (err) {
    if (!err.Is(ErrHelp())) std::fprintf(stderr, "%s\n", err.text().c_str());
    std::fputs(Usage(args.empty() ? "netroster-daemon" : args[0]).c_str(), stderr);
    return 2;
  }

  // Blocked before the first thread starts, so every thread inherits it and
  // no blocking call is interrupted; the signal thread, started next, takes
  // them all. A stop ends the process from there, also while a start hangs
  // (a group look-up, a slow file system).
  if (Error serr = BlockSignals()) Fatal(serr);
  static SignalHandover signals(Stop);
  if (Error serr = StartSignalThread(&signals)) Fatal(serr);
  RaiseOpenFileLimit();
  // A log reader that went away must not end the daemon: its writes fail
  // with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);

  static std::vector<Daemon*> instances;  // reachable to the leak check of Stop
  for (;;) {
    auto [cfg, cerr] = ConfigLoad(ini_path);
    if (cerr) Fatal(cerr);
    // Kept for the life of the process: an instance is never stopped.
    instances.push_back(new Daemon());
    if (Error serr = instances.back()->Start(cfg)) Fatal(serr);
    signals.WaitForReload();
    ::malloc_trim(0);
  }
}

}  // namespace
}  // namespace netroster

int main(int argc, char** argv) { return netroster::Main(argc, argv); }
