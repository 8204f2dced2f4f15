// Target selection over a real configuration store and peer book in a
// temporary folder, the relay status injected and the picker scripted; the
// default target's probe goes to a closed loopback port.
#include "app/send/target_selection.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/errors.h"
#include "app/peers/peer_book.h"
#include "app/send/send_flow_test_util.h"
#include "config/store.h"
#include "core/files.h"
#include "lan/server_test_env.h"

namespace murvane::app {
namespace {

using testing::kPeer;
using testing::Text;

constexpr const char* kTablet = "android-tablet02";

class SelectTest : public testing::FlowFixture {
 protected:
  void SetUp() override {
    Build(5, true);
    // A second device with a route of its own (no address): listed by name.
    Configure([](config::Config& c) {
      config::Route r;
      r.Mask = 5;
      r.Name = "Tablet";
      c.Routes[kTablet] = r;
    });
    flow_.local = [this] {
      std::lock_guard lock(pickMu_);
      return local_;
    };
    flow_.pick = [this](const std::string& title, const std::vector<pickerRow>& rows, bool allow) {
      std::lock_guard lock(pickMu_);
      titles_.push_back(title);
      rows_ = rows;
      EXPECT_TRUE(allow);
      if (duringPick_) {
        duringPick_();
      }
      return answer_;
    };
  }

  void Configure(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(store_->Update(fn).has_value());
  }
  // The book as start-up opens it, following the store.
  void OpenBook() {
    book_ = openPeerBook(dir_ / kPeerBookFileName, store_->Network());
    flow_.book = book_.get();
    store_->OnChange([this](config::Config c) { book_->changed(c); });
  }
  Result<std::string> Select(sendSelection& r, bool choose = false) {
    r.auth = store_->Network();
    return flow_.selectSend(root_, choose, r, r.auth);
  }
  size_t Picks() {
    std::lock_guard lock(pickMu_);
    return titles_.size();
  }
  const pickerRow* Row(const std::string& id) {
    for (const auto& row : rows_) {
      if (row.ID == id) {
        return &row;
      }
    }
    return nullptr;
  }

  std::unique_ptr<peerBook> book_;
  std::mutex pickMu_;
  std::vector<protocol::DeviceInfo> local_;
  std::vector<std::string> titles_;
  std::vector<pickerRow> rows_;
  std::pair<std::string, bool> answer_;
  std::function<void()> duringPick_;
};

TEST_F(SelectTest, DefaultTarget) {
  Configure([](config::Config& c) { c.DefaultTargetID = kPeer; });
  OpenBook();

  // Online: returned at once, neither probed (which would record what it
  // discovered) nor picked.
  SetRoster({{kPeer, true}, {kTablet, false}});
  {
    sendSelection r;
    auto got = Select(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kPeer);
    EXPECT_FALSE(r.discovered.has_value());
    EXPECT_FALSE(r.first.has_value());
    EXPECT_EQ(Picks(), 0u);
  }

  // Offline and nothing else reachable: still the target, with the probe's
  // answer kept for the channel check.
  SetRoster({{kPeer, false}, {kTablet, false}});
  {
    sendSelection r;
    auto got = Select(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kPeer);
    ASSERT_TRUE(r.first.has_value());
    EXPECT_EQ(r.first->route, kRouteNone);
    EXPECT_EQ(Picks(), 0u);
  }

  // Offline, seen on the LAN a moment ago, with the tablet online: the
  // picker asks, and the default's row is not marked as found.
  SetRoster({{kPeer, false}, {kTablet, true}});
  protocol::DeviceInfo seen;
  seen.device_id = kPeer;
  seen.LANFound = true;
  seen.lan_cert_fp = std::string(64, 'a');
  local_ = {seen};
  {
    sendSelection r;
    auto got = Select(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrContextCanceled)) << got.error().message();
    ASSERT_EQ(Picks(), 1u);
    EXPECT_EQ(titles_.back(), kPickerTitleDefaultOffline);
    ASSERT_NE(Row(kPeer), nullptr);
    EXPECT_FALSE(Row(kPeer)->Online);
    ASSERT_NE(Row(kTablet), nullptr);
    EXPECT_TRUE(Row(kTablet)->Online);
    EXPECT_FALSE(r.discovered.has_value());
    EXPECT_TRUE(r.pinNow().empty());
    EXPECT_FALSE(r.first.has_value());
  }

  // No channel both sides allow with the default.
  Configure([](config::Config& c) { c.Routes[kPeer].Conflict = 1; });
  {
    sendSelection r;
    auto got = Select(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(errNoChannel)) << got.error().message();
  }
}

// The default target answers on the LAN (the real LAN server, playing the
// default with its own certificate) while only another device is online
// through the server: it is the target, with its LAN probe kept.
TEST_F(SelectTest, DefaultReachableOnTheLAN) {
  lan::testing::ServerEnv peer{nullptr};
  ASSERT_NE(peer.server, nullptr);
  const std::string token = store_->Get().Token;
  ASSERT_TRUE(peer.store->Update([&](config::Config& c) {
    c.DeviceID = kPeer;
    c.Token = token;
  }));
  const std::string address = "127.0.0.1:" + std::to_string(peer.server->Port());
  Configure([&](config::Config& c) {
    c.DefaultTargetID = kPeer;
    c.Routes[kPeer].Address = address;
    c.Routes[kPeer].Fingerprint = peer.cert.Fingerprint;
  });
  OpenBook();
  SetRoster({{kPeer, false}, {kTablet, true}});
  sendSelection r;
  auto got = Select(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kPeer);
  EXPECT_EQ(Picks(), 0u);
  ASSERT_TRUE(r.first.has_value());
  EXPECT_EQ(r.first->route, kRouteLAN);
  EXPECT_EQ(r.first->peer.device_id, kPeer);
}

TEST_F(SelectTest, OneCandidateAndTheConfirmFlag) {
  Configure([](config::Config& c) { c.Routes.erase(kTablet); });
  OpenBook();
  SetRoster({{kPeer, true}});
  {
    sendSelection r;
    auto got = Select(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kPeer);
    EXPECT_EQ(Picks(), 0u);
  }
  // Asked to choose: the picker shows even the only device.
  {
    sendSelection r;
    auto got = Select(r, true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrContextCanceled));
    ASSERT_EQ(Picks(), 1u);
    EXPECT_EQ(titles_.back(), kPickerTitle);
  }

  // A pending confirmation: the picker asks; the pick clears it in
  // config.json without making a default.
  Configure([](config::Config& c) { c.WindowsConfirm = 3; });
  answer_ = {kPeer, false};
  protocol::DeviceInfo seen;
  seen.device_id = kPeer;
  seen.LANFound = true;
  seen.lan_cert_fp = std::string(64, 'a');
  local_ = {seen};
  {
    sendSelection r;
    auto got = Select(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kPeer);
    EXPECT_EQ(Picks(), 2u);
    EXPECT_EQ(r.pinNow(), std::string(64, 'a'));
  }
  auto saved = config::OpenStore(dir_ / "config.json", "");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->store->Get().WindowsConfirm, 0u);
  EXPECT_TRUE(saved->store->Get().DefaultTargetID.empty());

  // Confirmation pending and the device away: no picker; the message says
  // why nothing can be sent.
  Configure([](config::Config& c) { c.WindowsConfirm = 1; });
  SetRoster({{kPeer, false}});
  local_.clear();
  {
    sendSelection r;
    auto got = Select(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(errNoOnline)) << got.error().message();
    EXPECT_EQ(Picks(), 2u);
  }
}

TEST_F(SelectTest, CorruptBookAsksBeforeTheOnlyDevice) {
  Configure([](config::Config& c) { c.Routes.erase(kTablet); });
  ASSERT_TRUE(WriteFileAtomic(dir_ / kPeerBookFileName, "{not json", 0600));
  OpenBook();
  SetRoster({{kPeer, true}});
  answer_ = {kPeer, false};
  sendSelection r;
  auto got = Select(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Picks(), 1u);
  // The pick confirmed the book: the next send goes silently.
  sendSelection again;
  got = Select(again);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Picks(), 1u);
}

TEST_F(SelectTest, TickingTheDefaultBox) {
  Configure([](config::Config& c) { c.WindowsConfirm = 1; });
  OpenBook();
  SetRoster({{kPeer, true}, {kTablet, true}});
  answer_ = {kTablet, true};
  sendSelection r;
  auto got = Select(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kTablet);
  EXPECT_EQ(titles_.back(), kPickerTitle);
  auto text = ReadFile(dir_ / "config.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(std::string("\"default_target_id\": \"") + kTablet + "\""),
            std::string::npos)
      << *text;
  EXPECT_EQ(store_->Get().WindowsConfirm, 0u);

  // The default changes while the picker is open: stale, nothing stored.
  Configure([](config::Config& c) { c.DefaultTargetID.clear(); });
  duringPick_ = [this] {
    Configure([](config::Config& c) { c.DefaultTargetID = "android-other9"; });
  };
  sendSelection stale;
  got = Select(stale, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errSendChanged)) << got.error().message();
  EXPECT_EQ(store_->Get().DefaultTargetID, "android-other9");

  // A device the picker offers that was not among the candidates.
  duringPick_ = nullptr;
  answer_ = {"android-stranger", false};
  sendSelection odd;
  got = Select(odd, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errSendChanged)) << got.error().message();
}

// No device known yet: one short discovery; what it finds is kept for the
// request's probe, and a request cancelled meanwhile ends with its cause.
TEST_F(SelectTest, DiscoveryWhenNobodyIsReachable) {
  Configure([](config::Config& c) { c.Routes.clear(); });
  OpenBook();
  SetRoster({}, false);
  std::atomic<int> discoveries{0};
  std::function<void()> onDiscover;
  flow_.discover = [&](const Context& ctx, const config::Config&) {
    ++discoveries;
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (onDiscover) {
      onDiscover();
    }
    protocol::DeviceInfo found;
    found.device_id = kPeer;
    found.LANFound = true;
    found.lan_cert_fp = std::string(64, 'a');
    found.lan_addrs = std::vector<std::string>{"127.0.0.1:1"};
    return std::vector<protocol::DeviceInfo>{found};
  };
  sendSelection r;
  auto got = Select(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kPeer);
  EXPECT_EQ(discoveries.load(), 1);
  ASSERT_TRUE(r.discovered.has_value());
  ASSERT_EQ(r.discovered->size(), 1u);
  EXPECT_TRUE(r.discovered->front().LANFound);

  // Two devices known and neither reachable: discovery again, and this
  // time the request is cancelled while it runs.
  Configure([](config::Config& c) {
    config::Route route;
    route.Mask = 5;
    route.Name = "Tablet";
    route.Address = "127.0.0.1:" + std::to_string(testing::ClosedPort());
    c.Routes[kTablet] = route;
  });
  auto [ctx, cancel] = WithCancel(root_);
  onDiscover = [&, cancel = cancel] { cancel(errSendExpired); };
  sendSelection cancelled;
  cancelled.auth = store_->Network();
  got = flow_.selectSend(ctx, false, cancelled, cancelled.auth);
  ASSERT_FALSE(got) << *got;
  EXPECT_TRUE(got.error().SameAs(errSendExpired)) << got.error().message();
  EXPECT_EQ(discoveries.load(), 2);
  EXPECT_EQ(Picks(), 0u);
}

TEST_F(SelectTest, NoCandidatesWithTheServerDown) {
  Configure([](config::Config& c) { c.Routes.clear(); });
  OpenBook();
  SetRoster({}, false);
  auto out = flow_.send(root_, "", std::nullopt, store_->Network(), Text("hi"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->SameAs(errServerUnreachable)) << out.err->message();
  EXPECT_EQ(out.err->message(), "无法连接服务器，本次未发送");
  EXPECT_EQ(Picks(), 0u);
  EXPECT_TRUE(UnsentRows().empty());
}

TEST(PickerRowsTest, LabelsAndIDTexts) {
  auto peer = [](const char* id, const char* name, const char* platform, int number) {
    numberedPeer p;
    p.device_id = id;
    p.name = name;
    p.platform = platform;
    p.Number = number;
    return p;
  };
  std::vector<numberedPeer> list = {
      peer("android-aa123456", "Phone A", "android", 1),
      peer("android-bb123456", "Phone B", "android", 2),
      peer("win-0a1b2c3d", "", "windows", 3),
      peer("win-9f8e7d6c", "win-9f8e7d6c", "windows", 4),
      peer("ios-x", "  My \t  Pad  ", "", 5),
  };
  list[0].online = true;
  list[1].LANFound = true;
  list[1].lan_cert_fp = "fp-b";
  auto guard = std::make_shared<pickerGuard>();
  auto rows = pickerRows(list, Context::Background(), guard);
  ASSERT_EQ(rows.size(), list.size());
  const std::vector<std::string> labels = {
      "Phone A android · android-aa123456",
      "Phone B android · android-bb123456",
      "设备 windows · …1b2c3d",
      "设备 windows · …8e7d6c",
      "My Pad · …os-x",
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ID, list[i].device_id);
    EXPECT_EQ(rows[i].Label, labels[i]) << i;
    EXPECT_EQ(rows[i].Number, list[i].Number);
    EXPECT_EQ(rows[i].guard, guard);
    EXPECT_TRUE(rows[i].name.empty() && !rows[i].presence && !rows[i].disabled);
  }
  EXPECT_TRUE(rows[0].Online);
  EXPECT_TRUE(rows[1].Online);
  EXPECT_FALSE(rows[2].Online);
  EXPECT_EQ(rows[1].pin, "fp-b");
  EXPECT_EQ(rows[1].Platform, "android");
}

TEST(PickerGuardTest, RowsGoStaleWithTheirSettings) {
  config::Config base;
  base.DeviceID = "win-self0001";
  base.Token = "tok";
  base.ServerURL = "https://relay.example";
  config::Route route;
  route.Mask = 5;
  route.Fingerprint = std::string(64, 'a');
  base.Routes["p"] = route;
  pickerGuard guard{.store = nullptr, .auth = base};
  EXPECT_TRUE(guard.valid(base, "p"));

  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
  };
  const std::vector<Case> cases = {
      {"hidden", [](config::Config& c) { c.HiddenDeviceIDs.push_back("p"); }},
      {"removed", [](config::Config& c) { c.WindowsPeers["p"].Removed = true; }},
      {"another server", [](config::Config& c) { c.ServerURL = "https://other.example"; }},
      {"disconnected", [](config::Config& c) { c.Disconnect = true; }},
      {"another certificate", [](config::Config& c) { c.Routes["p"].Fingerprint = "b"; }},
  };
  for (const auto& c : cases) {
    config::Config changed = base;
    c.change(changed);
    EXPECT_FALSE(guard.valid(changed, "p")) << c.name;
  }
}

// A target reached over the LAN only that is away: when the channel check
// sees another device on the LAN, the target itself is what cannot be
// reached; else the message says nobody can be sent to.
TEST_F(SelectTest, AnAwayLANOnlyTargetBesideASeenDeviceIsUnreachable) {
  Configure([](config::Config& c) { c.Routes[kPeer].Mask = 1; });
  OpenBook();
  SetRoster({{kPeer, false}, {kTablet, false}});
  sendSelection r;
  r.auth = store_->Network();
  r.peer = kPeer;
  protocol::DeviceInfo tablet;
  tablet.device_id = kTablet;
  tablet.LANFound = true;
  r.discovered = std::vector<protocol::DeviceInfo>{tablet};
  protocol::DeviceInfo away;
  away.device_id = kPeer;
  auto st = flow_.channelOption(root_, r, away);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(errTargetUnreachable)) << st.error().message();

  r.discovered = std::vector<protocol::DeviceInfo>{};
  st = flow_.channelOption(root_, r, away);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(errNoOnline)) << st.error().message();
}

}  // namespace
}  // namespace murvane::app
