// The connection session alone: a connected pair, a classifier with no sets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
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

  // Serves one connection whose peer sends `sent` and ends its stream;
  // returns what the session logged.
  std::string ServeOne(const std::string& sent) {
    auto pair = MakeConnPair();
    // From a thread of its own: a large frame may not fit the socket's buffer,
    // and the session may stop reading before the peer stops sending.
    std::thread peer([&] {
      for (size_t off = 0; off < sent.size();) {
        const ssize_t n = ::send(pair->peer, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(pair->peer, SHUT_WR);
    });
    CaptureStderr();
    session_.ProcessClientConn(*pair->conn);
    std::string log = GetCapturedStderr();
    EXPECT_FALSE(pair->conn->Close());  // a peer still sending gets EPIPE
    peer.join();
    return log;
  }

  Classifier classifier_;
  ConnSession session_{classifier_};
};

// A frame with the payload's length in front.
std::string Frame(const std::string& payload) {
  return std::string{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)} + payload;
}

// How the log writes n bytes 0xff: quoted, each as \xff.
std::string EscapedFF(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += "\\xff";
  return out;
}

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

  CaptureStderr();
  session_.ProcessClientConn(*pair->conn);
  const std::string log = GetCapturedStderr();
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

// A payload that does not decode is logged with its first 256 bytes and its
// whole length: 16 bytes 0xff make a field number too large, the rest shows
// where the record cuts.
TEST_F(ConnSessionTest, ParseRequestRecordShowsTheFirstBytesOfThePayload) {
  const std::string head = std::string(16, '\xff') + std::string(240, 'a');
  struct Case {
    const char* name;
    std::string payload;
    std::string want_data;  // the field as the record writes it
  };
  const Case kCases[] = {
      {"256 bytes shown whole", head, EscapedFF(16) + std::string(240, 'a')},
      {"the 257th byte cut", head + "b", EscapedFF(16) + std::string(240, 'a') + "... (257 bytes)"},
      {"the largest payload", std::string(65534, '\xff'), EscapedFF(256) + "... (65534 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string log = ServeOne(Frame(c.payload));
    EXPECT_NE(log.find("level=error msg=\"parse request: "), std::string::npos) << log;
    EXPECT_NE(log.find(" data=\"" + c.want_data + "\" "), std::string::npos) << log;
    EXPECT_NE(log.find(" len=" + std::to_string(c.payload.size()) + " "), std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one record
  }
}

// One client after another sends the largest frames of 0xff again and again:
// each connection ends at its first frame with one record, and the log grows
// by at most one byte for every ten bytes read.
TEST_F(ConnSessionTest, AFloodOfUndecodableFramesLogsLittle) {
  const std::string frame = Frame(std::string(65534, '\xff'));
  std::string sent;
  for (int i = 0; i < 4; i++) sent += frame;  // more than is read
  constexpr int kConns = 3;
  size_t logged = 0;
  for (int i = 0; i < kConns; i++) {
    SCOPED_TRACE("connection " + std::to_string(i));
    const std::string log = ServeOne(sent);
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log.substr(0, 1024);  // one record
    logged += log.size();
  }
  const size_t read = kConns * frame.size();
  EXPECT_LE(logged * 10, read) << "log bytes " << logged << " for " << read << " bytes read";
}

}  // namespace
}  // namespace netroster
