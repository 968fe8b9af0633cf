// Kernel tests make and destroy ipsets, so they must never run in the host's
// network namespace. A binary that includes this moves into a new namespace
// of its own before main, while it has a single thread, so every thread it
// starts shares that namespace (one started under `unshare --net` keeps the
// one it has). Where the host refuses, every kernel case ends at its
// NETROSTER_REQUIRE(OwnNetns()), before it touches a set: skipped for an
// unprivileged user, failed for root.
#ifndef NETROSTER_TESTS_NETNS_H_
#define NETROSTER_TESTS_NETNS_H_

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "require.h"

namespace netroster {

// True when this process's network namespace is not its parent's.
inline bool InPrivateNetns() {
  struct stat self, parent;
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  return ::stat("/proc/self/ns/net", &self) == 0 && ::stat(parent_ns.c_str(), &parent) == 0 &&
         self.st_ino != parent.st_ino;
}

// Set before main: "" once the process has a network namespace of its own,
// else why it has none.
inline const std::string kNetnsRefused =
    InPrivateNetns() || ::unshare(CLONE_NEWNET) == 0
        ? ""
        : Refused(UnshareCall(CLONE_NEWNET), errno, "kernel tests never touch the host's sets");

// Met once the process has a network namespace of its own.
inline testing::AssertionResult OwnNetns() {
  if (kNetnsRefused.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "a network namespace of its own: " << kNetnsRefused;
}

// Runs a clean-up command (destroying the test's sets) whose failure, such
// as a set already gone, changes nothing for the test.
inline void RunCleanup(const std::string& cmd) { [[maybe_unused]] const int status = std::system(cmd.c_str()); }

}  // namespace netroster

#endif  // NETROSTER_TESTS_NETNS_H_
