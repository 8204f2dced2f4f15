/*
 * Checks the sharing arithmetic from three sides: groups that grab all they can in turn, exact
 * byte amounts around the cap, and a long random run that tests the reserve promise after each
 * step.
 */
#include "relayd/shares.h"

#include <random>

#include <gtest/gtest.h>

namespace murvane::relayd {
namespace {

// Takes one unit at a time until refused; how many were taken.
int64_t TakeAll(FairShares& s, size_t group) {
  int64_t n = 0;
  while (s.TryTake(group)) {
    ++n;
  }
  return n;
}

TEST(FairSharesTest, BusyGroupsLeaveEveryOtherGroupItsReserve) {
  struct Case {
    const char* why;
    int64_t total;
    size_t groups;
    int64_t cap;
    // With 112 units, 4 groups and a cap of 64 the reserve is 14, so 56 are committed at the
    // start. The first group reaches 64 (committed 106), the second stops at 20 (committed 112),
    // and the last two still get 14 each.
    std::vector<int64_t> greedy;  // what the groups get, taking in turn
  } cases[] = {
      {"one group stops at its cap", 96, 1, 48, {48}},
      {"two groups: the second still gets its cap", 96, 2, 48, {48, 48}},
      {"three groups: the last keeps its reserve", 96, 3, 48, {48, 32, 16}},
      {"four groups", 112, 4, 64, {64, 20, 14, 14}},
      {"more groups than half the pool: caps only", 96, 100, 48, {48, 48, 0}},
  };
  for (const auto& c : cases) {
    FairShares s(c.total, c.groups, c.cap);
    for (size_t g = 0; g < c.greedy.size(); ++g) {
      EXPECT_EQ(TakeAll(s, g), c.greedy[g]) << c.why << ", group " << g;
    }
  }
}

TEST(FairSharesTest, ReleasedUnitsCanBeTakenAgainAndAmountsAreBounded) {
  // Two groups sharing 256 MiB reserve 256 / 4 = 64 MiB each.
  FairShares bytes(int64_t{256} << 20, 2, int64_t{128} << 20);
  EXPECT_EQ(bytes.reserve(), int64_t{64} << 20);
  EXPECT_TRUE(bytes.TryTake(0, int64_t{100} << 20));
  EXPECT_FALSE(bytes.TryTake(0, int64_t{29} << 20));  // past the cap
  EXPECT_TRUE(bytes.TryTake(0, int64_t{28} << 20));
  EXPECT_TRUE(bytes.TryTake(1, int64_t{128} << 20));
  EXPECT_FALSE(bytes.TryTake(1, 1));
  bytes.Release(0, int64_t{28} << 20);
  EXPECT_EQ(bytes.Held(0), int64_t{100} << 20);
  EXPECT_EQ(bytes.HeldTotal(), int64_t{228} << 20);
  EXPECT_TRUE(bytes.TryTake(0, int64_t{28} << 20));
  // Unknown groups and negative amounts take nothing.
  EXPECT_FALSE(bytes.TryTake(2, 1));
  EXPECT_FALSE(bytes.TryTake(0, -1));
}

TEST(FairSharesTest, AnIdleGroupCanAlwaysTakeItsReserve) {
  // The fixed seed gives the same sequence of steps on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  FairShares s(112, 5, 64);
  std::vector<int64_t> held(5, 0);
  for (int step = 0; step < 20000; ++step) {
    size_t g = rng() % 5;
    if (rng() % 3 != 0) {
      int64_t n = 1 + static_cast<int64_t>(rng() % 6);
      if (s.TryTake(g, n)) {
        // The mirror grows only when the take succeeded; otherwise the later releases would not
        // match.
        held[g] += n;
      }
    } else if (held[g] > 0) {
      int64_t n = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(held[g]));
      s.Release(g, n);
      held[g] -= n;
    }
    for (size_t other = 0; other < 5; ++other) {
      // Here the reserve is 112 / 10 = 11, so a group holding 4 must get 7 more. The probe is
      // released at once to leave the state as the mirror has it.
      int64_t missing = s.reserve() - held[other];
      if (missing > 0) {
        ASSERT_TRUE(s.TryTake(other, missing)) << "step " << step << " group " << other;
        s.Release(other, missing);
      }
      ASSERT_LE(held[other], s.cap());
    }
  }
}

}  // namespace
}  // namespace murvane::relayd
