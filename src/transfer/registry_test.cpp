/*
 * Checks through the Task and Registry calls how tasks are registered, replaced, pruned, measured,
 * completed and released. Table tests mostly give each case its own batch name, so tasks left by
 * earlier cases do not share an ID with the new ones. Fields that a view does not offer are read
 * through the fixture's Locked helper. Time moves when a test calls clock.Advance, which is why
 * speeds and timestamps can be compared exactly. The sent callback runs on the executor, so its
 * test waits for it before counting calls.
 */
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/records.h"
#include "transfer/messages.h"
#include "transfer/task.h"
#include "transfer/test_support.h"

namespace murvane::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RegistryFixture;

class RegistryTest : public RegistryFixture {};

TEST_F(RegistryTest, ReplacementKeepsOneTaskPerDirectionAndPeer) {
  // Both tasks of a case use the same batch and index and so the same ID; just the direction or
  // the peer can keep them apart.
  struct Case {
    const char* name;
    bool secondSending;
    const char* secondPeer;
    size_t wantUnderID;
    bool firstStillCurrent;
  };
  const Case cases[] = {
      {"same direction and peer replaces", true, "peer-a", 1, false},
      {"another peer adds", true, "peer-b", 2, true},
      {"a receive of the same item adds", false, "peer-a", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("b-") + c.name;
    Task first = Send(batch, 0);
    Task second =
        reg.BeginForPeer(batch, 0, 2, "item", "Phone", 100, c.secondSending, c.secondPeer, "me");
    EXPECT_EQ(CountUnder(batch + ":0"), c.wantUnderID);
    // The first handle stays usable after a replacement; what changes is whether the index still
    // holds its record.
    EXPECT_EQ(Indexed(first), c.firstStillCurrent);
    EXPECT_TRUE(Indexed(second));
  }
}

TEST_F(RegistryTest, ReplacementTakesTheOldTasksPlace) {
  Task a = Send("b", 3, "peer-a");
  Task b = Send("b", 3, "peer-b");
  Task again = Send("b", 3, "peer-a");
  // Copies the list while the lock is held. The copied pointers keep the records alive for the
  // comparisons after it is released.
  auto ids = Locked([&](internal::Locked& l) {
    std::vector<internal::TaskPtr> list = l.core.taskIndex.at("b:3");
    return list;
  });
  ASSERT_EQ(ids.size(), 2u);
  // The replacement sits in slot 0, where the first task was. Had it been appended, the order
  // would be b, then again.
  EXPECT_EQ(ids[0], again.internalState());
  EXPECT_EQ(ids[1], b.internalState());
  EXPECT_EQ(again.View().ID, "b:3");
}

TEST_F(RegistryTest, PruningAtRegistration) {
  enum class End { kDone, kCancelled, kFailed, kRunning, kPaused };
  struct Case {
    const char* name;
    std::vector<End> earlier;
    bool sameBatch;          // the new task joins the batch of the earlier ones
    std::vector<bool> kept;  // per earlier task
  };
  const Case cases[] = {
      {"nothing live, new batch: only failures stay",
       {End::kDone, End::kCancelled, End::kFailed},
       false,
       {false, false, true}},
      {"a running task keeps everything", {End::kDone, End::kRunning}, false, {true, true}},
      {"a paused task keeps everything", {End::kCancelled, End::kPaused}, false, {true, true}},
      {"same batch keeps everything", {End::kDone, End::kCancelled}, true, {true, true}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from an empty index: dismiss what earlier rounds left.
    reg.ExpireFailures(clock.Now() + 24h);
    // Each round needs a new batch name: a leftover task of the same batch would make Prune return
    // early and spoil the result.
    const std::string batch = "old-" + std::to_string(round++);
    std::vector<Task> earlier;
    for (size_t i = 0; i < c.earlier.size(); ++i) {
      // The earlier tasks share one batch, so registering the next one does not prune those that
      // have already ended.
      Task t = Recv(batch, static_cast<int64_t>(i));
      switch (c.earlier[i]) {
        case End::kDone:
          t.Finish(true);
          break;
        case End::kCancelled:
          (void)t.Control("cancelled");
          break;
        case End::kFailed:
          t.Fail("no", nullptr);
          break;
        case End::kRunning:
          break;
        case End::kPaused:
          (void)t.Control("paused");
          break;
      }
      earlier.push_back(t);
    }
    // This registration is the step under test, as it runs Prune. Index 99 keeps the new task from
    // taking the ID of an earlier one, which would replace it instead.
    Task fresh = Recv(c.sameBatch ? batch : batch + "-new", 99);
    for (size_t i = 0; i < earlier.size(); ++i) {
      EXPECT_EQ(Indexed(earlier[i]), c.kept[i]) << "earlier task " << i;
      if (!c.kept[i]) {
        // A pruned task can still be asked for its view, because the handle keeps the record alive
        // after the index lets go.
        EXPECT_EQ(CountUnder(earlier[i].View().ID), 0u) << "the key goes with its last task";
      }
    }
    // Leave nothing live for the next round.
    for (auto& t : earlier) {
      (void)t.Control("cancelled");
    }
    (void)fresh.Control("cancelled");
  }
}

TEST_F(RegistryTest, ProgressIsClamped) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::pair<char, int64_t>> ops;  // 'a' Add, 's' SetBytes
    int64_t want;
  };
  // In the first case Add computes 10 - 50 = -40 and the clamp makes it 0. With size 0 or -1 the
  // upper clamp is skipped, so 500 + 500 gives 1000. In the last case the sum saturates before it
  // reaches the clamp.
  const Case cases[] = {
      {"negative add stops at zero", 100, {{'a', 10}, {'a', -50}}, 0},
      {"add stops at size", 100, {{'a', 60}, {'a', 60}}, 100},
      {"set beyond size", 100, {{'s', 500}}, 100},
      {"negative set", 100, {{'s', -3}}, 0},
      {"unknown size has no upper clamp", 0, {{'a', 500}, {'a', 500}}, 1000},
      {"negative size has no upper clamp", -1, {{'s', 12345}}, 12345},
      {"huge adds saturate", 0, {{'a', INT64_MAX}, {'a', INT64_MAX}}, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = Send(std::string("p-") + c.name, 0, "peer-a", c.size);
    for (auto [op, n] : c.ops) {
      op == 'a' ? t.Add(n) : t.SetBytes(n);
    }
    EXPECT_EQ(t.View().Bytes, c.want);
  }
}

TEST_F(RegistryTest, SpeedIsSampledAtMostEvery250ms) {
  // Size 0 switches the upper clamp off, so the counts below can grow freely.
  Task t = Send("speed", 0, "peer-a", 0);
  clock.Advance(100ms);
  t.Add(1000);  // 100 ms after registration: too early for a sample
  EXPECT_EQ(t.View().Bytes, 1000);
  EXPECT_EQ(t.View().Speed, 0);
  clock.Advance(400ms);
  t.Add(1000);  // 500 ms since the last sample, 2000 bytes since
  EXPECT_EQ(t.View().Speed, 4000);
  clock.Advance(100ms);
  t.Add(5000);  // within 250 ms of the sample: bytes move, speed does not
  EXPECT_EQ(t.View().Bytes, 7000);
  EXPECT_EQ(t.View().Speed, 4000);
  clock.Advance(300ms);
  // The 5000 bytes before were not sampled, so the baseline is still 2000: (10000 - 2000) / 0.4 s
  // = 20000.
  t.Add(3000);  // 400 ms, 8000 bytes
  EXPECT_EQ(t.View().Speed, 20000);
  // 500 is below the current 10000, so the baseline restarts at 500 bytes and the present time.
  t.SetBytes(500);  // the count went back: speed drops at once
  EXPECT_EQ(t.View().Speed, 0);
  EXPECT_EQ(t.View().Bytes, 500);
  clock.Advance(1s);
  // The count is now 750, so the speed is (750 - 500) / 1 s = 250.
  t.Add(250);  // measured from the restart point
  EXPECT_EQ(t.View().Speed, 250);
}

TEST_F(RegistryTest, RouteRestartsProgress) {
  Task t = Send("route", 0);
  t.Route("stream");
  t.Add(40);
  t.Note("正在重连");
  clock.Advance(1s);
  // The first 40 bytes came with no time elapsed and gave no sample. Now 50 bytes over 1 s give a
  // speed above zero, which the later reset needs to prove anything.
  t.Add(10);
  ASSERT_GT(t.View().Speed, 0);

  t.Route("stream");  // same route: nothing changes
  EXPECT_EQ(t.View().Bytes, 50);
  EXPECT_EQ(t.View().Note, "正在重连");

  // A different route clears count, speed and note in one step, even though the task goes on
  // running.
  t.Route("p2p");
  auto v = t.View();
  EXPECT_EQ(v.Route, "p2p");
  EXPECT_EQ(v.Bytes, 0);
  EXPECT_EQ(v.Speed, 0);
  EXPECT_EQ(v.Note, "");
  EXPECT_EQ(v.IdleSeconds, 0) << "the route change counts as a change";
}

TEST_F(RegistryTest, NoteOnlyWhileLiveFallbackAlways) {
  Task t = Recv("notes", 0);
  t.Note("等待网络，正在自动重试");
  t.Finish(true);
  // The task is done by now, so this note is ignored, while the fallback text on the next line is
  // still taken because Fallback does not check the state.
  t.Note("late");
  t.Fallback("已改用中转");
  EXPECT_EQ(t.View().Note, "等待网络，正在自动重试");
  EXPECT_EQ(t.View().Fallback, "已改用中转");
}

TEST_F(RegistryTest, FinishOutcomes) {
  struct Case {
    const char* name;
    const char* before;  // "", "done", "failed", "cancelled"
    int64_t size;
    int64_t bytes;
    bool ok;
    const char* wantState;
    int64_t wantBytes;
    const char* wantNote;
  };
  // The three cases that start from an ended state show that a second outcome changes nothing: the
  // state, the bytes and the earlier note all stay. The cancelled one has no LAN control state, so
  // it does not count as a late batch item.
  const Case cases[] = {
      {"ok fills up to size", "", 100, 40, true, "done", 100, ""},
      {"ok keeps bytes beyond an unknown size", "", 0, 70, true, "done", 70, ""},
      {"not ok fails", "", 100, 40, false, "failed", 40, "传输未完成，请在发送端重新发送"},
      {"done stays done", "done", 100, 100, false, "done", 100, ""},
      {"failed stays failed", "failed", 100, 40, true, "failed", 40, "earlier"},
      {"plain cancelled stays cancelled", "cancelled", 100, 40, true, "cancelled", 40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = Recv(std::string("f-") + c.name, 0, "peer-a", c.size);
    // Bytes are set before the task ends, so that the final count shows whether Finish filled it
    // up to the size or left it.
    t.SetBytes(c.bytes);
    const std::string before = c.before;
    if (before == "done") t.Finish(true);
    if (before == "failed") t.Fail("earlier", nullptr);
    if (before == "cancelled") {
      ASSERT_TRUE(t.Control("cancelled"));
    }
    t.Finish(c.ok);
    auto v = t.View();
    EXPECT_EQ(v.State, c.wantState);
    EXPECT_EQ(v.Bytes, c.wantBytes);
    EXPECT_EQ(v.Note, c.wantNote);
    // Holds for the failed cases too, because both ways of failing here pass no retry function.
    EXPECT_FALSE(v.Retryable);
  }
  // A default-made Task has no record. Each call returns at its null check, and State gives an
  // empty string.
  Task absent;
  absent.Finish(true);
  absent.FinishUpload({});
  absent.Add(5);
  EXPECT_EQ(absent.State(), "");
}

TEST_F(RegistryTest, CancelledTrackedBatchItemMayStillComplete) {
  struct Case {
    const char* name;
    bool sending;
    bool batchCancel;
    const char* want;
  };
  // Late completion needs all of these at once: a receiving task, a cancelled state, and a LAN
  // control state with cancelBatch set. The second and third cases each lack one.
  const Case cases[] = {
      {"receiving item with a batch cancel completes", false, true, "done"},
      {"receiving item without one stays cancelled", false, false, "cancelled"},
      {"a send never completes after its cancel", true, true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = reg.BeginForPeer(std::string("tb-") + c.name, 0, 1, "x", "Phone", 10, c.sending,
                              "peer-a", "me");
    auto lan = Lan(t);
    if (c.batchCancel) {
      // FinishLocked tests whether this function is set and does not call it, so a stub that
      // returns success is enough.
      lan->cancelBatch = [] { return Ok(); };
    }
    ASSERT_TRUE(t.Control("cancelled"));
    t.Finish(true);
    EXPECT_EQ(t.State(), c.want);
  }
}

TEST_F(RegistryTest, FinishUploadTakesTheReceiptMode) {
  Task p2p = Send("fu", 0);
  p2p.Route("stream");
  // The receipt mode replaces the route "stream" by direct assignment, without the progress reset
  // of a route change.
  p2p.FinishUpload(testing::MakeReceipt("p2p", "t1", true, "h"));
  auto v = p2p.View();
  EXPECT_EQ(v.Route, "p2p");
  EXPECT_EQ(v.Receipt.TransferID, "t1");
  EXPECT_TRUE(v.Receipt.PeerConfirmed);
  EXPECT_EQ(v.Receipt.HistoryText, "") << "the task never keeps the history text";
  ASSERT_TRUE(v.Finished.has_value());
  EXPECT_EQ(*v.Finished, clock.Now());

  Task keep = Send("fu", 1);
  keep.Route("stream");
  // An empty receipt has no mode, so the route set before stays.
  keep.FinishUpload({});
  EXPECT_EQ(keep.View().Route, "stream");
}

TEST_F(RegistryTest, SentCallbackGetsHistoryTextWithoutTheLock) {
  std::promise<std::pair<View, bool>> got;
  std::atomic<int> calls{0};
  reg.OnSent([&](const View& v) {
    // A promise accepts one value and throws on a second. The counter lets an unexpected extra
    // call be counted instead.
    if (calls.fetch_add(1) == 0) {
      got.set_value({v, reg.LockHeldForTesting()});
    }
  });
  // The receive finishes first, so a wrong call for it would show up both in the count and in the
  // ID checked below.
  Task recv = Recv("sent", 0);
  recv.Finish(true);
  Task send = Send("sent", 1);
  send.FinishUpload(testing::MakeReceipt("lan", "x", false, "发送了 a.txt"));
  // Waiting on the future guarantees the first call has arrived; WaitIdle then lets a stray second
  // one finish before the count is read.
  auto [v, lockHeld] = got.get_future().get();
  executor.WaitIdle();
  EXPECT_EQ(calls.load(), 1) << "a receive never calls the sent callback";
  EXPECT_FALSE(lockHeld);
  EXPECT_EQ(v.ID, "sent:1");
  EXPECT_EQ(v.State, "done");
  EXPECT_EQ(v.Receipt.HistoryText, "发送了 a.txt");
  // The callback's copy carries the history text, but the task's own receipt has it cleared.
  EXPECT_EQ(send.View().Receipt.HistoryText, "");
}

TEST_F(RegistryTest, Release) {
  struct Case {
    const char* name;
    const char* state;
    bool kept;
  };
  const Case cases[] = {
      {"running stays", "running", true},     {"paused stays", "paused", true},
      {"cancelled stays", "cancelled", true}, {"done goes", "done", false},
      {"failed goes", "failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("rel-") + c.name;
    Task t = Recv(batch, 0);
    const std::string s = c.state;
    if (s == "paused" || s == "cancelled") {
      ASSERT_TRUE(t.Control(s));
    }
    if (s == "done") t.Finish(true);
    if (s == "failed") t.Fail("x", nullptr);
    // Release looks at the state alone: running, paused and cancelled return early, done and
    // failed leave the index.
    t.Release();
    EXPECT_EQ(Indexed(t), c.kept);
    // Removing the last task under an ID erases the key as well, so the count falls to 0.
    EXPECT_EQ(CountUnder(batch + ":0"), c.kept ? 1u : 0u);
  }
  // With another task under the same ID, only the released one goes.
  Task a = Recv("rel-pair", 0, "peer-a");
  Task b = Recv("rel-pair", 0, "peer-b");
  // Only a is finished, and both share the ID "rel-pair:0". Removal goes by pointer, so b keeps
  // its place.
  a.Finish(true);
  a.Release();
  EXPECT_FALSE(Indexed(a));
  EXPECT_TRUE(Indexed(b));
}

TEST_F(RegistryTest, UploadStartedFiresOnceWithoutTheLock) {
  auto started = std::make_shared<Latch>();
  std::atomic<int> fired{0};
  // Starts as true so that the check below fails if the callback never runs.
  std::atomic<bool> heldWhenFired{true};
  started->OnFire([&] {
    heldWhenFired = reg.LockHeldForTesting();
    fired++;
  });
  Task a = Send("up", 0);
  Task b = Send("up", 1);
  Task recv = Recv("up", 2);
  // Two sends share one latch, as the items of one selection do. Whichever moves a byte first
  // announces the upload for both.
  a.NotifyUpload(started);
  b.NotifyUpload(started);
  recv.NotifyUpload(started);  // receives do not take it
  // Position fires the latch for a count above zero, so adding nothing leaves it pending.
  a.Add(0);
  EXPECT_FALSE(started->Fired()) << "no bytes yet";
  a.Add(1);
  EXPECT_TRUE(started->Fired());
  EXPECT_FALSE(heldWhenFired.load());
  // This fires the shared latch a second time, and the callback must not run again.
  b.Add(1);
  EXPECT_EQ(fired.load(), 1) << "one announcement for the whole selection";
  EXPECT_FALSE(Locked(a, [](auto&, internal::TaskState& s) { return bool(s.uploadStarted); }))
      << "forgotten after firing";
  EXPECT_FALSE(Locked(recv, [](auto&, internal::TaskState& s) { return bool(s.uploadStarted); }));
}

TEST_F(RegistryTest, UploadStartedFollowsTheTaskLifecycle) {
  struct Case {
    const char* name;
    std::function<void(Task&)> end;
    bool fired;
  };
  // With a receipt mode, FinishLocked fires the latch before it signals. In the other cases Signal
  // finds a task that is no longer live and drops the latch unfired.
  const Case cases[] = {
      {"completion with a receipt mode fires",
       [](Task& t) { t.FinishUpload(testing::MakeReceipt("lan")); }, true},
      {"completion without a mode does not", [](Task& t) { t.FinishUpload({}); }, false},
      {"cancel clears it", [](Task& t) { (void)t.Control("cancelled"); }, false},
      {"failure clears it", [](Task& t) { t.Fail("x", nullptr); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<Latch>();
    Task t = Send(std::string("ul-") + c.name, 0);
    t.NotifyUpload(started);
    c.end(t);
    // Byte counts are still accepted after the end, so it is the forgotten latch, not a state
    // check, that prevents a late fire.
    t.Add(10);  // bytes after the end must not fire a cleared signal
    EXPECT_EQ(started->Fired(), c.fired);
    // The second half reverses the order: the task ends first, and the latch offered afterwards is
    // refused because the task is not live.
    Task late = Send(std::string("ul2-") + c.name, 0);
    c.end(late);
    late.NotifyUpload(started);
    EXPECT_FALSE(Locked(late, [](auto&, internal::TaskState& s) { return bool(s.uploadStarted); }))
        << "a task that is not live takes no signal";
  }
}

TEST_F(RegistryTest, IncomingRegistersFromTheWireRecord) {
  protocol::TransferMeta meta;
  meta.transfer_id = "tid";
  meta.batch_id = "batch-9";
  meta.batch_index = 2;
  meta.batch_total = 5;
  meta.filename = "photo.jpg";
  meta.from_device_name = "Pixel";
  meta.from_device_id = "dev-phone";
  meta.to_device_id = "dev-pc";
  meta.size = 2048;
  meta.mode = "lan";
  // For a received item the sending device becomes the peer and the addressed device becomes the
  // local side; the ID joins batch and index into "batch-9:2".
  Task t = reg.Incoming(meta);
  auto v = t.View();
  EXPECT_EQ(v.ID, "batch-9:2");
  EXPECT_EQ(v.Batch, "batch-9");
  EXPECT_EQ(v.Index, 2);
  EXPECT_EQ(v.Total, 5);
  EXPECT_EQ(v.Name, "photo.jpg");
  EXPECT_EQ(v.Peer, "Pixel");
  EXPECT_EQ(v.Size, 2048);
  EXPECT_FALSE(v.Sending);
  EXPECT_EQ(v.Route, "lan");
  EXPECT_EQ(v.State, "running");
  EXPECT_EQ(v.Started, clock.Now());
  Locked(t, [](auto&, internal::TaskState& s) {
    EXPECT_EQ(s.peerID, "dev-phone");
    EXPECT_EQ(s.localID, "dev-pc");
    return 0;
  });
}

TEST_F(RegistryTest, ChangeSignalWakesEachGenerationOnce) {
  Task t = Recv("sig", 0);
  // Signal and generation are read together under the lock, so no change can slip in between the
  // two. The shared pointer keeps the signal usable after the lock is gone.
  auto [signal, before] = Locked(t, [](auto&, internal::TaskState& s) {
    return std::make_pair(s.changed, s.changed->Generation());
  });
  ASSERT_TRUE(t.Control("paused"));
  auto afterPause = signal->Generation();
  EXPECT_EQ(afterPause, before + 1) << "a waiter of the old generation wakes once";
  // Waits for a generation newer than the one the pause produced, so the pause itself must not
  // satisfy it.
  auto late = signal->NewerThan(afterPause);
  EXPECT_FALSE(late.TryAcquire()) << "a waiter that read after the change waits for the next";
  t.Route("p2p");
  t.Add(5);
  t.Note("n");
  EXPECT_EQ(signal->Generation(), afterPause) << "progress, route and notes do not signal";
  // Resuming is a state change and raises the generation, which releases the waiter created above.
  ASSERT_TRUE(t.Control("running"));
  EXPECT_TRUE(late.TryAcquire());
}

}  // namespace
}  // namespace murvane::transfer
