/*
 * Checks the display side of tasks against exact values: tasks are made through the registry
 * fixture, its clock is advanced by hand, and the view, snapshot, taskbar samples or JSON is then
 * read back. The clock moves only when a test moves it, so speeds, idle times and start order are
 * exact. The JSON tests pin the process's time zone for their duration, since the text carries the
 * local offset. The time format cases need no registry and pass their offsets directly.
 */
#include <cstdlib>
#include <ctime>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "transfer/task.h"
#include "transfer/test_support.h"
#include "transfer/time_format.h"

namespace murvane::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RegistryFixture;

class ViewTest : public RegistryFixture {};

TEST_F(ViewTest, SpeedShowsOnlyWhileRunningAndRecentlyActive) {
  Task t = Send("v", 0, "peer-a", 0);
  t.Route("stream");
  clock.Advance(1s);
  // 1000 bytes one second after the start make 1000 bytes per second.
  t.Add(1000);
  ASSERT_EQ(t.View().Speed, 1000);

  clock.Advance(1s);
  EXPECT_EQ(t.View().IdleSeconds, 1);
  EXPECT_EQ(t.View().Speed, 1000);
  // Three seconds have now passed since the last Add, so the stored 1000 is still there but must
  // no longer show.
  clock.Advance(2s);
  EXPECT_EQ(t.View().IdleSeconds, 3);
  EXPECT_EQ(t.View().Speed, 0) << "idle for 2 s or more";

  t.Add(9);  // 9 bytes over the 3 s since the last sample
  EXPECT_EQ(t.View().IdleSeconds, 0);
  EXPECT_EQ(t.View().Speed, 3);

  Remote(t, "paused");
  EXPECT_TRUE(t.View().RemotePaused);
  EXPECT_EQ(t.View().Speed, 0) << "held by the peer";
  // The peer's hold is lifted first, leaving the local pause as the only reason for a zero speed.
  Remote(t, "running");
  ASSERT_TRUE(t.Control("paused"));
  EXPECT_EQ(t.View().Speed, 0) << "paused here";
  EXPECT_EQ(t.View().State, "paused");
}

TEST_F(ViewTest, IdleCountsFromStartedUntilSomethingMoves) {
  Task t = Recv("idle", 0);
  // Half a second over, to show that idle time is cut down to whole seconds rather than rounded.
  clock.Advance(7500ms);
  EXPECT_EQ(t.View().IdleSeconds, 7);
  t.Add(1);
  EXPECT_EQ(t.View().IdleSeconds, 0);
}

TEST_F(ViewTest, ComputedFlagsFollowLiveness) {
  Task done = Recv("flags", 0);
  Remote(done, "paused");
  // Both holds are seen as true while the task is live, so the false values after Finish can only
  // come from its end.
  ASSERT_TRUE(reg.Apply({"flags:0"}, "paused", true));
  EXPECT_TRUE(done.View().RemotePaused);
  EXPECT_TRUE(done.View().WholePaused);
  done.Finish(true);  // a group pause is released by the end, the peer's is not
  // The peer's pause is still stored after the end; the view hides it because the task is no
  // longer live.
  ASSERT_TRUE(Locked(done, [](auto&, internal::TaskState& s) { return s.remote == "paused"; }));
  EXPECT_FALSE(done.View().RemotePaused);
  EXPECT_FALSE(done.View().WholePaused);
}

TEST_F(ViewTest, FailedTaskShowsRetryUntilRetrying) {
  Task t = Send("fr", 0);
  std::promise<void> release;
  // The retry callback blocks on this future, which keeps the task in its retrying state while the
  // view is read. A shared_future can be copied, so the lambda holding it can be too.
  std::shared_future<void> released = release.get_future().share();
  t.Fail("x", [released] { released.wait(); });
  View v = t.View();
  EXPECT_TRUE(v.Retryable);
  EXPECT_EQ(v.FailureID.size(), 26u);
  ASSERT_TRUE(reg.ResolveFailure("fr:0", v.FailureID, "retry"));
  v = t.View();
  EXPECT_FALSE(v.Retryable);
  EXPECT_EQ(v.FailureID, "");
  // The callback has to be let go before WaitIdle, which would otherwise wait on work that cannot
  // end.
  release.set_value();
  executor.WaitIdle();
}

TEST_F(ViewTest, SnapshotListsWhatIsShown) {
  Task first = Recv("s1", 0);
  first.Finish(true);
  // Each task starts at a different second, so the order expected at the end follows from start
  // times alone.
  clock.Advance(1s);
  Task second = Recv("s1", 1);
  second.Finish(true);
  EXPECT_TRUE(reg.Snapshot().empty()) << "finished tasks alone are not shown";

  clock.Advance(1s);
  Task cancelled = Recv("s1", 2);
  ASSERT_TRUE(cancelled.Control("cancelled"));
  EXPECT_TRUE(reg.Snapshot().empty()) << "cancelled tasks neither count nor show";

  clock.Advance(1s);
  Task failed = Recv("s1", 3);
  // One failed task is enough to bring the two finished ones back into the list.
  failed.Fail("x", nullptr);
  // "s1:10" sorts before "s1:3" in the index: the sort must do the work.
  clock.Advance(1s);
  Task later = Send("s1", 10);
  std::vector<std::string> ids;
  for (const auto& v : reg.Snapshot()) {
    ids.push_back(v.ID);
  }
  // The cancelled "s1:2" stays out even now that the list is shown.
  EXPECT_EQ(ids, (std::vector<std::string>{"s1:0", "s1:1", "s1:3", "s1:10"}));
}

TEST_F(ViewTest, TaskbarSamples) {
  // A failed task is not live, so the answer is a successful read with no samples.
  Task failedOnly = Send("tb0", 0);
  failedOnly.Fail("x", nullptr);
  auto [empty, ok] = reg.TaskbarSnapshot();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(empty.empty()) << "nothing live";

  Task item0 = Send("tb", 0, "peer-a", 50);
  item0.Route("lan");
  // Done, but still sampled because other tasks are live, and with its bytes equal to its size of
  // 50.
  item0.FinishUpload({});
  Task item1 = Send("tb", 1, "peer-a", 80);  // queued: no route, no bytes
  Task otherBatch = Send("tb2", 0, "peer-a");
  otherBatch.Route("p2p");
  otherBatch.Add(10);
  Task fromB = Recv("tb", 0, "peer-b");
  // This is the only held task among the samples, which the count of paused ones further down
  // relies on.
  ASSERT_TRUE(fromB.Control("paused"));
  Task fromC = Recv("tb", 1, "peer-c");
  Task gap = Recv("gap:0123", 0, "peer-b");
  Task cancelled = Send("tb", 5);
  ASSERT_TRUE(cancelled.Control("cancelled"));

  auto [samples, ok2] = reg.TaskbarSnapshot();
  ASSERT_TRUE(ok2);
  // The six are item0, item1, otherBatch, fromB, fromC and gap.
  ASSERT_EQ(samples.size(), 6u) << "failed and cancelled tasks are left out";
  // Identify samples by their distinguishing fields.
  auto find = [&](bool sending, int64_t size, int64_t bytes, bool done) {
    for (const auto& s : samples) {
      if (s.Sending == sending && s.Size == size && s.Bytes == bytes && s.Done == done) {
        return s;
      }
    }
    // ADD_FAILURE records the miss and carries on; an ASSERT macro returns nothing and so cannot
    // be used in a lambda that returns a sample.
    ADD_FAILURE() << "no sample";
    return TaskbarSample{};
  };
  TaskbarSample s0 = find(true, 50, 50, true);
  TaskbarSample s1 = find(true, 80, 0, false);
  EXPECT_EQ(s0.Group, s1.Group) << "one batch to one peer";
  EXPECT_TRUE(s1.Queued);
  EXPECT_FALSE(s0.Queued);
  TaskbarSample s2 = find(true, 100, 10, false);
  EXPECT_NE(s2.Group, s0.Group) << "another batch to the same peer";
  std::set<int> receiveGroups;
  int gaps = 0;
  for (const auto& s : samples) {
    if (!s.Sending) {
      receiveGroups.insert(s.Group);
      gaps += s.Gap ? 1 : 0;
      EXPECT_FALSE(s.Queued) << "only sends queue";
    }
    EXPECT_GE(s.Group, 1);
    // Six samples make five groups, as only item0 and item1 share batch, peer and direction.
    EXPECT_LE(s.Group, 5);
  }
  EXPECT_EQ(receiveGroups.size(), 3u) << "the same batch from two peers, and the gap";
  EXPECT_EQ(gaps, 1);
  int paused = 0;
  for (const auto& s : samples) {
    paused += s.Paused ? 1 : 0;
  }
  EXPECT_EQ(paused, 1);

  // item1 still has no route and no bytes, so only the note can turn Queued off.
  item1.Note("正在重连（第 2 次）");
  auto [after, ok3] = reg.TaskbarSnapshot();
  ASSERT_TRUE(ok3);
  bool sawReconnecting = false;
  for (const auto& s : after) {
    if (s.Sending && s.Size == 80) {
      EXPECT_TRUE(s.Reconnecting);
      EXPECT_FALSE(s.Queued);
      sawReconnecting = true;
    }
  }
  EXPECT_TRUE(sawReconnecting);
}

// Each row after the first changes one part of the group key against the same base task, so a part
// dropped from the key would make its row fail.
TEST_F(ViewTest, TaskbarGroupKey) {
  struct Case {
    const char* name;
    const char* batch;
    const char* peer;
    const char* local;
    bool sending;
    bool sameGroup;
  };
  const Case cases[] = {
      {"same batch, peer, local id and direction", "k", "peer-a", "me", true, true},
      {"another batch", "k2", "peer-a", "me", true, false},
      {"another peer", "k", "peer-b", "me", true, false},
      {"another local id", "k", "peer-a", "me-2", true, false},
      {"the other direction", "k", "peer-a", "me", false, false},
  };
  // Both tasks are cancelled at the end of a round, which leaves the next round with exactly two
  // samples.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task base = reg.BeginForPeer("k", 0, 2, "x", "Phone", 10, true, "peer-a", "me");
    Task other = reg.BeginForPeer(c.batch, 1, 2, "x", "Phone", 20, c.sending, c.peer, c.local);
    auto [samples, ok] = reg.TaskbarSnapshot();
    ASSERT_TRUE(ok);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].Group == samples[1].Group, c.sameGroup);
    // The set is sorted and drops duplicates: its first element is the lowest number and its last
    // the highest, and in a shared group both are 1.
    std::set<int> numbers{samples[0].Group, samples[1].Group};
    EXPECT_EQ(*numbers.begin(), 1) << "numbers start at 1";
    EXPECT_EQ(*numbers.rbegin(), c.sameGroup ? 1 : 2);
    (void)base.Control("cancelled");
    (void)other.Control("cancelled");
  }
}

// Each kind of hold is applied alone to a fresh task, so every one must set Paused without help
// from the others.
TEST_F(ViewTest, TaskbarPausedCoversEveryHold) {
  struct Case {
    const char* name;
    std::function<void(ViewTest&, Task&)> hold;
  };
  const Case cases[] = {
      {"local pause", [](ViewTest&, Task& t) { (void)t.Control("paused"); }},
      {"peer pause", [](ViewTest& f, Task& t) { f.Remote(t, "paused"); }},
      {"inherited group pause", [](ViewTest& f, Task& t) { f.RemoteGroup(t, "9/paused"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = Send(std::string("tp-") + c.name, 0);
    c.hold(*this, t);
    auto [samples, ok] = reg.TaskbarSnapshot();
    ASSERT_TRUE(ok);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_TRUE(samples[0].Paused);
    (void)t.Control("cancelled");
  }
}

TEST_F(ViewTest, TaskbarSnapshotNeverWaitsForTheLock) {
  Task t = Send("busy", 0);
  // Starts as true, the opposite of what is expected, so the check fails if the callback never
  // runs.
  std::pair<std::vector<TaskbarSample>, bool> during{{}, true};
  // A bound context's cancel runs under the registry lock: ask from another
  // thread while it is held.
  auto [ctx, cancel] = t.Bind(Context::Background());
  // The join keeps the lock held until the other thread has its answer. A snapshot that waited for
  // the lock would therefore deadlock here.
  ctx.OnDone([&] { std::thread([&] { during = reg.TaskbarSnapshot(); }).join(); });
  ASSERT_TRUE(t.Control("cancelled"));
  EXPECT_FALSE(during.second);
  EXPECT_TRUE(during.first.empty());
  EXPECT_TRUE(reg.TaskbarSnapshot().second);
}

// Sets TZ for the whole process and puts the former value back on destruction. An empty old_ means
// TZ was not set, so it is removed again rather than set to an empty string.
class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      // Copied, because setenv may invalidate the pointer getenv returned.
      old_ = old;
    }
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again by itself, so every change is followed by
    // tzset.
    tzset();
  }
  ~TimeZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(ViewTest, JsonFormKeepsTheFieldOrder) {
  TimeZoneGuard utc("UTC0");
  Task t = Send("json", 1, "peer-a", 10);
  t.Route("lan");
  std::string running = WriteJson(ViewJson(t.View()));
  // Comparing the whole text pins the order of the keys as well as their values, and shows that
  // FailureID is absent from a task that has not failed.
  EXPECT_EQ(running, R"({"ID":"json:1","Batch":"json","Name":"item","Peer":"Phone","Route":"lan",)"
                     R"("State":"running","Index":1,"Total":2,"Size":10,"Bytes":0,"Speed":0,)"
                     R"("IdleSeconds":0,"Sending":true,"RemotePaused":false,"WholePaused":false,)"
                     R"("Started":"2023-11-14T22:13:20Z","Finished":"0001-01-01T00:00:00Z",)"
                     R"("Note":"","Fallback":"","Retryable":false})");
  clock.Advance(1500ms);
  t.Fail("<失败>", [] {});
  OrderedJson failed = ViewJson(t.View());
  EXPECT_EQ(failed["Finished"], "2023-11-14T22:13:21.5Z");
  EXPECT_EQ(failed["Retryable"], true);
  EXPECT_EQ(failed["FailureID"], t.View().FailureID);
  EXPECT_EQ(failed.find("Receipt"), failed.end());
  // The angle brackets are escaped while the Chinese text is written as it is.
  EXPECT_NE(WriteJson(failed).find(R"("Note":"\u003c失败\u003e")"), std::string::npos);
}

TEST_F(ViewTest, JsonTimesCarryTheLocalOffset) {
  // POSIX zone strings count hours west of UTC as positive, so "CST-8" is eight hours east.
  TimeZoneGuard shanghai("CST-8");
  View v;
  v.Started = WallTime(std::chrono::seconds(1'700'000'000));
  OrderedJson o = ViewJson(v);
  EXPECT_EQ(o["Started"], "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(o["Finished"], "0001-01-01T00:00:00Z");
}

TEST(TimeFormatTest, Rfc3339) {
  struct Case {
    int64_t nanos;
    int offset;
    const char* want;
  };
  // The rows cover dropped trailing zeros, a date moved forward by the offset, a negative offset
  // with half an hour, an instant before the epoch, and the leap day of a century year.
  const Case cases[] = {
      {1'700'000'000'000'000'000, 0, "2023-11-14T22:13:20Z"},
      {1'700'000'000'120'000'000, 0, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000'000'000'001, 0, "2023-11-14T22:13:20.000000001Z"},
      {1'700'000'000'000'000'000, 8 * 3600, "2023-11-15T06:13:20+08:00"},
      {1'700'000'000'000'000'000, -(9 * 3600 + 30 * 60), "2023-11-14T12:43:20-09:30"},
      {1'700'000'000'000'000'000, 20, "2023-11-14T22:13:40Z"},  // under a minute: still Z
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400'000'000'000, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The clock's own tick need not be a nanosecond, so the count is converted explicitly.
    WallTime t{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(c.nanos))};
    EXPECT_EQ(FormatRfc3339(t, c.offset), c.want);
  }
  EXPECT_EQ(FormatRfc3339Local(std::nullopt), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace murvane::transfer
