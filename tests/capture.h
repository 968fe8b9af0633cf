// Standard error of the test process, caught without GoogleTest's own
// capture and death tests, which put their files in /tmp whatever TMPDIR
// says: here the file is an unnamed one under TestTempRoot, or a pipe.
#ifndef NETROSTER_TESTS_CAPTURE_H_
#define NETROSTER_TESTS_CAPTURE_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "require.h"

namespace netroster {

namespace capture_internal {

// The capture under way: the file that standard error goes to, and the
// descriptor that it was before. One at a time, from one thread.
inline int file = -1;
inline int saved = -1;

// An unnamed file under TestTempRoot, open for reading and writing.
inline int UnnamedTempFile() {
  const std::string dir = TestTempRoot();
  if (const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return fd;
  std::string name = dir + "/capture.XXXXXX";  // where the file system has no O_TMPFILE
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// What is left to read on fd.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace capture_internal

// From now until GetCapturedStderr, what the process writes to standard
// error is kept instead.
inline void CaptureStderr() {
  using namespace capture_internal;
  std::fflush(stderr);
  file = UnnamedTempFile();
  saved = ::dup(STDERR_FILENO);
  if (file >= 0) ::dup2(file, STDERR_FILENO);
}

// Ends the capture; what was written to standard error since it began.
inline std::string GetCapturedStderr() {
  using namespace capture_internal;
  std::fflush(stderr);
  if (saved >= 0) ::dup2(saved, STDERR_FILENO);
  std::string out;
  if (file >= 0 && ::lseek(file, 0, SEEK_SET) == 0) out = ReadAll(file);
  for (int* fd : {&file, &saved}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  return out;
}

// How a call that ends the process ended, run in a child whose standard
// error is a pipe: its exit status (-1 when the call returned, or the child
// was killed or could not be made) and what it wrote to standard error.
struct Ended {
  int status = -1;
  std::string err;
};
inline Ended RunToExit(const std::function<void()>& call) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDERR_FILENO);
    call();
    ::_exit(127);  // returned: not an end
  }
  ::close(out[1]);
  Ended ended;
  if (child > 0) {
    ended.err = capture_internal::ReadAll(out[0]);
    int st = 0;
    if (::waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) != 127) ended.status = WEXITSTATUS(st);
  }
  ::close(out[0]);
  return ended;
}

}  // namespace netroster

#endif  // NETROSTER_TESTS_CAPTURE_H_
