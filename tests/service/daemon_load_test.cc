// The real daemon under sustained load, against sets made by the ipset
// command in this test's own network namespace, with the sample
// configuration's lists: every answer is checked against the list that
// holds its address. Labelled "load": it runs in the plain build only.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/load_harness.h"
#include "netns.h"

namespace netroster {
namespace {

using load::Clock;
using load::Probe;
using namespace std::chrono_literals;

constexpr uint32_t kMembers = 256;
// Requests slower than this count as stuck.
constexpr auto kStuck = 10s;
// Toggled in and out of the first whitelist set; always in the first gray
// list set. Its answer is IP_WHITE or IP_GRAY, never anything else.
constexpr const char* kToggled = "10.200.0.1";
constexpr int32_t kWhite = 10, kGray = 30;

// Every kind of fault counted apart, so that a failure says which broke.
struct LoadResult {
  uint64_t requests = 0;
  uint64_t undecodable = 0;    // answers that are no Response
  uint64_t wrong_address = 0;  // answers naming another address
  uint64_t wrong_class = 0;
  uint64_t failed_connects = 0;
  uint64_t ended = 0;  // connections that failed or ended under load
  uint64_t stuck = 0;  // requests without an answer within kStuck
  uint64_t toggled_white = 0, toggled_gray = 0;
  std::string first_wrong;
};

class DaemonLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The binary has a network namespace of its own (netns.h), so the
    // host's sets are never touched.
    if (!OwnNetns()) return;  // each case says so (SetUp)
    ::signal(SIGPIPE, SIG_IGN);
    // Room for 5,000 idle connections and the load's 512.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_GE(lim.rlim_cur, 6000u) << "the hard limit of open files is too low for the idle connections";

    const std::string sample = load::ReadFile(NETROSTER_SOURCE_DIR "/examples/netroster.ini");
    lists_ = new load::Lists(load::ParseLists(sample));
    ASSERT_FALSE(lists_->list[0].empty() || lists_->list[4].empty());
    ASSERT_TRUE(load::IpsetRestore(load::SetsScript(*lists_, kMembers)));
    gray4_ = FirstSet(4);
    white4_ = FirstSet(0);
    ASSERT_EQ(std::system(("ipset add " + gray4_ + " " + kToggled).c_str()), 0);
    mix_ = new std::vector<Probe>(load::MakeMix(*lists_, 8, kMembers));

    dir_ = new std::string(MakeTempDir("daemon_load"));
    ASSERT_NE(*dir_, "") << "mkdtemp: " << std::strerror(errno);
    socket_ = new std::string(*dir_ + "/d.sock");
    std::ofstream(*dir_ + "/d.ini") << load::ReplaceKeys(
        sample, {{"socket", *socket_},
                 {"shared_key_file", NETROSTER_SOURCE_DIR "/examples/netroster.key"},
                 // No reply deadline: a reply that is lost shows as a stuck
                 // request instead of a not-found answer after the deadline.
                 {"response_timeout_ms", "0"}});
    daemon_ = new load::DaemonProcess(NETROSTER_DAEMON, *dir_ + "/d.ini", *dir_ + "/daemon.log");
    // One connection answered: its thread runs beside those of an idle daemon.
    auto first = load::Conn::Dial(*socket_, 20s);
    ASSERT_TRUE(first->ok()) << daemon_->Log();
    std::string payload;
    bool timed_out = false;
    ASSERT_TRUE(first->Send(load::RequestFrame(kToggled)) && first->ReadFrame(&payload, Clock::now() + kStuck, &timed_out))
        << daemon_->Log();
    idle_threads_ = daemon_->Threads() - 1;
  }
  // The daemon ends with status 0 and has written nothing at all, neither a
  // record nor (in a sanitizer build) a report.
  static void TearDownTestSuite() {
    if (daemon_) {
      EXPECT_EQ(daemon_->Terminate(20s), 0) << daemon_->Log();
      EXPECT_EQ(daemon_->Log(), "");
    }
    delete daemon_;
    if (dir_ && !dir_->empty()) std::filesystem::remove_all(*dir_);
    delete dir_;
    delete socket_;
    delete mix_;
    delete lists_;
  }
  void SetUp() override { NETROSTER_REQUIRE(OwnNetns()); }

  static std::string FirstSet(int list) {
    for (const load::SetRef& s : lists_->list[list]) {
      if (!s.v6) return s.name;
    }
    return "";
  }

  // `conns` connections, each sending one request at a time from the mix
  // (and kToggled among them) until `seconds` have passed.
  static LoadResult RunLoad(int conns, std::chrono::seconds seconds) {
    std::vector<Probe> mix = *mix_;
    Probe toggled;
    toggled.ip = kToggled;
    toggled.frame = load::RequestFrame(kToggled);
    // Every seventh request asks for the toggled address.
    for (size_t i = 0; i < mix_->size(); i += 7) mix.insert(mix.begin() + static_cast<long>(i), toggled);

    std::vector<LoadResult> per(conns);
    std::vector<std::unique_ptr<load::Conn>> cs;
    for (int i = 0; i < conns; i++) cs.push_back(load::Conn::Dial(*socket_, 5s));
    const auto end = Clock::now() + seconds;
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; t++) {
      threads.emplace_back([&, t] {
        LoadResult& r = per[t];
        load::Conn& c = *cs[t];
        if (!c.ok()) {
          r.failed_connects++;
          return;
        }
        std::string payload, ip;
        for (size_t i = static_cast<size_t>(t) * 31 % mix.size(); Clock::now() < end; i = (i + 1) % mix.size()) {
          const Probe& p = mix[i];
          bool timed_out = false;
          if (!c.Send(p.frame) || !c.ReadFrame(&payload, Clock::now() + kStuck, &timed_out)) {
            (timed_out ? r.stuck : r.ended)++;
            return;
          }
          r.requests++;
          int32_t got = -1;
          if (!load::DecodeResponse(payload, &ip, &got)) {
            r.undecodable++;
            continue;
          }
          if (ip != p.ip) {
            r.wrong_address++;
            continue;
          }
          bool ok = got == p.want;
          if (p.ip == kToggled) {
            r.toggled_white += got == kWhite;
            r.toggled_gray += got == kGray;
            ok = got == kWhite || got == kGray;
          }
          if (!ok && r.wrong_class++ == 0) {
            r.first_wrong = p.ip + " got " + std::to_string(got) + ", want " + std::to_string(p.want);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    LoadResult sum;
    for (const LoadResult& r : per) {
      sum.requests += r.requests;
      sum.undecodable += r.undecodable;
      sum.wrong_address += r.wrong_address;
      sum.wrong_class += r.wrong_class;
      sum.failed_connects += r.failed_connects;
      sum.ended += r.ended;
      sum.stuck += r.stuck;
      sum.toggled_white += r.toggled_white;
      sum.toggled_gray += r.toggled_gray;
      if (sum.first_wrong.empty()) sum.first_wrong = r.first_wrong;
    }
    return sum;
  }

  // The daemon's resident memory once the closed connections' threads ended.
  static long SettledRssKiB() {
    EXPECT_TRUE(daemon_->WaitForThreads(idle_threads_))
        << daemon_->Threads() << " threads, " << idle_threads_ << " when idle";
    return daemon_->StatusKiB("VmRSS");
  }

  static void ExpectClean(const LoadResult& r) {
    EXPECT_GT(r.requests, 0u);
    EXPECT_EQ(r.undecodable, 0u) << "answers that are no Response, of " << r.requests;
    EXPECT_EQ(r.wrong_address, 0u) << "answers naming another address, of " << r.requests;
    EXPECT_EQ(r.wrong_class, 0u) << "answers of the wrong class, of " << r.requests << "; the first: " << r.first_wrong;
    EXPECT_EQ(r.failed_connects, 0u) << "connections that could not be made";
    EXPECT_EQ(r.ended, 0u) << "connections that failed or ended under load";
    EXPECT_EQ(r.stuck, 0u) << "requests without an answer within " << kStuck.count() << " s";
    EXPECT_TRUE(daemon_->Running()) << daemon_->Log();
    EXPECT_EQ(daemon_->Log(), "");  // no error record of any kind
  }

  static inline load::Lists* lists_ = nullptr;
  static inline std::vector<Probe>* mix_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline std::string* socket_ = nullptr;
  static inline load::DaemonProcess* daemon_ = nullptr;
  static inline long idle_threads_ = 0;  // the daemon's threads with no connection
  static inline std::string white4_, gray4_;
};

TEST_F(DaemonLoadTest, FiveHundredTwelveConnectionsForThirtySecondsWithFlatMemory) {
  const LoadResult first = RunLoad(512, 30s);
  ExpectClean(first);
  EXPECT_EQ(first.toggled_white, 0u);  // not in the whitelist set yet

  // Then shorter rounds of the same load until one leaves the daemon no
  // bigger than kFlat bytes per request. Memory that is only warming up
  // (the allocator's per-thread arenas, cached thread stacks) is bounded,
  // so it stops growing within a round or two however busy the machine is;
  // a leak grows with every request, in every round. LeakSanitizer finds
  // leaks exactly in the sanitizer build; this check holds for the plain
  // daemon under load.
  constexpr double kFlat = 16;  // bytes per request; a 64-byte leak costs 80
  constexpr int kRounds = 6;
  long rss = SettledRssKiB();
  std::string rounds;
  bool flat = false;
  for (int round = 0; round < kRounds && !flat; round++) {
    const LoadResult r = RunLoad(512, 10s);
    ExpectClean(r);
    const long now = SettledRssKiB();
    const double per_request = static_cast<double>(now - rss) * 1024 / static_cast<double>(std::max<uint64_t>(r.requests, 1));
    rounds += "\n  " + std::to_string(rss) + " -> " + std::to_string(now) + " KiB over " + std::to_string(r.requests) +
              " requests: " + std::to_string(per_request) + " bytes each";
    flat = r.requests > 0 && per_request <= kFlat;
    rss = now;
  }
  EXPECT_TRUE(flat) << "VmRSS grew in every round:" << rounds;
  std::printf("VmRSS by round:%s\n", rounds.c_str());
}

TEST_F(DaemonLoadTest, AnswersReflectOneOfTheTwoStatesOfASetThatChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread mutator([&] {
    // Bounded: ends with the load, or after 20,000 changes.
    for (int i = 0; !stop.load() && i < 20000; i++) {
      const std::string cmd = std::string("ipset -q ") + (i % 2 == 0 ? "add " : "del ") + white4_ + " " + kToggled;
      if (std::system(cmd.c_str()) == 0) changes++;
    }
  });
  const LoadResult r = RunLoad(512, 20s);
  stop = true;
  mutator.join();
  // The member may be out already.
  [[maybe_unused]] const int cleaned = std::system(("ipset -q del " + white4_ + " " + kToggled).c_str());
  ExpectClean(r);
  EXPECT_GT(changes.load(), 10);
  // Both states were seen, so the check above had both to tell apart.
  EXPECT_GT(r.toggled_white, 0u);
  EXPECT_GT(r.toggled_gray, 0u);
}

TEST_F(DaemonLoadTest, FiveThousandIdleConnectionsDoNotStarveANewClient) {
  std::vector<std::unique_ptr<load::Conn>> idle;
  for (int i = 0; i < 5000; i++) {
    idle.push_back(std::make_unique<load::Conn>(*socket_));
    ASSERT_TRUE(idle.back()->ok()) << "connection " << i << ": " << std::strerror(errno);
  }
  // A new client is answered while all of them stay open.
  auto c = load::Conn::Dial(*socket_, 5s);
  ASSERT_TRUE(c->ok());
  for (const Probe& p : *mix_) {
    std::string payload, ip;
    bool timed_out = false;
    ASSERT_TRUE(c->Send(p.frame));
    ASSERT_TRUE(c->ReadFrame(&payload, Clock::now() + kStuck, &timed_out)) << (timed_out ? "stuck" : "lost");
    int32_t got = -1;
    ASSERT_TRUE(load::DecodeResponse(payload, &ip, &got));
    EXPECT_EQ(got, p.want) << p.ip;
  }
  // None of the idle connections was dropped.
  int dropped = 0;
  for (auto& conn : idle) dropped += conn->PeerClosed();
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(daemon_->Running());
  EXPECT_EQ(daemon_->Log(), "");
}

}  // namespace
}  // namespace netroster
