// Daemon.Serve and its accept loop, with a handler of the test's own; no
// ipset socket is needed.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/daemon.h"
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

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/serve_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/d.sock";
  }
  void TearDown() override {
    // The service never stops an instance; a test ends its own.
    for (auto& l : d_.acceptList) l->Close();
    EXPECT_TRUE(Eventually([&] { return d_.acceptRoutineWait.Count() == 0; }));
    d_.connRoutinesWait.Wait();
    fs::remove_all(dir_);
  }
  Error Serve(Daemon::ConnHandler handler = [](UnixConn&) {}) {
    return d_.Serve("unix", path_, "root", std::move(handler));
  }

  Daemon d_;
  std::string dir_;
  std::string path_;
};

TEST_F(ServeTest, RequestIdCountsFromOneAndWraps) {
  EXPECT_EQ(d_.RequestId(), 1u);
  EXPECT_EQ(d_.RequestId(), 2u);
  d_.requestId = UINT32_MAX - 1;
  EXPECT_EQ(d_.RequestId(), uint64_t{UINT32_MAX});
  EXPECT_EQ(d_.RequestId(), 0u);
  EXPECT_EQ(d_.RequestId(), 1u);
}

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
    Daemon d;
    fs::remove_all(path_);  // the socket of the case before
    c.make(path_);
    ASSERT_FALSE(d.Serve("unix", path_, "root", [](UnixConn&) {}));
    EXPECT_TRUE(fs::is_socket(path_));
    const int fd = Connect(path_);
    EXPECT_GE(fd, 0);
    ::close(fd);
    d.acceptList[0]->Close();
    EXPECT_TRUE(Eventually([&] { return d.acceptRoutineWait.Count() == 0; }));
    d.acceptRoutineWait.Wait();  // also orders the threads' last steps before d goes
    d.connRoutinesWait.Wait();
  }
}

TEST_F(ServeTest, ANonEmptyDirectoryAtThePathStays) {
  fs::create_directories(path_ + "/inside");
  EXPECT_EQ(Serve().text(), "listen unix " + path_ + ": bind: address already in use");
  EXPECT_TRUE(fs::is_directory(path_ + "/inside"));
  EXPECT_TRUE(d_.acceptList.empty());
}

TEST_F(ServeTest, AnUnknownGroupFailsBeforeThePathIsTouched) {
  std::ofstream(path_) << "old";
  EXPECT_EQ(d_.Serve("unix", path_, "no-such-group-here", [](UnixConn&) {}).text(),
            "group: unknown group no-such-group-here");
  EXPECT_EQ(std::ifstream(path_).get(), 'o');
}

TEST_F(ServeTest, AnExistingDirectoryKeepsItsModeAndGroup) {
  ::chmod(dir_.c_str(), 0701);
  ASSERT_FALSE(d_.Serve("unix", path_, "daemon", [](UnixConn&) {}));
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
  EXPECT_EQ(d_.acceptRoutineWait.Count(), 1);
  int clients[3];
  for (int& fd : clients) fd = Connect(path_);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(d_.connListLock);
    return d_.connList.size() == 3;
  }));
  EXPECT_EQ(d_.connRoutinesWait.Count(), 3);

  ::shutdown(clients[0], SHUT_WR);
  char b;
  EXPECT_EQ(::read(clients[0], &b, 1), 0);  // the daemon closed its side
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(d_.connListLock);
    return d_.connList.size() == 2;
  }));
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return d_.connRoutinesWait.Count() == 0; }));
  EXPECT_EQ(served, 3);
  std::lock_guard<std::mutex> lock(d_.connListLock);
  EXPECT_TRUE(d_.connList.empty());
}

TEST_F(ServeTest, TheAcceptLoopEndsWhenItsListenerIsGone) {
  ASSERT_FALSE(Serve());
  ASSERT_EQ(d_.acceptList.size(), 1u);
  d_.acceptList[0]->Close();
  EXPECT_TRUE(Eventually([&] { return d_.acceptRoutineWait.Count() == 0; }));
}

}  // namespace
}  // namespace netroster
