// What a test learns of another thread of its own process from /proc, so
// that it waits for the thread to be blocked, or gone, instead of sleeping
// and hoping that the thread got there in the meantime.
//
// A thread hands its kernel id over (ThisThreadId, e.g. through a
// std::promise); the waits poll that thread's files under /proc/self/task.
#ifndef NETROSTER_TESTS_THREAD_STATE_H_
#define NETROSTER_TESTS_THREAD_STATE_H_

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace netroster {

// The calling thread's kernel id.
inline pid_t ThisThreadId() { return ::gettid(); }

namespace thread_state_internal {

// A wait that takes longer than this has found a hang, not a slow machine.
constexpr std::chrono::seconds kGiveUpAfter{60};

inline std::string TaskFile(pid_t tid, const char* name) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

// The first line of the thread's file; false when the thread is gone.
inline bool ReadLine(pid_t tid, const char* name, std::string* line) {
  std::ifstream in(TaskFile(tid, name));
  return in && std::getline(in, *line);
}

// The scheduler state letter of the stat line ('R', 'S', 'D', ...); the
// name in parentheses before it may itself hold blanks and parentheses.
inline char StateOf(const std::string& stat) {
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Polls check(&last, &gone) until it is true, it finds the thread gone, or
// the time to give up has come; `last` describes what it saw, for the
// failure message.
template <typename Check>
::testing::AssertionResult Poll(pid_t tid, const std::string& waiting_for, Check check) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
  std::string last = "(nothing read)";
  for (;;) {
    bool gone = false;
    if (check(&last, &gone)) return ::testing::AssertionSuccess();
    if (gone) {
      return ::testing::AssertionFailure() << "thread " << tid << " ended while waiting for " << waiting_for
                                           << "; last seen: " << last;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure() << "thread " << tid << " never got to " << waiting_for << " in "
                                           << kGiveUpAfter.count() << " s; last seen: " << last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace thread_state_internal

// Waits until thread tid of this process sleeps inside the system call nr
// (a SYS_ number of <sys/syscall.h>): /proc shows the call's number, which
// it does only for a thread that is not running, and the stat state 'S'.
// Fails when the thread ends first, or when it has not got there after a
// minute (a hang).
inline ::testing::AssertionResult WaitUntilBlockedIn(pid_t tid, long nr) {
  using namespace thread_state_internal;
  const std::string want = std::to_string(nr);
  return Poll(tid, "a sleep in system call " + want, [&](std::string* last, bool* gone) {
    std::string syscall, stat;
    if (!ReadLine(tid, "syscall", &syscall) || !ReadLine(tid, "stat", &stat)) {
      *gone = true;
      return false;
    }
    const std::string number = syscall.substr(0, syscall.find(' '));  // or "running"
    *last = "syscall \"" + number + "\", state " + StateOf(stat);
    return number == want && StateOf(stat) == 'S';
  });
}

// Waits until thread tid of this process has ended and left /proc. Fails
// when it is still there after a minute.
inline ::testing::AssertionResult WaitUntilGone(pid_t tid) {
  using namespace thread_state_internal;
  return Poll(tid, "its end", [&](std::string* last, bool*) {
    std::string stat;
    if (!ReadLine(tid, "stat", &stat)) return true;
    *last = std::string("state ") + StateOf(stat);
    return false;
  });
}

}  // namespace netroster

#endif  // NETROSTER_TESTS_THREAD_STATE_H_
