// The shared ipset socket against the kernel, in a network namespace of the
// test's own: many threads execute batches of TESTs on one factory with no
// deadline, and every slot must match what the sets hold.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "ipset/ipset_request.h"
#include "ipset/ipset_socket.h"
#include "netns.h"

namespace netroster {
namespace {

// nr_a4 holds 10.1.0.x for even x, nr_b4 the net 10.2.0.0/24, nr_a6
// 2001:db8::x for even x below 0x100; nr_gone does not exist.
class IPSetSocketKernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OwnNetns()) return;  // each case says so (SetUp); never the host's sets
    std::string script =
        "create nr_a4 hash:ip family inet\n"
        "create nr_b4 hash:net family inet\n"
        "create nr_a6 hash:ip family inet6\n"
        "add nr_b4 10.2.0.0/24\n";
    for (int x = 0; x < 256; x += 2) {
      script += "add nr_a4 10.1.0." + std::to_string(x) + "\n";
      char v6[64];
      std::snprintf(v6, sizeof v6, "add nr_a6 2001:db8::%x\n", x);
      script += v6;
    }
    FILE* p = popen("ipset restore", "w");
    ASSERT_NE(p, nullptr);
    fputs(script.c_str(), p);
    ASSERT_EQ(pclose(p), 0) << "ipset restore failed; the test needs root and the kernel's ipset";
  }

  static void TearDownTestSuite() {
    if (OwnNetns()) RunCleanup("ipset destroy nr_a4; ipset destroy nr_b4; ipset destroy nr_a6");
  }
  void SetUp() override { NETROSTER_REQUIRE(OwnNetns()); }
};

struct Probe {
  std::string set;
  std::string ip;    // address bytes, network order
  std::string want;  // "" member, "exist" not, else the error's text
};

std::string Addr(int family, const std::string& text) {
  char buf[16];
  EXPECT_EQ(inet_pton(family, text.c_str(), buf), 1) << text;
  return std::string(buf, family == AF_INET ? 4 : 16);
}

// Eight mixed TESTs, different for every thread and round.
std::vector<Probe> Probes(int thread, int round) {
  std::vector<Probe> out;
  const int base = thread * 7 + round * 13;
  for (int i = 0; i < 3; i++) {
    const int x = (base + i) % 256;
    out.push_back({"nr_a4", Addr(AF_INET, "10.1.0." + std::to_string(x)), x % 2 == 0 ? "" : "exist"});
  }
  for (int i = 0; i < 2; i++) {
    const bool in = (base + i) % 3 != 0;
    out.push_back({"nr_b4", Addr(AF_INET, (in ? "10.2.0." : "10.3.0.") + std::to_string((base + i) % 256)),
                   in ? "" : "exist"});
  }
  for (int i = 0; i < 2; i++) {
    const int x = (base + 5 * i) % 256;
    char v6[64];
    std::snprintf(v6, sizeof v6, "2001:db8::%x", x);
    out.push_back({"nr_a6", Addr(AF_INET6, v6), x % 2 == 0 ? "" : "exist"});
  }
  out.push_back({"nr_gone", Addr(AF_INET, "10.1.0.2"), "no such file or directory"});
  return out;
}

// Runs `rounds` batches of eight TESTs on each of `threads` threads; returns
// how many slots came back wrong.
int Hammer(IPSetSocketFactory& f, int threads, int rounds) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&f, &wrong, t, rounds] {
      auto batch = f.NewBatch();
      for (int r = 0; r < rounds; r++) {
        const std::vector<Probe> probes = Probes(t, r);
        batch->Reset();
        for (const Probe& p : probes) {
          IPSetEntry e;
          e.IP = p.ip;
          batch->AddRequest(newIpsetTestRequest(p.set, e));
        }
        if (Error err = batch->Execute()) {
          ADD_FAILURE() << "thread " << t << " round " << r << ": " << err.text();
          wrong += static_cast<int>(probes.size());
          continue;
        }
        for (size_t i = 0; i < probes.size(); i++) {
          const Error& got = batch->Errors()[i];
          const std::string text = got ? got.text() : "";
          if (text != probes[i].want) {
            wrong++;
            ADD_FAILURE() << "thread " << t << " round " << r << " slot " << i << " (" << probes[i].set
                          << "): got \"" << text << "\", want \"" << probes[i].want << "\"";
          }
        }
      }
    });
  }
  for (std::thread& th : pool) th.join();
  return wrong.load();
}

std::unique_ptr<IPSetSocketFactory> Open(const IPSetSocketOptions& opts = {}) {
  auto [f, err] = NewIPSetSocket(opts);
  EXPECT_FALSE(err) << err.text();
  if (f) {
    EXPECT_NE(f->Pid(), 0u);
  }
  return std::move(f);
}

// The receive buffer holds every reply that may be outstanding, so the
// kernel drops none, however many threads execute at once.
TEST_F(IPSetSocketKernelTest, ManyThreadsOneFactory) {
  struct Case {
    int threads;
    int rounds;
  };
  const Case kCases[] = {{64, 40}, {512, 6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    auto f = Open();
    ASSERT_NE(f, nullptr);
    CaptureStderr();
    const int wrong = Hammer(*f, c.threads, c.rounds);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(log, "");  // no "Receive: ..." record
  }
}

// With a receive buffer far too small for the bound, the kernel drops
// replies; the factory asks again and no slot comes out wrong.
TEST_F(IPSetSocketKernelTest, SmallReceiveBufferLosesNothing) {
  IPSetSocketOptions opts;
  opts.receive_buffer = 4096;
  opts.max_in_flight = kIPSetMaxInFlight;
  auto f = Open(opts);
  ASSERT_NE(f, nullptr);
  CaptureStderr();
  const int wrong = Hammer(*f, 64, 20);
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(wrong, 0);
  EXPECT_NE(log.find("msg=\"Receive: no buffer space available\""), std::string::npos)
      << "no reply was dropped; the test shows nothing";
  EXPECT_LT(f->MaxInFlight(), kIPSetMaxInFlight);
}

}  // namespace
}  // namespace netroster
