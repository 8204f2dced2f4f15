/*
 * Checks how an end spreads from a context to its children, which error and cause it leaves
 * behind, and how deadlines, values and sleeps behave. The tests that measure time put a FakeClock
 * under the background context with WithClock, so time moves only when they call Advance. Where a
 * second thread sleeps, the test waits for its timer first and joins the thread before it reads
 * the result. The last two tests let real threads compete, to check that no end is lost.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace murvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Alive());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  int calls = 0;
  grandchild.OnDone([&] { ++calls; });

  // Cancels the middle of the chain: the end must reach grandchild below, while parent above stays
  // alive.
  cancel_child();
  EXPECT_TRUE(parent.Alive());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrContextCanceled));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.Done().Fired());
  EXPECT_EQ(calls, 1);

  cancel_child();  // a second cancel changes nothing
  EXPECT_EQ(calls, 1);
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent has already ended, so no later signal will reach this child; WithCancel has to hand
  // it the end at creation.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_FALSE(child.Alive());
  cancel_child();
}

TEST(Context, CauseIsKeptApartFromErr) {
  const Error reason = Error::Sentinel("user quit");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(reason);
  EXPECT_TRUE(ctx.Err()->Is(ErrContextCanceled));
  EXPECT_TRUE(ctx.Cause()->Is(reason));
  EXPECT_TRUE(child.Cause()->Is(reason));
  cancel_child();
}

TEST(Context, DeadlineOnTheFakeClockGivesDeadlineExceeded) {
  FakeClock clock;
  Context base = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithTimeout(base, 2500ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // One millisecond short of 2500 the context still lives; 2499 + 1 reaches the deadline exactly,
  // and that already counts as passed.
  clock.Advance(2499ms);
  EXPECT_TRUE(ctx.Alive());
  clock.Advance(1ms);
  ASSERT_FALSE(ctx.Alive());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.Err()->Is(ErrContextCanceled));
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  cancel();
  cancel_child();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));  // a later cancel does not rewrite it
}

TEST(Context, AChildDeadlineNeverOutlivesTheParentDeadline) {
  FakeClock clock;
  auto [outer, cancel_outer] = WithTimeout(WithClock(Context::Background(), clock), 1s);
  auto [inner, cancel_inner] = WithTimeout(outer, 10s);
  // inner asks for 10 s but outer ends at 1 s, so the earlier deadline is reported for both.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  clock.Advance(1s);
  EXPECT_TRUE(inner.Err()->Is(ErrDeadlineExceeded));
  cancel_outer();
  cancel_inner();
}

TEST(Context, CancelStopsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(WithClock(Context::Background(), clock), 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, ValuesAreFoundThroughChildren) {
  static const int key = 0;
  Context with = WithValue(Context::Background(), &key, std::string("observer"));
  auto [child, cancel] = WithCancel(with);
  const std::any* v = child.Value(&key);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*v), "observer");
  // Both keys hold 0, so only their addresses tell them apart; the lookup goes by pointer, not by
  // the int behind it.
  static const int other = 0;
  EXPECT_EQ(child.Value(&other), nullptr);
  cancel();
}

TEST(Context, SleepForEndsEarlyOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
  std::atomic<bool> done{false};
  Status result = Ok();
  std::thread sleeper([&, c = ctx] {
    result = c.SleepFor(1h);
    done = true;
  });
  // Waits until the sleep has set its timer; a cancel before that could end the context before
  // SleepFor starts, and waking a running sleep would go untested.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  sleeper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrContextCanceled));
}

TEST(Context, SleepForReturnsOkWhenTheTimePasses) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  // Starts as a failure, so the last check passes only when SleepFor has stored a success.
  Status result = Fail("not run");
  std::thread sleeper([&] { result = ctx.SleepFor(30s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  sleeper.join();
  EXPECT_TRUE(result);
}

TEST(Context, ConcurrentCancelsAndChildrenDoNotRace) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, r = root] {
      for (int j = 0; j < 200; ++j) {
        auto [c, cancel] = WithCancel(r);
        c.OnDone([&] { ended.fetch_add(1); });
        // Even children are cancelled here, odd ones end only through root, either by cancel_root
        // or by being born ended. OnDone runs its function in both cases, so each of the 8 * 200 =
        // 1600 children counts once.
        if (j % 2 == 0) {
          cancel();
        }
      }
    });
  }
  cancel_root();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ended.load(), 8 * 200);
}

// A value added while another thread cancels (or times out) the context
// neither races nor loses the end.
TEST(Context, ValuesAddedWhileTheContextEndsDoNotRace) {
  static const int kKey = 0;
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    std::thread canceller([c = cancel] { c(); });
    Context child = WithValue(ctx, &kKey, i);
    canceller.join();
    EXPECT_TRUE(child.Done().WaitFor(std::chrono::seconds(5)));
    EXPECT_FALSE(child.Alive());
  }
}

}  // namespace
}  // namespace murvane
