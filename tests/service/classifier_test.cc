// Classification against the kernel's sets. Runs in a private network
// namespace; the sets are made with the ipset command.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "common/quote.h"
#include "hex.h"
#include "ipset/ipset_socket.h"
#include "netlink/netlink_socket.h"
#include "netns.h"
#include "service/classifier.h"

namespace netroster {
namespace {

// The set name of a serialized ipset request (attribute 2 after the netlink
// and nfnetlink headers).
std::string SetNameOf(const std::string& msg) {
  for (size_t off = 20; off + 4 <= msg.size();) {
    const size_t len = static_cast<uint8_t>(msg[off]) | static_cast<uint8_t>(msg[off + 1]) << 8;
    const int type = (static_cast<uint8_t>(msg[off + 2]) | static_cast<uint8_t>(msg[off + 3]) << 8) & 0x3FFF;
    if (len < 4) break;
    if (type == 2) return std::string(msg.c_str() + off + 4);
    off += (len + 3) & ~size_t{3};
  }
  return "?";
}

void Shell(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The sets every test classifies against, with what they hold.
struct KernelSet {
  const char* name;
  const char* family;  // "inet" or "inet6"
  std::vector<const char*> members;
};
const KernelSet kSets[] = {
    {"nrt-w4", "inet", {"192.0.2.1"}},
    {"nrt-w6", "inet6", {"2001:db8::5"}},
    {"nrt-p4", "inet", {"192.0.2.2", "10.0.2.1"}},
    {"nrt-p6", "inet6", {}},
    {"nrt-b4", "inet", {"192.0.2.1", "192.0.2.3"}},
    {"nrt-b6", "inet6", {"::192.0.2.1"}},
    {"nrt-i4", "inet", {"192.0.2.3", "192.0.2.5"}},
    {"nrt-i6", "inet6", {}},
    {"nrt-g4", "inet", {"192.0.2.5", "192.0.2.6"}},
    {"nrt-g6", "inet6", {"2001:db8::6"}},
    {"nrt-s4", "inet", {"192.0.2.6", "192.0.2.8"}},
    {"nrt-s6", "inet6", {}},
};


// A classifier whose factory sends through a recording stand-in to the real
// kernel and receives from the same socket.
class ClassifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OwnNetns()) return;  // each case says so (SetUp); never the host's sets
    for (const KernelSet& s : kSets) {
      Shell(std::string("ipset create ") + s.name + " hash:ip family " + s.family);
      for (const char* m : s.members) Shell(std::string("ipset add ") + s.name + " " + m);
    }
  }
  static void TearDownTestSuite() {
    if (!OwnNetns()) return;
    for (const KernelSet& s : kSets) RunCleanup(std::string("ipset destroy ") + s.name);
  }

  void SetUp() override {
    NETROSTER_REQUIRE(OwnNetns());
    auto [nl, err] = GetNetlinkSocket(kNetlinkNetfilter);
    ASSERT_FALSE(err) << err.text();
    nl_ = std::move(nl);
    auto [pid, perr] = nl_->GetPid();
    ASSERT_FALSE(perr) << perr.text();
    IPSetTransport t;
    t.pid = pid;
    t.source.fd = [this] { return nl_->GetFd(); };
    t.source.receive = [this](char* area, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from) {
      return nl_->ReceiveInto(area, true, msgs, from);
    };
    t.send = [this](NetlinkRequest& r) {
      const std::string name = SetNameOf(r.Serialize());
      {
        std::lock_guard<std::mutex> lock(mu_);
        sent_.push_back(name);
        if (name == fail_once_) {
          fail_once_.clear();
          return Error::Errno(EPERM);
        }
      }
      return nl_->Send(r);
    };
    auto [f, ferr] = NewIPSetSocketOn(std::move(t));
    ASSERT_FALSE(ferr) << ferr.text();
    c_.factory = std::move(f);
    c_.WhiteListIPSet = c_.GetSetsProto({"nrt-w4", "tcp://nrt-w4", "ipv6://nrt-w6"});
    c_.RemoteProxyListIPSet = c_.GetSetsProto({"nrt-p4", "IPv6://nrt-p6"});
    c_.BlackListIPSet = c_.GetSetsProto({"nrt-b4", "ipv6://nrt-b6"});
    c_.IgnoreListIPSet = c_.GetSetsProto({"ip://nrt-i4", "ipv6://nrt-i6"});
    c_.GrayListIPSet = c_.GetSetsProto({"nrt-g4", "nrt-missing", "ipv6://nrt-g6"});
    c_.SplashIPSet = c_.GetSetsProto({"ipv4://nrt-s4", "ipv6://nrt-s6"});
  }

  // The factory goes first: its reader uses nl_ and its sends mu_.
  void TearDown() override { c_.factory.reset(); }

  // The set names sent since the last call.
  std::vector<std::string> TakeSent() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(sent_, {});
  }

  std::string Answer(const std::string& ip) {
    api::Request req;
    req.Ip = ip;
    auto [frame, err] = c_.ProcessClientRequest(req);
    EXPECT_FALSE(err) << err.text();
    return frame;
  }

  Classifier c_;
  std::unique_ptr<NetlinkSocket> nl_;
  std::mutex mu_;
  std::vector<std::string> sent_;  // guarded by mu_
  std::string fail_once_;          // guarded by mu_; the next send to this set fails
};

using Names = std::vector<std::string>;
const Names kAll4 = {"nrt-w4", "nrt-p4", "nrt-b4", "nrt-i4", "nrt-g4", "nrt-missing", "nrt-s4"};
const Names kAll6 = {"nrt-w6", "nrt-p6", "nrt-b6", "nrt-i6", "nrt-g6", "nrt-s6"};

TEST_F(ClassifierTest, FirstListHoldingTheAddressWins) {
  struct Case {
    const char* name;
    std::string ip;
    int result;
    Names tested;  // the sets that got a TEST, in order
  };
  const Case kCases[] = {
      {"white and black: white, only the whitelist tested", "192.0.2.1", 10, {"nrt-w4"}},
      {"remote proxy", "192.0.2.2", 11, {"nrt-w4", "nrt-p4"}},
      {"leading zeros are decimal", "010.000.002.001", 11, {"nrt-w4", "nrt-p4"}},
      {"black beats ignore", "192.0.2.3", 20, {"nrt-w4", "nrt-p4", "nrt-b4"}},
      {"ignore hides gray", "192.0.2.5", 0, {"nrt-w4", "nrt-p4", "nrt-b4", "nrt-i4"}},
      {"gray beats splash; a missing set is no hit", "192.0.2.6", 30,
       {"nrt-w4", "nrt-p4", "nrt-b4", "nrt-i4", "nrt-g4", "nrt-missing"}},
      {"splash", "192.0.2.8", 31, kAll4},
      {"in no list", "192.0.2.99", 0, kAll4},
      {"IPv4-mapped meets IPv4 sets", "::ffff:192.0.2.1", 10, {"nrt-w4"}},
      {"IPv4-mapped in hexadecimal", "::FFFF:c000:201", 10, {"nrt-w4"}},
      {"IPv4-compatible meets IPv6 sets", "::192.0.2.1", 20, {"nrt-w6", "nrt-p6", "nrt-b6"}},
      {"the zero address meets IPv6 sets", "::", 0, kAll6},
      {"IPv6 white", "2001:db8::5", 10, {"nrt-w6"}},
      {"IPv6 gray", "2001:db8::6", 30, {"nrt-w6", "nrt-p6", "nrt-b6", "nrt-i6", "nrt-g6"}},
      {"IPv6 in no list", "2001:db8::99", 0, kAll6},
      {"blank before", " 192.0.2.1", 0, {}},
      {"blank after", "192.0.2.1 ", 0, {}},
      {"zone", "fe80::1%eth0", 0, {}},
      {"brackets", "[::1]", 0, {}},
      {"prefix length", "192.0.2.0/24", 0, {}},
      {"short form", "127.1", 0, {}},
      {"two ::", "1::2::3", 0, {}},
      {"empty", "", 0, {}},
      {"not an address", "not-an-ip", 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string frame = Answer(c.ip);
    ASSERT_GE(frame.size(), 2u);
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(frame[0]) << 8 | static_cast<uint8_t>(frame[1])),
              frame.size() - 2);
    api::Response resp;
    ASSERT_FALSE(resp.Unmarshal(std::string_view(frame).substr(2)));
    EXPECT_EQ(resp.Ip, c.ip);
    EXPECT_EQ(static_cast<int32_t>(resp.Result), c.result);
    EXPECT_EQ(TakeSent(), c.tested);
  }
}

TEST_F(ClassifierTest, AnswerFrames) {
  struct Case {
    std::string ip;
    std::string frame;
  };
  const Case kCases[] = {
      {"192.0.2.1", Hex("00 0D 0A 09 31 39 32 2E 30 2E 32 2E 31 10 0A")},
      {"2001:db8::1", Hex("00 0F 0A 0B 32 30 30 31 3A 64 62 38 3A 3A 31 10 00")},
      {"2001:db8::5", Hex("00 0F 0A 0B 32 30 30 31 3A 64 62 38 3A 3A 35 10 0A")},
      {"not-an-ip", Hex("00 0D 0A 09 6E 6F 74 2D 61 6E 2D 69 70 10 00")},
      {"", Hex("00 04 0A 00 10 00")},
      {std::string("\xff\x00x", 3), Hex("00 07 0A 03 FF 00 78 10 00")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.ip));
    EXPECT_EQ(ToHex(Answer(c.ip)), ToHex(c.frame));
  }
}

TEST_F(ClassifierTest, LongestAnswers) {
  // 65520 leading zeros: the text is 65529 bytes and still 192.0.2.1.
  const std::string longest = std::string(65520, '0') + "192.0.2.1";
  const std::string frame = Answer(longest);
  ASSERT_EQ(frame.size(), 2u + 65535u);
  EXPECT_EQ(ToHex(frame.substr(0, 6)), "ff ff 0a f9 ff 03");
  EXPECT_TRUE(frame.compare(6, longest.size(), longest) == 0);
  EXPECT_EQ(ToHex(frame.substr(frame.size() - 2)), "10 0a");

  // One byte more, the longest text a request can carry: no frame can hold
  // the answer, so none is made.
  api::Request req;
  req.Ip = "0" + longest;
  auto [too_long, err] = c_.ProcessClientRequest(req);
  EXPECT_EQ(err.text(), "response too long: 65536 bytes");
  EXPECT_EQ(too_long, "");
}

TEST_F(ClassifierTest, FailedExecutionSpoilsTheRestOfTheRequest) {
  // 192.0.2.2 is in the remote proxy list, but the whitelist's execution
  // fails once: its error stays with the batch, so no later list can hit.
  {
    std::lock_guard<std::mutex> lock(mu_);
    fail_once_ = "nrt-w4";
  }
  const std::string frame = Answer("192.0.2.2");
  EXPECT_EQ(ToHex(frame), ToHex(Hex("00 0D 0A 09 31 39 32 2E 30 2E 32 2E 32 10 00")));
  // Every later list sends the kept whitelist request again with its own.
  const Names sent = TakeSent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "nrt-w4");
  EXPECT_EQ(sent[1], "nrt-w4");
  EXPECT_EQ(sent[2], "nrt-p4");

  // The next request has a batch of its own and is answered normally.
  EXPECT_EQ(ToHex(Answer("192.0.2.2")), ToHex(Hex("00 0D 0A 09 31 39 32 2E 30 2E 32 2E 32 10 0B")));
}

// Connection threads classify at once through one classifier and one
// factory: each answer is its own request's, whatever the others ask
// meanwhile, and nothing that the requests share is touched unguarded (the
// ThreadSanitizer build runs this).
TEST_F(ClassifierTest, ThreadsClassifyAtOnce) {
  struct Ask {
    const char* ip;
    int result;
  };
  const Ask kAsks[] = {
      {"192.0.2.1", 10}, {"192.0.2.2", 11},   {"192.0.2.3", 20},   {"192.0.2.5", 0},
      {"192.0.2.6", 30}, {"192.0.2.8", 31},   {"2001:db8::6", 30}, {"2001:db8::99", 0},
      {"not-an-ip", 0},  {"::ffff:192.0.2.2", 11},
  };
  constexpr int kThreads = 8;
  constexpr int kRequests = 60;  // per thread
  // Every kind of fault counted apart, so that a failure says which broke.
  std::atomic<int> errors{0};         // ProcessClientRequest returned an error
  std::atomic<int> unreadable{0};     // the frame held no Response
  std::atomic<int> wrong_address{0};  // another request's address came back
  std::atomic<int> wrong_class{0};
  std::latch start(kThreads);  // all threads ask their first request together
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRequests; i++) {
        const Ask& a = kAsks[static_cast<size_t>(t + i) % std::size(kAsks)];
        api::Request req;
        req.Ip = a.ip;
        auto [frame, err] = c_.ProcessClientRequest(req);
        api::Response resp;
        if (err) {
          errors++;
        } else if (frame.size() < 2 || resp.Unmarshal(std::string_view(frame).substr(2))) {
          unreadable++;
        } else if (resp.Ip != a.ip) {
          wrong_address++;
        } else if (static_cast<int32_t>(resp.Result) != a.result) {
          wrong_class++;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const int asked = kThreads * kRequests;
  EXPECT_EQ(errors.load(), 0) << "requests that failed, of " << asked;
  EXPECT_EQ(unreadable.load(), 0) << "answers without a Response, of " << asked;
  EXPECT_EQ(wrong_address.load(), 0) << "answers naming another address, of " << asked;
  EXPECT_EQ(wrong_class.load(), 0) << "answers of the wrong class, of " << asked;
}

TEST_F(ClassifierTest, ListsWithoutTestsOfTheFamily) {
  std::array<uint8_t, 16> v4{};
  v4[10] = v4[11] = 0xFF;
  v4[12] = 192, v4[14] = 2, v4[15] = 1;  // 192.0.2.1, held by nrt-w4

  // Names that were all dropped make an empty list: false, nothing sent.
  auto batch = c_.factory->NewBatch();
  EXPECT_FALSE(c_.ProcessIPSetCheck(*batch, c_.GetSetsProto({"", ":x", "ipv6:///y", "1set:a"}), v4, 2));
  // IPv6 sets and family-0 entries asked about an IPv4 address: false, nothing sent.
  EXPECT_FALSE(c_.ProcessIPSetCheck(*batch, c_.GetSetsProto({"ipv6://nrt-w6", "tcp://nrt-w4"}), v4, 2));
  EXPECT_EQ(TakeSent(), Names{});
  // The batch is still clean: the next list hits.
  EXPECT_TRUE(c_.ProcessIPSetCheck(*batch, c_.WhiteListIPSet, v4, 2));
  EXPECT_EQ(TakeSent(), Names{"nrt-w4"});

  // After a failed execution: an empty list still sends nothing, while a
  // list without a set of the family executes the kept request and fails.
  auto failed = c_.factory->NewBatch();
  {
    std::lock_guard<std::mutex> lock(mu_);
    fail_once_ = "nrt-w4";
  }
  EXPECT_FALSE(c_.ProcessIPSetCheck(*failed, c_.WhiteListIPSet, v4, 2));
  EXPECT_EQ(TakeSent(), Names{"nrt-w4"});
  EXPECT_FALSE(c_.ProcessIPSetCheck(*failed, {}, v4, 2));
  EXPECT_EQ(TakeSent(), Names{});
  EXPECT_FALSE(c_.ProcessIPSetCheck(*failed, c_.GetSetsProto({"ipv6://nrt-w6"}), v4, 2));
  EXPECT_EQ(TakeSent(), Names{"nrt-w4"});
}

// The records written while f runs, each without its leading time="...".
std::string RecordsOf(const std::function<void()>& f) {
  CaptureStderr();
  f();
  const std::string log = GetCapturedStderr();
  std::string out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    const size_t level = line.find("level=");
    out += line.starts_with("time=") && level != std::string::npos ? line.substr(level) : line;
    at = end;
  }
  return out;
}

TEST_F(ClassifierTest, FailuresBehindAnAnswerAreRecorded) {
  Shell("ipset create nrt-port bitmap:port range 0-1024");
  LogLimiter::Clock::time_point now{};
  c_.failureClock = [&now] { return now; };
  const std::string kLong(70000, 'x');
  const std::string kLongField = "set=\"" + std::string(64, 'x') + "... (70000 bytes)\"";
  struct Case {
    const char* name;
    Names white;            // the whitelist's sets
    const char* fail_send;  // the set whose next send fails
    int timeout_ms;
    std::string ip;
    int result;
    std::optional<Names> tested;
    std::string records;
  };
  const Case kCases[] = {
      {"not in a set, or the set missing: no failure", {"nrt-w4"}, "", 0, "192.0.2.99", 0, kAll4, ""},
      {"a set of another type", {"nrt-w4", "nrt-port"}, "", 0, "192.0.2.1", 10, Names{"nrt-w4", "nrt-port"},
       "level=error msg=\"classify: invalid protocol\" error=\"invalid protocol\" list=whitelist_ipset set=nrt-port "
       "suppressed=0\n"},
      {"a name too long to encode: the other set of its list is tested", {kLong, "nrt-w4"}, "", 0, "192.0.2.1", 10,
       Names{"nrt-w4"},
       "level=error msg=\"classify: netlink attribute too long\" error=\"netlink attribute too long\" "
       "list=whitelist_ipset " + kLongField + " suppressed=0\n"},
      {"a name too long to encode: the later lists are tested", {kLong, "nrt-w4"}, "", 0, "192.0.2.2", 11,
       Names{"nrt-w4", "nrt-p4"},
       "level=error msg=\"classify: netlink attribute too long\" error=\"netlink attribute too long\" "
       "list=whitelist_ipset " + kLongField + " suppressed=0\n"},
      {"a failed send: one record for the request", {"nrt-w4"}, "nrt-w4", 0, "192.0.2.2", 0, std::nullopt,
       "level=error msg=\"classify: operation not permitted\" error=\"operation not permitted\" "
       "list=whitelist_ipset suppressed=0\n"},
      {"the deadline passed", {"nrt-w4"}, "", -1, "192.0.2.1", 0, std::nullopt,
       "level=error msg=\"classify: timeout\" error=timeout list=whitelist_ipset suppressed=0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    now += std::chrono::seconds(1);  // no case is held back by the one before
    c_.WhiteListIPSet = c_.GetSetsProto(c.white);
    c_.factory->SetTimeout(std::chrono::milliseconds(c.timeout_ms));
    {
      std::lock_guard<std::mutex> lock(mu_);
      fail_once_ = c.fail_send;
    }
    std::string frame;
    EXPECT_EQ(RecordsOf([&] { frame = Answer(c.ip); }), c.records);
    api::Response resp;
    ASSERT_FALSE(resp.Unmarshal(std::string_view(frame).substr(2)));
    EXPECT_EQ(static_cast<int32_t>(resp.Result), c.result);
    if (c.tested) {
      EXPECT_EQ(TakeSent(), *c.tested);
    }
    TakeSent();
  }
  RunCleanup("ipset destroy nrt-port");
}

TEST_F(ClassifierTest, EachKindOfFailureIsRecordedOnceASecond) {
  Shell("ipset create nrt-port2 bitmap:port range 0-1024");
  LogLimiter::Clock::time_point now{};
  c_.failureClock = [&now] { return now; };
  const auto timed_out = [&] {
    c_.factory->SetTimeout(std::chrono::milliseconds(-1));
    c_.WhiteListIPSet = c_.GetSetsProto({"nrt-w4"});
    Answer("192.0.2.1");
  };
  const auto set_error = [&] {
    c_.factory->SetTimeout(std::chrono::milliseconds(0));
    c_.WhiteListIPSet = c_.GetSetsProto({"nrt-port2", "nrt-w4"});
    Answer("192.0.2.1");
  };
  // Two requests that time out, in every list: one record.
  EXPECT_EQ(RecordsOf([&] {
              timed_out();
              timed_out();
            }),
            "level=error msg=\"classify: timeout\" error=timeout list=whitelist_ipset suppressed=0\n");
  // The other kinds in the same second have limits of their own.
  EXPECT_EQ(RecordsOf(set_error),
            "level=error msg=\"classify: invalid protocol\" error=\"invalid protocol\" list=whitelist_ipset "
            "set=nrt-port2 suppressed=0\n");
  {
    std::lock_guard<std::mutex> lock(mu_);
    fail_once_ = "nrt-w4";
  }
  EXPECT_EQ(RecordsOf([&] { Answer("192.0.2.1"); }),
            "level=error msg=\"classify: operation not permitted\" error=\"operation not permitted\" "
            "list=whitelist_ipset suppressed=0\n");
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(RecordsOf(timed_out), "");
  // A second after the first record: the requests left out are counted.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(RecordsOf(timed_out),
            "level=error msg=\"classify: timeout\" error=timeout list=whitelist_ipset suppressed=2\n");
  RunCleanup("ipset destroy nrt-port2");
}

// The same classification through the socket that the service opens.
TEST(ClassifierServiceSocketTest, ClassifiesThroughNewIPSetSocket) {
  NETROSTER_REQUIRE(OwnNetns());
  Shell("ipset create nrt-sock-w4 hash:ip family inet && ipset add nrt-sock-w4 192.0.2.1");
  Shell("ipset create nrt-sock-b6 hash:ip family inet6 && ipset add nrt-sock-b6 2001:db8::2");
  Classifier classifier;
  auto [factory, err] = NewIPSetSocket();
  ASSERT_FALSE(err) << err.text();
  classifier.factory = std::move(factory);
  classifier.WhiteListIPSet = classifier.GetSetsProto({"nrt-sock-w4"});
  classifier.BlackListIPSet = classifier.GetSetsProto({"ipv6://nrt-sock-b6"});
  struct Case {
    std::string ip;
    std::string frame;
  };
  const Case kCases[] = {
      {"192.0.2.1", Hex("00 0D 0A 09 31 39 32 2E 30 2E 32 2E 31 10 0A")},
      {"192.0.2.2", Hex("00 0D 0A 09 31 39 32 2E 30 2E 32 2E 32 10 00")},
      {"2001:db8::2", Hex("00 0F 0A 0B 32 30 30 31 3A 64 62 38 3A 3A 32 10 14")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ip);
    api::Request req;
    req.Ip = c.ip;
    auto [frame, perr] = classifier.ProcessClientRequest(req);
    ASSERT_FALSE(perr) << perr.text();
    EXPECT_EQ(ToHex(frame), ToHex(c.frame));
  }
  RunCleanup("ipset destroy nrt-sock-w4; ipset destroy nrt-sock-b6");
}

}  // namespace
}  // namespace netroster
