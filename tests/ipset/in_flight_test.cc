// The bound on requests in flight, without the socket.
#include "ipset/in_flight.h"

#include <vector>

#include <gtest/gtest.h>

namespace netroster {
namespace {

TEST(InFlightBoundTest, HalvesOnDropsAndGrowsBack) {
  struct Step {
    char op;      // 'S': Shrink(n); 'F': Finished() n times
    size_t n;
    uint32_t want;  // the bound afterwards
  };
  struct Case {
    const char* name;
    uint32_t ceiling;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"halves from what was in flight", 64, {{'S', 2, 1}, {'S', 40, 1}}},
      {"more in flight than the bound halves the bound", 8, {{'S', 100, 4}, {'S', 100, 2}}},
      {"nothing in flight changes nothing", 8, {{'S', 0, 8}, {'S', 3, 1}, {'S', 0, 1}}},
      {"grows by one each time as many as it allows finished, up to the ceiling", 4,
       {{'S', 4, 2}, {'F', 1, 2}, {'F', 1, 3}, {'F', 2, 3}, {'F', 1, 4}, {'F', 10, 4}}},
      {"a drop while growing starts the count again", 8, {{'S', 8, 4}, {'F', 3, 4}, {'S', 4, 2}, {'F', 1, 2}, {'F', 1, 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InFlightBound b(c.ceiling);
    EXPECT_EQ(b.limit(), c.ceiling);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      if (s.op == 'S') {
        b.Shrink(s.n);
      } else {
        for (size_t k = 0; k < s.n; k++) b.Finished();
      }
      EXPECT_EQ(b.limit(), s.want) << "after step " << i;
    }
  }
}

TEST(InFlightBoundTest, RoomLeftUnderTheBound) {
  InFlightBound b(3);
  EXPECT_EQ(b.Room(0), 3u);
  EXPECT_EQ(b.Room(2), 1u);
  EXPECT_EQ(b.Room(3), 0u);
  b.Shrink(3);  // to one
  EXPECT_EQ(b.Room(2), 0u);  // more out than the bound allows: no room, not a wrap
}

}  // namespace
}  // namespace netroster
