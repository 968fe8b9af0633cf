// The shared socket's sequence table, without the socket.
#include "ipset/seq_table.h"

#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

namespace netroster {
namespace {

// The table of outstanding requests against a plain map: random numbers
// collide in its probe runs, and entries are erased in any order.
TEST(SeqTableTest, AgreesWithAMap) {
  constexpr uint32_t kMax = 512;
  SeqTable table(kMax);
  std::unordered_map<uint32_t, uint32_t> want;  // number -> index
  std::mt19937 rng(7);
  for (int step = 0; step < 200000; step++) {
    const uint32_t seq = rng() % 4096;  // a small range: replacements happen too
    const size_t slot = table.Find(seq);
    ASSERT_EQ(slot != SeqTable::kNone, want.count(seq) == 1) << "step " << step << " seq " << seq;
    if (slot != SeqTable::kNone) {
      ASSERT_EQ(table.At(slot).index, want[seq]);
      if (rng() % 2) {
        table.EraseAt(slot);
        want.erase(seq);
        continue;
      }
    }
    if (want.size() < kMax) {
      SeqTable::Entry old{0, 0};
      bool was_there = false;
      table.Put(seq, {0, static_cast<uint32_t>(step)}, &old, &was_there);
      ASSERT_EQ(was_there, want.count(seq) == 1);
      if (was_there) {
        ASSERT_EQ(old.index, want[seq]);
      }
      want[seq] = static_cast<uint32_t>(step);
    }
    ASSERT_EQ(table.size(), want.size());
  }
  size_t seen = 0;
  table.ForEach([&](const SeqTable::Entry&) { seen++; });
  EXPECT_EQ(seen, want.size());
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  for (const auto& [seq, index] : want) EXPECT_EQ(table.Find(seq), SeqTable::kNone);
}

}  // namespace
}  // namespace netroster
