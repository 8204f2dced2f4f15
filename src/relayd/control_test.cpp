/*
 * Drives ControlBoard with made-up times, so idle limits are tested without waiting. One test
 * covers the exchange and sweeping, the other the bound on tasks per group.
 */
#include "relayd/control.h"

#include <gtest/gtest.h>

namespace murvane::relayd {
namespace {

using Side = ControlBoard::Side;

TEST(ControlBoardTest, SidesSeeEachOtherAndIdleTasksAreSwept) {
  ControlBoard board;
  MonoTime t0{};
  auto first = board.Exchange("home", "t", Side::kSend, {"paused", "g1"}, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "");
  auto other = board.Exchange("home", "t", Side::kReceive, {"running", ""}, t0);
  EXPECT_EQ(other->state, "paused");
  EXPECT_EQ(other->group, "g1");
  // The same task id in another group starts blank, so groups do not share entries.
  EXPECT_EQ(board.Exchange("work", "t", Side::kReceive, {"running", ""}, t0)->state, "");

  // One second short of the limit, both tasks stay.
  board.Sweep(t0 + ControlBoard::kIdleLimit - std::chrono::seconds(1));
  EXPECT_EQ(board.Size(), 2u);
  (void)board.Exchange("home", "t", Side::kSend, {"running", ""}, t0 + std::chrono::minutes(5));
  // Home was last seen at 5 minutes and is idle for 5; work has been idle for the full 10, which
  // is enough to be dropped.
  board.Sweep(t0 + ControlBoard::kIdleLimit);
  EXPECT_EQ(board.Size(), 1u);  // work's task went, home's was refreshed
  EXPECT_EQ(board.Exchange("home", "t", Side::kReceive, {"paused", ""}, t0)->state, "running");
}

TEST(ControlBoardTest, AGroupHoldsABoundedNumberOfTasks) {
  ControlBoard board;
  MonoTime t0{};
  for (size_t i = 0; i < ControlBoard::kMaxTasksPerGroup; ++i) {
    ASSERT_TRUE(board.Exchange("home", std::to_string(i), Side::kSend, {"running", ""}, t0));
  }
  EXPECT_FALSE(board.Exchange("home", "one-more", Side::kSend, {"running", ""}, t0));
  // Task "7" already exists, so the full group still takes its report.
  EXPECT_TRUE(board.Exchange("home", "7", Side::kReceive, {"running", ""}, t0));
  EXPECT_TRUE(board.Exchange("work", "one-more", Side::kSend, {"running", ""}, t0));
}

}  // namespace
}  // namespace murvane::relayd
