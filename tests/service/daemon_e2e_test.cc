// The real netroster-daemon in this test's own network namespace, with real
// sets made by the ipset command, and a client built on the messages that
// protoc generates from message.proto.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "hex.h"
#include "netns.h"
#include "sanitizer_report.h"
#include "message.pb.h"

namespace netroster {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Clock;
using harness::ReadFile;
constexpr auto kLong = harness::kLongWait;

// A socket file whose listener is gone, as a crashed run leaves it.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::is_socket(path));
}

void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Waits until a thread of the process (the thread `tid` only, when given) is
// blocked in the system call `nr` with arguments that `args_ok` accepts;
// false when the wait passes first. /proc/PID/task/TID/syscall holds the
// number and the arguments (in hex) of a thread blocked in a call, and
// "running" otherwise. Tests use it to know that a thread of the daemon went
// back to waiting, so that whatever it did before has been done.
bool WaitForBlockedIn(pid_t pid, long nr, const std::function<bool(const std::vector<uint64_t>&)>& args_ok = nullptr,
                      pid_t tid = 0) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const auto end = Clock::now() + kLong;
  while (Clock::now() < end) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(task, ec)) {
      if (tid != 0 && t.path().filename() != std::to_string(tid)) continue;
      std::istringstream in(ReadFile(t.path() / "syscall"));
      long got = -1;
      if (!(in >> got) || got != nr) continue;
      std::vector<uint64_t> args;
      for (std::string a; in >> a;) args.push_back(std::stoull(a, nullptr, 16));
      if (!args_ok || args_ok(args)) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

using harness::DaemonProcess;

// A client connection that speaks in frames of the messages that protoc
// generates.
class Client : public harness::Conn {
 public:
  using Conn::Conn;

  // Connects, retrying while the daemon starts; null when it could not.
  static std::unique_ptr<Client> Connect(const std::string& path, Clock::duration wait = kLong) {
    const auto end = Clock::now() + wait;
    for (;;) {
      auto c = std::make_unique<Client>(path);
      if (c->ok()) return c;
      if (Clock::now() > end) return nullptr;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Sends one request and reads its answer.
  std::optional<::api::Response> Ask(const std::string& ip) {
    Send(RequestFrame(ip));
    auto payload = ReadFrame();
    if (!payload) return std::nullopt;
    ::api::Response r;
    if (!r.ParseFromString(*payload)) return std::nullopt;
    return r;
  }

  static std::string Frame(const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
    return out + payload;
  }
  static std::string RequestFrame(const std::string& ip) {
    ::api::Request req;
    req.set_ip(ip);
    return Frame(req.SerializeAsString());
  }
};

// The lists of every test: one IPv4 and one IPv6 set per list.
const char kLists[] =
    "whitelist_ipset = w4, ipv6://w6\n"
    "remote_proxy_ipset = p4, ipv6://p6\n"
    "blacklist_ipset = b4, ipv6://b6\n"
    "ignorelist_ipset = i4, ipv6://i6\n"
    "graylist_ipset = g4, ipv6://g6\n"
    "splash_ipset = s4, ipv6://s6\n";

class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Never the host's sets: the binary has a network namespace of its own
    // (netns.h), which every daemon it starts inherits.
    if (!OwnNetns()) return;  // each case says so (SetUp)
    const struct {
      const char* set;
      const char* family;
      std::vector<const char*> members;
    } kSets[] = {
        {"w4", "inet", {"10.0.0.1", "192.0.2.1"}},
        {"p4", "inet", {"10.0.0.2"}},
        {"b4", "inet", {"10.0.0.1", "10.0.0.3"}},
        {"i4", "inet", {"10.0.0.3", "10.0.0.4"}},
        {"g4", "inet", {"10.0.0.4", "10.0.0.5"}},
        {"s4", "inet", {"10.0.0.6"}},
        {"w6", "inet6", {"2001:db8::1"}},
        {"p6", "inet6", {"2001:db8::2"}},
        {"b6", "inet6", {"2001:db8::1", "2001:db8::3"}},
        {"i6", "inet6", {"2001:db8::3", "2001:db8::4"}},
        {"g6", "inet6", {"2001:db8::4", "2001:db8::5"}},
        {"s6", "inet6", {"2001:db8::6", "::10.0.0.5"}},
    };
    for (const auto& s : kSets) {
      Shell(std::string("ipset create ") + s.set + " hash:ip family " + s.family);
      for (const char* m : s.members) Shell(std::string("ipset add ") + s.set + " " + m);
    }
  }

  void SetUp() override {
    NETROSTER_REQUIRE(OwnNetns());
    dir_ = MakeTempDir("daemon_e2e");
    ASSERT_NE(dir_, "") << "mkdtemp: " << std::strerror(errno);
    socket_ = dir_ + "/run/d.sock";
    fs::create_directory(dir_ + "/run");
  }
  // Every daemon ends with status 0 on SIGTERM (unless the test saw it end
  // otherwise), and no daemon's standard error holds a sanitizer report: a
  // fault after a test's last request, or a leak found at the daemon's end,
  // fails the test that started it.
  void TearDown() override {
    for (auto& d : daemons_) {
      if (!d->Ended()) {
        EXPECT_EQ(d->Terminate(), 0) << "daemon " << d->pid() << ":\n" << d->Log();
      }
      EXPECT_EQ(SanitizerReport(d->Log()), "") << "daemon " << d->pid() << ":\n" << d->Log();
    }
    daemons_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes an ini file with the socket, the group, a key file and the
  // given lines, by default the test lists.
  std::string WriteIni(const std::string& name, const std::string& socket, const std::string& more = "",
                       const std::string& group = "root", const std::string& lists = kLists) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "socket = " << socket << "\n"
                        << "user_name = " << group << "\n"
                        << "shared_key_file = " << dir_ << "/key\n"
                        << lists << more;
    std::ofstream(dir_ + "/key") << "0123456789abcdef\n";
    return path;
  }

  // Starts the daemon with the arguments; its standard error goes to a log
  // file of its own unless the options name a descriptor.
  // binary runs in its place when given (a wrapper that execs the daemon).
  DaemonProcess& Start(const std::vector<std::string>& args, const DaemonProcess::Options& o = {},
                       const std::string& binary = NETROSTER_DAEMON) {
    const std::string log = dir_ + "/daemon.log." + std::to_string(daemons_.size() + 1);
    daemons_.push_back(std::make_unique<DaemonProcess>(binary, args, log, o));
    return *daemons_.back();
  }
  // A daemon on the test lists, serving at socket_.
  DaemonProcess& StartServing(const std::string& more = "") {
    DaemonProcess& d = Start({"-f", WriteIni("d.ini", socket_, more)});
    EXPECT_NE(Client::Connect(socket_), nullptr) << d.Log();
    return d;
  }

  std::string dir_;
  std::string socket_;
  std::vector<std::unique_ptr<DaemonProcess>> daemons_;
};

std::string Name(int32_t result) { return ::api::Response_Result_Name(static_cast<::api::Response_Result>(result)); }

TEST_F(DaemonTest, AnswersTheClassOfTheFirstListHoldingTheAddress) {
  StartServing();
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* ip;
    const char* want;
  };
  const Case kCases[] = {
      // One address per class, and the order of the lists where two hold it.
      {"10.0.0.1", "IP_WHITE"},          // white before black
      {"10.0.0.2", "IP_REMOTE_PROXY"},
      {"10.0.0.3", "IP_BLACK"},          // black before ignore
      {"10.0.0.4", "IP_NOT_FOUND"},      // ignore before gray
      {"10.0.0.5", "IP_GRAY"},
      {"10.0.0.6", "IP_GRAY_SPLASH"},
      {"10.0.0.7", "IP_NOT_FOUND"},      // in no list
      {"010.000.000.005", "IP_GRAY"},    // leading zeros are decimal
      {"2001:db8::1", "IP_WHITE"},
      {"2001:db8::2", "IP_REMOTE_PROXY"},
      {"2001:DB8:0:0:0:0:0:3", "IP_BLACK"},
      {"2001:db8::4", "IP_NOT_FOUND"},
      {"2001:db8::5", "IP_GRAY"},
      {"2001:db8::6", "IP_GRAY_SPLASH"},
      {"2001:db8::7", "IP_NOT_FOUND"},
      // IPv4-mapped addresses are IPv4; the compatible form is IPv6.
      {"::ffff:10.0.0.2", "IP_REMOTE_PROXY"},
      {"::ffff:a00:6", "IP_GRAY_SPLASH"},
      {"::10.0.0.5", "IP_GRAY_SPLASH"},
      // Texts that do not parse.
      {"not-an-ip", "IP_NOT_FOUND"},
      {"", "IP_NOT_FOUND"},
      {" 10.0.0.1", "IP_NOT_FOUND"},
      {"10.0.0.1 ", "IP_NOT_FOUND"},
      {"[2001:db8::1]", "IP_NOT_FOUND"},
      {"10.0.0.0/24", "IP_NOT_FOUND"},
      {"2001:db8::1%eth0", "IP_NOT_FOUND"},
  };
  for (const Case& c2 : kCases) {
    SCOPED_TRACE(c2.ip);
    auto r = c->Ask(c2.ip);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ip(), c2.ip);
    EXPECT_EQ(Name(r->result()), c2.want);
  }

  // The answer's bytes, as a dump shows them.
  c->Send(Hex("00 0b 0a 09 31 39 32 2e 30 2e 32 2e 31"));
  EXPECT_EQ(ToHex(Client::Frame(c->ReadFrame().value_or(""))),
            "00 0d 0a 09 31 39 32 2e 30 2e 32 2e 31 10 0a");
  c->Send(Hex("00 0b 0a 09 6e 6f 74 2d 61 6e 2d 69 70"));
  EXPECT_EQ(ToHex(Client::Frame(c->ReadFrame().value_or(""))),
            "00 0d 0a 09 6e 6f 74 2d 61 6e 2d 69 70 10 00");
}

// The records written since the given length of the log.
std::string Since(const DaemonProcess& d, size_t from) { return d.Log().substr(std::min(from, d.Log().size())); }

TEST_F(DaemonTest, CutsFramesAndEndsTheConnectionOnBadOnes) {
  DaemonProcess& d = StartServing();
  const std::string ask1 = Client::RequestFrame("10.0.0.1");
  const std::string ask5 = Client::RequestFrame("10.0.0.5");
  // A request of 65534 bytes: the address, then an unknown field that the
  // decoder skips (field 3, length-delimited, 65520 bytes).
  const std::string big = Client::Frame(Hex("0a 08") + "10.0.0.5" + Hex("1a f0 ff 03") + std::string(65520, 'x'));
  ASSERT_EQ(big.size(), 65536u);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;  // the answered addresses, in order
    const char* want_record;        // a part of the new log, "" for none
  };
  const Case kCases[] = {
      {"two frames in one write", {ask1 + ask5}, {"10.0.0.1", "10.0.0.5"}, ""},
      {"a payload of 65534 bytes", {big}, {"10.0.0.5"}, ""},
      {"a length field of ff ff", {Hex("ff ff") + std::string(65534, 'x')}, {}, "level=error msg=\"read: frame too long\""},
      {"00 00 and one byte", {Hex("00 00 0a")}, {}, "msg=\"parse request: "},
      {"a frame cut by the end of the stream", {ask1 + ask5.substr(0, 5)}, {"10.0.0.1"}, ""},
      {"00 00 at the end of the stream", {Hex("00 00")}, {}, ""},
      {"a bad frame among good ones", {ask1 + Hex("00 02 0a 05") + ask5}, {"10.0.0.1"}, "msg=\"parse request: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t mark = d.Log().size();
    auto client = Client::Connect(socket_);
    ASSERT_NE(client, nullptr);
    for (const std::string& w : c.writes) client->Send(w);
    client->ShutdownWrite();
    std::vector<std::string> got;
    while (auto payload = client->ReadFrame()) {
      ::api::Response r;
      ASSERT_TRUE(r.ParseFromString(*payload));
      got.push_back(r.ip());
    }
    EXPECT_EQ(got, c.want);
    const std::string log = Since(d, mark);
    if (*c.want_record) {
      EXPECT_NE(log.find(c.want_record), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }

  // 00 00 then a byte: the record names the empty payload and its length.
  const size_t mark = d.Log().size();
  auto client = Client::Connect(socket_);
  client->Send(Hex("00 00 0a"));
  ASSERT_TRUE(client->Closed());
  EXPECT_TRUE(std::regex_search(
      Since(d, mark),
      std::regex(R"(level=error msg="parse request: proto: required field \\"ip\\" not set" data= )"
                 R"(error="proto: required field \\"ip\\" not set" len=0 process_name=daemon_e2e_test )"
                 R"(process_path=/\S+/daemon_e2e_test\n)")))
      << Since(d, mark);
}

TEST_F(DaemonTest, AFrameOneByteAtATimeIsAnsweredAtItsLastByte) {
  DaemonProcess& d = StartServing();
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  const std::string frame = Client::RequestFrame("2001:db8::6");
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    c->Send(frame.substr(i, 1));
    // The daemon reads each byte before the next is sent.
    const auto end = Clock::now() + kLong;
    while (c->Unread() != 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(c->Unread(), 0) << "byte " << i << " was never read";
  }
  // Every byte but the last is read, and the connection's thread waits for
  // more: an answer made of those bytes would have been written before.
  ASSERT_TRUE(WaitForBlockedIn(d.pid(), SYS_ppoll)) << d.Log();
  EXPECT_FALSE(c->ReadFrame(0ms).has_value());  // nothing before the last byte
  c->Send(frame.substr(frame.size() - 1));
  auto payload = c->ReadFrame();
  ASSERT_TRUE(payload.has_value());
  ::api::Response r;
  ASSERT_TRUE(r.ParseFromString(*payload));
  EXPECT_EQ(Name(r.result()), "IP_GRAY_SPLASH");
}

TEST_F(DaemonTest, AnAnswerTooLongForAFrameEndsTheConnection) {
  // An address of 65530 bytes fits a request (65534 bytes) but its answer
  // would need 65536 bytes of payload: no frame can hold it.
  DaemonProcess& d = StartServing();
  const size_t mark = d.Log().size();
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  const std::string ask = Client::RequestFrame(std::string(65530, '1'));
  ASSERT_EQ(ask.size(), 65536u);
  c->Send(ask + Client::RequestFrame("10.0.0.1"));
  std::string extra;
  ASSERT_TRUE(c->Closed(kLong, &extra));
  EXPECT_EQ(ToHex(extra), "");  // nothing written, not even a wrong length
  EXPECT_TRUE(std::regex_search(Since(d, mark),
                                std::regex(R"(level=error msg="connection serve: response too long: 65536 bytes" )"
                                           R"(error="response too long: 65536 bytes" process_exist=true )"
                                           R"(process_name=daemon_e2e_test process_path=/\S+/daemon_e2e_test\n)")))
      << Since(d, mark);
  EXPECT_TRUE(d.Running());
}

TEST_F(DaemonTest, APeerThatLeftIsNamedByTheLookUpError) {
  // The daemon is stopped while a child connects, sends a request whose
  // answer cannot be framed, and exits: the daemon then reads a frame whose
  // sender no longer exists.
  DaemonProcess& d = StartServing();
  const size_t mark = d.Log().size();
  const std::string ask = Client::RequestFrame(std::string(65530, '1'));
  d.Signal(SIGSTOP);
  const pid_t child = ::fork();
  if (child == 0) {
    auto c = Client::Connect(socket_, 1s);
    if (c) c->Send(ask);
    ::_exit(c ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  d.Signal(SIGCONT);
  const std::string want =
      R"(level=error msg="connection serve: response too long: 65536 bytes" error="response too long: 65536 bytes" )"
      R"(process_exist=false process_name="process does not exist" )"
      R"(process_path="ConnProcessError: process does not exist")"
      "\n";
  const auto end = Clock::now() + kLong;
  while (Since(d, mark).find("connection serve") == std::string::npos && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(Since(d, mark).find(want), std::string::npos) << Since(d, mark);
}

TEST_F(DaemonTest, TheRequestDeadlineCutsIdleClients) {
  DaemonProcess& d = StartServing("request_timeout_ms = 300\n");
  const size_t mark = d.Log().size();
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Ask("10.0.0.1").has_value());
  const auto start = Clock::now();
  ASSERT_TRUE(c->Closed());
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_NE(Since(d, mark).find("level=error msg=\"read: read unix " + socket_ +
                                ": i/o timeout\" error=\"read unix " + socket_ + ": i/o timeout\"\n"),
            std::string::npos)
      << Since(d, mark);
}

TEST_F(DaemonTest, EveryAnswerRenewsTheRequestDeadline) {
  // A client that asks more often than the deadline is never cut, however
  // long it stays: the deadline runs from the last answer, not the first.
  DaemonProcess& d = StartServing("request_timeout_ms = 1000\n");
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  const auto end = Clock::now() + 3500ms;
  while (Clock::now() < end) {
    auto r = c->Ask("10.0.0.5");
    ASSERT_TRUE(r.has_value()) << d.Log();
    EXPECT_EQ(Name(r->result()), "IP_GRAY");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(d.Log(), "");
}

TEST_F(DaemonTest, AnAnswerToAClientThatLeftIsRecorded) {
  // The daemon is stopped while the client asks and goes away, so the
  // answer meets a closed connection.
  DaemonProcess& d = StartServing();
  const size_t mark = d.Log().size();
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  d.Signal(SIGSTOP);
  c->Send(Client::RequestFrame("10.0.0.1"));
  c.reset();
  d.Signal(SIGCONT);
  const auto end = Clock::now() + kLong;
  while (Since(d, mark).empty() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(std::regex_match(Since(d, mark),
                               std::regex(R"(time="[^"]+" level=error msg="connection serve: write unix )" + socket_ +
                                          R"(: broken pipe" error="write unix )" + socket_ +
                                          R"(: broken pipe" process_exist=true )"
                                          R"(process_name=daemon_e2e_test process_path=/\S+/daemon_e2e_test\n)")))
      << Since(d, mark);
}

TEST_F(DaemonTest, ConcurrentClientsEachGetTheirOwnAnswers) {
  // Many connection threads at once: their answers must not mix, and in the
  // sanitizer builds the daemon's threads meet here.
  DaemonProcess& d = StartServing();
  const std::pair<const char*, const char*> kAsks[] = {
      {"10.0.0.1", "IP_WHITE"}, {"10.0.0.3", "IP_BLACK"}, {"2001:db8::5", "IP_GRAY"}, {"10.0.0.7", "IP_NOT_FOUND"}};
  constexpr int kClients = 16;
  constexpr int kRequests = 50;  // per client
  std::vector<std::thread> clients;
  // Every kind of fault counted apart, so that a failure says which broke.
  std::atomic<int> failed_connects{0};
  std::atomic<int> unanswered{0};  // no answer, or one that does not decode
  std::atomic<int> wrong_address{0};
  std::atomic<int> wrong_class{0};
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      auto c = Client::Connect(socket_);
      if (!c) {
        failed_connects++;
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        const auto& [ip, want] = kAsks[(t + i) % 4];
        auto r = c->Ask(ip);
        if (!r) {
          unanswered++;
        } else if (r->ip() != ip) {
          wrong_address++;
        } else if (Name(r->result()) != want) {
          wrong_class++;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed_connects.load(), 0) << "clients that could not connect, of " << kClients << "\n" << d.Log();
  EXPECT_EQ(unanswered.load(), 0) << "requests without an answer, of " << kClients * kRequests << "\n" << d.Log();
  EXPECT_EQ(wrong_address.load(), 0) << "answers naming another address, of " << kClients * kRequests;
  EXPECT_EQ(wrong_class.load(), 0) << "answers of the wrong class, of " << kClients * kRequests;
}

TEST_F(DaemonTest, WithoutADeadlineAnIdleClientStays) {
  DaemonProcess& d = StartServing("request_timeout_ms = 0\n");
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  // The connection's thread waits for its request with no time limit (the
  // third argument of ppoll, the time-out, is null), so nothing ends it.
  EXPECT_TRUE(WaitForBlockedIn(d.pid(), SYS_ppoll, [](const std::vector<uint64_t>& args) {
    return args.size() > 2 && args[2] == 0;
  })) << d.Log();
  EXPECT_FALSE(c->Closed(0ms));
  auto r = c->Ask("10.0.0.2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Name(r->result()), "IP_REMOTE_PROXY");
}

// The response time-out as a running daemon reads it: a negative one has
// passed at once, so every answer is IP_NOT_FOUND and the time-out is
// recorded; 0 is no deadline; a far one never passes, also one whose
// nanoseconds leave the 64-bit range.
TEST_F(DaemonTest, TheResponseTimeoutAsTheDaemonReadsIt) {
  struct Case {
    const char* value;
    bool passed;  // the deadline has passed at once
  };
  const Case kCases[] = {{"-1", true}, {"0", false}, {"9223372036854", false}, {"92233720368547758", false}};
  const struct {
    const char* ip;
    const char* want;
  } kAsks[] = {
      {"10.0.0.1", "IP_WHITE"}, {"10.0.0.3", "IP_BLACK"},         {"10.0.0.5", "IP_GRAY"},
      {"10.0.0.7", "IP_NOT_FOUND"}, {"2001:db8::6", "IP_GRAY_SPLASH"},
  };
  const std::string timeout_record =
      "time=\"[^\"]+\" level=error msg=\"classify: timeout\" error=timeout list=whitelist_ipset suppressed=";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    DaemonProcess& d = StartServing(std::string("response_timeout_ms = ") + c.value + "\n");
    auto client = Client::Connect(socket_);
    ASSERT_NE(client, nullptr);
    // Many rounds: a deadline that only races the replies loses some.
    for (int round = 0; round < 40; round++) {
      for (const auto& a : kAsks) {
        SCOPED_TRACE(a.ip);
        auto r = client->Ask(a.ip);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(Name(r->result()), c.passed ? "IP_NOT_FOUND" : a.want) << "round " << round;
      }
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    if (c.passed) {
      // The first request's record; a slow run may write one a second more.
      EXPECT_TRUE(std::regex_match(d.Log(), std::regex(timeout_record + "0\n(" + timeout_record + "\\d+\n)*")))
          << d.Log();
    } else {
      EXPECT_EQ(d.Log(), "");
    }
  }
}

// Whether the process has the capability in its effective set.
bool HasCapability(pid_t pid, int cap) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
  }
  return false;
}

// Without CAP_NET_ADMIN the kernel refuses every TEST: the answers stay
// IP_NOT_FOUND, and the first request writes why.
TEST_F(DaemonTest, WithoutNetAdminTheFirstRequestIsRecorded) {
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess* started = nullptr;
  int drop_errno = 0;
  // Capabilities belong to a thread: this one gives CAP_NET_ADMIN up for the
  // daemon that it starts, while the test's own thread keeps it.
  std::thread([&] {
    if (::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) {
      drop_errno = errno;
      return;
    }
    started = &Start({"-f", ini});
  }).join();
  ASSERT_NE(started, nullptr) << Refused("dropping CAP_NET_ADMIN", drop_errno,
                                         "this test starts the daemon without the capability");
  DaemonProcess& d = *started;
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr) << d.Log();
  EXPECT_FALSE(HasCapability(d.pid(), CAP_NET_ADMIN));
  auto r = c->Ask("10.0.0.1");  // in the whitelist and the blacklist
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Name(r->result()), "IP_NOT_FOUND");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  const std::string record =
      "time=\"[^\"]+\" level=error msg=\"classify: operation not permitted\" error=\"operation not permitted\" "
      "list=";
  EXPECT_TRUE(std::regex_match(d.Log(), std::regex(record + "whitelist_ipset set=w4 suppressed=0\n(" + record +
                                                   "\\w+ set=\\w+ suppressed=\\d+\n)*")))
      << d.Log();
}

// A set name too long to encode is that set's miss alone: the other sets of
// its list and the later lists are tested as usual.
TEST_F(DaemonTest, ASetNameTooLongToEncodeFailsOnlyItsSet) {
  const std::string lists = "whitelist_ipset = " + std::string(70000, 'x') + ", w4, ipv6://w6\n" +
                            std::string(kLists).substr(std::string(kLists).find('\n') + 1);
  DaemonProcess& d = Start({"-f", WriteIni("d.ini", socket_, "", "root", lists)});
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr) << d.Log();
  EXPECT_EQ(Name(c->Ask("10.0.0.1").value().result()), "IP_WHITE");
  EXPECT_EQ(Name(c->Ask("10.0.0.2").value().result()), "IP_REMOTE_PROXY");
  EXPECT_EQ(Name(c->Ask("2001:db8::1").value().result()), "IP_WHITE");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  const std::string record =
      "time=\"[^\"]+\" level=error msg=\"classify: netlink attribute too long\" error=\"netlink attribute too long\" "
      "list=whitelist_ipset set=\"x{64}\\.\\.\\. \\(70000 bytes\\)\" suppressed=";
  // The first request's record; a slow run may write one a second more.
  EXPECT_TRUE(std::regex_match(d.Log(), std::regex(record + "0\n(" + record + "\\d+\n)*"))) << d.Log();
}

TEST_F(DaemonTest, TheSocketFileIsReplacedAndOwned) {
  gid_t gid = 0;
  ASSERT_TRUE(GroupExists("daemon", &gid));

  MakeStaleSocket(socket_);
  const std::string ini = WriteIni("owned.ini", socket_, "", "daemon");
  DaemonProcess& d = Start({"-f", ini});
  ASSERT_NE(Client::Connect(socket_), nullptr) << d.Log();
  struct stat st{};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, gid);

  // Missing directories are made with 0770; only the socket's own gets the group.
  const std::string deep = dir_ + "/a/b/d.sock";
  const std::string ini2 = WriteIni("deep.ini", deep, "", "daemon");
  DaemonProcess& d2 = Start({"-f", ini2});
  ASSERT_NE(Client::Connect(deep), nullptr) << d2.Log();
  struct stat a{};
  struct stat b{};
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode & 07777, 0770u);
  EXPECT_EQ(b.st_mode & 07777, 0770u);
  EXPECT_EQ(a.st_gid, ::getgid());
  EXPECT_EQ(b.st_gid, gid);
  EXPECT_EQ(b.st_uid, ::getuid());
}

TEST_F(DaemonTest, AGroupThatDoesNotExistIsFatal) {
  MakeStaleSocket(socket_);
  const std::string ini = WriteIni("nogroup.ini", socket_, "", "no-such-group-here");
  DaemonProcess& d = Start({"-f", ini});
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_TRUE(std::regex_match(d.Log(), std::regex("time=\"[^\"]+\" level=fatal msg=\"start: listen: group: unknown "
                                                   "group no-such-group-here\" error=\"listen: group: unknown group "
                                                   "no-such-group-here\"\n")))
      << d.Log();
  EXPECT_TRUE(fs::is_socket(socket_));  // the old socket file stays
}

// The inode of the socket file, 0 when there is none.
ino_t SocketInode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until the socket file at path is another than before.
bool WaitForNewSocket(const std::string& path, ino_t before) {
  const auto end = Clock::now() + kLong;
  while (Clock::now() < end) {
    const ino_t now = SocketInode(path);
    if (now != 0 && now != before) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The socket descriptors the process holds.
int SocketCount(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST_F(DaemonTest, ReloadWithTheSamePathKeepsOldConnectionsOnTheOldLists) {
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess& d = Start({"-f", ini});
  auto old_client = Client::Connect(socket_);
  ASSERT_NE(old_client, nullptr) << d.Log();
  ASSERT_EQ(Name(old_client->Ask("10.0.0.1").value().result()), "IP_WHITE");

  // The new configuration has no whitelist set at all.
  WriteIni("d.ini", socket_, "", "root", "whitelist_ipset = none\nblacklist_ipset = b4\n");
  const ino_t before = SocketInode(socket_);
  d.Signal(SIGHUP);
  ASSERT_TRUE(WaitForNewSocket(socket_, before)) << d.Log();
  auto new_client = Client::Connect(socket_);
  ASSERT_NE(new_client, nullptr);
  EXPECT_EQ(Name(new_client->Ask("10.0.0.1").value().result()), "IP_BLACK");
  EXPECT_EQ(Name(old_client->Ask("10.0.0.1").value().result()), "IP_WHITE");
  EXPECT_TRUE(d.Running());
}

TEST_F(DaemonTest, ClientsConnectingDuringReloadsNeverFail) {
  DaemonProcess& d = StartServing();
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::atomic<int> asks{0};
  std::atomic<int> failed_connects{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; !stop; ++n) {
        auto c = Client::Connect(socket_, 0ms);  // one try
        ++connects;
        if (c == nullptr) {
          ++failed_connects;
          continue;
        }
        // Every eighth also asks, so that a connection taken at the
        // moment of a reload is seen to be served.
        if (n % 8 != 0) continue;
        ++asks;
        if (!c->Ask("10.0.0.1").has_value()) ++unanswered;
      }
    });
  }
  int reloads = 0;
  for (; reloads < 100; ++reloads) {
    const ino_t before = SocketInode(socket_);
    d.Signal(SIGHUP);
    if (!WaitForNewSocket(socket_, before)) break;
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(reloads, 100) << d.Log();
  EXPECT_EQ(failed_connects, 0) << "connections that failed, of " << connects;
  EXPECT_EQ(unanswered, 0) << "requests without an answer, of " << asks;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Log(), "");
}

TEST_F(DaemonTest, ReloadWithANewPathServesBothPaths) {
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess& d = Start({"-f", ini});
  ASSERT_NE(Client::Connect(socket_), nullptr) << d.Log();
  const std::string other = dir_ + "/run/other.sock";
  WriteIni("d.ini", other, "", "root", "whitelist_ipset = none\n");
  d.Signal(SIGHUP);
  auto new_client = Client::Connect(other);
  ASSERT_NE(new_client, nullptr) << d.Log();
  EXPECT_EQ(Name(new_client->Ask("10.0.0.1").value().result()), "IP_NOT_FOUND");
  auto old_client = Client::Connect(socket_);
  ASSERT_NE(old_client, nullptr);
  EXPECT_EQ(Name(old_client->Ask("10.0.0.1").value().result()), "IP_WHITE");
}

TEST_F(DaemonTest, ReloadWithABrokenIniFileIsFatal) {
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess& d = Start({"-f", ini});
  ASSERT_NE(Client::Connect(socket_), nullptr) << d.Log();
  std::ofstream(ini) << "socket /tmp/s\n";
  d.Signal(SIGHUP);
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_TRUE(std::regex_match(d.Log(), std::regex("time=\"[^\"]+\" level=fatal msg=\"start: fail to read config: "
                                                   "key-value delimiter not found: socket /tmp/s\\\\n\" "
                                                   "error=\"fail to read config: key-value delimiter not found: "
                                                   "socket /tmp/s\\\\n\"\n")))
      << d.Log();
}

TEST_F(DaemonTest, AReloadWhoseInstanceCannotStartIsFatal) {
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess& d = Start({"-f", ini});
  ASSERT_NE(Client::Connect(socket_), nullptr) << d.Log();
  WriteIni("d.ini", dir_ + "/run/other.sock", "", "no-such-group-here");
  d.Signal(SIGHUP);
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_TRUE(std::regex_match(d.Log(), std::regex("time=\"[^\"]+\" level=fatal msg=\"start: listen: group: unknown "
                                                   "group no-such-group-here\" error=\"listen: group: unknown group "
                                                   "no-such-group-here\"\n")))
      << d.Log();
}

TEST_F(DaemonTest, StopSignalsEndWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    DaemonProcess& d = StartServing();
    d.Signal(sig);
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(d.Log(), "");
  }
}

// Whether a futex call with this operation is the wait of a condition
// variable, as the main loop's wait for a reload: a FUTEX_WAIT_BITSET on a
// private futex. A start waits otherwise: joining a thread sleeps on a
// shared futex (the kernel wakes it as the thread ends), and a lock, also
// a sanitizer's own, with FUTEX_WAIT.
bool ConditionWait(uint64_t op) {
  return (op & FUTEX_PRIVATE_FLAG) != 0 && (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

TEST_F(DaemonTest, TwoReloadsTogetherGiveOne) {
  // No client connects before the counts: each instance holds a listener
  // and an ipset socket, and nothing else that comes and goes.
  DaemonProcess& d = Start({"-f", WriteIni("d.ini", socket_)});
  ASSERT_TRUE(WaitForNewSocket(socket_, 0)) << d.Log();
  const int sockets = SocketCount(d.pid());
  ino_t before = SocketInode(socket_);
  d.Signal(SIGHUP);
  ASSERT_TRUE(WaitForNewSocket(socket_, before));
  const int per_reload = SocketCount(d.pid()) - sockets;
  EXPECT_GT(per_reload, 0);

  before = SocketInode(socket_);
  d.Signal(SIGSTOP);
  d.Signal(SIGHUP);
  d.Signal(SIGHUP);
  d.Signal(SIGCONT);
  ASSERT_TRUE(WaitForNewSocket(socket_, before));
  // The main loop waits for a reload again, so none is pending: a second
  // reload, were there one, came before.
  ASSERT_TRUE(WaitForBlockedIn(
      d.pid(), SYS_futex, [](const std::vector<uint64_t>& args) { return args.size() > 1 && ConditionWait(args[1]); },
      d.pid()))
      << d.Log();
  EXPECT_EQ(SocketCount(d.pid()) - sockets, 2 * per_reload);
  EXPECT_NE(Client::Connect(socket_), nullptr);
  EXPECT_EQ(d.Terminate(), 0);
  EXPECT_EQ(d.Log(), "");
}

// The text of n bytes at addr in the memory of the process pid; shorter
// when they cannot be read.
std::string ReadMemory(pid_t pid, uint64_t addr, size_t n) {
  std::string s(n, '\0');
  iovec local{s.data(), n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

// What HoldMainThread returns when the daemon ended before the call to hold
// it at.
constexpr char kEndedFirst[] = "the daemon ended before the call to hold it at";

// Runs the main thread of a daemon traced from its exec (DaemonOptions::
// traced) from one system call to the next, until it enters a call that
// `hold` accepts: there it stays stopped, while its other threads, never
// traced, run on. Signals of its own are passed on. "" once it is held,
// else what happened instead, also when no such call comes within kLong.
// A daemon that ended is left for its owner to reap (DaemonProcess::Wait).
std::string HoldMainThread(pid_t pid, const std::function<bool(const __ptrace_syscall_info&)>& hold) {
  const auto end = Clock::now() + kLong;
  int st = 0;
  siginfo_t ended{};  // si_pid set once the daemon has ended
  // The next stop of the daemon into st, or its end into ended; false when
  // neither comes in time.
  auto next = [&] {
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_PID, pid, &si, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) return false;
      if (si.si_pid == pid && si.si_code != CLD_TRAPPED && si.si_code != CLD_STOPPED) {
        ended = si;
        return true;
      }
      if (si.si_pid == pid) return ::waitpid(pid, &st, WNOHANG) == pid;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20us);  // a stop comes within microseconds
    }
  };
  if (!next()) return "the daemon did not reach its exec";
  if (ended.si_pid != 0) {
    if (ended.si_code == CLD_EXITED) return Refused("ptrace", ended.si_status, "this test holds the daemon's start");
    return "the daemon was killed before its exec";
  }
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    return Refused("ptrace", errno, "this test holds the daemon's start");
  }
  int pass_on = 0;  // a signal of the daemon's own, delivered on resuming
  for (;;) {
    // ESRCH: another thread is ending the daemon, which next() sees.
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on) != 0 && errno != ESRCH) {
      return std::string("ptrace: ") + std::strerror(errno);
    }
    if (!next()) return "the daemon's main thread made no call to hold it at";
    if (ended.si_pid != 0) return kEndedFirst;
    pass_on = WSTOPSIG(st) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(st);
    __ptrace_syscall_info info{};
    if (pass_on != 0 || ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && hold(info)) return "";
  }
}

// Whether the host let HoldMainThread trace the daemon, given what it
// returned.
::testing::AssertionResult Traced(const std::string& held) {
  if (held.starts_with("ptrace refused")) return ::testing::AssertionFailure() << held;
  return ::testing::AssertionSuccess();
}

// Whether a system call's argument points to the text s, with its end.
bool ArgIs(pid_t pid, uint64_t arg, const std::string& s) { return ReadMemory(pid, arg, s.size() + 1) == s + '\0'; }

TEST_F(DaemonTest, AStopEndsAStartThatHangs) {
  // The main thread is held inside a start, as a slow file system or a
  // group look-up that never returns would hold it; the stop must still end
  // the daemon, with no record, as it does when the daemon serves.
  const std::string ini = WriteIni("d.ini", socket_);
  struct Case {
    const char* name;
    int sig;
    bool reload;  // held in the start of the reload that a SIGHUP asks for
    long nr;      // held at this call: an openat of the ini file, or the
                  // mkdirat of the private directory that places the socket
  };
  const Case kCases[] = {
      {"reading the configuration", SIGTERM, false, SYS_openat},
      {"starting the instance", SIGTERM, false, SYS_mkdirat},
      {"a reload reading the configuration", SIGINT, true, SYS_openat},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DaemonProcess::Options o;
    o.traced = true;
    DaemonProcess& d = Start({"-f", ini}, o);
    int seen = 0;  // calls that match
    const std::string held = HoldMainThread(d.pid(), [&](const __ptrace_syscall_info& call) {
      if (static_cast<long>(call.entry.nr) != c.nr) return false;
      if (c.nr == SYS_openat && !ArgIs(d.pid(), call.entry.args[1], ini)) return false;
      if (c.nr == SYS_mkdirat && ReadMemory(d.pid(), call.entry.args[1], 11) != ".netroster.") return false;
      // The first start has blocked the signals by now; its SIGHUP waits
      // for the main loop.
      if (++seen == 1 && c.reload) d.Signal(SIGHUP);
      return seen == (c.reload ? 2 : 1);
    });
    if (!held.empty()) d.Stop();  // still traced, it would stop at its next call, not end
    NETROSTER_REQUIRE(Traced(held));
    ASSERT_EQ(held, "") << d.Log();
    d.Signal(c.sig);
    const int status = d.Wait(10s);
    if (status == -1) d.Stop();  // a main thread held for ever ignores the stop
    EXPECT_EQ(status, 0) << d.Log();
    EXPECT_EQ(d.Log(), "");
  }
}

TEST_F(DaemonTest, AStopThatComesWithAReloadIsNotLost) {
  // A SIGHUP and a SIGTERM come together (the daemon stopped while both are
  // sent) while the main loop waits, and the reload's read of the
  // configuration hangs (held by tracing), as a group look-up that never
  // returns would hold it. The stop ends the daemon all the same, with no
  // record: while the main thread is held in that read, or before it gets
  // there.
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess::Options o;
  o.traced = true;
  DaemonProcess& d = Start({"-f", ini}, o);
  bool sent = false;
  int reads = 0;  // opens of the ini file
  const std::string held = HoldMainThread(d.pid(), [&](const __ptrace_syscall_info& call) {
    const long nr = static_cast<long>(call.entry.nr);
    // The instance serves, and the main loop goes to wait for a reload (or,
    // were it to take the signals itself, for a signal).
    const bool waits = (nr == SYS_futex && ConditionWait(call.entry.args[1])) || nr == SYS_rt_sigtimedwait;
    if (!sent && waits && fs::is_socket(socket_)) {
      for (int sig : {SIGSTOP, SIGHUP, SIGTERM, SIGCONT}) d.Signal(sig);
      sent = true;
    }
    return nr == SYS_openat && ArgIs(d.pid(), call.entry.args[1], ini) && ++reads == 2;
  });
  const bool in_time = held.empty() || held == kEndedFirst;
  if (!in_time) d.Stop();  // still traced, it would stop at its next call, not end
  NETROSTER_REQUIRE(Traced(held));
  ASSERT_TRUE(in_time) << held << "\n" << d.Log();
  const int status = d.Wait(10s);
  if (status == -1) d.Stop();  // a main thread held for ever ignores the stop
  EXPECT_EQ(status, 0) << d.Log();
  EXPECT_EQ(d.Log(), "");
}

// Waits until no signal sent to the process pid is pending: its daemon
// has taken them. False when the wait passes first.
bool WaitForNoSignalPending(pid_t pid) {
  const auto end = Clock::now() + kLong;
  while (Clock::now() < end) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line == "ShdPnd:\t0000000000000000") return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(DaemonTest, ReloadsDuringAReloadGiveOne) {
  // Two SIGHUPs, each taken by the daemon before the next is sent (the
  // kernel would merge two that wait together), while a reload's read of
  // the configuration is held by tracing: one further reload follows, not
  // two. Each instance holds a listener and an ipset socket, and no client
  // connects.
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess::Options o;
  o.traced = true;
  DaemonProcess& d = Start({"-f", ini}, o);
  auto idle = [](const std::vector<uint64_t>& args) { return args.size() > 1 && ConditionWait(args[1]); };
  int first = -1;  // sockets of the first instance
  int reads = 0;   // opens of the ini file
  const std::string held = HoldMainThread(d.pid(), [&](const __ptrace_syscall_info& call) {
    const long nr = static_cast<long>(call.entry.nr);
    if (first == -1 && nr == SYS_futex && idle({call.entry.args[0], call.entry.args[1]}) && fs::is_socket(socket_)) {
      first = SocketCount(d.pid());
      d.Signal(SIGHUP);
    }
    return nr == SYS_openat && ArgIs(d.pid(), call.entry.args[1], ini) && ++reads == 2;
  });
  if (!held.empty()) d.Stop();  // still traced, it would stop at its next call, not end
  NETROSTER_REQUIRE(Traced(held));
  ASSERT_EQ(held, "") << d.Log();
  for (int i = 0; i < 2; ++i) {
    d.Signal(SIGHUP);
    ASSERT_TRUE(WaitForNoSignalPending(d.pid())) << d.Log();
  }
  ASSERT_EQ(::ptrace(PTRACE_DETACH, d.pid(), nullptr, nullptr), 0) << std::strerror(errno);
  // Settled: the main loop waits for a reload, so none is pending.
  ASSERT_TRUE(WaitForBlockedIn(d.pid(), SYS_futex, idle, d.pid())) << d.Log();
  const int settled = SocketCount(d.pid());

  // One more reload tells what an instance holds.
  const ino_t before = SocketInode(socket_);
  d.Signal(SIGHUP);
  ASSERT_TRUE(WaitForNewSocket(socket_, before));
  ASSERT_TRUE(WaitForBlockedIn(d.pid(), SYS_futex, idle, d.pid())) << d.Log();
  const int per_instance = SocketCount(d.pid()) - settled;
  EXPECT_GT(per_instance, 0);
  EXPECT_EQ(settled - first, 2 * per_instance);  // the held reload and one more
  EXPECT_NE(Client::Connect(socket_), nullptr);
  EXPECT_EQ(d.Terminate(), 0);
  EXPECT_EQ(d.Log(), "");
}

TEST_F(DaemonTest, CommandLine) {
  const std::string good = WriteIni("good.ini", socket_);
  const std::string usage = std::string("Usage of ") + NETROSTER_DAEMON +
                            ":\n  -f string\n    \tini file path (default \"/etc/kovr_vardel/vrd4.ini\")\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_status;  // -1: it serves
    std::string want_log;  // a regular expression of the whole standard error
  };
  const Case kCases[] = {
      {"help", {"-h"}, 2, usage},
      {"help with two dashes", {"--help"}, 2, usage},
      {"-f without a value", {"-f"}, 2, "flag needs an argument: -f\n" + usage},
      {"an undefined option", {"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {"-f=", {"-f="}, 1,
       "time=\"[^\"]+\" level=fatal msg=\"start: fail to read config: open : no such file or directory\" "
       "error=\"fail to read config: open : no such file or directory\"\n"},
      {"the later of two", {"-f", dir_ + "/missing.ini", "-f", good}, -1, ""},
      {"an extra argument", {"-f", good, dir_ + "/missing.ini"}, -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DaemonProcess& d = Start(c.args);
    if (c.want_status == -1) {
      auto client = Client::Connect(socket_);
      ASSERT_NE(client, nullptr) << d.Log();
      EXPECT_TRUE(client->Ask("10.0.0.1").has_value());
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait(), 0);
      continue;
    }
    EXPECT_EQ(d.Wait(), c.want_status);
    if (c.want_status == 2) {
      EXPECT_EQ(d.Log(), c.want_log);
    } else {
      EXPECT_TRUE(std::regex_match(d.Log(), std::regex(c.want_log))) << d.Log();
    }
  }
}

TEST_F(DaemonTest, AMissingIniFileIsFatal) {
  ASSERT_FALSE(fs::exists("/etc/kovr_vardel/vrd4.ini")) << "the default path must not exist here";
  DaemonProcess& d = Start({});
  EXPECT_EQ(d.Wait(), 1);
  const std::string line = d.Log();
  // time, level, msg, error: in this order, nothing else.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("time=\"([^\"]+)\" level=(\\w+) msg=(\"[^\"]+\") error=(\"[^\"]+\")\n")))
      << line;
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)")))
      << m[1];
  EXPECT_EQ(m[2], "fatal");
  EXPECT_EQ(m[3], "\"start: fail to read config: open /etc/kovr_vardel/vrd4.ini: no such file or directory\"");
  EXPECT_EQ(m[4], "\"fail to read config: open /etc/kovr_vardel/vrd4.ini: no such file or directory\"");
}

TEST_F(DaemonTest, AcceptGoesOnWhenDescriptorsRunOut) {
  // A low hard limit: the daemon cannot raise it, and runs out.
  DaemonProcess& d = Start({"-f", WriteIni("d.ini", socket_)}, {rlimit{48, 48}});
  auto first = Client::Connect(socket_);
  ASSERT_NE(first, nullptr) << d.Log();
  ASSERT_TRUE(first->Ask("10.0.0.1").has_value());
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 60; ++i) flood.push_back(Client::Connect(socket_, 1s));
  const auto end = Clock::now() + kLong;
  while (d.Log().find("too many open files") == std::string::npos && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(d.Log().find("level=error msg=\"accept: accept unix " + socket_ +
                         ": accept4: too many open files\" error=\"accept unix " + socket_ +
                         ": accept4: too many open files\"\n"),
            std::string::npos)
      << d.Log();
  flood.clear();  // the daemon's side ends with each client
  auto later = Client::Connect(socket_);
  ASSERT_NE(later, nullptr);
  auto r = later->Ask("10.0.0.5");
  ASSERT_TRUE(r.has_value()) << d.Log();
  EXPECT_EQ(Name(r->result()), "IP_GRAY");
  EXPECT_TRUE(first->Ask("10.0.0.2").has_value());
}

TEST_F(DaemonTest, TheSoftLimitOfOpenFilesIsRaised) {
  DaemonProcess& d = Start({"-f", WriteIni("d.ini", socket_)}, {rlimit{48, 4096}});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 80; ++i) {
    clients.push_back(Client::Connect(socket_));
    ASSERT_NE(clients.back(), nullptr) << d.Log();
  }
  for (auto& c : clients) ASSERT_TRUE(c->Ask("10.0.0.6").has_value()) << d.Log();
  EXPECT_EQ(d.Log().find("accept:"), std::string::npos) << d.Log();
}

}  // namespace
}  // namespace netroster

namespace netroster {
namespace {

TEST_F(DaemonTest, ALogReaderThatLeftDoesNotEndTheDaemon) {
  const std::string ini = WriteIni("d.ini", socket_);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  DaemonProcess& d = Start({"-f", ini}, {std::nullopt, p[1]});
  ::close(p[0]);  // the log reader goes away before the daemon writes
  ::close(p[1]);
  {
    auto bad = Client::Connect(socket_);
    ASSERT_NE(bad, nullptr);
    bad->Send(Hex("00 00 0a"));  // the "parse request" record goes to the closed pipe
    EXPECT_TRUE(bad->Closed());
  }
  auto c = Client::Connect(socket_);
  ASSERT_NE(c, nullptr);
  auto r = c->Ask("10.0.0.1");
  EXPECT_TRUE(r.has_value()) << "the daemon ended";
  EXPECT_TRUE(d.Running());
  // Its standard error is gone, so only its status can show a sanitizer's
  // report: SIGTERM ends it with 0.
  EXPECT_EQ(d.Terminate(), 0);
}

}  // namespace
}  // namespace netroster

namespace netroster {
namespace {

// Which socket directories the daemon takes, at start and at reload: one of
// root or of its own user whatever group may write it (that group was given
// the right by the owner); another user's, or one that others may write
// without the sticky bit, is refused with one fatal record that names it.
TEST_F(DaemonTest, TheSocketDirectoryRule) {
  gid_t daemon_gid = 0;
  gid_t adm_gid = 0;
  ASSERT_TRUE(GroupExists("daemon", &daemon_gid));
  ASSERT_TRUE(GroupExists("adm", &adm_gid));
  struct Case {
    const char* name;
    bool made_before;  // else the daemon makes it at its first start
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool reload;   // reached by a reload, from a daemon serving at socket_ (at the same path when not made before)
    bool refused;
  };
  const Case kCases[] = {
      {"the daemon's own, after a reload with another group", false, 0, 0, 0, true, false},
      {"root:adm 0775", true, 0, adm_gid, 0775, false, false},
      {"another user's", true, 4321, 4321, 0755, false, true},
      {"another user's, at reload", true, 4321, 4321, 0755, true, true},
      {"written by everyone without the sticky bit", true, 0, 0, 0777, false, true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/case" + std::to_string(++n);
    const std::string path = dir + "/d.sock";
    const std::string ini_name = "case" + std::to_string(n) + ".ini";
    if (c.made_before) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);  // past the test's umask
      ASSERT_EQ(::chown(dir.c_str(), c.owner, c.group), 0);
    }
    const std::string first = c.reload && c.made_before ? socket_ : path;
    DaemonProcess& d = Start({"-f", WriteIni(ini_name, first, "", c.reload ? "root" : "daemon")});
    if (c.reload) {
      ASSERT_NE(Client::Connect(first), nullptr) << d.Log();
      WriteIni(ini_name, path, "", "daemon");
      const ino_t before = SocketInode(path);
      d.Signal(SIGHUP);
      if (!c.refused) {
        ASSERT_TRUE(WaitForNewSocket(path, before)) << d.Log();
      }
    }
    if (c.refused) {
      EXPECT_EQ(d.Wait(), 1);
      const std::string cause = "socket directory " + dir + " may be written by other users (owner " +
                                std::to_string(c.owner) + ", group " + std::to_string(c.group) + ", mode 0" +
                                (std::ostringstream() << std::oct << c.mode).str() + ")";
      const std::string log = d.Log();
      EXPECT_TRUE(log.starts_with("time=\"")) << log;
      EXPECT_EQ(log.substr(std::min(log.find(" level="), log.size())),
                " level=fatal msg=\"start: listen: " + cause + "\" error=\"listen: " + cause + "\"\n");
      EXPECT_TRUE(fs::is_empty(dir));  // nothing made there
      continue;
    }
    auto client = Client::Connect(path);
    ASSERT_NE(client, nullptr) << d.Log();
    EXPECT_EQ(Name(client->Ask("10.0.0.1").value().result()), "IP_WHITE");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, daemon_gid);
    EXPECT_EQ(d.Terminate(), 0);
    EXPECT_EQ(d.Log(), "");
  }
}

// Without /proc (a mount namespace with an empty tmpfs over it) the daemon
// starts and answers; its listener bears the socket's bare name, bound in
// the private directory from a working directory there.
TEST_F(DaemonTest, ServesWithoutProcUnderTheSocketsBareName) {
  ASSERT_TRUE(CanUnshare(CLONE_NEWNS, "this test starts the daemon in a mount namespace without /proc"));
  const std::string ini = WriteIni("d.ini", socket_);
  DaemonProcess& d = Start({"--mount", "sh", "-c",
                            "mount -t tmpfs none /proc && exec " + std::string(NETROSTER_DAEMON) + " -f " + ini},
                           {}, "/usr/bin/unshare");
  auto client = Client::Connect(socket_);
  ASSERT_NE(client, nullptr) << d.Log();
  EXPECT_EQ(Name(client->Ask("10.0.0.1").value().result()), "IP_WHITE");
  // The daemon's leak check at its end reads /proc; it is back for that.
  Shell("nsenter --target " + std::to_string(d.pid()) + " --mount umount /proc");

  // The daemon's sockets, as its descriptors name them: "socket:[INODE]".
  std::set<std::string> inodes;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(d.pid()) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // Lines of /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path;
  // a listener's flags are 00010000.
  std::istringstream unix_sockets(ReadFile("/proc/net/unix"));
  std::vector<std::string> names;
  for (std::string line; std::getline(unix_sockets, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name;
    if (flags == "00010000" && inodes.count(inode) != 0) names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"d.sock"});
}

}  // namespace
}  // namespace netroster
