/*
 * Runs send attempts against a live hub and compares the toasts it shows, title and text, with the
 * expected wording. Begin opens an attempt, Task registers a transfer task and hands it to the
 * attempt's observer, and the test then ends, drops or leaves that task before calling finish. The
 * resulting events reach the hub's own thread, so Shown must drain the queue before toasts are
 * compared. Further tests read item counts back from a stored delivery record, write late
 * deliveries into the history, and report reconnects from a second thread while tasks are
 * attached.
 */
#include "app/notices/notice_attempt.h"

#include <thread>

#include "app/errors.h"
#include "app/notices/notice_test_util.h"
#include "config/routes.h"
#include "core/context.h"
#include "transfer/task.h"

namespace murvane::app {
namespace {

using testing::NoticeTest;
using testing::shownToast;

// The send flow's reading of errors, for these tests: one reason, one
// offline-before-upload error and the three silent ends.
noticeRules Rules() {
  noticeRules r;
  // The tests pass most errors wrapped, so each rule asks Is rather than comparing values. An
  // error with no reason gives an empty string, which leaves the title to the attempt's own rules.
  r.reason = [](const Error& e) {
    return e.Is(errNoChannel) ? std::string("没有双方都允许的通道") : std::string();
  };
  r.offlineBeforeUpload = [](const Error& e) { return e.Is(errPeerOffline); };
  r.silent = [](const Error& e) {
    return e.Is(ErrContextCanceled) || e.Is(errMerged) || e.Is(errExiting);
  };
  return r;
}

class NoticeAttemptTest : public NoticeTest {
 protected:
  // The base fixture comes first because Change and Deps build on it. The latch is fired before
  // the task is created, so its thread starts without waiting, and the null shelf makes catchUp
  // return at once: toasts seen here come from posted events.
  void SetUp() override {
    NoticeTest::SetUp();
    Change([](config::Config& c) { c.SetSendNotices(true, true, true, true, true); });
    auto deps = Deps();
    deps.rules = Rules();
    hub_ = openNoticeHub(app_, std::move(deps));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto ready = std::make_shared<Latch>();
    ready->Fire();
    task_ = std::make_unique<noticeTask>(*hub_, ctx, ready, nullptr);
  }
  void TearDown() override {
    // Cancel and join the hub's thread before the base fixture is torn down; otherwise it could
    // still be handling an event while that state goes away.
    cancel_();
    task_.reset();
    NoticeTest::TearDown();
  }

  std::shared_ptr<sendAttempt> Begin(size_t files, bool started = false) {
    clipboard::Content c;
    c.Kind = "files";
    for (size_t i = 0; i < files; ++i) c.Files.push_back("/data/f" + std::to_string(i));
    return hub_->begin(kPeer, "", started, Settings(), c);
  }
  // Registers the task and calls the observer by hand, as the sender's OnTask hook would. The
  // total is passed separately from the attempt's own, which lets a test make the two disagree.
  transfer::Task Task(sendAttempt& a, int64_t index, int64_t total,
                      const std::string& batch = "batch-1") {
    auto t = registry_->BeginForPeer(batch, index, total, "f" + std::to_string(index), "Bee", 10,
                                     true, kPeer, "pc-1");
    a.observe(nullptr)(t, "file", "/data/f");
    return t;
  }
  // Everything the hub showed up to now: a keyless marker is posted and
  // waited for, so every earlier event has been handled.
  std::vector<shownToast> Shown() {
    // The queue is first in, first out with one consumer, so once this marker is shown, every
    // event queued before it has been dealt with, including those that gave no toast. The number
    // keeps a marker of an earlier call from ending the wait.
    noticeEvent marker;
    marker.scene = sceneFailure;
    marker.title = "marker " + std::to_string(++markers_);
    marker.status = "marker";
    EXPECT_TRUE(hub_->post(marker));
    auto all = toasts_.waitForTitle(marker.title);
    std::vector<shownToast> out;
    bool seen = false;
    for (auto& s : all) {
      // Markers of earlier calls are still in the list and are left out too. Toasts add up over a
      // test, so callers look at the last one or compare sizes.
      if (s.title.rfind("marker ", 0) == 0) {
        seen = seen || s.title == marker.title;
      } else {
        out.push_back(s);
      }
    }
    EXPECT_TRUE(seen);
    return out;
  }

  std::unique_ptr<sendNoticeHub> hub_;
  CancelFunc cancel_;
  std::unique_ptr<noticeTask> task_;
  size_t markers_ = 0;
};

// How each item of a two-file send ends.
enum class itemEnd { lanConfirmed, offline, failed, failedUnsent, running, dropped };

// Each case ends a two-file send one way and checks the closing toast. Where no task was attached
// at all, both items count as unsent; a failed task counts as unknown, since its bytes may have
// arrived.
TEST_F(NoticeAttemptTest, ClosingTitlesFollowTheRulesThroughWrapping) {
  using E = itemEnd;
  struct Case {
    const char* what;
    std::vector<E> items;
    std::optional<Error> err;
    std::string title;
    std::string status;
  } cases[] = {
      {"reason",
       {E::failed, E::failed},
       errNoChannel,
       "没有双方都允许的通道",
       "已送达 0 · 待确认 2 · 未发送 0"},
      {"cancel unclear",
       {E::lanConfirmed, E::failed},
       errCancelUnknown,
       "取消未确认，请核对结果",
       "已送达 1 · 待确认 1 · 未发送 0"},
      {"ledger",
       {E::lanConfirmed, E::lanConfirmed},
       errLedgerWrite,
       "传输记录保存失败，请核对结果",
       "已送达 2 · 待确认 0 · 未发送 0"},
      {"wait timed out",
       {},
       errPeerUnreachable,
       "等待超时，任务已保留",
       "已送达 0 · 待确认 0 · 未发送 2"},
      {"source", {}, errSourceChanged, "源文件已变化或不可读取", "已送达 0 · 待确认 0 · 未发送 2"},
      {"draft", {}, errExitDraftFailed, "未能保存待发任务", "已送达 0 · 待确认 0 · 未发送 2"},
      {"batch stopped",
       {E::lanConfirmed, E::failed},
       errBatchStopped,
       "发送已停止",
       "已送达 1 · 待确认 1 · 未发送 0"},
      {"stopped pending",
       {E::failed, E::failed},
       errStoppedPending,
       "发送已停止",
       "已送达 0 · 待确认 2 · 未发送 0"},
      {"peer cancelled",
       {E::failed, E::failed},
       errPeerCancelled,
       "发送已停止",
       "已送达 0 · 待确认 2 · 未发送 0"},
      {"task cancelled",
       {E::failed, E::failed},
       transfer::ErrCancelled,
       "发送已停止",
       "已送达 0 · 待确认 2 · 未发送 0"},
      {"still reconnecting",
       {E::lanConfirmed, E::dropped},
       std::nullopt,
       "自动重连已停止，请手动处理",
       "已送达 1 · 待确认 1 · 未发送 0"},
      {"pending",
       {E::lanConfirmed, E::running},
       std::nullopt,
       "发送结果待确认",
       "已送达 1 · 待确认 1 · 未发送 0"},
      {"nothing sent",
       {E::failedUnsent, E::failedUnsent},
       std::nullopt,
       "未发送",
       "已送达 0 · 待确认 0 · 未发送 2"},
      {"incomplete",
       {E::lanConfirmed, E::failedUnsent},
       std::nullopt,
       "发送未完成，请核对结果",
       "已送达 1 · 待确认 0 · 未发送 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = Begin(2, true);
    std::string batch = "batch-" + std::to_string(n++);
    for (size_t i = 0; i < c.items.size(); ++i) {
      auto t = Task(*a, static_cast<int64_t>(i), 2, batch);
      switch (c.items[i]) {
        case E::lanConfirmed:
          t.FinishUpload({"lan", "", true, ""});
          break;
        case E::offline:
          t.FinishUpload({"offline", "", false, ""});
          break;
        case E::failedUnsent:
          // This mark is what tells unsent from unknown: the same Fail without it is counted under
          // 待确认, as "nothing sent" (未发送 2) against "peer cancelled" (待确认 2) shows.
          a->markUnsent(static_cast<int64_t>(i));
          [[fallthrough]];
        case E::failed:
          t.Fail("x", nullptr);
          break;
        case E::dropped:
          // Left unrepaired until finish. The counts equal those of a task still running, 1
          // delivered and 1 unknown, but the open drop changes the title to the reconnect one.
          t.ReportReconnect(true);
          break;
        case E::running:
          break;
      }
    }
    std::optional<Error> wrapped;
    // Wrapped as the send flow may hand it over, so a rule that compared the outer error instead
    // of looking through it would pick the wrong title.
    if (c.err) wrapped = Error::Wrap("send", *c.err);
    a->finish(wrapped);
    auto shown = Shown();
    ASSERT_FALSE(shown.empty()) << c.what;
    EXPECT_EQ(shown.back().title, c.title) << c.what;
    EXPECT_EQ(shown.back().text, "Bee · 文件 2 项\n" + c.status) << c.what;
  }
}

// A fully delivered send closes as 已送达 even with an error, and a staged item adds its count only
// in a mixed result. The last two cases differ by one upload: with none finished, errPeerOffline
// makes all 3 items unsent; with one delivered, the 2 still running become unknown.
TEST_F(NoticeAttemptTest, DeliveredStagedAndOfflineEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> modes;  // "lan", "offline", "failed", "running"
    std::optional<Error> err;
    std::string title;
    std::string status;
  } cases[] = {
      {"all delivered", {"lan", "lan", "lan"}, std::nullopt, "已送达", ""},
      {"delivered despite an error", {"lan", "lan", "lan"}, errNoChannel, "已送达", ""},
      {"all staged", {"offline", "offline", "offline"}, std::nullopt, "已暂存，等待对方领取", ""},
      {"staged and delivered",
       {"lan", "offline", "offline"},
       std::nullopt,
       "已暂存，等待对方领取",
       "已送达 1 · 待确认 0 · 未发送 0 · 已暂存 2"},
      {"one failed",
       {"lan", "lan", "failed"},
       std::nullopt,
       "发送结果待确认",
       "已送达 2 · 待确认 1 · 未发送 0"},
      {"offline before upload",
       {"running", "running", "running"},
       errPeerOffline,
       "未发送",
       "已送达 0 · 待确认 0 · 未发送 3"},
      {"offline after an upload",
       {"running", "lan", "running"},
       errPeerOffline,
       "发送结果待确认",
       "已送达 1 · 待确认 2 · 未发送 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = Begin(3, true);
    // Cases need batches of their own: the first leaves a delivered link, and the hub drops any
    // later event for the same batch and peer.
    std::string batch = "b-" + std::to_string(n++);
    for (size_t i = 0; i < c.modes.size(); ++i) {
      auto t = Task(*a, static_cast<int64_t>(i), 3, batch);
      if (c.modes[i] == "failed") {
        t.Fail("x", nullptr);
      } else if (c.modes[i] != "running") {
        // The third value confirms receipt and is set for "lan" alone; an "offline" upload is
        // staged for the peer and must not count as delivered.
        t.FinishUpload({c.modes[i], "", c.modes[i] == "lan", ""});
      }
    }
    a->finish(c.err);
    auto shown = Shown();
    ASSERT_FALSE(shown.empty()) << c.what;
    EXPECT_EQ(shown.back().title, c.title) << c.what;
    std::string text = "Bee · 文件 3 项";
    if (!c.status.empty()) text += "\n" + c.status;
    EXPECT_EQ(shown.back().text, text) << c.what;
  }
}

// Follows one unstarted attempt through its notices, then checks silent ends and a task whose
// total does not fit.
TEST_F(NoticeAttemptTest, StartsDropsAndEndsAreNoticedOnce) {
  auto a = Begin(3);
  auto t0 = Task(*a, 0, 3);
  auto t1 = Task(*a, 1, 3);
  auto t2 = Task(*a, 2, 3);
  // t0 and t1 are down together and share one interruption notice. Both are repaired before t2
  // drops, so that drop begins a new interruption and earns the second one.
  t0.ReportReconnect(true);
  t1.ReportReconnect(true);
  t0.ReportReconnect(false);
  t1.ReportReconnect(false);
  t2.ReportReconnect(true);
  // Adds no toast, as the start was already announced before the first drop. The second finish
  // adds none either, while start(true) still announces the LAN start after the close.
  a->start(false);
  a->finish(std::nullopt);
  a->finish(std::nullopt);
  a->start(true);
  auto shown = Shown();
  std::vector<std::string> titles;
  for (auto& s : shown) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "正在发送", "传输中断，正在自动重连", "传输中断，正在自动重连",
                        "自动重连已停止，请手动处理", "已通过局域网开始发送"}));
  // The first task gave the link of "正在发送" its batch.
  auto link = hub_->find(shown[0].token, Settings());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Refs[0].Batch, "batch-1");
  EXPECT_EQ(link->Refs[0].Key, a->id());

  // Restored from a draft: no start notice; silent ends show nothing.
  auto restored = Begin(1, true);
  Task(*restored, 0, 1, "batch-2").FinishUpload({"lan", "", true, ""});
  // The item was delivered and would otherwise close with 已送达; the silent rule comes first, even
  // through the wrapping.
  restored->finish(Error::Wrap("send", errMerged));
  auto cancelled = Begin(1);
  cancelled->finish(Error::Wrap("send", ErrContextCanceled));
  EXPECT_EQ(Shown().size(), shown.size());

  // A task of another size makes the counts untrustworthy.
  auto invalid = Begin(2);
  // The attempt has 2 items but the task says 3. The confirmed upload is then not credited, and
  // both items are reported as unknown.
  Task(*invalid, 0, 3, "batch-3").FinishUpload({"lan", "", true, ""});
  invalid->finish(std::nullopt);
  auto last = Shown().back();
  EXPECT_EQ(last.title, "发送结果待确认");
  EXPECT_EQ(last.text, "Bee · 文件 2 项\n已送达 0 · 待确认 2 · 未发送 0");
}

TEST_F(NoticeAttemptTest, CaptureCountsTheDeliveryRecord) {
  auto shelf = openDeliveryShelf(app_ / kDeliveryFolder, nullptr, Settings(), *sealer_);
  config::Config c = Settings();
  delivery d;
  d.ID = "b_" + std::string(32, '2');
  d.Certificate = "ab:cd";
  // The scope is filled from the current settings so that the record counts as in scope; the epoch
  // change near the end takes it out again.
  d.Scope.Group = config::WindowsGroupKey(c);
  d.Scope.Peer = kPeer;
  d.Scope.Server = c.ServerURL;
  d.Scope.Pin = "AB:CD";
  d.Scope.PeerVersion = 3;
  d.Scope.Mask = config::Allowed(c, kPeer);
  for (const char* state : {"delivered", "pending", "unsent"}) {
    deliveryFile f;
    f.Path = "/data/report-" + std::string(state) + ".pdf";
    f.Identity.Size = 4096;
    f.Identity.Digest = std::string(64, 'a');
    f.State = state;
    d.Items.push_back(f);
  }
  {
    // write wants proof that the shelf's lock is held; the block gives the lock back before
    // capture reads the same shelf.
    auto held = shelf->lock();
    ASSERT_TRUE(shelf->write(d, held));
  }
  auto a = Begin(3, true);
  a->bindRecord(d.ID);
  // Another record's ID must not supply a ledger, so all 3 items stay unknown. The bound ID then
  // gives 1 delivered, 1 unknown for the pending item and 1 unsent; the values follow the field
  // order of noticeCounts.
  a->capture(*shelf, "b_other");
  EXPECT_EQ(a->counts(), (noticeCounts{0, 0, 3, 0, 0})) << "tracked without a ledger";
  a->capture(*shelf, d.ID);
  EXPECT_EQ(a->counts(), (noticeCounts{1, 0, 1, 1, 0}));
  a->finish(std::nullopt);
  auto last = Shown().back();
  EXPECT_EQ(last.title, "发送结果待确认");
  EXPECT_EQ(last.text, "Bee · 文件 3 项\n已送达 1 · 待确认 1 · 未发送 1");

  // An item found delivered later goes into the history once.
  auto history = openHistoryWithDays(app_, 7, journalDeps{*sealer_, *registry_, clock_});
  auto deps = Deps(history.get());
  // Opened on root_, this hub has a link file apart from the one hub_ uses in app_. It needs no
  // event task, because recovered writes to the history directly.
  auto withHistory = openNoticeHub(root_, std::move(deps));
  // The index counts from 0 and the history's ordinal from 1, so index 1 is report-pending.pdf
  // with ordinal 2. The repeated call must find that entry and add nothing.
  withHistory->recovered(1, d);
  withHistory->recovered(1, d);
  auto entries = history->snapshot().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Batch, d.ID);
  EXPECT_EQ(entries[0].Name, "report-pending.pdf");
  EXPECT_EQ(entries[0].Peer, "Bee");
  EXPECT_EQ(entries[0].Route, "lan");
  EXPECT_EQ(entries[0].Ordinal, 2);
  EXPECT_EQ(entries[0].Size, 4096);
  EXPECT_TRUE(entries[0].Sending);
  Change([](config::Config& s) { s.ReceiptEpoch++; });
  // Index 2 has no entry yet, so the unchanged size is due to the scope and not to the duplicate
  // check.
  withHistory->recovered(2, d);
  EXPECT_EQ(history->snapshot().entries.size(), 1u) << "a record out of scope is not recorded";
}

// Meant for a data race or deadlock to surface, so toasts are not compared: how many drops are
// noticed depends on timing.
TEST_F(NoticeAttemptTest, ReconnectReportsRaceWithAttachAndFinish) {
  auto a = Begin(64);
  auto first = Task(*a, 0, 64);
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    bool on = true;
    while (!stop.load()) {
      first.ReportReconnect(on);
      on = !on;
    }
  });
  for (int64_t i = 1; i < 64; ++i) {
    auto t = Task(*a, i, 64);
    t.ReportReconnect(true);
    t.ReportReconnect(false);
    // Holds from the first pass: with 2 tasks attached, the 62 items without one already count as
    // unknown, and a drop or repair does not move an item to another count.
    EXPECT_EQ(a->counts().Unknown, 64);
  }
  a->finish(std::nullopt);
  // Stopped after finish so that reports also reach a closed attempt. The checks above use EXPECT,
  // since an early return would destroy a joinable thread and end the process.
  stop = true;
  reporter.join();
}

}  // namespace
}  // namespace murvane::app
