// The fixture of the acceptor's and the socket file's tests: an Acceptor
// serving in a directory of the test's own, with a handler of the test's
// own; no ipset socket is needed.
#ifndef NETROSTER_TESTS_SERVICE_SERVE_FIXTURE_H_
#define NETROSTER_TESTS_SERVICE_SERVE_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "require.h"
#include "service/acceptor.h"

namespace netroster {

namespace fs = std::filesystem;

// Waits until pred holds, for a few seconds at most.
template <typename Pred>
bool Eventually(Pred pred) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The names in a directory.
inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Ends the instance's accept thread, as the service itself never does.
inline void EndListeners(Acceptor& a) {
  for (auto& l : a.ForTest().acceptList()) l->Close();
  EXPECT_TRUE(Eventually([&] { return a.ForTest().acceptRoutineWait().Count() == 0; }));
  a.ForTest().acceptRoutineWait().Wait();  // also orders the threads' last steps before a goes
  a.ForTest().connRoutinesWait().Wait();
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("serve_test");
    ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);
    path_ = dir_ + "/d.sock";
  }
  void TearDown() override {
    // The service never stops an instance; a test ends its own.
    for (auto& l : a_.ForTest().acceptList()) l->Close();
    EXPECT_TRUE(Eventually([&] { return a_.ForTest().acceptRoutineWait().Count() == 0; }));
    a_.ForTest().connRoutinesWait().Wait();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  Error Serve(Acceptor::ConnHandler handler = [](UnixConn&) {}) {
    return a_.Serve("unix", path_, "root", std::move(handler));
  }

  Acceptor a_;
  std::string dir_;
  std::string path_;
};

}  // namespace netroster

#endif  // NETROSTER_TESTS_SERVICE_SERVE_FIXTURE_H_
