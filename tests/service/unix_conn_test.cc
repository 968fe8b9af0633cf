/*
 * Exercises UnixConn and UnixListener over real Unix-domain sockets. Connection tests take a pair
 * from MakeConnPair, drive the conn side through Read, Write, SetDeadline, Close and Control, and
 * use the raw peer descriptor with plain read, write and shutdown to act as the other end. Errors
 * are checked by exact text, by errno and by shouldLogError, which must be false for no error, end
 * of stream and a closed connection, and true for other errors even when their text matches.
 * Blocking cases run in a second thread whose kernel thread id comes back through a promise, so
 * the main thread can wait until that thread sits in the expected system call before closing.
 */
#include "service/unix_conn.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "conn_test_util.h"
#include "require.h"
#include "thread_state.h"

namespace netroster {
namespace {

using namespace std::chrono_literals;


TEST(UnixConnTest, ReadsWhatThePeerWroteThenTheEndOfStream) {
  auto p = MakeConnPair();
  ASSERT_EQ(::write(p->peer, Hex("00 0b 0a 09").data(), 4), 4);
  ::shutdown(p->peer, SHUT_WR);
  char buf[16];
  auto [n, err] = p->conn->Read(buf, sizeof buf);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ToHex(std::string_view(buf, n)), "00 0b 0a 09");
  // The second Read finds the half-closed peer and gets zero bytes with ErrEndOfStream, which is
  // not worth logging.
  std::tie(n, err) = p->conn->Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Is(ErrEndOfStream()));
  EXPECT_FALSE(shouldLogError(err));
}

TEST(UnixConnTest, WriteSendsTheWholeFrameToASlowReader) {
  auto p = MakeConnPair();
  std::string big(1 << 20, '\0');
  // The byte pattern i*7 wraps modulo 256 (i=37 gives 259, stored as 3), so dropped or repeated
  // chunks show up as a mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    // Small 3000-byte reads keep the reader slow, so the socket buffer fills and Write must keep
    // sending after partial progress.
    char buf[3000];
    for (;;) {
      const ssize_t n = ::read(p->peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_FALSE(p->conn->Write(big));
  // Close ends the stream, so the reader's read returns 0 and the thread can be joined; without it
  // join would wait forever.
  EXPECT_FALSE(p->conn->Close());
  reader.join();
  EXPECT_TRUE(got == big);
}

TEST(UnixConnTest, DeadlineEndsReadsAndWrites) {
  auto p = MakeConnPair("/run/x.sock");
  // Nothing has been written, so Read waits until the 50 ms deadline and fails with ETIMEDOUT, an
  // error that is logged.
  ASSERT_FALSE(p->conn->SetDeadline(UnixConn::Clock::now() + 50ms));
  char buf[4];
  auto [n, err] = p->conn->Read(buf, sizeof buf);
  EXPECT_EQ(err.text(), "read unix /run/x.sock: i/o timeout");
  EXPECT_TRUE(err.IsErrno(ETIMEDOUT));
  EXPECT_TRUE(shouldLogError(err));

  // A peer that reads nothing: the write blocks once the buffers are full.
  ASSERT_FALSE(p->conn->SetDeadline(UnixConn::Clock::now() + 50ms));
  // The 8 MiB write is expected to stop with a write-prefixed timeout rather than block forever.
  EXPECT_EQ(p->conn->Write(std::string(8 << 20, 'x')).text(), "write unix /run/x.sock: i/o timeout");

  // A deadline in the past fails the read even when data waits.
  ASSERT_FALSE(p->conn->SetDeadline(UnixConn::Clock::now() - 1s));
  ASSERT_EQ(::write(p->peer, "a", 1), 1);
  std::tie(n, err) = p->conn->Read(buf, sizeof buf);
  EXPECT_EQ(err.text(), "read unix /run/x.sock: i/o timeout");

  // No deadline: the waiting read gets the byte.
  ASSERT_FALSE(p->conn->SetDeadline(UnixConn::Clock::time_point{}));
  std::tie(n, err) = p->conn->Read(buf, sizeof buf);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 1u);
}

TEST(UnixConnTest, OperationsOnAClosedConnectionSaySo) {
  auto p = MakeConnPair("/run/x.sock");
  ASSERT_FALSE(p->conn->Close());
  char buf[4];
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // All four results are taken after the first Close, so the second Close reports closed too, and
  // Control's error carries no operation prefix.
  const Case kCases[] = {
      {"read", p->conn->Read(buf, sizeof buf).second, "read unix /run/x.sock: use of closed network connection"},
      {"write", p->conn->Write("a"), "write unix /run/x.sock: use of closed network connection"},
      {"close", p->conn->Close(), "close unix /run/x.sock: use of closed network connection"},
      {"control", p->conn->Control([](int) { return Error(); }), "use of closed network connection"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.text(), c.want);
    EXPECT_FALSE(shouldLogError(c.err));
  }
  // The peer sees the end of the stream.
  EXPECT_EQ(::read(p->peer, buf, sizeof buf), 0);
}

TEST(UnixConnTest, CloseWakesABlockedRead) {
  auto p = MakeConnPair("/run/x.sock");
  Error err;
  std::promise<pid_t> tid;
  std::thread reader([&] {
    tid.set_value(ThisThreadId());
    char buf[4];
    err = p->conn->Read(buf, sizeof buf).second;
  });
  // Read waits in ppoll, so Close from this thread must wake it there; otherwise join would hang.
  EXPECT_TRUE(WaitUntilBlockedIn(tid.get_future().get(), SYS_ppoll));
  ASSERT_FALSE(p->conn->Close());
  reader.join();
  EXPECT_EQ(err.text(), "read unix /run/x.sock: use of closed network connection");
}

TEST(UnixConnTest, ShouldLogError) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The cases show shouldLogError going by which error was made, not by its text: errors built
  // with Error::New carrying the same words are still logged, and so are resets.
  const Case kCases[] = {
      {"none", Error(), false},
      {"end of stream", ErrEndOfStream(), false},
      {"a closed connection", ErrClosed().Prefix("read unix /s"), false},
      {"the closed words by another error", Error::New("read unix /s: use of closed network connection"), true},
      {"the same text by another error", Error::New("EOF"), true},
      {"a reset", Error::Errno(ECONNRESET).Prefix("read unix /s"), true},
      {"case matters", Error::New("Use of closed network connection"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldLogError(c.err), c.want);
  }
}

TEST(UnixListenerTest, AcceptsAndReportsListenErrors) {
  const std::string dir = MakeTempDir("unix_conn_test");
  ASSERT_NE(dir, "") << "mkdtemp: " << std::strerror(errno);
  const std::string path = dir + "/s.sock";
  auto [l, err] = UnixListener::Listen(path, 16);
  ASSERT_FALSE(err) << err.text();

  // The socket file from the first Listen still exists, so binding the same path fails with
  // EADDRINUSE, formatted as "listen unix <path>: bind: <lowercase message>".
  auto [again, err2] = UnixListener::Listen(path, 16);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(err2.text(), "listen unix " + path + ": bind: address already in use");
  auto [none, err3] = UnixListener::Listen(dir + "/missing/s.sock", 16);
  EXPECT_EQ(err3.text(), "listen unix " + dir + "/missing/s.sock: bind: no such file or directory");

  const int client = Connect(path);
  ASSERT_GE(client, 0);
  // The client connected before Accept, so Accept returns at once with a conn whose Read gets the
  // client's bytes.
  auto [conn, aerr] = l->Accept();
  ASSERT_FALSE(aerr) << aerr.text();
  ASSERT_EQ(::write(client, "hi", 2), 2);
  char buf[4];
  auto [n, rerr] = conn->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "hi");
  ::close(client);
  std::filesystem::remove_all(dir);
}

TEST(UnixListenerTest, CloseWakesABlockedAccept) {
  const std::string dir = MakeTempDir("unix_conn_test");
  ASSERT_NE(dir, "") << "mkdtemp: " << std::strerror(errno);
  auto [l, err] = UnixListener::Listen(dir + "/s.sock", 16);
  ASSERT_FALSE(err) << err.text();
  Error aerr;
  std::promise<pid_t> tid;
  std::thread acceptor([&aerr, &tid, &listener = l] {
    tid.set_value(ThisThreadId());
    aerr = listener->Accept().second;
  });
  // Accept blocks in accept4, and Close must wake it with the closed-connection error, which is
  // not logged.
  EXPECT_TRUE(WaitUntilBlockedIn(tid.get_future().get(), SYS_accept4));
  ASSERT_FALSE(l->Close());
  acceptor.join();
  EXPECT_EQ(aerr.text(), "accept unix " + dir + "/s.sock: use of closed network connection");
  EXPECT_FALSE(shouldLogError(aerr));
  std::filesystem::remove_all(dir);
}

TEST(UnixListenerTest, AcceptWithoutDescriptorsKeepsTheErrorNumber) {
  const std::string dir = MakeTempDir("unix_conn_test");
  ASSERT_NE(dir, "") << "mkdtemp: " << std::strerror(errno);
  const std::string path = dir + "/s.sock";
  auto [l, err] = UnixListener::Listen(path, 16);
  ASSERT_FALSE(err) << err.text();
  const int client = Connect(path);
  ASSERT_GE(client, 0);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor, so every descriptor below probe is in use; if 0–5 are
  // taken, probe is 6.
  const int probe = ::dup(0);  // the lowest free descriptor: all below are in use
  ::close(probe);
  rlimit low = old;
  // A soft limit of probe (6 in that example) allows only descriptors 0–5, so the descriptor
  // accept4 would create is over the limit and it fails with EMFILE.
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto [conn, aerr] = l->Accept();
  // The limit is restored before any expectation, so a failing check cannot leave the process
  // short of descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(aerr.text(), "accept unix " + path + ": accept4: too many open files");
  EXPECT_TRUE(aerr.IsErrno(EMFILE));

  // A failed accept4 leaves the pending connection queued, so the next Accept with the old limit
  // takes it.
  auto [later, lerr] = l->Accept();  // the connection still waits
  EXPECT_FALSE(lerr) << lerr.text();
  ::close(client);
  std::filesystem::remove_all(dir);
}

TEST(ListenBacklogTest, ReadsTheLeadingNumber) {
  const std::string dir = MakeTempDir("unix_conn_test");
  ASSERT_NE(dir, "") << "mkdtemp: " << std::strerror(errno);
  struct Case {
    const char* content;  // nullptr: no file
    int want;
  };
  // Leading digits are read and trailing text ignored; 100000 is capped at 65535; zero,
  // non-numeric text, an empty file, a missing file and a leading space all give 128.
  const Case kCases[] = {
      {"4096\n", 4096}, {"100000\n", 65535}, {"12abc", 12}, {"0\n", 128},
      {"abc\n", 128},   {"", 128},           {nullptr, 128}, {" 512\n", 128},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    const std::string file = dir + "/somaxconn";
    // Removing the file first makes the nullptr case see no file and keeps earlier contents from
    // leaking into later cases.
    std::filesystem::remove(file);
    // The temporary ofstream is flushed and closed at the end of this statement, before
    // ListenBacklogFrom reads the file.
    if (c.content) std::ofstream(file) << c.content;
    EXPECT_EQ(ListenBacklogFrom(file), c.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace netroster
