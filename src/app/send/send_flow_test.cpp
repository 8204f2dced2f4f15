// The send flow's request life: refusals before dispatch, the one pending
// request and its merges, the user's answer, invalidation by configuration
// changes and changed sources; and the tables its texts come from.
#include "app/send/send_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "app/errors.h"
#include "app/notices/send_notice.h"
#include "app/send/send_flow_test_util.h"
#include "app/send/send_trace.h"
#include "p2p/errors.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/presence.h"
#include "sender/storage_grant.h"

namespace murvane::app {
namespace {

using testing::Files;
using testing::FlowFixture;
using testing::kPeer;
using testing::Text;
using testing::WaitFor;
using namespace std::chrono_literals;

using testing::ScriptStorage;

TEST(SendTables, FaultWords) {
  struct Case {
    std::optional<Error> err;
    const char* word;
  };
  std::vector<Case> cases = {
      {std::nullopt, "ok"},
      {ErrContextCanceled, "canceled"},
      {Error::Wrap("wait", ErrDeadlineExceeded), "timeout"},
      {sender::ErrPresenceMissing, "missing"},
      {sender::ErrPresenceUnknown, "invalid"},
      {sender::ErrPresenceUnreachable, "unreachable"},
      {errServerUnreachable, "unreachable"},
      {sender::ErrIdentityConflict, "identity"},
      {errNoChannel, "denied"},
      {sender::ErrPresenceRefused, "denied"},
      {errPolicySync, "sync"},
      {errPresenceUnknown, "unknown"},
      {sender::ErrStorageGrantInvalid, "changed"},
      {Error::Wrap("guard", sender::ErrStorageTargetOffline), "offline"},
      {errQuotaUnknown, "quota_unknown"},
      {errQuotaFull, "quota_limit"},
      {sender::ErrOnlineRelayDenied, "permit_denied"},
      {sender::ErrLANNoReceipt, "unconfirmed"},
      {Error("something else"), "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendFault(c.err), c.word) << (c.err ? c.err->message() : "none");
  }
}

TEST(SendTables, Reasons) {
  auto api = [](const std::string& code) {
    return Error::Wrap("upload",
                       sender::parseAPIError(409, R"({"ok":false,"code":")" + code + R"("})"));
  };
  struct Case {
    std::optional<Error> err;
    std::string reason;
  };
  std::vector<Case> cases = {
      {std::nullopt, ""},
      {Error::Wrap("probe", errIdentityConflict), "目标设备身份冲突，本次未发送"},
      {errPromptFailed, "无法打开通道确认窗口，本次未发送"},
      {sender::ErrDirectChanged, "设备或直连权限已更改，请重新选择目标"},
      {p2p::ErrTargetOffline, "设备已离线，本次未发送，请重新发送"},
      {Error::Wrap("p2p", p2p::ErrTransferInterrupted), "P2P 直连后传输中断"},
      {sender::ErrLANNoReceipt, sender::ErrLANNoReceipt.message()},
      {p2p::ErrPunchTimeout, "UDP 打洞超时"},
      {api("TARGET_OFFLINE"), "设备已离线，请核对各项结果"},
      {api("TARGET_OFFLINE_TOO_LARGE"), "暂存额度不足或文件过大，请核对各项结果"},
      {ErrDeadlineExceeded, "建立连接超时，请重新发送"},
      {Error("disk full"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendReason(c.err), c.reason) << (c.err ? c.err->message() : "none");
  }
}

TEST(SendTables, DetailsSummariesAndLabels) {
  auto text = [](size_t n) {
    sendSelection r;
    r.content.Kind = "text";
    r.content.Text = std::string(n, 'x');
    return r.detail();
  };
  EXPECT_EQ(text(1023), "1 件 · 1023 B");
  EXPECT_EQ(text(1024), "1 件 · 1.0 KB");
  EXPECT_EQ(text(3 * 1024 * 1024), "1 件 · 3.0 MB");
  sendSelection files;
  files.content.Kind = "files";
  files.content.Files = {"/x/a.txt", "/x/b", "/x/c"};
  files.approved.resize(3);
  files.approved[0].size = 512;
  files.approved[1].size = 512;
  files.approved[2].size = 512;
  EXPECT_EQ(files.detail(), "3 件 · 1.5 KB");
  EXPECT_EQ(files.summary(), "3 个文件 · a.txt");
  files.approved.pop_back();  // an approval missing: no size is claimed
  EXPECT_EQ(files.detail(), "0 件 · 0 B");

  EXPECT_EQ(offerHint("abcdefgh"), "…cdefgh");
  EXPECT_EQ(offerHint("ab"), "…b");
  EXPECT_EQ(offerHint("手机ab"), "…机ab");
  EXPECT_EQ(offerHint(""), "自动选择");
  EXPECT_EQ(channelName("  My\tPhone\u200b 2 "), "My Phone 2");
  EXPECT_EQ(channelName("\x01\u200e"), "设备");
}

TEST(SendTables, NoticeDeviceLabels) {
  config::Config c;
  c.DeviceID = "win-self";
  c.Routes["p1"].Name = " Pixel ";
  EXPECT_EQ(noticeDevice("p1", c), "Pixel");
  c.Aliases["p1"] = "我的手机";
  EXPECT_EQ(noticeDevice("p1", c), "我的手机");
  for (const char* bad : {"a/b", "p1", "win-self", "x:y", "tab\there"}) {
    c.Aliases["p1"] = bad;
    EXPECT_EQ(noticeDevice("p1", c), "对方设备") << bad;
  }
  auto key = randomNoticeKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(IsLowerHex(*key, 32));
}

class SendFlowTest : public FlowFixture {};

TEST_F(SendFlowTest, RefusalsBeforeDispatch) {
  Build(5, true);
  int notified = 0;
  flow_.notify = [&](const std::string&, const std::string&) { ++notified; };
  auto cfg = store_->Network();
  auto ask = [&](const std::string& peer, clipboard::Content content) {
    return flow_.send(Context::Background(), peer, std::nullopt, cfg, std::move(content)).err;
  };
  for (const char* peer : {testing::kSelf, " X"}) {
    auto err = ask(peer, Text("hi"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(errSendChanged)) << peer << ": " << err->message();
  }
  clipboard::Content odd;
  odd.Kind = "sound";
  auto err = ask(kPeer, odd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "剪贴板中没有可发送的内容");
  EXPECT_EQ(notified, 3);
  // Without a device and without a peer book to number the devices by,
  // nobody is chosen for the user.
  err = ask("", Text("hi"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameAs(errNoOnline)) << err->message();
  EXPECT_EQ(noOnlineCalls_.load(), 1);
  // A start deadline already passed.
  err = flow_.send(Context::Background(), kPeer, SystemClock().Monotonic(), cfg, Text("hi")).err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrDeadlineExceeded));
  EXPECT_TRUE(UnsentRows().empty()) << "nothing was dispatched";
}

// The server is configured and the peer offline: the channel offer offers
// storage and waits for the user's answer.
class WaitingRequest : public FlowFixture {
 protected:
  void SetUp() override {
    Build(5, true);
    flow_.prompt = [this](windowsSends&, sendSelection& r) {
      ++prompts_;
      promptDone_ = r.promptDone;
      return Status{};
    };
  }
  std::atomic<int> prompts_{0};
  std::shared_ptr<Latch> promptDone_;
};

TEST_F(WaitingRequest, MergesRefusesAndCancels) {
  auto a = File("a.txt", "alpha");
  auto b = File("b.txt", "bravo");
  auto c = File("c.txt", "charlie");
  auto first = Start(Files({a, b}));
  auto offer = WaitOffer();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->CanStore);
  EXPECT_FALSE(offer->Online);
  EXPECT_EQ(offer->Target, "Phone · …er0001");
  EXPECT_EQ(offer->Detail, "2 件 · 10 B");
  EXPECT_EQ(prompts_.load(), 1);
  const std::string display = offer->DisplayID;
  EXPECT_EQ(display.rfind("display_", 0), 0u);
  EXPECT_EQ(display.size(), 8u + 32u);

  // A text while files wait: refused, the wait goes on.
  auto text =
      flow_.send(Context::Background(), kPeer, std::nullopt, store_->Network(), Text("hello"));
  ASSERT_TRUE(text.err);
  EXPECT_EQ(text.err->message(), "请先完成或取消当前发送等待");
  // The same files again: merged into nothing new.
  auto same =
      flow_.send(Context::Background(), kPeer, std::nullopt, store_->Network(), Files({b, a}));
  ASSERT_TRUE(same.err);
  EXPECT_TRUE(same.err->SameAs(errMerged));
  ASSERT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first still waits";
  // An older offer id, and routes the offer does not hold.
  EXPECT_TRUE(flow_.chooseRoute("0", 8).error().SameAs(errSendChanged));
  EXPECT_TRUE(flow_.chooseRoute(offer->ID, 16).error().SameAs(errSendChanged));
  EXPECT_TRUE(flow_.chooseRoute(offer->ID, 4).error().SameAs(errSendChanged));

  // A second file request takes over: the first ends silently.
  auto second = Start(Files({c, a}));
  auto err = Outcome(first);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameAs(errMerged)) << err->message();
  auto merged = WaitOffer(offer->ID);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->DisplayID, display);
  EXPECT_EQ(merged->Summary, "3 个文件 · a.txt");
  EXPECT_EQ(merged->Detail, "3 件 · 17 B");
  EXPECT_TRUE(flow_.chooseRoute(offer->ID, 0).error().SameAs(errSendChanged)) << "stale offer";

  // Cancel: a silent end, no row, the prompt closed.
  ASSERT_TRUE(flow_.chooseRoute(merged->ID, 0));
  err = Outcome(second);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrContextCanceled)) << err->message();
  EXPECT_TRUE(promptDone_->Fired());
  EXPECT_FALSE(flow_.waiting());
  EXPECT_TRUE(UnsentRows().empty());
  EXPECT_EQ(noOnlineCalls_.load(), 0);
}

TEST_F(WaitingRequest, ConfigurationChangesEndTheWait) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
  };
  std::vector<Case> cases = {
      {"token", [](config::Config& c) { c.Token = "tok-other-0123456789"; }},
      {"hidden", [](config::Config& c) { c.HiddenDeviceIDs.push_back(kPeer); }},
      {"conflict", [](config::Config& c) { c.Routes[kPeer].Conflict = 3; }},
      {"mask", [](config::Config& c) { c.Routes[kPeer].Mask = 1; }},
  };
  const config::Config original = store_->Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Update([&](config::Config& cfg) { cfg = original; }));
    auto waiting = Start(Text("a text"));
    auto offer = WaitOffer();
    ASSERT_TRUE(offer);
    auto at = std::chrono::steady_clock::now();
    ASSERT_TRUE(store_->Update(c.change));
    auto err = Outcome(waiting);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(errSendChanged)) << err->message();
    EXPECT_LT(std::chrono::steady_clock::now() - at, 2500ms) << "within one round";
  }
  // A new group generation as the store hands it on.
  ASSERT_TRUE(store_->Update([&](config::Config& cfg) { cfg = original; }));
  auto waiting = Start(Text("a text"));
  ASSERT_TRUE(WaitOffer());
  config::Config next = store_->Network();
  next.GroupGeneration += 1;
  flow_.changed(next);
  auto err = Outcome(waiting);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(errSendChanged)) << err->message();
  auto rows = UnsentRows();
  ASSERT_EQ(rows.size(), cases.size() + 1);
  for (const auto& row : rows) {
    EXPECT_EQ(row, "设备组、服务器或通道已更改，请重新发送");
  }
}

TEST_F(WaitingRequest, ChangedSourcesFailTheWholeBatch) {
  auto swap = [&](const std::string& path) {
    // Same name, same size, another file.
    fs::path tmp = path + ".new";
    ASSERT_TRUE(WriteFileAtomic(tmp, "ALPHA", 0600));
    fs::rename(tmp, path);
  };
  auto touch = [&](const std::string& path) {
    struct utimbuf times {
      1000000000, 1000000000
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  for (auto change : {std::function<void(const std::string&)>(touch),
                      std::function<void(const std::string&)>(swap)}) {
    auto a = File("a.txt", "alpha");
    auto waiting = Start(Files({a}));
    auto offer = WaitOffer();
    ASSERT_TRUE(offer);
    change(a);
    ASSERT_TRUE(flow_.chooseRoute(offer->ID, 8));
    auto err = Outcome(waiting);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(errSourceChanged)) << err->message();
    EXPECT_EQ(err->message(), "源文件已更改或无法读取，整批未发送，请重新选择");
  }
  auto rows = UnsentRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "源文件已变化或不可读取，本次未发送");
  EXPECT_EQ(relay_->Count("/api/v2/relay/upload"), 0u);
}

TEST_F(WaitingRequest, StorageIsRefusedWhenTheOfferHoldsNone) {
  // The peer online on both lists: the offer holds the public route only.
  SetRoster({{kPeer, true}});
  SetServerDevices(true);
  auto waiting = Start(Text("a text"));
  auto offer = WaitOffer();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->Online);
  EXPECT_FALSE(offer->CanStore);
  EXPECT_TRUE(flow_.chooseRoute(offer->ID, 8).error().SameAs(errSendChanged));
  ASSERT_TRUE(flow_.chooseRoute(offer->ID, 0));
  auto err = Outcome(waiting);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrContextCanceled));
}

TEST_F(WaitingRequest, TheChosenRouteGoesThroughTheRelay) {
  ScriptStorage(*relay_);
  auto waiting = Start(Text("via storage"));
  auto offer = WaitOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(flow_.chooseRoute(offer->ID, kRouteStorage));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto out = waiting.get();
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Mode, "offline");
  std::vector<std::string> bodies;
  for (const auto& rec : relay_->Log()) {
    if (rec.path == "/api/v1/relay/push") {
      bodies.push_back(rec.body);
    }
  }
  EXPECT_EQ(bodies, std::vector<std::string>{"via storage"});
  EXPECT_EQ(relay_->Count("/api/v1/relay/authorize"), 1u);
  EXPECT_TRUE(promptDone_->Fired());
  EXPECT_TRUE(UnsentRows().empty());
}

// The public route for a peer online on both lists: the relay's online
// push (the offer allows no tunnel), streamed to the receiver.
TEST_F(WaitingRequest, ThePublicRouteStreamsThroughTheRelay) {
  ScriptStorage(*relay_, true);
  SetRoster({{kPeer, true}});
  SetServerDevices(true);
  auto waiting = Start(Text("via the public route"));
  auto offer = WaitOffer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->WANMask, kRouteOnline);
  ASSERT_TRUE(flow_.chooseRoute(offer->ID, kRoutePublic));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto out = waiting.get();
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Mode, "stream");
  auto log = relay_->Log();
  std::vector<std::string> storage;
  for (const auto& rec : log) {
    if (rec.path == "/api/v1/relay/authorize") {
      storage.push_back(std::string(rec.headers.Value("X-Murvane-Storage")));
    }
  }
  EXPECT_EQ(storage, std::vector<std::string>{"online"});
  EXPECT_EQ(relay_->Count("/api/v1/relay/push"), 1u);
}

TEST_F(SendFlowTest, DefaultPromptLeavesAnUnsentRow) {
  Build(5, true);
  auto out =
      flow_.send(Context::Background(), kPeer, std::nullopt, store_->Network(), Text("a text"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->SameAs(errPromptFailed)) << out.err->message();
  EXPECT_EQ(UnsentRows(), std::vector<std::string>{"无法打开通道确认窗口，本次未发送"});
}

// Headless use: the default prompt answers from MURVANE_SEND_CHANNEL once
// the offer is published; any other value is no answer.
TEST_F(SendFlowTest, HeadlessChannelAnswer) {
  Build(5, true);
  ScriptStorage(*relay_);
  ASSERT_EQ(::setenv("MURVANE_SEND_CHANNEL", "storage", 1), 0);
  auto out = flow_.send(Context::Background(), kPeer, std::nullopt, store_->Network(),
                        Text("stored headless"));
  ::setenv("MURVANE_SEND_CHANNEL", "sideways", 1);
  auto refused = flow_.send(Context::Background(), kPeer, std::nullopt, store_->Network(),
                            Text("not answered"));
  ::unsetenv("MURVANE_SEND_CHANNEL");
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Mode, "offline");
  EXPECT_EQ(relay_->Count("/api/v1/relay/push"), 1u);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err->SameAs(errPromptFailed)) << refused.err->message();
}

TEST_F(SendFlowTest, NoTargetMessages) {
  Build(1, true);
  auto device = [](const char* id) {
    protocol::DeviceInfo d;
    d.device_id = id;
    return d;
  };
  config::Config cfg = store_->Network();
  config::Config noServer = cfg;
  noServer.ServerURL.clear();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> roster;
    bool connected;
    std::vector<protocol::DeviceInfo> candidates;
    const config::Config* cfg;
    const Error* want;
  };
  std::vector<Case> cases = {
      {"no server", {}, true, {}, &noServer, &errNoOnline},
      {"session down", {}, false, {device("x")}, &cfg, &errServerUnreachable},
      {"missing from the roster", {{"y", false}}, true, {device("x")}, &cfg, &errPresenceUnknown},
      {"online in the roster", {{"x", true}}, true, {device("x")}, &cfg, &errPresenceUnknown},
      {"all offline",
       {{"x", false}, {"y", false}},
       true,
       {device("x"), device("y")},
       &cfg,
       &errNoOnline},
      {"none", {}, true, {}, &cfg, &errNoOnline},
  };
  for (const auto& c : cases) {
    SetRoster(c.roster, c.connected);
    EXPECT_TRUE(flow_.noSendTarget(c.candidates, *c.cfg).SameAs(*c.want)) << c.name;
  }
  // LAN only: a target seen on the LAN that cannot be reached.
  sendSelection r;
  r.auth = cfg;
  r.peer = kPeer;
  protocol::DeviceInfo seen = device(kPeer);
  seen.LANFound = true;
  auto st = flow_.channelOption(Context::Background(), r, seen);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(errLANFailedOnline)) << st.error().message();
}

TEST_F(SendFlowTest, LANOnlyPeerAwayIsNoOnlineDevice) {
  Build(1, false);
  auto out =
      flow_.send(Context::Background(), kPeer, std::nullopt, store_->Network(), Text("a text"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->SameAs(errNoOnline)) << out.err->message();
  EXPECT_EQ(noOnlineCalls_.load(), 1);
  EXPECT_TRUE(UnsentRows().empty());
}

// Merge, change and choice racing on one pending request: whatever wins,
// every request ends and nothing is touched after its end.
TEST_F(WaitingRequest, MergeChangeAndChoiceAtOnce) {
  for (int round = 0; round < 5; ++round) {
    auto a = File("a" + std::to_string(round), "a");
    auto b = File("b" + std::to_string(round), "b");
    auto first = Start(Files({a}));
    auto offer = WaitOffer();
    ASSERT_TRUE(offer);
    std::future<sender::PushOutcome> second;
    std::thread merge([&] { second = Start(Files({a, b})); });
    std::thread choose([&] { (void)flow_.chooseRoute(offer->ID, 0); });
    std::thread change([&] { (void)store_->Update([&](config::Config& c) { c.Token += "x"; }); });
    merge.join();
    choose.join();
    change.join();
    // Whichever request still waits legitimately (made under the new token)
    // is cancelled as the user would.
    for (int i = 0; i < 500 && (first.wait_for(0s) != std::future_status::ready ||
                                second.wait_for(0s) != std::future_status::ready);
         ++i) {
      if (auto left = flow_.waiting()) {
        (void)flow_.chooseRoute(left->ID, 0);
      }
      std::this_thread::sleep_for(20ms);
    }
    (void)Outcome(first);
    (void)Outcome(second);
    EXPECT_TRUE(WaitFor([&] { return !flow_.waiting(); }));
  }
}

}  // namespace
}  // namespace murvane::app
