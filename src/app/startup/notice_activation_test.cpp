/*
 * Tests both ends of a notice click: argument parsing and target validation on their own, then the
 * activation process, then the resident instance. NoticeActivationTest prepares real files in the
 * application folder, a settings file, a history journal and saved links, because coldNoticeDetail
 * opens them from disk by itself. ActivateTest adds a send flow with a hub and a draft shelf on a
 * clock the test moves by hand, and collects each opened target in opened_. The cold summaries
 * need links dated by the system clock, while the resident tests date theirs by clock_.
 */
#include "app/startup/notice_activation.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/notices/notice_attempt.h"
#include "app/notices/notice_test_util.h"
#include "app/records/draft_shelf.h"
#include "app/records/history_journal.h"
#include "app/send/send_flow.h"
#include "app/startup/forward_messages.h"
#include "app/startup/headless_app.h"
#include "config/store.h"
#include "platform/instance_lock.h"
#include "platform/runtime_dir.h"

namespace murvane::app {
namespace {

namespace msg = forward_messages;
using namespace std::chrono_literals;
using testing::NoticeTest;

struct shownBox {
  std::string title, text;
  bool error = false;
};

// Well formed but never remembered in a hub, so it can be forwarded yet names no stored link.
const std::string kToken(32, 'c');
const std::string kLink = "murvane-notice://open/" + kToken;

TEST(NoticeArgsTest, OnlyTheExactFormCarriesATokenAnyNoticeWordMakesANoticeLaunch) {
  struct argsCase {
    std::vector<std::string> args;
    std::string token;
    bool notice;
  };
  const std::string valid = "murvane-notice://open/0123456789abcdef0123456789abcdef";
  ASSERT_EQ(valid.size(), 54u);
  // The first case alone yields a token. The next ones break one condition each: 31 digits, 33
  // digits, an upper-case digit, an upper-case flag, a third argument. The path
  // "/tmp/murvane-notice.txt" contains the word but does not begin with it, so it is no notice
  // launch.
  const argsCase cases[] = {
      {{"--murvane-notice", valid}, "0123456789abcdef0123456789abcdef", true},
      {{"--murvane-notice", valid.substr(0, 53)}, "", true},
      {{"--murvane-notice", valid + "0"}, "", true},
      {{"--murvane-notice", "murvane-notice://open/0123456789abcdeF0123456789abcdef"}, "", true},
      {{"--MURVANE-NOTICE", valid}, "", true},
      {{"--murvane-notice", valid, "--tray"}, "", true},
      {{"--murvane-notice"}, "", true},
      {{"--send", " MURVANE-NOTICE:x"}, "", true},
      {{" MURVANE-NOTICE:x"}, "", true},
      {{"/a", "/b", "\t--Murvane-Notice-later"}, "", true},
      {{"--murvane-notice", "murvane-notice://other/0123456789abcdef0123456789abcd"}, "", true},
      {{"--send", "/tmp/murvane-notice.txt"}, "", false},
      {{"--tray"}, "", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    auto got = parseNoticeArgs(c.args);
    // back() on an empty vector is undefined, and the last case has no arguments, hence the
    // placeholder.
    std::string shown = c.args.empty() ? "<none>" : c.args.back();
    EXPECT_EQ(got.token, c.token) << shown;
    EXPECT_EQ(got.notice, c.notice) << shown;
  }
}

TEST(NoticeTargetTest, ValidNeedsOneWellFormedIdAndAtMost256HistoryEntries) {
  sendNoticeTarget t;
  EXPECT_FALSE(t.valid());
  t.Batch = "b_0123456789ab";
  EXPECT_TRUE(t.valid());
  // Batch is still good here, which shows that a single bad id outweighs a valid one.
  t.WaitID = "bad id";
  EXPECT_FALSE(t.valid());
  t.WaitID.clear();
  // 256 entries is the last size allowed; the push_back below makes 257 and tips it over.
  t.History.assign(256, "b_0123456789ab");
  EXPECT_TRUE(t.valid());
  t.History.push_back("b_0123456789ab");
  EXPECT_FALSE(t.valid());
  sendNoticeTarget h;
  // An empty history entry is malformed, whereas an empty Batch merely counts as not set.
  h.History = {""};
  EXPECT_FALSE(h.valid());
}

class NoticeActivationTest : public NoticeTest {
 protected:
  void SetUp() override {
    NoticeTest::SetUp();
    // noticeDevice shows this alias, which is why the expected summaries begin with "B".
    Change([](config::Config& c) { c.Aliases[kPeer] = "B"; });
  }

  // A hub over the application folder whose links live by this clock.
  std::unique_ptr<sendNoticeHub> HubAt(Clock& clock) {
    auto d = Deps();
    d.clock = &clock;
    return openNoticeHub(app_, d);
  }
  // Remembers a link and saves the store; its token.
  std::string Remember(sendNoticeHub& hub, std::vector<noticeRef> refs, noticeScene scene,
                       int64_t now) {
    // The same held lock is passed to remember and save, so both happen under one hold of the
    // hub's lock.
    auto held = hub.lock();
    std::string token = hub.remember(std::move(refs), scene, now, held);
    // Saving matters for the cold tests: coldNoticeDetail opens a hub of its own on the folder and
    // can see only what reached the disk.
    EXPECT_TRUE(hub.save(held));
    return token;
  }
  // The settings file and history a resident instance left behind, with a
  // journal of two sent items of batch b and other entries.
  void WriteRecords() {
    // Written from the current Settings(), so the alias set in SetUp is in the file
    // coldNoticeDetail decodes.
    ASSERT_TRUE(config::SaveToPath(app_ / "config.json", Settings()));
    auto j = openHistoryWithDays(app_, 7, journalDeps{*sealer_, *registry_, SystemClock()});
    auto at = SystemClock().Now();
    auto e = [&](std::string batch, int64_t size, bool sending) {
      entry x;
      x.Batch = std::move(batch);
      x.Name = "f";
      x.Peer = kPeer;
      x.Route = "lan";
      x.Size = size;
      x.Sending = sending;
      x.At = at;
      return x;
    };
    // The 999-byte entry shares the batch but has Sending false. If it were counted, the summary
    // would read 3 items and 1299 bytes in place of 2 and 300.
    j->add({e("b_aaaaaaaaaaaa", 100, true), e("b_aaaaaaaaaaaa", 200, true),
            e("b_aaaaaaaaaaaa", 999, false), e("b_bbbbbbbbbbbb", 7, true)});
  }
  std::vector<noticeRef> Refs(std::initializer_list<std::string> batches) {
    std::vector<noticeRef> out;
    int i = 0;
    for (const auto& b : batches) {
      // The keys are 31 letters and a running digit, so the first ref has the key "aaa...a0". They
      // stay 32 characters long for up to ten refs.
      out.push_back(Ref(std::string(31, 'a') + std::to_string(i++), b));
    }
    return out;
  }
};

TEST_F(NoticeActivationTest, ColdDetailSummarisesTheBatchesOfTheLink) {
  WriteRecords();
  auto hub = HubAt(SystemClock());
  // coldNoticeDetail passes no clock to its hub, so these links have to carry the real time to
  // count as live.
  int64_t now = UnixSeconds(SystemClock().Now());
  // The second ref has no batch. The cold summary skips it and still reports the first, whereas
  // activateNotice would open nothing for such a link.
  std::string delivered = Remember(*hub, Refs({"b_aaaaaaaaaaaa", ""}), sceneDelivered, now);
  std::string stored = Remember(*hub, Refs({"b_aaaaaaaaaaaa"}), sceneStored, now);
  // sceneStart is neither delivered nor stored, so sceneWord gives the plain wording, and each
  // batch gets its own line in the order of the refs.
  std::string plain = Remember(*hub, Refs({"b_aaaaaaaaaaaa", "b_bbbbbbbbbbbb"}), sceneStart, now);
  std::string none = Remember(*hub, Refs({"b_cccccccccccc"}), sceneDelivered, now);

  EXPECT_EQ(coldNoticeDetail(app_, delivered), "B · 已送达 · 2 项 · 300 字节\n");
  EXPECT_EQ(coldNoticeDetail(app_, stored), "B · 已暂存，等待对方领取 · 2 项 · 300 字节\n");
  EXPECT_EQ(coldNoticeDetail(app_, plain),
            "B · 发送记录 · 2 项 · 300 字节\nB · 发送记录 · 1 项 · 7 字节\n");
  EXPECT_EQ(coldNoticeDetail(app_, none), "") << "no sending entries of its batch";
  EXPECT_EQ(coldNoticeDetail(app_, std::string(32, 'f')), "") << "unknown token";
  // The length is unchanged, but the upper-case "C" fails the hex check before any file is read.
  EXPECT_EQ(coldNoticeDetail(app_, "C" + delivered.substr(1)), "");
  EXPECT_EQ(coldNoticeDetail(root_ / "elsewhere", delivered), "");

  // A link made a week and more ago has expired.
  auto old = HubAt(clock_);
  std::string expired = Remember(*old, Refs({"b_aaaaaaaaaaaa"}), sceneDelivered, Now());
  EXPECT_EQ(coldNoticeDetail(app_, expired), "");

  // A settings file that does not decode gives nothing either.
  Write(app_ / "config.json", "{\"lan_port\": \"x\"}");
  // The same token produced a line above, so the empty result comes from the settings file alone.
  EXPECT_EQ(coldNoticeDetail(app_, delivered), "");
}

TEST_F(NoticeActivationTest, LaunchWithoutAResidentInstanceEndsSilentlyAndCreatesNothing) {
  std::vector<shownBox> boxes;
  int forwards = 0;
  launchNoticeDeps deps;
  deps.runtimeDir = root_ / "run";
  deps.appDataDir = [&]() -> Result<std::filesystem::path> { return root_ / "no-data"; };
  deps.alert = [&](const std::string& t, const std::string& x, bool e) {
    boxes.push_back({t, x, e});
  };
  // The empty token ends launchNotice on its first line, before a forward function is even chosen.
  launchNotice({"--MURVANE-NOTICE", kLink}, "", deps);
  // With forward and instanceRunning unset, this takes the real socket and lock paths in a runtime
  // folder that does not exist, then looks for records in a data folder that does not exist
  // either.
  launchNotice({"--murvane-notice", kLink}, kToken, deps);
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "no-data"));
  // Testing for a running instance must not create the lock's folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(root_ / "run"));

  // Counts the attempt and then reports failure, so the launch goes on to the instance check.
  deps.forward = [&](const std::vector<std::string>&) { return ++forwards, false; };
  launchNotice({"--murvane-notice", kLink}, "", deps);
  EXPECT_EQ(forwards, 0) << "an invalid activation forwards nothing";
  launchNotice({"--murvane-notice", kLink}, kToken, deps);
  EXPECT_EQ(forwards, 1) << "no instance runs: no retries";
}

TEST_F(NoticeActivationTest, WithTheLockHeldAndNoSocketItRetriesThenShowsTheRecord) {
  WriteRecords();
  auto hub = HubAt(SystemClock());
  std::string token =
      Remember(*hub, Refs({"b_aaaaaaaaaaaa"}), sceneDelivered, UnixSeconds(SystemClock().Now()));
  auto runtime = platform::EnsureRuntimeDir(root_ / "run");
  ASSERT_TRUE(runtime);
  // The test itself plays the resident instance: it holds the lock but serves no socket. lock
  // stays in scope through the launch, so the instance check keeps saying yes until the retries
  // run out.
  auto lock = platform::AcquireSingleInstance(*runtime, kNoticeInstanceMutex);
  ASSERT_TRUE(lock && lock->acquired);

  std::vector<shownBox> boxes;
  int forwards = 0;
  launchNoticeDeps deps;
  deps.runtimeDir = *runtime;
  deps.appDataDir = [&]() -> Result<std::filesystem::path> { return app_; };
  deps.alert = [&](const std::string& t, const std::string& x, bool e) {
    boxes.push_back({t, x, e});
  };
  auto endpoint = platform::noticeEndpoint(*runtime);
  deps.forward = [&](const std::vector<std::string>& l) {
    ++forwards;
    // Uses the real forwarder, and counting the calls is all the wrapper adds.
    return forwardToPipe(endpoint, l, deps.alert);
  };
  auto started = std::chrono::steady_clock::now();
  launchNotice({"--murvane-notice", "murvane-notice://open/" + token}, token, deps);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLaunchRetryFor);
  // More than two means the first attempt and at least two retries.
  EXPECT_GT(forwards, 2);
  // The alert was also handed to forwardToPipe, so a single box shows that the failed attempts
  // raised none of their own.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, msg::kNoticeRecordTitle);
  EXPECT_EQ(boxes[0].text, "B · 已送达 · 2 项 · 300 字节\n");
  EXPECT_FALSE(boxes[0].error);
}

TEST_F(NoticeActivationTest, AResidentInstanceTakesTheWholeArgumentList) {
  auto runtime = platform::EnsureRuntimeDir(root_ / "run");
  ASSERT_TRUE(runtime);
  auto lock = platform::AcquireSingleInstance(*runtime, kNoticeInstanceMutex);
  ASSERT_TRUE(lock && lock->acquired);
  // The handler runs on the server's side while the test thread launches, so got is filled under
  // this lock.
  std::mutex mu;
  std::vector<std::vector<std::string>> got;
  auto ready = std::make_shared<Latch>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread server([&, c = ctx] {
    serveOptions o;
    o.lockHeld = [] { return true; };
    o.ready = ready;
    o.handler = [&](const std::string&, const std::vector<std::string>& l) {
      std::lock_guard held(mu);
      got.push_back(l);
    };
    (void)serveExplorer(c, platform::noticeEndpoint(*runtime), o);
  });
  // Waits until the server reports ready, so the launch does not have to lean on its retries.
  ASSERT_TRUE(ready->WaitFor(10s));
  std::vector<shownBox> boxes;
  launchNoticeDeps deps;
  deps.runtimeDir = *runtime;
  deps.appDataDir = [&]() -> Result<std::filesystem::path> { return app_; };
  deps.alert = [&](const std::string& t, const std::string& x, bool e) {
    boxes.push_back({t, x, e});
  };
  launchNotice({"--murvane-notice", kLink}, kToken, deps);
  // Ending the context lets serveExplorer return; without it the join below would wait on a server
  // that is still serving.
  cancel();
  server.join();
  EXPECT_TRUE(boxes.empty());
  // Read without the lock, because the server thread has been joined by now.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"--murvane-notice", kLink}));
}

// activateNotice against the send flow's hub, pending request and drafts.
class ActivateTest : public NoticeActivationTest {
 protected:
  void SetUp() override {
    NoticeActivationTest::SetUp();
    hub_ = HubAt(clock_);
    // Hub, shelf and flow share clock_, so one Advance ages links, drafts and waiting requests
    // together.
    shelf_ = openDraftShelf(app_ / "unsent", Settings(), *sealer_, clock_);
    flow_.notices = hub_.get();
    flow_.drafts = shelf_.get();
    flow_.clock = &clock_;
    deps_.sends = &flow_;
    // With network set, activateNotice never reaches for flow_.store, which this fixture leaves
    // alone.
    deps_.network = [this] { return Settings(); };
    deps_.openSendNotice = [this](const Context&, const sendNoticeTarget& t) {
      opened_.push_back(t);
    };
  }
  void Activate(const std::string& token) {
    activateNotice(deps_, Context::Background(),
                   {"--murvane-notice", "murvane-notice://open/" + token});
  }
  std::string SaveDraft(const std::string& key, const std::string& peer, Duration life) {
    draftSource s;
    s.noticeKey = key;
    s.auth = Settings();
    s.peer = peer;
    s.content.Kind = "text";
    s.content.Text = "hello";
    s.summary = "text";
    // life counts from the test clock, so advancing clock_ past it expires the draft.
    s.expires = clock_.Now() + life;
    s.valid = [](const config::Config&) { return true; };
    std::string id;
    auto now = Settings();
    EXPECT_TRUE(shelf_->saveAs(
        s, [now] { return now; }, &id));
    return id;
  }

  std::unique_ptr<sendNoticeHub> hub_;
  std::unique_ptr<draftShelf> shelf_;
  // Holds raw pointers into hub_ and shelf_, so it is declared after them and destroyed before
  // them.
  windowsSends flow_;
  noticeActivationDeps deps_;
  std::vector<sendNoticeTarget> opened_;
};

TEST_F(ActivateTest, LinksOfSeveralSendsOpenTheirHistoryUnlessOneHasNoBatch) {
  // The view's generation is copied into each target, which the check for Group 5 relies on.
  Change([](config::Config& c) { c.GroupGeneration = 5; });
  std::string both = Remember(*hub_, Refs({"b_aaaaaaaaaaaa", "b_bbbbbbbbbbbb"}), sceneStart, Now());
  std::string gap = Remember(*hub_, Refs({"b_aaaaaaaaaaaa", ""}), sceneStart, Now());
  std::string delivered = Remember(*hub_, Refs({"b_aaaaaaaaaaaa"}), sceneDelivered, Now());
  // A single ref, but the stored scene sends it down the history branch, where a missing batch
  // ends the activation. In sceneUpdate the same ref would search for a waiting request and a
  // draft.
  std::string storedNoBatch = Remember(*hub_, Refs({""}), sceneStored, Now());

  Activate(both);
  Activate(gap);
  Activate(delivered);
  Activate(storedNoBatch);
  Activate(std::string(32, 'e'));
  // Of five activations two open: gap and storedNoBatch lack a batch, and the last token is
  // unknown.
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0].Group, 5u);
  EXPECT_EQ(opened_[0].History, (std::vector<std::string>{"b_aaaaaaaaaaaa", "b_bbbbbbbbbbbb"}));
  EXPECT_EQ(opened_[0].Batch, "");
  EXPECT_EQ(opened_[1].History, std::vector<std::string>{"b_aaaaaaaaaaaa"});

  // Expired: a week later nothing opens.
  clock_.Advance(std::chrono::hours(24 * 8));
  Activate(both);
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(ActivateTest, OneSendOpensItsBatchOrItsWaitingRequestAndDraft) {
  auto tracked = Refs({"b_aaaaaaaaaaaa"});
  // Tracked makes the batch id double as the delivery id, so both fields are expected to be equal.
  tracked[0].Tracked = true;
  Activate(Remember(*hub_, tracked, sceneStart, Now()));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].Batch, "b_aaaaaaaaaaaa");
  EXPECT_EQ(opened_[0].DeliveryID, "b_aaaaaaaaaaaa");
  EXPECT_TRUE(opened_[0].History.empty());

  // No batch yet: the request still waiting for its route, and its draft.
  const std::string key = std::string(31, 'a') + "0";
  // The key equals the one Refs gives its first ref, so the link remembered below, this attempt
  // and the draft all meet on it.
  auto attempt = hub_->begin(kPeer, key, false, Settings(), clipboard::Content{});
  ASSERT_TRUE(attempt);
  ASSERT_EQ(attempt->id(), key);
  sendSelection sel;
  sel.peer = kPeer;
  sel.auth = Settings();
  sel.notice = attempt.get();
  sel.offer.ID = "17";
  sel.clock = &clock_;
  // The request expires after 15 seconds and the draft after an hour, so the two-hour step further
  // down ends both.
  sel.deadline = clock_.Monotonic() + 15s;
  std::string draft = SaveDraft(key, kPeer, 1h);
  // A decoy with the same key but another peer: a lookup by key alone could return the wrong draft
  // id.
  SaveDraft(key, "other-peer", 1h);
  std::string token = Remember(*hub_, Refs({""}), sceneUpdate, Now());
  {
    // activateNotice reads pending under this lock, so the test sets it the same way.
    std::lock_guard held(flow_.mu);
    flow_.pending = &sel;
  }
  Activate(token);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1].Batch, "");
  EXPECT_EQ(opened_[1].WaitID, "17");
  EXPECT_EQ(opened_[1].DraftID, draft);

  // Once the request has expired and the draft too, nothing is left to open.
  clock_.Advance(2h);
  // The link itself is still live after two hours. It is the target without any id that valid()
  // turns away.
  Activate(token);
  EXPECT_EQ(opened_.size(), 2u);
  {
    // sel is a local of this test while flow_ lives until the fixture is torn down, so the pointer
    // has to be cleared first.
    std::lock_guard held(flow_.mu);
    flow_.pending = nullptr;
  }
}

// The click in the running program: the tray's toasts report it with the
// key, and the notice socket's handler runs on a task of its own, as if
// the address had come over the socket; after close nothing starts.
TEST_F(ActivateTest, AClickOnASendNoticeOfTheTrayOpensItsSendUntilClosed) {
  std::string delivered = Remember(*hub_, Refs({"b_aaaaaaaaaaaa"}), sceneDelivered, Now());
  auto toasts = std::make_unique<platform::RecordingToasts>();
  // Ownership of the toasts moves into the tray on the next line; this pointer remains for
  // simulating clicks while the tray lives.
  platform::RecordingToasts* port = toasts.get();
  headlessApp tray(headlessOptions{.tooltip = "t", .toasts = std::move(toasts)});
  std::vector<std::thread> tasks;
  auto clicks = std::make_shared<noticeClicks>(
      noticePipeHandler(Context::Background(), deps_),
      [&](std::function<void()> task) { tasks.emplace_back(std::move(task)); });
  EXPECT_FALSE(port->Click(delivered)) << "nothing bound yet";
  tray.bindNoticeActivation([clicks](const std::string& key) { clicks->click(key); });

  ASSERT_TRUE(port->Click(delivered));
  ASSERT_EQ(tasks.size(), 1u) << "a task of its own";
  // The handler appends to opened_ on the task's thread, so the join has to come before opened_ is
  // read.
  tasks[0].join();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].History, std::vector<std::string>{"b_aaaaaaaaaaaa"});
  EXPECT_EQ(noticeLaunchArgs(delivered),
            (std::vector<std::string>{"--murvane-notice", "murvane-notice://open/" + delivered}));

  clicks->close();
  // The tray still has its binding and reports the click as taken. It is noticeClicks that drops
  // it, so the task count stays at one.
  ASSERT_TRUE(port->Click(delivered));
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_EQ(opened_.size(), 1u);
}

}  // namespace
}  // namespace murvane::app
