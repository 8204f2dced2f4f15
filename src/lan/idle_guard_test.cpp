#include "lan/idle_guard.h"

#include <atomic>

#include <gtest/gtest.h>

#include "core/executor.h"

namespace murvane::lan {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class IdleGuardTest : public ::testing::Test {
 protected:
  // Steps the fake clock one tick at a time, each once the watcher has armed
  // its next tick, so every tick is looked at.
  void Tick(int n, Duration tick = seconds(1)) {
    for (int i = 0; i < n; ++i) {
      auto until = std::chrono::steady_clock::now() + seconds(10);
      while (clock_.PendingTimers() == 0 && !fired_.load()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no tick armed at " << i;
        std::this_thread::yield();
      }
      if (fired_.load()) {
        return;
      }
      clock_.Advance(tick);
    }
  }
  std::shared_ptr<IdleGuard> Make(transfer::Task task, Duration limit = seconds(120)) {
    return NewIdleGuard(
        Context::Background(), task, limit, [this] { fired_.store(true); }, clock_);
  }
  transfer::Task NewTask() {
    return registry_.BeginForPeer("b1", 0, 1, "a.bin", "Phone", 100, false, "phone-1", "win-1");
  }

  FakeClock clock_;
  Executor executor_{2};
  transfer::Registry registry_{clock_, executor_};
  std::atomic<bool> fired_{false};
};

TEST_F(IdleGuardTest, TickIntervals) {
  EXPECT_EQ(IdleGuard::TickInterval(seconds(120)), seconds(1));
  EXPECT_EQ(IdleGuard::TickInterval(seconds(2)), milliseconds(400));
  EXPECT_EQ(IdleGuard::TickInterval(milliseconds(1)), milliseconds(1));
}

TEST_F(IdleGuardTest, SlowProgressLivesAndAStallIsCut) {
  auto guard = Make(NewTask());
  guard->Start();
  for (int i = 0; i < 3; ++i) {  // a byte every 100 s
    Tick(100);
    guard->MarkProgress();
  }
  EXPECT_FALSE(fired_.load());
  Tick(119);
  EXPECT_FALSE(fired_.load());
  Tick(3);
  guard->Stop();
  EXPECT_TRUE(fired_.load());
}

TEST_F(IdleGuardTest, HeldTimeDoesNotCountUntilThePauseGoesStale) {
  auto task = NewTask();
  auto guard = Make(task);
  guard->Start();
  ASSERT_TRUE(task.Control(std::string(transfer::kPaused)));
  // The pause counts as held for 90 s; the mark follows it, so the cut comes
  // 120 s after the pause went stale, not 120 s after the start.
  Tick(200);
  EXPECT_FALSE(fired_.load());
  Tick(20);
  guard->Stop();
  EXPECT_TRUE(fired_.load());
}

TEST_F(IdleGuardTest, CancelledTaskCutsAtOnceEvenWithProgress) {
  auto task = NewTask();
  auto guard = Make(task);
  guard->Start();
  Tick(5);
  ASSERT_TRUE(task.Control(std::string(transfer::kCancelled)));
  guard->MarkProgress();
  Tick(2);
  guard->Stop();
  EXPECT_TRUE(fired_.load());
}

TEST_F(IdleGuardTest, BeforeStart) {
  {
    auto guard = Make(transfer::Task{});
    guard->Stop();
    EXPECT_FALSE(fired_.load());
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto guard = NewIdleGuard(
      ctx, transfer::Task{}, seconds(120), [this] { fired_.store(true); }, clock_);
  cancel();
  Latch ran;
  guard = NewIdleGuard(
      ctx, transfer::Task{}, seconds(120), [&ran] { ran.Fire(); }, clock_);
  EXPECT_TRUE(ran.WaitFor(seconds(10)));
  guard->Stop();
}

// Each test runs in a process of its own, so the watcher thread is not yet
// started here: the system refuses it, as under a tight process limit.
TEST_F(IdleGuardTest, AWatcherThatCannotStartCutsAtStartAndTheNextGuardTriesAgain) {
  SetWatcherStartHookForTesting([] { return false; });
  auto unwatched = Make(NewTask());
  EXPECT_FALSE(fired_.load());
  unwatched->Start();  // nothing thrown, on this thread or a timer's
  EXPECT_TRUE(fired_.load());
  unwatched->Stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  fired_.store(false);
  SetWatcherStartHookForTesting(nullptr);
  auto watched = Make(NewTask(), seconds(2));
  watched->Start();
  Tick(4, milliseconds(400));
  EXPECT_FALSE(fired_.load());
  Tick(3, milliseconds(400));
  watched->Stop();
  EXPECT_TRUE(fired_.load());
}

}  // namespace
}  // namespace murvane::lan
