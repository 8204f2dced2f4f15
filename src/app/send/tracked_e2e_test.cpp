// Tracked LAN batches against a real receiver: B is the murvane executable
// ("--tray", headless) on 127.0.0.1 with its own application data, runtime
// folder and a fixed lan_port; A is this process with a real store paired
// to B by configuration, a real delivery shelf and draft shelf in its own
// data folder, and the send flow.
#include <sys/inotify.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/notices/notice_hub.h"
#include "app/notices/notice_test_util.h"
#include "app/notices/send_notice.h"
#include "app/records/delivery_cards.h"
#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/records/history_journal.h"
#include "app/send/send_flow.h"
#include "app/send/send_flow_test_util.h"
#include "clipboard/file_approval.h"
#include "core/test_pattern.h"
#include "platform/sealer.h"
#include "standin/standin.h"
#include "tests/murvane_process.h"
#include "tests/support/cert_fingerprint.h"
#include "tests/support/record_events.h"

namespace murvane::app {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

using ::murvane::testing::Pattern;

// B's home is the root of the whole test: A's data and the outgoing files lie beneath it, beside
// B's own folders. The tests drive A through flow_ and judge the outcome from both ends, by A's
// records and by the files and receipts B has written.
class TrackedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before B starts and written into its configuration, since A's route has
    // to name a fixed address.
    port_ = testing::ClosedPort();
    fs::create_directories(b_.data());
    ASSERT_TRUE(WriteFileAtomic(b_.data() / "config.json",
                                "{\"lan_port\": " + std::to_string(port_) + "}\n", 0600));
    fs::create_directories(b_.home() / "run");
    ASSERT_TRUE(b_.Start({"XDG_RUNTIME_DIR=" + (b_.home() / "run").string()}, {"--tray"}));
    ASSERT_TRUE(b_.WaitListening(1)) << b_.Log();
    // B's configuration is read back only once it listens. The file written above holds nothing
    // but the port; the device id and token used here, and the certificate, come from B's own
    // start.
    OrderedJson peer = b_.Config();
    ASSERT_TRUE(peer.is_object());
    bID_ = peer["device_id"].get<std::string>();
    fingerprint_ = murvane::testing::CertPemFingerprint(b_.data() / "cert.pem");
    ASSERT_EQ(fingerprint_.size(), 64u);

    aData_ = b_.home() / "A";
    fs::create_directories(aData_);
    config::Config c;
    c.DeviceID = "win-a0000001";
    c.DeviceName = "A";
    // A takes over B's token, which makes the two members of one group; the fingerprint in the
    // route below pins B's certificate.
    c.Token = peer["token"].get<std::string>();
    config::Route r;
    r.Mask = 1;
    r.Address = "127.0.0.1:" + std::to_string(port_);
    r.Fingerprint = fingerprint_;
    c.Routes[bID_] = r;
    store_ = std::make_unique<config::Store>(aData_ / "config.json", c);
    sealer_ = std::make_unique<platform::KeyFileSealer>(aData_);
    // The draft shelf is opened first because the delivery shelf is handed a pointer to it. The
    // members are declared in the same order, so on destruction the delivery shelf goes before the
    // drafts it points to.
    drafts_ = openDraftShelf(aData_ / "unsent", store_->Network(), *sealer_);
    shelf_ = openDeliveryShelf(Outbox(), drafts_.get(), store_->Network(), *sealer_);
    flow_.store = store_.get();
    flow_.ledger = shelf_.get();
    flow_.drafts = drafts_.get();
    flow_.senderOptions.Registry = &registry_;
    // The prompt answers with success at once, so no send waits for a user.
    flow_.prompt = [](windowsSends&, sendSelection&) { return Status{}; };
    out_ = b_.home() / "outgoing";
    fs::create_directories(out_);
  }
  void TearDown() override {
    // Cancel before waiting: requests still running end early through root_, and waitRequests then
    // returns before the shelves, registry and store they use are destroyed.
    cancelRoot_();
    flow_.waitRequests();
  }
  fs::path Outbox() const { return aData_ / "lan-outbox"; }
  fs::path Received(const std::string& name) const { return b_.data() / "Received" / name; }
  std::string File(const std::string& name, size_t size, unsigned seed) {
    std::string data = Pattern(size, seed);
    EXPECT_TRUE(WriteFileAtomic(out_ / name, data, 0600));
    return (out_ / name).string();
  }
  // Counts the files ending in ".lan" and nothing else in the folder. A missing folder gives 0
  // through the error code instead of an exception, which matters because the outbox need not
  // exist before the first record.
  size_t Records() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(Outbox(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      n += it->path().extension() == ".lan" ? 1 : 0;
    }
    return n;
  }
  // B's receipts that prove a delivery.
  size_t DeliveredReceipts() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(b_.data() / "lan-receipts", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string text = ReadFile(it->path()).value_or("");
      // The whole text must match: "delivered:" or "delivered-gap:" followed by 64 lower-case hex
      // digits. A receipt in another state, or one that cannot be read and so counts as empty
      // text, is not proof.
      const std::regex proof("^delivered(-gap)?:[0-9a-f]{64}$");
      n += std::regex_match(text, proof) ? 1 : 0;
    }
    return n;
  }
  protocol::DeviceInfo Device() const {
    protocol::DeviceInfo d;
    d.device_id = bID_;
    d.lan_cert_fp = fingerprint_;
    d.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(port_)};
    d.LANOnly = true;
    return d;
  }
  // A record for these files, written and left unclaimed, as an interrupted
  // send leaves it.
  delivery Record(const std::vector<std::string>& paths) {
    sendSelection r;
    r.auth = store_->Network();
    r.peer = bID_;
    r.content.Kind = "files";
    r.content.Files = paths;
    auto approved = clipboard::ApproveFiles(paths);
    EXPECT_TRUE(approved);
    r.approved = *approved;
    // prepareDelivery builds the record in memory; it reaches the disk with the write below, which
    // takes the held lock as an argument. No claim is made, so the user's actions are free to take
    // one.
    auto d = flow_.prepareDelivery(r, Device());
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    auto held = shelf_->lock();
    EXPECT_TRUE(shelf_->write(*d, held));
    return *d;
  }
  // Runs an action and waits for the feedback it leaves: the claim holds
  // from the call until the feedback is stored.
  std::string Act(const std::string& id, const std::string& action) {
    // The call returns once the action is accepted, and the work goes on in the background. A
    // failure of the work itself is therefore found in the feedback, not in this status.
    auto st = flow_.deliveryAction(root_, id, action);
    EXPECT_TRUE(st) << action << ": " << (st ? "" : st.error().message());
    std::string feedback;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto d = shelf_->get(id);
          // Non-empty feedback is not enough to go by: when two actions follow each other on one
          // record, the text of the first may still be stored. Waiting until the shelf is no
          // longer busy keeps it from being taken for the answer of the second.
          if (!d || shelf_->busy()) {
            return false;
          }
          feedback = d->Feedback;
          return !feedback.empty();
        },
        60s))
        << action;
    return feedback;
  }
  std::vector<std::string> States(const std::string& id) {
    std::vector<std::string> out;
    // A record that is gone gives an empty list, which differs from any list of states a test
    // expects.
    if (auto d = shelf_->get(id)) {
      for (const auto& item : d->Items) out.push_back(item.State);
    }
    return out;
  }

  e2e::MurvaneProcess b_;
  int port_ = 0;
  std::string bID_, fingerprint_;
  fs::path aData_, out_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<platform::KeyFileSealer> sealer_;
  std::unique_ptr<draftShelf> drafts_;
  std::unique_ptr<deliveryShelf> shelf_;
  // Declaration order counts from here on. The registry takes a reference to the executor, root_
  // and cancelRoot_ are copied out of rootPair_, and flow_ comes last so that it is destroyed
  // before everything it points to.
  Executor executor_{2};
  transfer::Registry registry_{SystemClock(), executor_};
  std::pair<Context, CancelFunc> rootPair_ = WithCancel(Context::Background());
  Context root_ = rootPair_.first;
  CancelFunc cancelRoot_ = rootPair_.second;
  windowsSends flow_;
};

TEST_F(TrackedE2E, AConfirmedBatchHadARecordAndLeavesNone) {
  std::vector<std::pair<std::string, std::string>> files;
  for (auto [name, size] : {std::pair{"one.bin", 1000}, std::pair{"two.bin", 3 << 20},
                            std::pair{"three.bin", 300000}}) {
    // The size doubles as the seed, so the three files differ in content as well as length and a
    // mix-up between them would show. The sizes run from 1000 bytes to 3 << 20, which is 3145728.
    std::string path = File(name, static_cast<size_t>(size), static_cast<unsigned>(size));
    files.emplace_back(name, ReadFile(path).value_or(""));
  }
  // The folder is made by hand because a watch needs an existing one, and the shelf may not have
  // created it before the first record.
  fs::create_directories(Outbox());
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // IN_MOVED_TO reports a record put in place by a rename, IN_DELETE its removal. The kernel
  // queues the events, so they can be read after the send has finished, even though the record's
  // whole life falls within that call.
  ASSERT_GE(::inotify_add_watch(fd, Outbox().c_str(), IN_MOVED_TO | IN_DELETE), 0);

  clipboard::Content content;
  content.Kind = "files";
  for (const auto& [name, data] : files) content.Files.push_back((out_ / name).string());
  auto sent = flow_.send(root_, bID_, SystemClock().Monotonic() + 15s, store_->Network(), content);
  ASSERT_FALSE(sent.err) << sent.err->message() << "\n" << b_.Log();
  EXPECT_EQ(sent.result.Mode, "lan");

  // The record was moved into place, then removed once all was confirmed.
  const std::vector<std::string> events = ::murvane::testing::RecordEvents(fd);
  ::close(fd);
  ASSERT_FALSE(events.empty());
  const std::regex record("in b_[0-9a-f]{32}\\.lan");
  EXPECT_TRUE(std::regex_match(events.front(), record)) << events.front();
  // substr(3) drops the leading "in ", so the last event has to be the removal of the very record
  // that came first. Events in between are left open, since a record may be rewritten as its items
  // change state.
  EXPECT_EQ(events.back(), "out " + events.front().substr(3));
  EXPECT_EQ(Records(), 0u);
  EXPECT_TRUE(shelf_->records().empty());
  {
    // The batch was bound to the request's row; with the batch over and its
    // tasks done, the binding goes too, though no window asked for the page.
    std::lock_guard lock(flow_.mu);
    EXPECT_TRUE(flow_.displayBatches.empty());
  }

  for (const auto& [name, data] : files) {
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(Received(name)); })) << name;
    EXPECT_TRUE(ReadFile(Received(name)).value_or("") == data) << name;
  }
  EXPECT_EQ(DeliveredReceipts(), 3u);
}

// Walks one record through its manual life: pending and unsent, then checked, continued and
// removed. The check settles the pending item from B's receipt, the continue sends what is still
// unsent, and neither sends x.bin a second time.
TEST_F(TrackedE2E, TheUserChecksAndContinuesAnInterruptedBatch) {
  const std::string x = File("x.bin", 200000, 1);
  const std::string y = File("y.bin", 100000, 2);
  delivery d = Record({x, y});
  {
    // The first item went out, and this side stopped before it wrote the
    // receiver's confirmation down.
    ASSERT_TRUE(shelf_->claim(d.ID));
    auto s = lanSendOnly([this] { return store_->Network(); }, flow_.senderOptions);
    auto approved = clipboard::ApproveFiles({x});
    ASSERT_TRUE(approved);
    // One file is passed but the batch total below is 2, so B files its receipt under item 0 of
    // the same two-item batch that the record describes.
    std::vector<sender::TrackedFile> first{
        {.Index = 0, .Path = x, .Info = approved->front(), .Digest = d.Items[0].Identity.Digest}};
    auto sent = s->SendTrackedLANWithCancel(
        root_, Device(), d.ID, 2, first,
        [this, &d](int64_t index, const std::string& state) -> Status {
          // "pending" is written down and any other state is dropped with success. B therefore has
          // x.bin and its receipt while A's record still says pending, just as if A had stopped in
          // between.
          if (state == "pending") {
            return shelf_->mark(d.ID, static_cast<size_t>(index), state);
          }
          return {};
        },
        {});
    ASSERT_FALSE(sent.err) << sent.err->message();
    shelf_->release(d.ID);
  }
  ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(Received("x.bin")); }));
  EXPECT_EQ(States(d.ID), (std::vector<std::string>{"pending", "unsent"}));
  auto cards = flow_.deliveries();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Hold, "传输中断，等待手动处理");
  // The pending item is what gives the card its check, the unsent one its continue. Once both are
  // delivered, removal is the one action left.
  EXPECT_EQ(cardActions(cards[0]),
            (std::vector<std::string>{"removeLAN", "checkLAN", "continueLAN"}));

  EXPECT_EQ(Act(d.ID, "checkLAN"), "已核对收件结果，未重发任何文件");
  EXPECT_EQ(States(d.ID), (std::vector<std::string>{"delivered", "unsent"}));
  EXPECT_FALSE(fs::exists(Received("y.bin"))) << "a check never sends";

  EXPECT_EQ(Act(d.ID, "continueLAN"), "本批已全部确认送达");
  EXPECT_EQ(States(d.ID), (std::vector<std::string>{"delivered", "delivered"}));
  ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(Received("y.bin")); }));
  EXPECT_TRUE(ReadFile(Received("y.bin")).value_or("") == ReadFile(y).value_or("-"));
  EXPECT_EQ(Records(), 1u) << "kept until the user removes it";
  EXPECT_EQ(cardActions(flow_.deliveries().at(0)), (std::vector<std::string>{"removeLAN"}));

  // Removal is finished when the call returns, so the count follows at once, without the wait that
  // Act needs.
  ASSERT_TRUE(flow_.deliveryAction(root_, d.ID, "removeLAN"));
  EXPECT_EQ(Records(), 0u);
  size_t received = 0;
  for (const auto& e : fs::directory_iterator(b_.data() / "Received")) {
    (void)e;
    ++received;
  }
  EXPECT_EQ(received, 2u) << "every file once";
}

TEST_F(TrackedE2E, AnEditedUnsentFileStopsTheContinue) {
  const std::string z = File("z.bin", 50000, 3);
  delivery d = Record({z});
  // The new content differs in length (50001 bytes against 50000) and in seed, so it no longer
  // fits the identity stored in the record. The item stays unsent and B receives nothing.
  ASSERT_TRUE(WriteFileAtomic(z, Pattern(50001, 4), 0600));
  EXPECT_EQ(Act(d.ID, "continueLAN"),
            "源文件已改变或无法读取。请核对原文件与访问权限，已送达项不受影响");
  EXPECT_EQ(States(d.ID), (std::vector<std::string>{"unsent"}));
  EXPECT_FALSE(fs::exists(Received("z.bin")));
}

TEST_F(TrackedE2E, AReceiverWithAnotherCertificateStopsEveryActionButRemoval) {
  // B is found on the LAN, not through a pinned route, and shows the
  // certificate it really has; the records were made with another one.
  ASSERT_TRUE(store_->Update([this](config::Config& c) {
    // With the pinned route in place, A would reach B by that address and fingerprint. Clearing
    // both makes it rely on the device that flow_.local reports.
    c.Routes[bID_].Address.clear();
    c.Routes[bID_].Fingerprint.clear();
  }));
  flow_.local = [this] { return std::vector<protocol::DeviceInfo>{Device()}; };
  auto recordFor = [&](const std::string& path, const std::string& state) {
    sendSelection r;
    r.auth = store_->Network();
    r.peer = bID_;
    r.content.Kind = "files";
    r.content.Files = {path};
    auto approved = clipboard::ApproveFiles({path});
    EXPECT_TRUE(approved);
    r.approved = *approved;
    protocol::DeviceInfo other = Device();
    // The record is bound to a fingerprint that is not B's, while the device found later carries
    // the real one. That difference is what each action must notice.
    other.lan_cert_fp = std::string(64, '0');
    auto d = flow_.prepareDelivery(r, other);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    // The state decides which action can be tried: pending for a check, unsent for a continue, and
    // pending with a partial hint for a resume.
    d->Items[0].State = state;
    auto held = shelf_->lock();
    EXPECT_TRUE(shelf_->write(*d, held));
    return *d;
  };
  delivery check = recordFor(File("c.bin", 1000, 5), "pending");
  delivery cont = recordFor(File("u.bin", 1000, 6), "unsent");
  delivery resume = recordFor(File("r.bin", 1000, 7), "pending");
  ASSERT_TRUE(shelf_->claim(resume.ID));
  // Notes that 512 of the 1000 bytes of item 0 are already with the receiver, which turns the
  // pending item into one that can be resumed. The hint is given under a claim, as other changes
  // during a send are.
  shelf_->partialHint(resume.ID, 0, 512);
  shelf_->release(resume.ID);

  const std::string mismatch = "原设备的证书不匹配。请核实设备身份，本次未继续";
  EXPECT_EQ(Act(check.ID, "checkLAN"), mismatch);
  EXPECT_EQ(Act(cont.ID, "continueLAN"), mismatch);
  EXPECT_EQ(Act(resume.ID, "resumeLAN"), mismatch);
  EXPECT_FALSE(fs::exists(Received("u.bin")));
  EXPECT_FALSE(fs::exists(Received("r.bin")));
  EXPECT_EQ(States(cont.ID), (std::vector<std::string>{"unsent"}));
  // Removal works despite the mismatch, so a user is not stuck with a record whose receiver has
  // changed. Of the three records, two remain.
  ASSERT_TRUE(flow_.deliveryAction(root_, check.ID, "removeLAN"));
  EXPECT_EQ(Records(), 2u);
}

TEST_F(TrackedE2E, TheNoticeAndTheHistoryOfADeliveredBatch) {
  auto history = openHistoryWithDays(aData_, 7, {*sealer_, registry_});
  ASSERT_TRUE(history);
  registry_.OnSent([&](const transfer::View& v) { history->sent(v); });
  testing::toastRecorder toasts;
  noticeHubDeps deps;
  deps.current = [this] { return store_->Network(); };
  deps.history = history.get();
  deps.show = [&](const std::string& title, const std::string& text, bool sound,
                  const std::string& token) { toasts(title, text, sound, token); };
  deps.sealer = sealer_.get();
  deps.rules.silent = silentSendEnd;
  auto hub = openNoticeHub(aData_, std::move(deps));
  auto ready = std::make_shared<Latch>();
  // The latch is fired beforehand, as no start-up step in this test would do it for the notice
  // task.
  ready->Fire();
  {
    noticeTask task(*hub, root_, ready, shelf_.get());
    flow_.notices = hub.get();
    clipboard::Content content;
    content.Kind = "files";
    content.Files = {File("n1.bin", 1000, 21), File("n2.bin", 70000, 22),
                     File("n3.bin", 300000, 23)};
    auto sent =
        flow_.send(root_, bID_, SystemClock().Monotonic() + 15s, store_->Network(), content);
    ASSERT_FALSE(sent.err) << sent.err->message();
    auto shown = toasts.waitForTitle("已送达");
    bool delivered = false;
    for (const auto& t : shown) delivered = delivered || t.title == "已送达";
    EXPECT_TRUE(delivered) << (shown.empty() ? "no toast" : shown.back().title);
    // The flow outlives the hub, which is local to this test, so its borrowed pointer is cleared
    // before the hub goes.
    flow_.notices = nullptr;
  }
  // Grouping by batch shows that the three history entries belong together: one key with a count
  // of 3. The key has the form of a delivery id, which is how the history ties back to the batch
  // after its record is gone.
  std::map<std::string, int> byBatch;
  for (const auto& e : history->snapshot().entries) ++byBatch[e.Batch];
  ASSERT_EQ(byBatch.size(), 1u);
  EXPECT_TRUE(deliveryID(byBatch.begin()->first)) << byBatch.begin()->first;
  EXPECT_EQ(byBatch.begin()->second, 3);
  EXPECT_EQ(Records(), 0u);
}

// B behind the stand-in, which wears B's own certificate and passes every
// request through except the ping, whose capabilities it sets.
class HiddenCapabilities : public TrackedE2E {
 protected:
  // versions is a piece of JSON placed after the device id, so it is either empty or starts with a
  // comma. An empty one gives {"ok":true,"device_id":"..."}, which announces no capability at all.
  void Hide(const std::string& versions) {
    auto identity =
        standin::LoadIdentity((b_.data() / "cert.pem").string(), (b_.data() / "key.pem").string());
    ASSERT_TRUE(identity);
    auto started = standin::Server::Start({.identity = *identity});
    ASSERT_TRUE(started);
    front_ = std::move(*started);
    front_->Forward("/", {.port = port_, .fingerprint = fingerprint_});
    front_->Script("/api/v1/lan/ping", testing::JSON(200, R"({"ok":true,"device_id":")" + bID_ +
                                                              "\"" + versions + "}"));
    ASSERT_TRUE(store_->Update([this](config::Config& c) {
      c.Routes[bID_].Address = "127.0.0.1:" + std::to_string(front_->Port());
    }));
  }
  std::unique_ptr<standin::Server> front_;
};

TEST_F(HiddenCapabilities, AReceiverWithoutReceiptsGetsAPlainPushAndAWarning) {
  Hide("");
  std::vector<std::pair<std::string, std::string>> shown;
  // The callback may run on another thread than the test, so the list is guarded here and again
  // when it is read.
  std::mutex shownMu;
  flow_.notify = [&](const std::string& title, const std::string& text) {
    std::lock_guard lock(shownMu);
    shown.emplace_back(title, text);
  };
  const std::string path = File("plain.bin", 20000, 9);
  clipboard::Content content;
  content.Kind = "files";
  content.Files = {path};
  auto sent = flow_.send(root_, bID_, SystemClock().Monotonic() + 15s, store_->Network(), content);
  ASSERT_FALSE(sent.err) << sent.err->message();
  ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(Received("plain.bin")); }));
  // The folder itself is missing, which is stronger than a count of 0: nothing was ever written
  // there, not even a record that was later removed.
  EXPECT_FALSE(fs::exists(Outbox())) << "no record was made";
  std::lock_guard lock(shownMu);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Murvane 局域网直传");
  EXPECT_EQ(shown[0].second, "对方版本不支持重启后核对收件，请勿在回执不明时重复发送");
}

TEST_F(HiddenCapabilities, AGapBatchNeedsAReceiverWithGaps) {
  const std::string a = File("ga.bin", 1000, 10);
  const std::string b = File("gb.bin", 1000, 11);
  delivery d = Record({a, b});
  {
    auto held = shelf_->lock();
    // The record is written a second time with the gap requirement set, because Record makes one
    // without it. Below, the receiver announces receipts and resuming but no gaps, so the continue
    // has to stop before any upload.
    d.RequireGap = true;
    ASSERT_TRUE(shelf_->write(d, held));
  }
  Hide(R"(,"receipt_version":1,"resume_version":1)");
  EXPECT_EQ(Act(d.ID, "continueLAN"), "对方未提供原任务需要的恢复能力。请检查版本后再试");
  EXPECT_EQ(States(d.ID), (std::vector<std::string>{"unsent", "unsent"}));
  EXPECT_FALSE(fs::exists(Received("ga.bin")));
  for (const auto& r : front_->Log()) {
    EXPECT_NE(r.method, "PUT") << r.path << ": nothing is uploaded";
  }
}

// B behind the stand-in again, which passes everything through but what a
// test answers in B's place: the receiver reporting the whole batch
// cancelled, as B does when its user cancels the batch.
class ReceiverCancels : public TrackedE2E {
 protected:
  // The interceptor sees a request before it is forwarded: an answer is returned in B's place, and
  // nullopt lets the request through to B. A test can thus replace a single reply and keep the
  // real B for the rest.
  void Front(standin::Interceptor answer) {
    auto identity =
        standin::LoadIdentity((b_.data() / "cert.pem").string(), (b_.data() / "key.pem").string());
    ASSERT_TRUE(identity);
    auto started = standin::Server::Start({.identity = *identity});
    ASSERT_TRUE(started);
    front_ = std::move(*started);
    front_->Forward("/", {.port = port_, .fingerprint = fingerprint_});
    front_->Intercept(std::move(answer));
    ASSERT_TRUE(store_->Update([this](config::Config& c) {
      c.Routes[bID_].Address = "127.0.0.1:" + std::to_string(front_->Port());
    }));
    // A LAN cache, as the program has: with it the batch may rejoin the
    // receiver, and so runs with gaps between its items.
    flow_.local = [] { return std::vector<protocol::DeviceInfo>{}; };
  }
  sender::PushOutcome SendThree() {
    clipboard::Content content;
    content.Kind = "files";
    content.Files = {File("c1.bin", 5000, 31), File("c2.bin", 5000, 32), File("c3.bin", 5000, 33)};
    return flow_.send(root_, bID_, SystemClock().Monotonic() + 15s, store_->Network(), content);
  }
  // The one record the batch left, its items' states.
  std::vector<std::string> LeftStates() {
    auto records = shelf_->records();
    EXPECT_EQ(records.size(), 1u) << "the record stays for the user";
    // The early return protects records[0] below. The expectation above has already failed by
    // then, and the empty list fails the caller's comparison too.
    if (records.size() != 1u) return {};
    EXPECT_TRUE(records[0].BatchCancelled);
    EXPECT_EQ(flow_.deliveries().size(), 1u) << "its card is back on the page";
    return States(records[0].ID);
  }
  size_t Gaps() const {
    size_t n = 0;
    for (const auto& r : front_->Log()) {
      // rfind with position 0 tests for a prefix, so a task such as "gap:1" counts and one with
      // "gap:" further along does not.
      n += r.headers.Value("X-Murvane-Task").rfind("gap:", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  std::unique_ptr<standin::Server> front_;
};

// The receiver cancels the batch in the gap after its first item: the batch
// stops with the receiver's cancellation, nothing more is sent, and the
// record stays with the delivered item kept and the rest cancelled.
TEST_F(ReceiverCancels, InTheGapAfterAnItemTheRestIsCancelled) {
  Front([](const standin::Recorded& r) -> std::optional<standin::Answer> {
    const std::string task(r.headers.Value("X-Murvane-Task"));
    if (r.path != "/api/v1/lan/control" || task.rfind("gap:", 0) != 0) {
      return std::nullopt;
    }
    // The reply repeats the task it was asked about, so that it answers this very gap. Pushes are
    // not intercepted, which is why the first item really reaches B and is delivered before the
    // batch stops.
    return testing::JSON(
        200, R"({"control_version":1,"task":")" + task + R"(","state":"cancelled","group":""})");
  });
  auto sent = SendThree();
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(errPeerCancelled)) << sent.err->message() << "\n" << b_.Log();
  EXPECT_EQ(LeftStates(), (std::vector<std::string>{"delivered", "cancelled", "cancelled"}));
  EXPECT_EQ(Records(), 1u);
  EXPECT_TRUE(e2e::Eventually([&] { return fs::exists(Received("c1.bin")); }));
  EXPECT_FALSE(fs::exists(Received("c2.bin")));
  EXPECT_FALSE(fs::exists(Received("c3.bin")));
  EXPECT_GT(Gaps(), 0u) << "the batch ran with gaps";
}

// The second item goes out but its receipt never comes; asked afterwards,
// the receiver says the batch was cancelled and it does not know the item.
// The batch stops, the unconfirmed item stays pending (never sent again
// whole), the one never sent is cancelled.
TEST_F(ReceiverCancels, AnUnconfirmedItemStaysPending) {
  Front([](const standin::Recorded& r) -> std::optional<standin::Answer> {
    const auto& h = r.headers;
    // The index counts from 0, so "1" is the second item. Requests for the first and third would
    // pass through to B.
    if (h.Value("X-Murvane-Batch-Index") != "1") {
      return std::nullopt;
    }
    if (r.path == "/api/v1/lan/push") {
      // The push is answered here and never forwarded, so B does not have the file. A sees success
      // without a receipt and has to ask for one.
      return testing::JSON(200, R"({"ok":true})");  // no receipt
    }
    if (r.path == "/api/v1/lan/receipt") {
      // The reply copies the ids, digest and size from the request's own headers, so it describes
      // exactly the item asked about. What it adds is the state "unknown" and gap_cancelled, which
      // together say that the item is unconfirmed and the batch is over.
      return testing::JSON(200, R"({"ok":true,"state":"unknown","batch_id":")" +
                                    std::string(h.Value("X-Murvane-Batch-Id")) +
                                    R"(","from_id":")" + std::string(h.Value("X-Murvane-From-Id")) +
                                    R"(","to_id":")" + std::string(h.Value("X-Murvane-To-Id")) +
                                    R"(","sha256":")" + std::string(h.Value("X-Murvane-SHA256")) +
                                    R"(","batch_index":1,"batch_total":3,"bytes":)" +
                                    std::string(h.Value("X-Murvane-Size")) +
                                    R"(,"gap_cancelled":true})");
    }
    return std::nullopt;
  });
  auto sent = SendThree();
  ASSERT_TRUE(sent.err);
  // The receiver's answer to the lookup ends it: the batch was cancelled.
  EXPECT_TRUE(sent.err->Is(errPeerCancelled)) << sent.err->message() << "\n" << b_.Log();
  // Three items, three outcomes: c1 was confirmed, c2 went out but may or may not have arrived, c3
  // was never sent. Marking c2 cancelled would claim that it did not arrive, which A cannot know.
  EXPECT_EQ(LeftStates(), (std::vector<std::string>{"delivered", "pending", "cancelled"}));
  EXPECT_TRUE(e2e::Eventually([&] { return fs::exists(Received("c1.bin")); }));
  EXPECT_FALSE(fs::exists(Received("c3.bin")));
  size_t pushes = 0;
  for (const auto& r : front_->Log()) {
    // Each match adds 1, so a second push of item 1 would make the count 2. The receipt lookups
    // carry the same index but another path and are not counted.
    pushes += r.path == "/api/v1/lan/push" && r.headers.Value("X-Murvane-Batch-Index") == "1";
  }
  EXPECT_EQ(pushes, 1u) << "the unconfirmed item went once";
}

}  // namespace
}  // namespace murvane::app
