/*
 * Exercises the one-shot latch, the single-place wake slot, the generation-counted change signal,
 * waits on several signals at once, and timers on a fake and on the system clock. A wait that
 * another thread must end gets a ceiling of 10 s and returns as soon as the signal arrives. The
 * FakeClock cases move time by hand instead of sleeping.
 */
#include "core/signals.h"

#include <gtest/gtest.h>

#include <thread>

namespace murvane {
namespace {

using namespace std::chrono_literals;

TEST(Latch, LaterWaitersSeeItAtOnce) {
  Latch latch;
  EXPECT_FALSE(latch.Fired());
  EXPECT_TRUE(latch.Fire());
  EXPECT_FALSE(latch.Fire());
  latch.Wait();
  EXPECT_TRUE(latch.WaitFor(0ms));
  int ran = 0;
  // On a latch that has fired already, the callback runs inside OnFire and the id is 0, since
  // nothing stays registered.
  EXPECT_EQ(latch.OnFire([&] { ++ran; }), 0u);
  EXPECT_EQ(ran, 1);
}

TEST(Latch, RemovedCallbacksDoNotRun) {
  Latch latch;
  int ran = 0;
  auto id = latch.OnFire([&] { ++ran; });
  latch.OnFire([&] { ran += 10; });
  EXPECT_TRUE(latch.RemoveCallback(id));
  latch.Fire();
  EXPECT_EQ(ran, 10);
}

TEST(WakeSlot, HoldsAtMostOneWakeUp) {
  WakeSlot slot;
  EXPECT_TRUE(slot.Post());
  EXPECT_FALSE(slot.Post());
  EXPECT_TRUE(slot.TryTake());
  EXPECT_FALSE(slot.TryTake());
}

TEST(ChangeSignal, WakesWaitersOfTheCurrentGeneration) {
  ChangeSignal signal;
  uint64_t seen = signal.Generation();
  std::thread notifier([&] { signal.Notify(); });
  // seen was read before the thread started, so a Notify that lands before this wait still counts
  // as newer.
  EXPECT_TRUE(signal.WaitNewerThan(seen, 10s));
  notifier.join();
  EXPECT_FALSE(signal.WaitNewerThan(signal.Generation(), 1ms));
}

TEST(WaitAny, ReturnsTheFirstReadySignalInOrder) {
  Latch stop;
  WakeSlot work;
  work.Post();
  stop.Fire();
  EXPECT_EQ(WaitAny({&stop, &work}), 0u);
  // Both signals are ready, so the place in the list decides. The call above must leave the slot
  // untaken, or this one would return 1 for the latch.
  EXPECT_EQ(WaitAny({&work, &stop}), 0u);  // takes the slot
  EXPECT_FALSE(work.TryTake());
}

TEST(WaitAny, TimesOutOnTheGivenClock) {
  FakeClock clock;
  WakeSlot never;
  // A wait on one signal can never return index 7, so finding it unchanged shows that the waiter
  // has not finished.
  std::optional<size_t> got = 7;
  std::thread waiter([&] { got = WaitAny({&never}, 450ms, clock); });
  // The waiter must have set its timer before time moves; otherwise its 450 ms would start later
  // and the two steps would not reach the end.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(449ms);
  EXPECT_EQ(got, std::optional<size_t>(7));
  clock.Advance(1ms);
  waiter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(WaitAny, WakesOnASignalFromAnotherThread) {
  Latch stop;
  WakeSlot work;
  ChangeSignal change;
  auto watch = change.NewerThan(change.Generation());
  std::thread poster([&] { change.Notify(); });
  EXPECT_EQ(WaitAny({&stop, &work, &watch}, 10s), 2u);
  poster.join();
  std::thread slot_poster([&] { work.Post(); });
  EXPECT_EQ(WaitAny({&stop, &work}, 10s), 1u);
  slot_poster.join();
}

TEST(FakeClock, RunsTimersInDueOrderAndStopsThem) {
  FakeClock clock;
  std::vector<int> order;
  auto t1 = clock.AfterFunc(2s, [&] { order.push_back(2); });
  auto t2 = clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto t3 = clock.AfterFunc(3s, [&] { order.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  WallTime start = clock.Now();
  clock.Advance(5s);
  // The clock passes all three due times, yet 3 is missing because t3 was stopped first.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(t1->Stop());
  EXPECT_EQ(clock.Now() - start, 5s);
}

TEST(SystemClock, TimersFire) {
  Latch fired;
  SystemClock().AfterFunc(1ms, [&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(10s));
}

}  // namespace
}  // namespace murvane
