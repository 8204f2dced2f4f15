// The send flow's last route decisions and the notices they leave, with a
// real notice hub showing to a recording tray: the LAN peer is the stand-in
// on 127.0.0.1 wearing a test certificate that the route pins, and it is on
// the LAN only once the flow's LAN cache (the `local` hook) lists it; the
// relay server is the fixture's stand-in.
//
// Covered: a merged file request's closing notice; the LAN answering after
// the user chose storage (its own start notice); the LAN coming back right
// before a relay batch; storage turning into a live route once the peer
// proves online; the tunnel's set-up deadline; an unsent row whose notice
// opens it.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/notices/notice_attempt.h"
#include "app/notices/notice_hub.h"
#include "app/notices/notice_test_util.h"
#include "app/notices/send_notice.h"
#include "app/send/send_flow.h"
#include "app/send/send_flow_test_util.h"
#include "app/startup/notice_activation.h"
#include "p2p/errors.h"
#include "platform/sealer.h"

namespace murvane::app {
namespace {

using testing::Files;
using testing::FlowFixture;
using testing::JSON;
using testing::kPeer;
using testing::ScriptStorage;
using testing::Text;
using testing::WaitFor;
using namespace std::chrono_literals;

class SendRoutes : public FlowFixture {
 protected:
  // mask: the agreed channels; the server is configured and the peer is
  // offline until a test says otherwise.
  void Open(int64_t mask) {
    Build(mask, true);
    auto lan = standin::Server::Start({});
    ASSERT_TRUE(lan) << lan.error().message();
    lan_ = std::move(*lan);
    lan_->Script("/api/v1/lan/ping",
                 JSON(200, std::string(R"({"ok":true,"device_id":")") + kPeer + "\"}"));
    lan_->Route("/api/v1/lan/push", [](const standin::Recorded& r) {
      return JSON(200, R"({"ok":true,"bytes":)" + std::to_string(r.bodyBytes) + "}");
    });
    // The route pins the stand-in's certificate; its fixed address stays
    // the closed port, so only the LAN cache can lead to the stand-in.
    ASSERT_TRUE(store_->Update(
        [&](config::Config& c) { c.Routes[kPeer].Fingerprint = lan_->identity().fingerprint; }));
    flow_.local = [this] {
      std::lock_guard lock(localMu_);
      return local_;
    };

    fs::create_directories(dir_ / "data");
    sealer_ = std::make_unique<platform::KeyFileSealer>(dir_ / "data");
    noticeHubDeps deps;
    deps.current = [this] { return store_->Network(); };
    deps.show = [this](const std::string& title, const std::string& text, bool sound,
                       const std::string& token) { toasts_(title, text, sound, token); };
    deps.sealer = sealer_.get();
    deps.device = [](const std::string& peer, const config::Config& c) {
      return noticeDevice(peer, c);
    };
    deps.rules = {
        .reason = [](const Error& e) { return sendReason(e); },
        .offlineBeforeUpload = [](const Error& e) { return directOfflineBeforeUpload(e); },
        .silent = [](const Error& e) { return silentSendEnd(e); }};
    hub_ = openNoticeHub(dir_ / "data", std::move(deps));
    auto ready = std::make_shared<Latch>();
    ready->Fire();
    task_ = std::make_unique<noticeTask>(*hub_, root_, ready, nullptr);
    flow_.notices = hub_.get();
  }
  void TearDown() override {
    cancelRoot_();
    flow_.waitRequests();
    flow_.notices = nullptr;
    task_.reset();
    FlowFixture::TearDown();
  }

  // The peer as the LAN cache lists it once it is back on the LAN.
  void BackOnTheLAN() {
    protocol::DeviceInfo d;
    d.device_id = kPeer;
    d.name = "Phone";
    d.lan_cert_fp = lan_->identity().fingerprint;
    d.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(lan_->Port())};
    d.last_seen = UnixSeconds(SystemClock().Now());
    std::lock_guard lock(localMu_);
    local_ = {d};
  }
  // The channel dialog: answers route as soon as it is shown, after before.
  void AnswerDialog(int route, std::function<void()> before = {}) {
    flow_.prompt = [this, route, before](windowsSends& w, sendSelection& r) {
      ++prompts_;
      if (before) {
        before();
      }
      std::string id;
      {
        std::lock_guard lock(w.mu);
        id = r.offer.ID;
      }
      return w.chooseRoute(id, route);
    };
  }
  // The peer online in the relay session's roster and on the server.
  void PeerOnline() {
    SetRoster({{kPeer, true}});
    SetServerDevices(true);
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& t : toasts_.shown()) out.push_back(t.title);
    return out;
  }
  std::string TextOf(const std::string& title) {
    auto shown = toasts_.waitForTitle(title);
    for (const auto& t : shown) {
      if (t.title == title) return t.text;
    }
    return "<not shown>";
  }

  std::unique_ptr<standin::Server> lan_;
  std::mutex localMu_;
  std::vector<protocol::DeviceInfo> local_;
  std::unique_ptr<platform::KeyFileSealer> sealer_;
  std::unique_ptr<sendNoticeHub> hub_;
  std::unique_ptr<noticeTask> task_;
  testing::toastRecorder toasts_;
  std::atomic<int> prompts_{0};
};

// Two file requests to the same device merge into one batch of three; the
// batch, stored on the server, closes as staged for all three.
TEST_F(SendRoutes, AMergedBatchClosesOnEveryMergedFile) {
  Open(5);
  ScriptStorage(*relay_);
  flow_.prompt = [this](windowsSends&, sendSelection&) {
    ++prompts_;
    return Status{};
  };
  auto a = File("a.txt", "alpha");
  auto b = File("b.txt", "bravo");
  auto c = File("c.txt", "charlie");
  auto first = Start(Files({a, b}));
  auto offer = WaitOffer();
  ASSERT_TRUE(offer);
  auto second = Start(Files({c, a}));
  auto err = Outcome(first);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameAs(errMerged)) << err->message();
  auto merged = WaitOffer(offer->ID);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(flow_.chooseRoute(merged->ID, kRouteStorage));
  err = Outcome(second, 30s);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(relay_->Count("/api/v1/relay/push"), 3u);
  EXPECT_EQ(TextOf("已暂存，等待对方领取"), "Phone · 文件 3 项");
  EXPECT_EQ(Titles(), std::vector<std::string>{"已暂存，等待对方领取"})
      << "the merged-away request ends silently";
}

// The user chose relay storage, and the LAN answers right after: the send
// goes over the LAN, announced as a LAN start even with start notices off.
TEST_F(SendRoutes, TheLANAnsweringAfterTheUserChoseStorageTakesTheSend) {
  Open(5);
  ScriptStorage(*relay_);
  AnswerDialog(kRouteStorage, [this] { BackOnTheLAN(); });
  auto sent = Start(Text("over the LAN after all"));
  auto err = Outcome(sent);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(prompts_.load(), 1);
  EXPECT_EQ(lan_->Count("/api/v1/lan/push"), 1u);
  EXPECT_EQ(relay_->Count("/api/v1/relay/authorize"), 0u);
  EXPECT_EQ(relay_->Count("/api/v1/relay/push"), 0u);
  EXPECT_EQ(TextOf("已通过局域网开始发送"), "Phone · 文本 1 项");
}

// Storage chosen, nothing on the LAN until the relay batch is about to
// start (the first permit in hand): the relay send stops and the text goes
// over the LAN, once.
TEST_F(SendRoutes, TheLANComingBackBeforeARelayBatchResendsOverTheLAN) {
  Open(5);
  ScriptStorage(*relay_);
  relay_->Route("/api/v1/relay/authorize", [this](const standin::Recorded&) {
    BackOnTheLAN();
    return JSON(200, R"({"ok":true,"permit":")" + std::string(64, 'b') + "\"}");
  });
  AnswerDialog(kRouteStorage);
  auto sent = Start(Text("back in time"));
  auto err = Outcome(sent);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(relay_->Count("/api/v1/relay/authorize"), 1u);
  EXPECT_EQ(relay_->Count("/api/v1/relay/push"), 0u) << "nothing went into storage";
  ASSERT_EQ(lan_->Count("/api/v1/lan/push"), 1u);
  EXPECT_EQ(lan_->Log().back().body, "back in time");
  EXPECT_TRUE(UnsentRows().empty());
}

// Storage chosen while the peer was offline; by the last check it is online
// on both lists: the content goes live through the relay, not into storage.
TEST_F(SendRoutes, StorageBecomesALiveRouteOnceThePeerProvesOnline) {
  Open(5);
  ScriptStorage(*relay_, true);
  AnswerDialog(kRouteStorage, [this] { PeerOnline(); });
  auto sent = Start(Text("live after all"));
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  auto out = sent.get();
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Mode, "stream");
  std::vector<std::string> storage;
  for (const auto& rec : relay_->Log()) {
    if (rec.path == "/api/v1/relay/authorize") {
      storage.push_back(std::string(rec.headers.Value("X-Murvane-Storage")));
    }
  }
  EXPECT_EQ(storage, std::vector<std::string>{"online"});
}

// The public route to an online peer that allows the tunnel: its set-up
// deadline is 15 s from the push unless the flow sets another.
TEST_F(SendRoutes, TheTunnelSetUpDeadlineDefaultsTo15Seconds) {
  struct Case {
    Duration setup;
    Duration want;
  };
  const Case cases[] = {{Duration::zero(), 15s}, {-1s, 15s}, {4s, 4s}};
  Open(3);  // LAN and tunnel, no relay push
  FakeClock clock;
  flow_.clock = &clock;
  PeerOnline();
  AnswerDialog(kRoutePublic);
  std::mutex mu;
  std::vector<std::optional<MonoTime>> deadlines;
  flow_.senderOptions.SendBatch = [&](const Context&, const p2p::SendOptions& o) {
    std::lock_guard lock(mu);
    deadlines.push_back(o.SetupDeadline);
    return p2p::BatchOutcome{.Err = p2p::ErrPunchTimeout};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup.count());
    flow_.setupTimeout = c.setup;
    auto sent = Start(Text("through the tunnel"));
    auto err = Outcome(sent);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(p2p::ErrPunchTimeout)) << err->message();
    std::lock_guard lock(mu);
    ASSERT_FALSE(deadlines.empty());
    ASSERT_TRUE(deadlines.back());
    EXPECT_EQ(*deadlines.back(), clock.Monotonic() + c.want);
  }
}

// A send that fails before any task leaves an unsent row; its failure
// notice opens that row.
TEST_F(SendRoutes, AnUnsentRowIsWhatItsNoticeOpens) {
  Open(5);
  auto out =
      flow_.send(Context::Background(), kPeer, std::nullopt, store_->Network(), Text("a text"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->SameAs(errPromptFailed)) << out.err->message();
  std::string batch;
  for (const auto& v : registry_.Snapshot()) {
    if (v.Batch.rfind("unsent_", 0) == 0) batch = v.Batch;
  }
  ASSERT_FALSE(batch.empty());
  auto shown = toasts_.waitForTitle("无法打开通道确认窗口，本次未发送");
  ASSERT_FALSE(shown.empty());
  const std::string token = shown.back().token;
  ASSERT_FALSE(token.empty());

  std::vector<sendNoticeTarget> opened;
  noticeActivationDeps deps;
  deps.sends = &flow_;
  deps.openSendNotice = [&](const Context&, const sendNoticeTarget& t) { opened.push_back(t); };
  activateNotice(deps, root_, {std::string(kNoticeFlag), std::string(kNoticeOpenPrefix) + token});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Batch, batch);
  EXPECT_TRUE(opened[0].DeliveryID.empty());
}

}  // namespace
}  // namespace murvane::app
