// What some tests need of their host that not every host grants: root, a
// group, a namespace of their own, tracing, a seccomp filter. Where the host
// refuses it, NETROSTER_REQUIRE says what is missing: an unprivileged user
// (a package build) skips the test, while root, who is granted all of it
// wherever the suite is meant to run whole, fails it. Neither hangs on a
// child that cannot go on nor crashes on an absent entry.
#ifndef NETROSTER_TESTS_REQUIRE_H_
#define NETROSTER_TESTS_REQUIRE_H_

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace netroster {

// Checks a host requirement (an AssertionResult naming what is missing and
// why) in a test body or fixture SetUp: when it is not met, the test ends
// there, skipped for an unprivileged user and failed for root.
#define NETROSTER_REQUIRE(requirement)                                   \
  do {                                                                   \
    if (const ::testing::AssertionResult netroster_met = (requirement); \
        !netroster_met) {                                                \
      if (::geteuid() == 0) GTEST_FAIL() << netroster_met.message();    \
      GTEST_SKIP() << "needs " << netroster_met.message();              \
    }                                                                    \
  } while (0)

// Root, for what only root may do (another owner for a file, a group a
// test's user is not in, namespaces and ipsets of the kernel).
inline testing::AssertionResult IsRoot(const std::string& why) {
  if (::geteuid() == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "root: " << why;
}

// Where tests write: $TMPDIR, else /tmp. Nowhere else.
inline std::string TestTempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// A new directory under TestTempRoot named PREFIX.XXXXXX; "" when it cannot
// be made.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = TestTempRoot() + "/" + prefix + ".XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// "WHAT refused: ERROR: WHY", the error worded as a system error number
// reads, in lower case.
inline std::string Refused(const std::string& what, int err, const std::string& why) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return what + " refused: " + text + ": " + why;
}

// "unshare(CLONE_NEWNET|...)" for the namespace flags that tests use.
// Appended piece by piece: g++ 12 at -O3 takes a literal put before a
// temporary string for an overlapping copy (-Wrestrict).
inline std::string UnshareCall(int flags) {
  std::string call = "unshare(";
  const char* sep = "";
  for (const auto& [flag, name] : {std::pair{CLONE_NEWNET, "CLONE_NEWNET"}, std::pair{CLONE_NEWNS, "CLONE_NEWNS"},
                                   std::pair{CLONE_NEWPID, "CLONE_NEWPID"}}) {
    if ((flags & flag) == 0) continue;
    call.append(sep).append(name);
    sep = "|";
  }
  return call.append(")");
}

// Moves the calling thread into new namespaces (CLONE_NEW* flags); when the
// host refuses, a failure that names them and why the test needs them.
inline testing::AssertionResult Unshare(int flags, const std::string& why) {
  if (::unshare(flags) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << Refused(UnshareCall(flags), errno, why);
}

// Whether a process may make the namespaces: tried in a child, for a test
// that has a command make them (the unshare command, with its own message).
inline testing::AssertionResult CanUnshare(int flags, const std::string& why) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(flags) == 0 ? 0 : errno);
  int st = 0;
  if (child < 0 || ::waitpid(child, &st, 0) != child) {
    return testing::AssertionFailure() << "fork or waitpid: " << std::strerror(errno);
  }
  if (!WIFEXITED(st)) return testing::AssertionFailure() << "the child trying " << UnshareCall(flags) << " was killed";
  if (WEXITSTATUS(st) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << Refused(UnshareCall(flags), WEXITSTATUS(st), why);
}

// Whether the host has the group `name`; its id into *gid when given.
inline testing::AssertionResult GroupExists(const char* name, gid_t* gid = nullptr) {
  errno = 0;
  const group* g = ::getgrnam(name);
  if (g == nullptr) {
    return testing::AssertionFailure() << "no group " << name << " on this host"
                                       << (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : "")
                                       << ": this test gives files to it";
  }
  if (gid != nullptr) *gid = g->gr_gid;
  return testing::AssertionSuccess();
}

}  // namespace netroster

#endif  // NETROSTER_TESTS_REQUIRE_H_
