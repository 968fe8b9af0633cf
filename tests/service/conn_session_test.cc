// The connection session alone: a connected pair, a classifier with no sets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conn_test_util.h"
#include "service/classifier.h"
#include "service/conn_session.h"

namespace netroster {
namespace {

// A classifier whose factory fails every send; with its lists empty no
// request reaches it.
class ConnSessionTest : public ::testing::Test {
 protected:
  ConnSessionTest() {
    IPSetTransport t;
    t.pid = 1;
    t.send = [](NetlinkRequest&) { return Error::New("no kernel here"); };
    t.source.fd = [] { return -1; };
    t.source.receive = [](char*, std::vector<NetlinkMessage>*, sockaddr_nl*) { return Error::Errno(EAGAIN); };
    classifier_.factory = NewIPSetSocketOn(std::move(t)).first;
  }

  Classifier classifier_;
  ConnSession session_{classifier_};
};

TEST_F(ConnSessionTest, RequestIdCountsFromOneAndWraps) {
  EXPECT_EQ(session_.RequestId(), 1u);
  EXPECT_EQ(session_.RequestId(), 2u);
  session_.SetRequestIdForTest(UINT32_MAX - 1);
  EXPECT_EQ(session_.RequestId(), uint64_t{UINT32_MAX});
  EXPECT_EQ(session_.RequestId(), 0u);
  EXPECT_EQ(session_.RequestId(), 1u);
}

TEST_F(ConnSessionTest, FramesSentTogetherAreAnsweredUntilOneDoesNotDecode) {
  auto pair = MakeConnPair();
  // 192.0.2.1, not-an-ip, an empty payload (00 00 and one more byte), 192.0.2.1.
  const std::string sent = Hex("00 0B 0A 09 31 39 32 2E 30 2E 32 2E 31") +
                           Hex("00 0B 0A 09 6E 6F 74 2D 61 6E 2D 69 70") + Hex("00 00") +
                           Hex("00 0B 0A 09 31 39 32 2E 30 2E 32 2E 31");
  ASSERT_EQ(::write(pair->peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::shutdown(pair->peer, SHUT_WR);  // a session that read on would end, not wait

  testing::internal::CaptureStderr();
  session_.ProcessClientConn(*pair->conn);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(pair->conn->Close());

  std::string answers;
  char buf[256];
  for (ssize_t n; (n = ::read(pair->peer, buf, sizeof buf)) > 0;) answers.append(buf, n);
  EXPECT_EQ(answers, Hex("00 0D 0A 09 31 39 32 2E 30 2E 32 2E 31 10 00") +
                         Hex("00 0D 0A 09 6E 6F 74 2D 61 6E 2D 69 70 10 00"));
  EXPECT_NE(log.find("level=error msg=\"parse request: proto: required field \\\"ip\\\" not set\" data= "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" len=0 "), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one record
  // Every frame read took an id, the one that did not decode too.
  EXPECT_EQ(session_.RequestId(), 4u);
}

}  // namespace
}  // namespace netroster
