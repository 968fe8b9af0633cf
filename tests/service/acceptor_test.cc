// The acceptor's accept loop and its registry of connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "capture.h"
#include "conn_test_util.h"
#include "serve_fixture.h"

namespace netroster {
namespace {

class AcceptorTest : public ServeTest {};

TEST_F(AcceptorTest, AFinishedConnectionLeavesTheRegistryClosed) {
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

TEST_F(AcceptorTest, TheAcceptLoopEndsWhenItsListenerIsGone) {
  ASSERT_FALSE(Serve());
  ASSERT_EQ(a_.ForTest().acceptList().size(), 1u);
  CaptureStderr();
  a_.ForTest().acceptList()[0]->Close();
  EXPECT_TRUE(Eventually([&] { return a_.ForTest().acceptRoutineWait().Count() == 0; }));
  // A listener that the process closed is no failure: nothing is logged.
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace netroster
