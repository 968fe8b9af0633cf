// The acceptor's Serve and its accept loop, with a handler of the test's own;
// no ipset socket is needed.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "service/acceptor.h"
#include "conn_test_util.h"

namespace netroster {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until pred holds, for a few seconds at most.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The names in a directory.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Ends the instance's accept thread, as the service itself never does.
void EndListeners(Acceptor& a) {
  for (auto& l : a.ForTest().acceptList()) l->Close();
  EXPECT_TRUE(Eventually([&] { return a.ForTest().acceptRoutineWait().Count() == 0; }));
  a.ForTest().acceptRoutineWait().Wait();  // also orders the threads' last steps before a goes
  a.ForTest().connRoutinesWait().Wait();
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/serve_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/d.sock";
  }
  void TearDown() override {
    // The service never stops an instance; a test ends its own.
    for (auto& l : a_.ForTest().acceptList()) l->Close();
    EXPECT_TRUE(Eventually([&] { return a_.ForTest().acceptRoutineWait().Count() == 0; }));
    a_.ForTest().connRoutinesWait().Wait();
    fs::remove_all(dir_);
  }
  Error Serve(Acceptor::ConnHandler handler = [](UnixConn&) {}) {
    return a_.Serve("unix", path_, "root", std::move(handler));
  }

  Acceptor a_;
  std::string dir_;
  std::string path_;
};

TEST_F(ServeTest, WhateverLiesAtThePathIsReplaced) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case kCases[] = {
      {"nothing", [](const std::string&) {}},
      {"a stale socket file",
       [](const std::string& path) {
         auto [l, err] = UnixListener::Listen(path, 1);
         ASSERT_FALSE(err) << err.text();
       }},
      {"a regular file", [](const std::string& path) { std::ofstream(path) << "x"; }},
      {"an empty directory", [](const std::string& path) { fs::create_directory(path); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Acceptor a;
    fs::remove_all(path_);  // the socket of the case before
    c.make(path_);
    ASSERT_FALSE(a.Serve("unix", path_, "root", [](UnixConn&) {}));
    EXPECT_TRUE(fs::is_socket(path_));
    const int fd = Connect(path_);
    EXPECT_GE(fd, 0);
    ::close(fd);
    a.ForTest().acceptList()[0]->Close();
    EXPECT_TRUE(Eventually([&] { return a.ForTest().acceptRoutineWait().Count() == 0; }));
    a.ForTest().acceptRoutineWait().Wait();  // also orders the threads' last steps before a goes
    a.ForTest().connRoutinesWait().Wait();
  }
}

TEST_F(ServeTest, ANonEmptyDirectoryAtThePathStays) {
  fs::create_directories(path_ + "/inside");
  EXPECT_EQ(Serve().text(), "listen unix " + path_ + ": bind: address already in use");
  EXPECT_TRUE(fs::is_directory(path_ + "/inside"));
  EXPECT_TRUE(a_.ForTest().acceptList().empty());
  EXPECT_EQ(Names(dir_), std::set<std::string>{"d.sock"});  // no socket left under another name
}

TEST_F(ServeTest, APathAtTheLengthLimitIsServed) {
  // 107 bytes, the most a socket address holds, with a one-letter name.
  const std::string sub = dir_ + "/" + std::string(107 - dir_.size() - 3, 'd');
  const std::string path = sub + "/s";
  ASSERT_EQ(path.size(), sizeof(sockaddr_un::sun_path) - 1);
  fs::create_directory(sub);
  ASSERT_FALSE(a_.Serve("unix", path, "root", [](UnixConn&) {}));
  const int fd = Connect(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(Names(sub), std::set<std::string>{"s"});
}

TEST_F(ServeTest, InstancesStartingTogetherOnOnePathAllServe) {
  constexpr int kInstances = 8;
  std::vector<Acceptor> acceptors(kInstances);
  std::vector<Error> errors(kInstances);
  std::latch start(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = acceptors[i].Serve("unix", path_, "root", [](UnixConn&) {});
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Error& err : errors) EXPECT_FALSE(err) << err.text();
  const int fd = Connect(path_);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"d.sock"});
  for (Acceptor& a : acceptors) EndListeners(a);
}

#if defined(__x86_64__)
TEST_F(ServeTest, TheOwnerChangeNeverFollowsALink) {
  // Serve runs in a child that the test traces. At the child's first change
  // of owner, the new socket is swapped for a symbolic link to a file of
  // another user, as anyone who may write the directory could do.
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "x";
  ASSERT_EQ(::chown(victim.c_str(), 4321, 4321), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    Acceptor a;
    ::_exit(a.Serve("unix", path_, "daemon", [](UnixConn&) {}) ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFSTOPPED(st));
  ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  bool swapped = false;
  int pass_on = 0;  // a signal of the child's own, delivered on resuming
  while (::ptrace(PTRACE_SYSCALL, child, nullptr, pass_on) == 0 && ::waitpid(child, &st, 0) == child &&
         WIFSTOPPED(st)) {
    pass_on = WSTOPSIG(st) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(st);
    user_regs_struct regs{};
    if (pass_on != 0 || swapped || ::ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) continue;
    const long nr = static_cast<long>(regs.orig_rax);
    const bool entry = static_cast<long>(regs.rax) == -ENOSYS;
    if (!entry || (nr != SYS_chown && nr != SYS_lchown && nr != SYS_fchownat)) continue;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!fs::is_socket(e.symlink_status())) continue;
      fs::remove(e.path());
      fs::create_symlink(victim, e.path());
      swapped = true;
    }
  }
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(swapped);
  struct stat vs{};
  ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
  EXPECT_EQ(vs.st_uid, 4321u);
  EXPECT_EQ(vs.st_gid, 4321u);
}
#endif

TEST_F(ServeTest, AnUnknownGroupFailsBeforeThePathIsTouched) {
  std::ofstream(path_) << "old";
  EXPECT_EQ(a_.Serve("unix", path_, "no-such-group-here", [](UnixConn&) {}).text(),
            "group: unknown group no-such-group-here");
  EXPECT_EQ(std::ifstream(path_).get(), 'o');
}

TEST_F(ServeTest, AnExistingDirectoryKeepsItsModeAndGroup) {
  ::chmod(dir_.c_str(), 0701);
  ASSERT_FALSE(a_.Serve("unix", path_, "daemon", [](UnixConn&) {}));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0701u);
  EXPECT_EQ(st.st_gid, ::getgid());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getgrnam("daemon")->gr_gid);
}

TEST_F(ServeTest, AFinishedConnectionLeavesTheRegistryClosed) {
  std::atomic<int> served{0};
  ASSERT_FALSE(Serve([&](UnixConn& c) {
    char b[8];
    while (!c.Read(b, sizeof b).second) {
    }
    ++served;
  }));
  EXPECT_EQ(a_.ForTest().acceptRoutineWait().Count(), 1);
  int clients[3];
  for (int& fd : clients) fd = Connect(path_);
  EXPECT_TRUE(Eventually([&] { return a_.ForTest().Connections() == 3; }));
  EXPECT_EQ(a_.ForTest().connRoutinesWait().Count(), 3);

  ::shutdown(clients[0], SHUT_WR);
  char b;
  EXPECT_EQ(::read(clients[0], &b, 1), 0);  // the daemon closed its side
  EXPECT_TRUE(Eventually([&] { return a_.ForTest().Connections() == 2; }));
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return a_.ForTest().connRoutinesWait().Count() == 0; }));
  EXPECT_EQ(served, 3);
  EXPECT_EQ(a_.ForTest().Connections(), 0u);
}

TEST_F(ServeTest, TheAcceptLoopEndsWhenItsListenerIsGone) {
  ASSERT_FALSE(Serve());
  ASSERT_EQ(a_.ForTest().acceptList().size(), 1u);
  testing::internal::CaptureStderr();
  a_.ForTest().acceptList()[0]->Close();
  EXPECT_TRUE(Eventually([&] { return a_.ForTest().acceptRoutineWait().Count() == 0; }));
  // A listener that the process closed is no failure: nothing is logged.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace netroster
