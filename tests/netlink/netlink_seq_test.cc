// Sequence numbers of new requests; a binary of its own, so that its first
// request is the process's first.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "netlink/netlink_request.h"

namespace netroster {
namespace {

TEST(NextSeqNrTest, FirstIsOneThenConcurrentCallsNeverShare) {
  EXPECT_EQ(NewNetlinkRequest(0, 0)->hdr.Seq, 1u);
  EXPECT_EQ(NewNetlinkRequest(0, 0)->hdr.Seq, 2u);

  constexpr int kThreads = 4, kPerThread = 1000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(NewNetlinkRequest(0, 0)->hdr.Seq);
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), uint32_t{2 + kThreads * kPerThread});
}

}  // namespace
}  // namespace netroster
