/*
 * Checks which events become toasts, which leave a saved link, and how queued posting behaves.
 * Events go either straight through handle or through post, where a noticeTask takes them once the
 * tray latch has fired; the toast recorder and the hub's links show the outcome. Catch-up needs
 * two stores to agree: a shelf record with its items delivered, and journal entries marking them
 * sent. Hubs and shelves opened in one test share a folder, so opening another one stands for a
 * restart and sees what the earlier one saved.
 */
#include "app/notices/notice_hub.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app/notices/notice_test_util.h"
#include "config/routes.h"

namespace murvane::app {
namespace {

using testing::NoticeTest;
using testing::shownToast;

class NoticeHubTest : public NoticeTest {
 protected:
  // The reference captures the settings at the moment of this call, so a test that changes the
  // context afterwards holds an outdated event. Every event built here has the same key; tests
  // tell sends apart by batch.
  noticeEvent Event(noticeScene scene, std::string title, std::string batch = "",
                    std::string status = "") {
    noticeEvent e;
    e.ref = Ref(std::string(32, '1'), std::move(batch));
    e.scene = scene;
    e.title = std::move(title);
    e.kind = "文件";
    e.status = std::move(status);
    e.total = 3;
    return e;
  }
  void Prefs(bool enabled, bool start, bool failure, bool success, bool sound) {
    Change([&](config::Config& c) { c.SetSendNotices(enabled, start, failure, success, sound); });
  }
  // A fully valid tracked record of the test peer with n delivered items.
  delivery Record(int i, size_t n, std::string notice = std::string(32, 'f')) {
    config::Config c = Settings();
    delivery d;
    // Zero-padded hex keeps IDs distinct and equally long: 7 gives "b_" followed by 31 zeros and a
    // 7.
    d.ID = "b_" + fmt::format("{:032x}", i);
    d.NoticeID = std::move(notice);
    d.Target = "Bee";
    d.Certificate = "ab:cd";
    // The scope is taken from the current settings so that the record matches the context in which
    // catch-up later reads it. The pin is the upper-case form of the certificate above.
    d.Scope.Group = config::WindowsGroupKey(c);
    d.Scope.Peer = kPeer;
    d.Scope.Server = c.ServerURL;
    d.Scope.Pin = "AB:CD";
    d.Scope.PeerVersion = 3;
    d.Scope.Mask = config::Allowed(c, kPeer);
    for (size_t k = 0; k < n; ++k) {
      deliveryFile f;
      f.Path = "/data/f" + std::to_string(k);
      f.Identity.Size = 100;
      f.Identity.Digest = std::string(64, 'a');
      f.State = std::string(kItemDelivered);
      d.Items.push_back(f);
    }
    return d;
  }
  // Each call opens a new shelf over the same folder, so records written through an earlier one
  // are found again.
  std::unique_ptr<deliveryShelf> Shelf() {
    return openDeliveryShelf(app_ / kDeliveryFolder, nullptr, Settings(), *sealer_);
  }
  void Put(deliveryShelf& shelf, const delivery& d) {
    // The lock is handed to write and must be held until it returns. A failed assertion leaves
    // only this helper, and the calling test runs on.
    auto held = shelf.lock();
    ASSERT_TRUE(shelf.write(d, held));
  }
  std::unique_ptr<journal> Journal() {
    return openHistoryWithDays(app_, 7, journalDeps{*sealer_, *registry_, clock_});
  }
  // Writes one journal entry per item, under the record's ID as batch. Indexes run from 0 to Total
  // - 1, and the names match the last part of the paths that Record makes.
  static void Sent(journal& j, const delivery& d) {
    for (size_t k = 0; k < d.Items.size(); ++k) {
      transfer::View v;
      v.Batch = d.ID;
      v.Name = "f" + std::to_string(k);
      v.Index = static_cast<int64_t>(k);
      v.Total = static_cast<int64_t>(d.Items.size());
      v.Sending = true;
      j.sent(v);
    }
  }
};

TEST_F(NoticeHubTest, PreferencesDecideWhatIsShownAndDeliveriesAreAlwaysRemembered) {
  // Shown and remembered are separate expectations: a delivery with success notices off shows
  // nothing yet still gets a link, which keeps it from being announced later. The cases that name
  // a batch use different ones, because links saved by an earlier case would otherwise suppress
  // the event as a duplicate.
  struct Case {
    const char* what;
    std::function<void()> prefs;
    noticeEvent event;
    bool shown;
    bool remembered;
  } cases[] = {
      {"default: start", [] {}, Event(sceneStart, "正在发送"), false, false},
      {"default: LAN start", [] {}, Event(sceneStart, "已通过局域网开始发送"), true, true},
      {"default: failure", [] {}, Event(sceneFailure, "未发送", "", "x"), true, true},
      {"default: stored", [] {}, Event(sceneStored, "已暂存，等待对方领取", "b_1"), true, true},
      {"default: delivered", [] {}, Event(sceneDelivered, "已送达", "b_2"), true, true},
      {"start on", [&] { Prefs(true, true, true, true, true); }, Event(sceneStart, "正在发送"),
       true, true},
      {"failure off", [&] { Prefs(true, true, false, true, true); }, Event(sceneFailure, "未发送"),
       false, false},
      {"success off: delivered", [&] { Prefs(true, true, true, false, true); },
       Event(sceneDelivered, "已送达", "b_3"), false, true},
      {"disabled: LAN start", [&] { Prefs(false, true, true, true, true); },
       Event(sceneStart, "已通过局域网开始发送"), false, false},
      {"disabled: delivered", [&] { Prefs(false, true, true, true, true); },
       Event(sceneDelivered, "已送达", "b_4"), false, true},
  };
  for (auto& c : cases) {
    // Without this reset the preferences set by one case would carry over into the next, and the
    // "default" cases would depend on their position.
    Change([](config::Config& s) { s.WindowsSendNotices.reset(); });
    c.prefs();
    auto hub = OpenHub();
    // Links pile up in the shared file from case to case, so the checks compare growth against
    // this count and not absolute numbers.
    size_t links = hub->links().size();
    size_t shown = toasts_.shown().size();
    hub->handle(c.event);
    EXPECT_EQ(toasts_.shown().size(), shown + (c.shown ? 1 : 0)) << c.what;
    EXPECT_EQ(hub->links().size(), links + (c.remembered ? 1 : 0)) << c.what;
  }
}

TEST_F(NoticeHubTest, ToastTextTokenAndSound) {
  auto hub = OpenHub();
  hub->handle(Event(sceneFailure, "发送结果待确认", "b_1", "已送达 2 · 待确认 1 · 未发送 0"));
  Prefs(true, false, true, true, false);
  // The reference stays default, with an empty key. The toast then has no device line, just the
  // status as its text, and an empty token because there is no send to return to.
  noticeEvent keyless;
  keyless.scene = sceneFailure;
  keyless.title = "发送失败";
  keyless.status = "未发送，请检查设备和所选内容";
  hub->handle(keyless);

  auto shown = toasts_.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "发送结果待确认");
  EXPECT_EQ(shown[0].text, "Bee · 文件 3 项\n已送达 2 · 待确认 1 · 未发送 0");
  EXPECT_TRUE(shown[0].sound);
  auto link = hub->find(shown[0].token, Settings());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Scene, sceneFailure);
  EXPECT_EQ(link->Refs[0].Batch, "b_1");

  EXPECT_EQ(shown[1].text, "未发送，请检查设备和所选内容");
  EXPECT_EQ(shown[1].token, "");
  EXPECT_FALSE(shown[1].sound);
  EXPECT_EQ(hub->links().size(), 1u) << "a keyless event gets no link";

  // Without a usable route name the peer shows as the fallback label.
  Change([](config::Config& c) { c.Routes[kPeer].Name = "a:b"; });
  hub->handle(Event(sceneFailure, "未发送"));
  // With an empty status the text ends after the item count, without a trailing line break.
  EXPECT_EQ(toasts_.shown().back().text, "对方设备 · 文件 3 项");
}

// Seven events give three toasts. For b_s the repeated stored event is dropped but the failure
// passes; for b_d nothing passes after the delivery. Dropped events leave no link either, hence
// three links.
TEST_F(NoticeHubTest, AnnouncedBatchesAreNotShownAgain) {
  auto hub = OpenHub();
  hub->handle(Event(sceneStored, "已暂存，等待对方领取", "b_s"));
  hub->handle(Event(sceneStored, "已暂存，等待对方领取", "b_s"));
  hub->handle(Event(sceneFailure, "发送未完成，请核对结果", "b_s"));
  hub->handle(Event(sceneDelivered, "已送达", "b_d"));
  hub->handle(Event(sceneDelivered, "已送达", "b_d"));
  hub->handle(Event(sceneFailure, "发送未完成，请核对结果", "b_d"));
  hub->handle(Event(sceneStored, "已暂存，等待对方领取", "b_d"));
  auto shown = toasts_.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "已暂存，等待对方领取");
  EXPECT_EQ(shown[1].title, "发送未完成，请核对结果") << "a failure after a stored link is shown";
  EXPECT_EQ(shown[2].title, "已送达");
  EXPECT_EQ(hub->links().size(), 3u);
}

TEST_F(NoticeHubTest, EventsOfAChangedContextAreDroppedAndUpdatesFillTheBatch) {
  auto hub = OpenHub();
  hub->handle(Event(sceneFailure, "传输中断，正在自动重连"));
  ASSERT_EQ(hub->links().size(), 1u);
  EXPECT_EQ(hub->links()[0].Refs[0].Batch, "");

  // Carries the same key as the failure above, whose link still has an empty batch. The update
  // fills that link in and adds none.
  hub->handle(Event(sceneUpdate, "", "b_late"));
  EXPECT_EQ(toasts_.shown().size(), 1u) << "an update shows nothing";
  auto reopened = OpenHub()->links();
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].Refs[0].Batch, "b_late") << "saved in place";
  // The token must survive the update, since a toast already on screen carries it.
  EXPECT_EQ(reopened[0].Token, hub->links()[0].Token);

  // Built before the peer is hidden, so its key and context are those of a send already under way.
  noticeEvent before = Event(sceneFailure, "未发送");
  Change([](config::Config& c) { c.HiddenDeviceIDs.push_back(kPeer); });
  hub->handle(before);
  EXPECT_EQ(toasts_.shown().size(), 1u) << "the device was hidden after the send began";
}

TEST_F(NoticeHubTest, CatchUpAnnouncesUnannouncedDeliveredBatchesOnce) {
  auto journal = Journal();
  {
    auto shelf = Shelf();
    // 300 batches exceed the 256 references a link may hold, which forces the announcement to be
    // spread over two starts.
    for (int i = 0; i < 300; ++i) {
      delivery d = Record(i, 2);
      Put(*shelf, d);
      Sent(*journal, d);
    }
    // Not announced: no sent entry, an unfinished item, an ill-formed key.
    Put(*shelf, Record(1000, 2));
    delivery pending = Record(1001, 2);
    pending.Items[1].State = std::string(kItemPending);
    Put(*shelf, pending);
    Sent(*journal, pending);
    delivery upper = Record(1002, 1, std::string(32, 'F'));
    Put(*shelf, upper);
    Sent(*journal, upper);
  }
  {
    auto shelf = Shelf();
    auto hub = OpenHub(journal.get());
    hub->catchUp(shelf.get());
    auto shown = toasts_.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Murvane 已送达");
    // One toast covers the whole group: 256 batches of 2 items make 512.
    EXPECT_EQ(shown[0].text, "256 批 · 文件 512 项");
    auto link = hub->find(shown[0].token, Settings());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->Scene, sceneDelivered);
    ASSERT_EQ(link->Refs.size(), 256u);
    EXPECT_TRUE(link->Refs[0].Tracked);
    EXPECT_EQ(link->Refs[0].Key, std::string(32, 'f'));
  }
  // The first of these starts finds 256 batches in the saved link and announces the other 300 -
  // 256 = 44, with 88 items. The second finds all 300 remembered.
  for (int start = 0; start < 2; ++start) {
    auto shelf = Shelf();
    auto hub = OpenHub(journal.get());
    hub->catchUp(shelf.get());
  }
  auto shown = toasts_.shown();
  ASSERT_EQ(shown.size(), 2u) << "the third start has nothing left to announce";
  EXPECT_EQ(shown[1].text, "44 批 · 文件 88 项");
}

TEST_F(NoticeHubTest, CatchUpOfOneBatchNamesTheDeviceAndHonoursPreferences) {
  auto journal = Journal();
  auto shelf = Shelf();
  delivery d = Record(7, 3);
  Put(*shelf, d);
  Sent(*journal, d);

  // The fourth argument turns success notices off. Catch-up still saves a link for the batch,
  // which the next start relies on.
  Prefs(true, false, true, false, true);
  OpenHub(journal.get())->catchUp(shelf.get());
  EXPECT_TRUE(toasts_.shown().empty()) << "success notices off";
  OpenHub(journal.get())->catchUp(shelf.get());
  EXPECT_TRUE(toasts_.shown().empty()) << "remembered, so never announced later";

  // Deleting the store makes the hub forget the batch, so the same record can be announced again.
  fs::remove(app_ / kNoticeFile);
  Prefs(true, false, true, true, false);
  OpenHub(journal.get())->catchUp(shelf.get());
  auto shown = toasts_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Bee · 文件 3 项");
  EXPECT_FALSE(shown[0].sound);

  // Sent more than a week ago: no longer announced.
  fs::remove(app_ / kNoticeFile);
  // The store was deleted just before, so the silence comes from the entry's age of 604,801
  // seconds against a limit of 604,800, and not from a remembered link.
  clock_.Advance(std::chrono::seconds(kNoticeLinkLifetime + 1));
  OpenHub(journal.get())->catchUp(shelf.get());
  EXPECT_EQ(toasts_.shown().size(), 1u);
}

// A batch whose send still holds its record (the claim) announces its own
// end: the start-up announcement passes over it, and the send's own
// "已送达" is then not dropped as a duplicate.
TEST_F(NoticeHubTest, CatchUpPassesOverABatchASendStillOwns) {
  auto journal = Journal();
  auto shelf = Shelf();
  delivery owned = Record(8, 2);
  delivery finished = Record(9, 1);
  for (const auto& d : {owned, finished}) {
    Put(*shelf, d);
    Sent(*journal, d);
  }
  // Claimed on the same shelf object that catchUp receives.
  ASSERT_TRUE(shelf->claim(owned.ID));
  auto hub = OpenHub(journal.get());
  hub->catchUp(shelf.get());
  auto shown = toasts_.shown();
  ASSERT_EQ(shown.size(), 1u);
  // The batches have 2 and 1 items, so the count in the text tells which one was announced.
  EXPECT_EQ(shown[0].text, "Bee · 文件 1 项") << "only the batch nobody owns";

  noticeEvent own;
  // Put together by hand because the key must be the record's own NoticeID; Event would use a
  // different key and a total of 3.
  own.ref = makeNoticeRef(kPeer, owned.NoticeID, Settings());
  own.ref.Batch = owned.ID;
  own.ref.Tracked = true;
  own.scene = sceneDelivered;
  own.title = "已送达";
  own.kind = "文件";
  own.total = 2;
  hub->handle(own);
  shown = toasts_.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "已送达");
  EXPECT_EQ(shown[1].text, "Bee · 文件 2 项");
}

TEST_F(NoticeHubTest, PostingNeverWaitsForABlockedToast) {
  Latch entered;
  Latch release;
  noticeHubDeps deps = Deps();
  std::atomic<int> shows{0};
  // The first toast blocks inside this call until release fires, which holds up the task's thread
  // while the posters run.
  deps.show = [&](const std::string&, const std::string&, bool, const std::string&) {
    shows++;
    entered.Fire();
    release.Wait();
  };
  auto hub = openNoticeHub(app_, std::move(deps));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ready = std::make_shared<Latch>();
  ready->Fire();
  {
    noticeTask task(*hub, ctx, ready, nullptr);
    noticeEvent keyless;
    keyless.scene = sceneFailure;
    keyless.title = "发送失败";
    keyless.status = "x";
    ASSERT_TRUE(hub->post(keyless));
    // Waiting here makes sure the first event has left the queue. Otherwise it could still take up
    // a place, and the posters would get 511 accepted instead of 512.
    ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));

    std::atomic<int> accepted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 1250; ++i) {
          accepted += hub->post(keyless) ? 1 : 0;
        }
      });
    }
    // Every poster returns while the toast is still blocked.
    for (auto& p : posters) p.join();
    // Of 8 × 1,250 = 10,000 posts the queue takes 512 and refuses the rest at once, without
    // blocking.
    EXPECT_EQ(accepted.load(), 512);
    EXPECT_EQ(shows.load(), 1);
    release.Fire();
    // Polls for about ten seconds at most. The goal of 513 is the blocked toast plus the 512
    // queued ones.
    for (int i = 0; i < 1000 && shows.load() < 513; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(shows.load(), 513);
    cancel();
  }
}

TEST_F(NoticeHubTest, TheTaskWaitsForTheTrayAndEndsWithTheContext) {
  auto journal = Journal();
  auto shelf = Shelf();
  delivery d = Record(9, 1);
  Put(*shelf, d);
  Sent(*journal, d);
  auto hub = OpenHub(journal.get());
  // Posted before a task exists. The event stays queued through the first task, which ends without
  // reading it, and is shown by the second.
  ASSERT_TRUE(hub->post(Event(sceneFailure, "未发送")));
  {
    // The context ends before the tray is ready: neither catch-up nor events.
    auto [ctx, cancel] = WithCancel(Context::Background());
    noticeTask task(*hub, ctx, std::make_shared<Latch>(), shelf.get());
    cancel();
  }
  EXPECT_TRUE(toasts_.shown().empty());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ready = std::make_shared<Latch>();
  noticeTask task(*hub, ctx, ready, shelf.get());
  ready->Fire();
  // Toasts come from the task's side, so the test has to wait for them, with a time limit, before
  // it checks their order.
  auto shown = toasts_.wait(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Murvane 已送达") << "catch-up runs before the queued events";
  EXPECT_EQ(shown[1].title, "未发送");
  cancel();
}

}  // namespace
}  // namespace murvane::app
