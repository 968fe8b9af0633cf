/*
 * Checks ParseNetlinkMessages on hand-built datagrams and NetlinkSocket against the running
 * kernel. SocketPairTest opens two sockets on the user-space protocol so that one can send chosen
 * bytes to the other. This exposes Receive's splitting, sender report, error texts, timeout and
 * behaviour under a signal. Other cases close a socket or ask for a protocol that does not exist.
 * Where a thread must be asleep in a system call before the test acts, WaitUntilBlockedIn confirms
 * it.
 */
#include "netlink/netlink_socket.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "thread_state.h"

namespace netroster {
namespace {

TEST(ParseNetlinkMessagesTest, Splitting) {
  struct Want {
    uint16_t type;
    uint32_t seq;
    std::string payload;  // hex
  };
  struct Case {
    const char* name;
    std::string datagram;  // hex
    std::string want_error;  // "" = none
    std::vector<Want> want;
  };
  // Messages start at 4-byte boundaries, so each length is rounded up before the next header is
  // read, and a 17-byte message needs its 3 padding bytes in the datagram. Any malformed message
  // fails the whole call with EINVAL and returns no messages, not even those before it. Fewer than
  // 16 bytes left after the last message are ignored, and a length near 2^32 must be refused
  // rather than wrap when rounded up.
  const Case kCases[] = {
      {"two messages",
       "24 00 00 00 10 00 02 00 01 00 00 00 64 00 00 00 "
       "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 | "
       "14 00 00 00 03 00 02 00 02 00 00 00 64 00 00 00 00 00 00 00",
       "",
       {{0x10, 1, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13"},
        {3, 2, "00 00 00 00"}}},
      {"trailing 3 bytes ignored",
       "14 00 00 00 02 00 00 00 07 00 00 00 64 00 00 00 f9 ef ff ff | aa bb cc", "",
       {{2, 7, "f9 ef ff ff"}}},
      {"header only", "10 00 00 00 03 00 00 00 09 00 00 00 64 00 00 00", "", {{3, 9, ""}}},
      {"unaligned length padded to the end",
       "11 00 00 00 10 00 00 00 01 00 00 00 64 00 00 00 aa 00 00 00", "", {{0x10, 1, "aa"}}},
      {"unaligned length without its padding",
       "11 00 00 00 10 00 00 00 01 00 00 00 00 00 00 00 aa", "invalid argument", {}},
      {"second message shorter than a header drops the first too",
       "14 00 00 00 02 00 00 00 07 00 00 00 64 00 00 00 00 00 00 00 | "
       "08 00 00 00 02 00 00 00 08 00 00 00 64 00 00 00",
       "invalid argument", {}},
      {"length past the end",
       "18 00 00 00 02 00 00 00 07 00 00 00 64 00 00 00 00 00 00 00", "invalid argument", {}},
      {"huge length does not wrap",
       "fd ff ff ff 02 00 00 00 07 00 00 00 64 00 00 00 00 00 00 00", "invalid argument", {}},
      {"fewer than 16 bytes: no message", "14 00 00 00 02 00 00 00 07 00 00 00 64 00 00", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Hex(c.datagram);
    auto [msgs, err] = ParseNetlinkMessages(bytes);
    EXPECT_EQ(err ? err.text() : "", c.want_error);
    if (err) {
      EXPECT_TRUE(err.IsErrno(EINVAL));
    }
    ASSERT_EQ(msgs.size(), c.want.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].Header.Type, c.want[i].type);
      EXPECT_EQ(msgs[i].Header.Seq, c.want[i].seq);
      // Every datagram that parses in these cases was built with port id 100.
      EXPECT_EQ(msgs[i].Header.Pid, 100u);
      EXPECT_EQ(ToHex(msgs[i].Data), Dump(c.want[i].payload));
      // Data excludes both header and padding, so a length of 0x11 = 17 leaves one payload byte.
      EXPECT_EQ(msgs[i].Header.Len, 16 + msgs[i].Data.size());
    }
  }
}

// Two netlink sockets of one process: `peer` sends raw datagrams to `sock`,
// which lets the tests hand Receive bytes of their choosing. The protocol is
// the one for user-space peers, where sending to another socket needs no
// privilege. A receive that nothing answers fails within seconds.
class SocketPairTest : public ::testing::Test {
 protected:
  // The 10-second receive timeout makes a test whose datagram never arrives fail instead of
  // hanging.
  void SetUp() override {
    std::tie(sock, err) = GetNetlinkSocket(NETLINK_USERSOCK);
    ASSERT_FALSE(err) << err.text();
    std::tie(peer, err) = GetNetlinkSocket(NETLINK_USERSOCK);
    ASSERT_FALSE(err) << err.text();
    std::tie(pid, err) = sock->GetPid();
    ASSERT_FALSE(err) << err.text();
    std::tie(peer_pid, err) = peer->GetPid();
    ASSERT_FALSE(err) << err.text();
    err = sock->SetReceiveTimeout(timeval{10, 0});
    ASSERT_FALSE(err) << err.text();
  }

  // Sends the bytes as one datagram to sock's port id, and fails the test with errno's text unless
  // every byte was sent.
  void SendFromPeer(const std::string& bytes) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = pid;
    ASSERT_EQ(sendto(peer->GetFd(), bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()))
        << ErrnoText(errno);
  }

  std::unique_ptr<NetlinkSocket> sock, peer;
  uint32_t pid = 0, peer_pid = 0;
  Error err;
};

// The kernel hands out the port ids, and they are distinct and nonzero.
TEST_F(SocketPairTest, PortIdsAreTheKernelsChoice) {
  EXPECT_NE(pid, 0u);
  EXPECT_NE(peer_pid, 0u);
  EXPECT_NE(pid, peer_pid);
}

// Two 20-byte messages in one datagram come back as two messages, with 40 raw bytes and the peer's
// port id as sender.
TEST_F(SocketPairTest, ReceiveSplitsAndReportsSender) {
  ASSERT_NO_FATAL_FAILURE(SendFromPeer(Hex("14 00 00 00 10 00 02 00 05 00 00 00 00 00 00 00 aa bb cc dd | "
                                           "14 00 00 00 03 00 02 00 05 00 00 00 00 00 00 00 00 00 00 00")));
  auto [d, err] = sock->Receive();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(d.from.nl_family, AF_NETLINK);
  EXPECT_EQ(d.from.nl_pid, peer_pid);
  ASSERT_EQ(d.msgs.size(), 2u);
  EXPECT_EQ(d.bytes->size(), 40u);
  NetlinkDatagram copy = d;
  d = NetlinkDatagram();  // the copy keeps the bytes alive
  EXPECT_EQ(ToHex(copy.msgs[0].Data), Dump("aa bb cc dd"));
  EXPECT_EQ(copy.msgs[1].Header.Type, NLMSG_DONE);
}

TEST_F(SocketPairTest, ReceiveErrors) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string want;
  };
  // Receive rejects a datagram shorter than a header with its own text, and passes on the parser's
  // EINVAL for a bad later message. In both cases no messages come back.
  const Case kCases[] = {
      {"15 bytes", "10 00 00 00 03 00 00 00 01 00 00 00 00 00 00",
       "Got short response from netlink"},
      {"bad second message",
       "10 00 00 00 03 00 00 00 01 00 00 00 00 00 00 00 | "
       "08 00 00 00 03 00 00 00 01 00 00 00 00 00 00 00",
       "invalid argument"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SendFromPeer(Hex(c.datagram)));
    auto [d, err] = sock->Receive();
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(d.msgs.empty());
  }
}

TEST_F(SocketPairTest, ReceiveTimeout) {
  // Uses 20 ms in place of SetUp's 10 s. Nothing is sent, so the wait ends in EAGAIN.
  ASSERT_FALSE(sock->SetReceiveTimeout(timeval{0, 20000}));
  ASSERT_FALSE(sock->SetSendTimeout(timeval{0, 20000}));
  auto [d, err] = sock->Receive();
  EXPECT_TRUE(err.IsErrno(EAGAIN)) << err.text();
  EXPECT_EQ(err.text(), "resource temporarily unavailable");
}

TEST_F(SocketPairTest, SendRefusesAnAttributeTooLong) {
  auto req = NewNetlinkRequest(RTM_GETLINK, 0);
  // 70000 bytes cannot fit the 16-bit attribute length, so Send reports the same text that Check
  // gives.
  req->AddData(NewRtAttr(1, std::string(70000, 'x')));
  EXPECT_EQ(sock->Send(*req).text(), "netlink attribute too long");
}

// Counts runs of the SIGUSR1 handler. It is atomic because the handler runs on the reader thread
// while the main thread polls the count.
std::atomic<int> signals_seen{0};
void CountSignal(int) { signals_seen.fetch_add(1); }

TEST_F(SocketPairTest, SignalDoesNotFailReceive) {
  // A handler without SA_RESTART: the kernel reports EINTR to recvfrom.
  struct sigaction sa {};
  // sa_flags stays zero, so SA_RESTART is not set, and the old action is saved so it can be
  // restored.
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<bool> done{false};
  Error recv_err = Error::New("not run");
  size_t got = 0;
  std::promise<pid_t> reader_tid;
  std::thread reader([&] {
    reader_tid.set_value(ThisThreadId());
    auto [d, err] = sock->Receive();
    recv_err = err;
    got = d.msgs.size();
    done = true;
  });
  // Each signal finds the reader asleep in recvfrom, and the reader is back
  // there after each: a Receive that gave up on the signal would have ended
  // the thread instead.
  const pid_t tid = reader_tid.get_future().get();
  const int seen_before = signals_seen.load();
  // Each round waits until the reader sleeps in recvfrom, signals it, then spins until the handler
  // has run. The next check then shows whether Receive went back to waiting or returned.
  for (int i = 1; i <= 3; ++i) {
    const ::testing::AssertionResult blocked = WaitUntilBlockedIn(tid, SYS_recvfrom);
    EXPECT_TRUE(blocked) << "before signal " << i;
    if (!blocked) break;
    pthread_kill(reader.native_handle(), SIGUSR1);
    while (signals_seen.load() < seen_before + i) std::this_thread::yield();
  }
  EXPECT_TRUE(WaitUntilBlockedIn(tid, SYS_recvfrom)) << "after the last signal";
  EXPECT_FALSE(done.load()) << "Receive returned on a signal";
  // A header-only message finally lets Receive return, with one message.
  SendFromPeer(Hex("10 00 00 00 03 00 00 00 01 00 00 00 00 00 00 00"));
  reader.join();
  // The old action is restored only after join, because the default action for SIGUSR1 ends the
  // process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(recv_err) << recv_err.text();
  EXPECT_EQ(got, 1u);
}

// After Close, GetFd is -1 and every call reports an error. Send and Receive give their own texts,
// while GetPid, SetReceiveTimeout and SetSendTimeout give EBADF. A second Close has no effect.
TEST(NetlinkSocketTest, Closed) {
  auto [sock, err] = GetNetlinkSocket(NETLINK_ROUTE);
  ASSERT_FALSE(err) << err.text();
  EXPECT_GE(sock->GetFd(), 0);
  sock->Close();
  EXPECT_EQ(sock->GetFd(), -1);
  auto req = NewNetlinkRequest(RTM_GETLINK, 0);
  EXPECT_EQ(sock->Send(*req).text(), "Send called on a closed socket");
  const Error rerr = sock->Receive().second;
  EXPECT_EQ(rerr.text(), "Receive called on a closed socket");
  EXPECT_TRUE(rerr.Is(ErrReceiveClosed()));  // how the shared socket knows it
  auto [pid, pid_err] = sock->GetPid();
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(pid_err.text(), "bad file descriptor");
  EXPECT_TRUE(sock->SetReceiveTimeout(timeval{1, 0}).IsErrno(EBADF));
  EXPECT_TRUE(sock->SetSendTimeout(timeval{1, 0}).IsErrno(EBADF));
  sock->Close();  // nothing happens
  EXPECT_EQ(sock->GetFd(), -1);
}

TEST(NetlinkSocketTest, UnknownProtocol) {
  auto [sock, err] = GetNetlinkSocket(-1);
  EXPECT_EQ(sock, nullptr);
  // Either errno is accepted, and no socket is returned.
  EXPECT_TRUE(err.IsErrno(EINVAL) || err.IsErrno(EPROTONOSUPPORT)) << err.text();
}

}  // namespace
}  // namespace netroster
