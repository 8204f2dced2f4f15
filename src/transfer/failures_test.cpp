/*
 * Checks what happens to a transfer task after it fails: which identity the failure gets, and when
 * it can be dismissed, retried, listed or expired. The tests fail a task, take the FailureID from
 * its View and hand it back to the registry, which acts when the ID still fits and otherwise
 * answers ErrTaskChanged. Retry and cleanup functions may still be running after the registry call
 * returns, so counters are read after executor.WaitIdle(). The last test covers the reconnect
 * observer of a live task instead.
 */
#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "transfer/task.h"
#include "transfer/test_support.h"

namespace murvane::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RegistryFixture;

class FailureTest : public RegistryFixture {};

// The second Fail differs in note, time and retry function, so each of the four checks would
// notice if it replaced the first failure.
TEST_F(FailureTest, FirstFailureStands) {
  Task t = Send("f", 0);
  int firstRetries = 0;
  t.Fail("网络中断", [&] { ++firstRetries; });
  const View first = t.View();
  // Without this step both failures would carry the same time, and the Finished check could not
  // tell them apart.
  clock.Advance(1s);
  t.Fail("second", nullptr);
  const View second = t.View();
  EXPECT_EQ(second.Note, "网络中断");
  EXPECT_EQ(second.FailureID, first.FailureID);
  EXPECT_EQ(second.Finished, first.Finished);
  EXPECT_TRUE(second.Retryable);
}

TEST_F(FailureTest, FailureIdentitiesAreRandomBase32) {
  // regex_match must cover the whole string, so this fixes the length as well as the alphabet: 26
  // characters of 5 bits each.
  const std::regex shape("[A-Z2-7]{26}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Task t = Send("ids", i);
    t.Fail("x", nullptr);
    const std::string id = t.View().FailureID;
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 50 entries after 50 insertions mean that no two identities were
  // equal.
  EXPECT_EQ(seen.size(), 50u);

  // Without the secure source a failure still gets a usable, distinct identity.
  SetRandomSourceForTesting([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
  Task a = Send("ids-fallback", 0);
  Task b = Send("ids-fallback", 1);
  a.Fail("x", nullptr);
  b.Fail("x", nullptr);
  // The failing source is removed before the checks, so an early exit from one of them cannot
  // leave it installed for later tests.
  SetRandomSourceForTesting(nullptr);
  EXPECT_TRUE(std::regex_match(a.View().FailureID, shape));
  EXPECT_TRUE(std::regex_match(b.View().FailureID, shape));
  EXPECT_NE(a.View().FailureID, b.View().FailureID);
  // The registry must accept a fallback identity like any other. The task ID is the batch and the
  // index joined by a colon.
  ASSERT_TRUE(reg.ResolveFailure("ids-fallback:0", a.View().FailureID, "dismiss"));
}

TEST_F(FailureTest, DismissRemovesAndCleansUpOnce) {
  Task t = Send("d", 0);
  std::atomic<int> cleanups{0};
  // Starts as true, so the later EXPECT_FALSE also fails if the cleanup did not run at all.
  std::atomic<bool> lockHeld{true};
  t.RetryCleanup([&] {
    lockHeld = reg.LockHeldForTesting();
    ++cleanups;
  });
  t.Fail("x", [] {});
  const std::string fid = t.View().FailureID;
  ASSERT_TRUE(reg.ResolveFailure("d:0", fid, "dismiss"));
  executor.WaitIdle();
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_FALSE(lockHeld.load());
  EXPECT_FALSE(Indexed(t));
  // The same call again finds the task gone. It must be refused and must not run the cleanup a
  // second time.
  Status again = reg.ResolveFailure("d:0", fid, "dismiss");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTaskChanged));
  executor.WaitIdle();
  EXPECT_EQ(cleanups.load(), 1);
}

// Whatever the reason for the refusal, the caller gets the same error and the same message.
TEST_F(FailureTest, ResolveRefusesWhatItCannotMatch) {
  Task withRetry = Send("r", 0);
  withRetry.Fail("x", [] {});
  Task noRetry = Send("r", 1);
  noRetry.Fail("x", nullptr);
  Task live = Send("r", 2);
  const std::string fid = withRetry.View().FailureID;
  struct Case {
    const char* name;
    std::string id;
    std::string failureID;
    std::string action;
  };
  const Case cases[] = {
      {"unknown task id", "nope:0", fid, "dismiss"},
      {"empty failure id", "r:0", "", "dismiss"},
      {"another task's failure", "r:1", fid, "dismiss"},
      {"outdated failure id", "r:0", "AAAAAAAAAAAAAAAAAAAAAAAAAA", "dismiss"},
      {"unknown action", "r:0", fid, "delete"},
      {"retry without a retry function", "r:1", noRetry.View().FailureID, "retry"},
      {"a live task has no failure", "r:2", "", "dismiss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = reg.ResolveFailure(c.id, c.failureID, c.action);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrTaskChanged));
    EXPECT_EQ(st.error().message(), "任务状态已变化，请刷新后再试");
  }
  // Two, because r:2 is live and was never failed. The refused calls must leave both real failures
  // listed.
  EXPECT_EQ(reg.FailureIDs().size(), 2u) << "nothing changed";
}

TEST_F(FailureTest, RetryHidesTheFailureWhileItRuns) {
  struct Case {
    const char* name;
    bool reRegisters;
  };
  for (const Case& c :
       {Case{"retry registers a replacement", true}, Case{"retry leaves the task failed", false}}) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("rt-") + (c.reRegisters ? "a" : "b");
    Task t = Send(batch, 0);
    std::promise<void> release;
    // A shared_future can be copied, so the retry lambda can hold its own by value; a plain future
    // would make the lambda move-only.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> lockHeld{true};
    Task replacement;
    t.Fail("x", [&, released] {
      released.wait();  // the test thread leaves the registry alone from here
      lockHeld = reg.LockHeldForTesting();
      if (c.reRegisters) {
        replacement = Send(batch, 0);
      }
    });
    const View before = t.View();
    ASSERT_TRUE(reg.ResolveFailure(batch + ":0", before.FailureID, "retry"));

    EXPECT_THAT(reg.FailureIDs(), ::testing::Not(::testing::Contains(before.FailureID)));
    const View during = t.View();
    EXPECT_FALSE(during.Retryable);
    EXPECT_EQ(during.FailureID, "");
    Status second = reg.ResolveFailure(batch + ":0", before.FailureID, "retry");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrTaskChanged));
    // The cutoff lies an hour ahead and would cover this failure by its time, so the running retry
    // is what keeps the task.
    reg.ExpireFailures(clock.Now() + 1h);
    EXPECT_TRUE(Indexed(t)) << "a retrying task is never expired";

    // Moves the clock so that a renewed failure, which must finish at the current time, differs
    // from the first one.
    clock.Advance(5s);
    // The retry blocks until this is set, so it has to come before WaitIdle or the wait would not
    // end.
    release.set_value();
    executor.WaitIdle();
    EXPECT_FALSE(lockHeld.load());
    if (c.reRegisters) {
      EXPECT_FALSE(Indexed(t));
      EXPECT_TRUE(Indexed(replacement));
      EXPECT_EQ(t.View().FailureID, before.FailureID) << "a replaced task is left alone";
    } else {
      const View after = t.View();
      EXPECT_TRUE(after.Retryable);
      // A retry that ends without a replacement counts as a new failure: new identity, new finish
      // time, retryable again.
      EXPECT_NE(after.FailureID, before.FailureID);
      EXPECT_EQ(after.FailureID.size(), 26u);
      EXPECT_EQ(after.Finished, clock.Now());
      EXPECT_THAT(reg.FailureIDs(), ::testing::Contains(after.FailureID));
    }
  }
}

// Dismissal is all or nothing: the list must equal the registry's sorted one, otherwise none of
// the three failures goes.
TEST_F(FailureTest, DismissFailuresNeedsTheExactList) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(std::vector<std::string>)> edit;
    bool dismissed;
  };
  const Case cases[] = {
      {"exact list", [](auto ids) { return ids; }, true},
      {"one missing",
       [](auto ids) {
         ids.pop_back();
         return ids;
       },
       false},
      {"one extra",
       [](auto ids) {
         // Shaped like a real identity, and Z sorts last in the alphabet, so the list stays sorted
         // and the extra entry is its one defect.
         ids.push_back("ZZZZZZZZZZZZZZZZZZZZZZZZZZ");
         return ids;
       },
       false},
      {"another order",
       [](auto ids) {
         std::swap(ids[0], ids[1]);
         return ids;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("df-") + c.name;
    std::vector<Task> failed;
    std::atomic<int> cleanups{0};
    for (int i = 0; i < 3; ++i) {
      failed.push_back(Recv(batch, i));
      failed.back().RetryCleanup([&] { ++cleanups; });
      failed.back().Fail("x", nullptr);
    }
    // A live task of the same batch must neither appear in the list nor be dismissed with it.
    Task live = Recv(batch, 9);
    std::vector<std::string> ids = reg.FailureIDs();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    Status st = reg.DismissFailures(c.edit(ids));
    EXPECT_EQ(st.has_value(), c.dismissed);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrTaskChanged));
    }
    executor.WaitIdle();
    EXPECT_EQ(cleanups.load(), c.dismissed ? 3 : 0);
    EXPECT_EQ(reg.FailureIDs().size(), c.dismissed ? 0u : 3u);
    EXPECT_TRUE(Indexed(live));
    // After the exact-list case this passes an empty list, which must succeed too.
    ASSERT_TRUE(reg.DismissFailures(reg.FailureIDs()));  // clean slate for the next case
    // The cleanups write to a counter local to this iteration, so they must finish before it goes
    // out of scope.
    executor.WaitIdle();
    (void)live.Control("cancelled");
  }
  EXPECT_TRUE(reg.FailureIDs().empty());
}

// A list read before b failed has one entry against two now, so a stays as well.
TEST_F(FailureTest, DismissFailuresAfterAnotherFailureDismissesNothing) {
  Task a = Send("late", 0);
  a.Fail("x", nullptr);
  auto ids = reg.FailureIDs();
  Task b = Send("late", 1);
  b.Fail("y", nullptr);
  Status st = reg.DismissFailures(ids);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTaskChanged));
  EXPECT_TRUE(Indexed(a));
  EXPECT_TRUE(Indexed(b));
}

TEST_F(FailureTest, ExpiryCutoffIsInclusive) {
  Task t = Send("exp", 0);
  t.Fail("x", nullptr);
  const WallTime finished = *t.View().Finished;
  // One nanosecond before the finish time keeps the task; a cutoff equal to it removes the task.
  reg.ExpireFailures(finished - std::chrono::nanoseconds(1));
  EXPECT_TRUE(Indexed(t));
  reg.ExpireFailures(finished);
  EXPECT_FALSE(Indexed(t));
}

TEST_F(FailureTest, ReconnectObserverSeesChangesOnlyWithoutTheLock) {
  std::vector<bool> seen;
  bool lockHeld = false;
  auto observer = [&](bool r) {
    // The flag is sticky: one call made under the lock is enough to fail the check at the end.
    lockHeld = lockHeld || reg.LockHeldForTesting();
    seen.push_back(r);
  };
  Task t = Send("rc", 0);
  t.ObserveReconnect(observer);
  // Six reports give three calls. The first false is no change from the starting state, and
  // repeated values are dropped.
  for (bool r : {false, true, true, false, false, true}) {
    t.ReportReconnect(r);
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(lockHeld);

  t.FinishUpload({});
  // The last value reported was true, so false would be a change; silence here comes from the
  // task's state, not from dropping repeats.
  t.ReportReconnect(false);
  EXPECT_EQ(seen.size(), 3u) << "never after the task left the live states";

  struct Case {
    const char* name;
    std::function<Task()> make;
  };
  const Case none[] = {
      {"receive", [&] { return Recv("rc", 1); }},
      {"finished send",
       [&] {
         Task f = Send("rc", 2);
         f.Finish(true);
         return f;
       }},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    seen.clear();
    Task other = c.make();
    other.ObserveReconnect(observer);
    other.ReportReconnect(true);
    EXPECT_TRUE(seen.empty());
  }
  Task().ReportReconnect(true);  // an absent task: nothing
}

}  // namespace
}  // namespace murvane::transfer
