// The taskbar frame: the arithmetic of TaskbarProgress over task samples,
// and the send flow's frame with its lock, its exit and its preparing state.
#include <future>

#include "app/messages.h"
#include "app/send/send_flow_test_util.h"
#include "app/startup/tray_app.h"

namespace murvane::app {
namespace {

using namespace testing;

// A sending task with all other flags left at their defaults; a test sets the flag it needs on the
// returned copy.
transfer::TaskbarSample Sample(int group, int64_t size, int64_t bytes) {
  transfer::TaskbarSample s;
  s.Group = group;
  s.Sending = true;
  s.Size = size;
  s.Bytes = bytes;
  return s;
}

TEST(TaskbarProgress, Frames) {
  auto paused = Sample(1, 100, 50);
  paused.Paused = true;
  auto reconnecting = Sample(2, 100, 10);
  reconnecting.Reconnecting = true;
  auto gap = Sample(1, 100, 100);
  gap.Gap = true;
  auto done = Sample(1, 100, 100);
  done.Done = true;
  auto receiving = Sample(3, 100, 30);
  receiving.Sending = false;
  auto over = Sample(1, 100, 500);

  struct Case {
    const char* name;
    std::vector<transfer::TaskbarSample> samples;
    bool waiting;
    std::string scope, color;
    TaskbarFrame want;
  };
  // The percentage is taken over the summed bytes and sizes: paused 50 of 100 and reconnecting 10
  // of 100 give 60 of 200, so 30, and one task that isn't paused makes the state running. In the
  // gap case 200 of 200 would be 100 but is held at 99. In the last case the invalid colour also
  // discards the "send" scope, which is why the receiving task still shows.
  const std::vector<Case> cases = {
      {"nothing", {}, false, "all", "#112233", {}},
      {"waiting", {}, true, "all", "#112233", {"waiting", 0, "#112233"}},
      {"waiting is not shown for receives", {}, true, "receive", "#112233", {}},
      {"running half", {Sample(1, 200, 100)}, false, "send", "#112233", {"running", 50, "#112233"}},
      {"bytes beyond the size count as the size",
       {over},
       false,
       "all",
       "#112233",
       {"running", 100, "#112233"}},
      {"done group only", {done}, false, "all", "#112233", {}},
      {"paused", {paused}, false, "all", "#112233", {"paused", 50, "#112233"}},
      {"paused and reconnecting",
       {paused, reconnecting},
       false,
       "all",
       "#112233",
       {"running", 30, "#112233"}},
      {"a gap caps at 99",
       {gap, Sample(1, 100, 100)},
       false,
       "all",
       "#112233",
       {"running", 99, "#112233"}},
      {"scope send leaves receives out", {receiving}, false, "send", "#112233", {}},
      {"bad colour falls back with the scope",
       {receiving},
       false,
       "send",
       "red",
       {"running", 30, "#FF8A1F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TaskbarProgress(c.samples, c.waiting, c.scope, c.color);
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.Percent, c.want.Percent);
    EXPECT_EQ(got.Color, c.want.Color);
  }
}

class TaskbarFrameFlow : public FlowFixture {
 protected:
  void SetUp() override { Build(1, false); }
};

TEST_F(TaskbarFrameFlow, ReturnsFalseWhileMuIsHeld) {
  std::pair<TaskbarFrame, bool> got;
  {
    std::lock_guard lock(flow_.mu);
    // Called from another thread because a thread must not try to lock a plain mutex it already
    // holds. Waiting for the result inside this block keeps the lock held for the whole call.
    got = std::async(std::launch::async, [&] { return flow_.taskbarFrame(); }).get();
  }
  EXPECT_FALSE(got.second);
  EXPECT_EQ(got.first, TaskbarFrame{});
  EXPECT_TRUE(flow_.taskbarFrame().second);
}

TEST_F(TaskbarFrameFlow, ShowsNothingDuringExitEvenWithATransfer) {
  auto task =
      registry_.BeginForPeer("b_0123456789ab", 0, 1, "a.txt", "Phone", 1000, true, kPeer, kSelf);
  task.Add(250);
  // Taken before the exit flag is set, to prove the transfer is visible: 250 of 1000 bytes is 25
  // percent. Without it the empty frame below could just mean that no task was found.
  auto running = flow_.taskbarFrame();
  ASSERT_TRUE(running.second);
  EXPECT_EQ(running.first.State, "running");
  EXPECT_EQ(running.first.Percent, 25);

  {
    std::lock_guard lock(flow_.mu);
    flow_.exiting = true;
  }
  auto exiting = flow_.taskbarFrame();
  // True with an empty frame means there is nothing to show, unlike the false returned when the
  // lock is busy.
  EXPECT_TRUE(exiting.second);
  EXPECT_EQ(exiting.first, TaskbarFrame{});
}

TEST_F(TaskbarFrameFlow, ASendBeingSetUpShowsAFrameWithoutATask) {
  // Baseline: with no task and no active selection the frame is empty but valid, so the later
  // change comes from the selection alone.
  EXPECT_EQ(flow_.taskbarFrame(), std::make_pair(TaskbarFrame{}, true));
  sendSelection sel;
  sel.displayPhase = std::string(messages::kPhaseStarting);
  {
    std::lock_guard lock(flow_.mu);
    // The map keeps the address of a local variable, and taskbarFrame reads the phase through it,
    // so the entry must not outlive this test body.
    flow_.active.emplace(&sel, CancelFunc{});
  }
  auto got = flow_.taskbarFrame();
  {
    std::lock_guard lock(flow_.mu);
    // Removed before the assertion, since a failing ASSERT_TRUE returns at once and would leave
    // the flow with a dangling pointer.
    flow_.active.erase(&sel);
  }
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.first, (TaskbarFrame{"waiting", 0, "#FF8A1F"}));
}

}  // namespace
}  // namespace murvane::app
