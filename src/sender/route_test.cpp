// Route choice: LAN first, the tunnel for what LAN did not deliver, the
// relay only after a tunnel set-up failure and only while the route allows
// it. The tunnel and the relay stage are scripted through their seams; the
// LAN peer is the stand-in, the landed LAN server or a refusing port.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fault_proxy/fault_proxy.h"
#include "lan/server_test_env.h"
#include "p2p/errors.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/push_test_util.h"
#include "sender/route_rules.h"
#include "sender/sender_testing.h"
#include "sender/test_util.h"

namespace murvane::sender {
namespace {

namespace fs = std::filesystem;
using testing::PatternItem;
using testing::Requests;

constexpr auto kPush = "/api/v1/lan/push";
constexpr auto kPing = "/api/v1/lan/ping";
constexpr int64_t kMiB = 1024 * 1024;
const std::string kTargetID = "android-0123456789abcdef";

class RouteTest : public testing::SenderFixture {
 public:
  RouteTest() {
    cfg.ServerURL = "https://relay.example";
    auto started = standin::Server::Start({.bodyLimit = 1024});
    EXPECT_TRUE(started);
    peer = std::move(*started);
    peer->Script(kPing,
                 standin::Answer{.body = R"({"ok":true,"device_id":")" + kTargetID + R"("})"});
    target.device_id = kTargetID;
    target.name = "Phone";
    target.online = true;
    target.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(peer->Port())};
    target.lan_cert_fp = peer->identity().fingerprint;
    Options o;
    o.SendBatch = [this](const Context& ctx, const p2p::SendOptions& opts) {
      std::lock_guard lock(mu);
      tunnelItems.push_back(opts.Items.size());
      tunnelOptions = opts;
      return tunnel ? tunnel(ctx, opts) : p2p::StandInSendBatch(ctx, opts);
    };
    s = Make(nullptr, std::move(o));
    SetRelayForTesting(
        *s, [this](const Context&, const std::string& batch, std::vector<uploadItem>& items,
                   const config::Config&, const protocol::DeviceInfo&) {
          std::lock_guard lock(mu);
          relayItems.push_back(items.size());
          PushOutcome out;
          out.result.Mode = "stream";
          out.result.BatchID = batch;
          for (auto& i : items) {
            out.result.Bytes += i.size;
          }
          out.result.Count = static_cast<int>(items.size());
          return out;
        });
  }

  std::vector<uploadItem> Items(int n, int64_t size = 1000) {
    std::vector<uploadItem> items;
    for (int i = 0; i < n; ++i) {
      items.push_back(PatternItem("b_00000000e001", i, n, "f" + std::to_string(i), size + i));
      Register(items.back(), kTargetID);
    }
    return items;
  }
  PushOutcome Route(std::vector<uploadItem>& items) {
    protocol::DeviceInfo t = target;
    return s->routeBatch(Context::Background(), "b_00000000e001", items, t);
  }
  void SetRoute(int64_t mask) {
    std::lock_guard lock(mu);
    cfg.Routes[kTargetID].Mask = mask;
  }
  size_t TunnelCalls() {
    std::lock_guard lock(mu);
    return tunnelItems.size();
  }
  size_t RelayCalls() {
    std::lock_guard lock(mu);
    return relayItems.size();
  }
  // Pushes answer with the size they were told.
  void AcceptPushes() {
    peer->Route(kPush, [](const standin::Recorded& r) {
      return standin::Answer{.body = R"({"ok":true,"bytes":)" + r.headers.Value("X-Murvane-Size") +
                                     "}"};
    });
  }

  std::unique_ptr<standin::Server> peer;
  std::shared_ptr<senderEngine> s;
  protocol::DeviceInfo target;
  p2p::SendBatchFunc tunnel;
  std::vector<size_t> tunnelItems;
  std::vector<size_t> relayItems;
  p2p::SendOptions tunnelOptions;
};

TEST_F(RouteTest, LANOnlyWithoutAnAnswerNeverLeavesTheLAN) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peer->Port()});
  ASSERT_TRUE(proxy);
  (*proxy)->Refuse();
  target.lan_addrs = std::vector<std::string>{(*proxy)->Address()};
  SetRoute(1);
  auto items = Items(1);
  PushOutcome out = Route(items);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(ErrLANSecureFailed));
  EXPECT_EQ(out.err->message(),
            "目标 …abcdef 局域网安全连接失败，未上传公网。请检查手机是否在前台、两端是否允许互访");
  EXPECT_EQ(TunnelCalls(), 0u);
  EXPECT_EQ(RelayCalls(), 0u);

  // The same through the sender: the task fails with it, and nothing else
  // was asked of the peer.
  auto sent = s->SendText(Context::Background(), target, "hi", "share");
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(ErrLANSecureFailed));
  EXPECT_EQ(TunnelCalls(), 0u);
  EXPECT_EQ(RelayCalls(), 0u);
}

// Pushes that answer only once `want` are in at once.
class PushGate {
 public:
  PushGate(standin::Server& s, int want) : want_(want) {
    s.Route(kPush, [this](const standin::Recorded& r) {
      std::unique_lock lock(mu_);
      const int ticket = ++arrived_;
      ++in_;
      most_ = std::max(most_, in_);
      if (in_ >= want_) {
        released_ = arrived_;
        cv_.notify_all();
      }
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ticket <= released_; });
      --in_;
      return standin::Answer{.body = R"({"ok":true,"bytes":)" + r.headers.Value("X-Murvane-Size") +
                                     "}"};
    });
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int want_;
  int arrived_ = 0;
  int released_ = 0;
  int in_ = 0;
  int most_ = 0;
};

TEST_F(RouteTest, SmallItemsTogetherTheLargeOneAfter) {
  PushGate gate(*peer, 3);
  peer->Script("/api/v1/lan/multipart/init",
               standin::Answer{.body = R"({"ok":true,"transfer_id":"t1"})"});
  // The chunks are taken without reading them, so 100 MiB need not move.
  for (int i = 0; i < 25; ++i) {
    peer->Script("/api/v1/lan/multipart/t1/" + std::to_string(i),
                 standin::Answer{.body = R"({"ok":true})", .beforeBody = true});
  }
  peer->Script("/api/v1/lan/multipart/t1/complete",
               standin::Answer{.body = R"({"ok":true,"bytes":104857600,"transfer_id":"t1"})"});
  std::vector<uploadItem> items;
  items.push_back(PatternItem("b_00000000e002", 0, 4, "big.bin", 100 * kMiB));
  for (int i = 1; i < 4; ++i) {
    items.push_back(PatternItem("b_00000000e002", i, 4, "s" + std::to_string(i), 10));
  }
  for (auto& i : items) {
    Register(i, kTargetID);
  }
  PushOutcome out = Route(items);
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Count, 4);
  EXPECT_EQ(out.result.Mode, "lan");
  EXPECT_EQ(out.result.TransferID, "t1");
  EXPECT_EQ(gate.most(), 3) << "the three small items went out together";
  auto pushes = Requests(*peer, kPush);
  auto init = Requests(*peer, "/api/v1/lan/multipart/init");
  ASSERT_EQ(pushes.size(), 3u);
  ASSERT_EQ(init.size(), 1u);
  for (const auto& p : pushes) {
    EXPECT_LE(p.answered, init[0].arrival) << "the large one came after";
  }
  EXPECT_EQ(TunnelCalls(), 0u);
}

// A reader that stops, then fails, when told; the failure is not a written
// request, so it counts as a network error.
class failingReader final : public ReadCloser {
 public:
  explicit failingReader(std::function<void()> before) : before_(std::move(before)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (!started_) {
      started_ = true;
      out[0] = 'x';
      return size_t{1};
    }
    before_();
    return Fail("network went away");
  }
  Status Close() override { return Ok(); }

 private:
  std::function<void()> before_;
  bool started_ = false;
};

TEST_F(RouteTest, NoReceiptWinsOverANetworkErrorInEitherOrder) {
  for (bool networkFirst : {true, false}) {
    SCOPED_TRACE(networkFirst ? "network error first" : "no receipt first");
    auto fresh = standin::Server::Start({});
    ASSERT_TRUE(fresh);
    peer = std::move(*fresh);
    target.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(peer->Port())};
    target.lan_cert_fp = peer->identity().fingerprint;
    auto answered = std::make_shared<Latch>();
    auto received = std::make_shared<Latch>();
    // Item 0 is no receipt: answered without "bytes", at once or (when the
    // network error comes first) never, so the batch's cancel catches it
    // after its whole body went. The network error waits until the peer has
    // item 0's whole request, else the cancel may catch it still connecting.
    peer->Route(kPush, [networkFirst, answered, received](const standin::Recorded&) {
      received->Fire();
      if (networkFirst) {
        (void)answered->WaitFor(std::chrono::seconds(5));
      }
      answered->Fire();
      return standin::Answer{.body = R"({"ok":true})"};
    });
    auto items = Items(2);
    items[1].openBody = [networkFirst, answered,
                         received]() -> Result<std::unique_ptr<ReadCloser>> {
      return std::unique_ptr<ReadCloser>(std::make_unique<failingReader>(
          [=] { (void)(networkFirst ? received : answered)->WaitFor(std::chrono::seconds(5)); }));
    };
    auto lan = s->sendBatchLAN(Context::Background(), "b_00000000e001", target.lan_addrs->front(),
                               Cfg(), target, items);
    answered->Fire();
    ASSERT_TRUE(lan.err);
    EXPECT_TRUE(lan.err->Is(ErrLANNoReceipt)) << lan.err->message();
    EXPECT_EQ(items[0].task.State(), "failed");
    EXPECT_EQ(items[1].task.State(), "running");
  }
}

TEST_F(RouteTest, NoReceiptOnLANGoesNowhereElse) {
  peer->Script(kPush, standin::Answer{.status = 202, .body = R"({"ok":true,"bytes":1000})"});
  auto items = Items(1);
  PushOutcome out = Route(items);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(ErrLANNoReceipt));
  EXPECT_EQ(TunnelCalls(), 0u);
  EXPECT_EQ(RelayCalls(), 0u);
}

TEST_F(RouteTest, WhatLANDidNotDeliverGoesToTheTunnel) {
  AcceptPushes();
  tunnel = [](const Context&, const p2p::SendOptions& o) {
    p2p::BatchOutcome r;
    r.Result.SessionID = "p2p-1";
    r.Result.Mode = "p2p";
    for (const auto& i : o.Items) {
      r.Result.Bytes += i.Size;
    }
    r.Result.Count = static_cast<int>(o.Items.size());
    return r;
  };
  auto items = Items(5);
  // Items 3 and 4 upload in chunks (one after another, after the rest);
  // item 2 fails once items 0 and 1 are in.
  for (int i : {3, 4}) {
    items[i] = PatternItem("b_00000000e001", i, 5, "big" + std::to_string(i), 9 * kMiB);
    Register(items[i], kTargetID);
  }
  transfer::Task t0 = items[0].task;
  transfer::Task t1 = items[1].task;
  items[2].openBody = [t0, t1]() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<failingReader>([t0, t1] {
      for (int i = 0; i < 5000 && (t0.State() != "done" || t1.State() != "done"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }));
  };
  PushOutcome out = Route(items);
  ASSERT_FALSE(out.err) << out.err->message();
  ASSERT_EQ(tunnelItems, (std::vector<size_t>{3}));
  EXPECT_EQ(tunnelOptions.Items[0].BatchIndex, 2);
  EXPECT_EQ(tunnelOptions.Items[1].BatchIndex, 3);
  EXPECT_EQ(tunnelOptions.Items[2].BatchIndex, 4);
  EXPECT_EQ(tunnelOptions.TargetID, kTargetID);
  EXPECT_EQ(tunnelOptions.Token, "tok-123");
  // A sender with no STUN list of its own leaves the tunnel its defaults:
  // an empty list would mean no STUN query at all.
  EXPECT_FALSE(tunnelOptions.STUNServers.has_value());
  EXPECT_EQ(out.result.Mode, "p2p");
  EXPECT_EQ(out.result.TransferID, "p2p-1");
  EXPECT_EQ(out.result.Count, 5);
  EXPECT_EQ(out.result.Bytes, 1000 + 1001 + 1002 + 2 * 9 * kMiB);
  EXPECT_EQ(items[2].task.View().Route, "p2p");
  // Items 0 and 1 were pushed; item 2's push broke off (whether its head
  // reached the peer before the abort depends on timing); the items in
  // chunks never went to the LAN.
  EXPECT_GE(Requests(*peer, kPush).size(), 2u);
  EXPECT_LE(Requests(*peer, kPush).size(), 3u);
  EXPECT_EQ(Requests(*peer, "/api/v1/lan/multipart").size(), 0u);
}

TEST_F(RouteTest, PublicStageReasonsAndTheRelay) {
  target.lan_addrs.reset();  // no LAN address at all
  struct Case {
    std::string name;
    int64_t mask;
    bool online;
    bool standInTunnel;
    std::string reason;  // the fallback note, or the error without the relay
    bool relay;
  };
  for (const Case& c : std::vector<Case>{
           {"offline, tunnel and relay", 6, false, false, "对方公网离线，无法建立 P2P 直连", true},
           {"offline, tunnel only", 2, false, false,
            "对方公网离线，无法建立 P2P 直连，未转公网中转", false},
           {"relay only", 4, true, false, "当前通道设置未启用 P2P 直连", true},
           {"the engine's tunnel stand-in", 6, true, true, "P2P UDP 套接字不可用", true},
           {"stand-in, no relay", 2, true, true, "P2P UDP 套接字不可用，未转公网中转", false},
       }) {
    SCOPED_TRACE(c.name);
    SetRoute(c.mask);
    target.online = c.online;
    tunnel = nullptr;
    relayItems.clear();
    tunnelItems.clear();
    auto items = Items(2);
    PushOutcome out = Route(items);
    EXPECT_EQ(TunnelCalls(), c.standInTunnel ? 1u : 0u);
    if (c.relay) {
      ASSERT_FALSE(out.err) << out.err->message();
      EXPECT_EQ(relayItems, (std::vector<size_t>{2}));
      EXPECT_EQ(out.result.Count, 2);
      for (auto& i : items) {
        EXPECT_EQ(i.task.View().Fallback, c.reason);
        EXPECT_EQ(i.task.View().Note, "正在连接公网中转");
      }
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->message(), c.reason);
      EXPECT_EQ(RelayCalls(), 0u);
    }
  }
}

TEST_F(RouteTest, TunnelOutcomes) {
  target.lan_addrs.reset();
  SetRoute(6);
  struct Case {
    std::string name;
    p2p::BatchOutcome outcome;
    std::string message;
    bool relay;
  };
  auto failed = [](const Error& e, p2p::BatchResult r = {}) {
    p2p::BatchOutcome o;
    o.Result = r;
    o.Err = e;
    return o;
  };
  for (const Case& c : std::vector<Case>{
           {"punch timeout", failed(p2p::ErrPunchTimeout), "", true},
           {"interrupted", failed(Error::Wrap("p2p", p2p::ErrTransferInterrupted)),
            "P2P 直连后传输中断", false},
           {"refused by route", failed(p2p::ErrRouteDisabled), "对方当前未开启公网直连", false},
           {"sent something", failed(p2p::ErrPunchTimeout, {.Bytes = 5}), "UDP 打洞超时", false},
           {"signalling failed", failed(p2p::ErrSignalFailed), "P2P 信令协商失败", false},
           {"unconfirmed", failed(p2p::ErrDeliveryUnconfirmed, {.Count = 1}),
            std::string(ErrLANNoReceipt.message()), false},
       }) {
    SCOPED_TRACE(c.name);
    relayItems.clear();
    tunnel = [o = c.outcome](const Context&, const p2p::SendOptions&) { return o; };
    auto items = Items(3);
    PushOutcome out = Route(items);
    if (c.relay) {
      ASSERT_FALSE(out.err) << out.err->message();
      EXPECT_EQ(items[0].task.View().Fallback, "UDP 打洞超时");
      continue;
    }
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->message(), c.message);
    EXPECT_EQ(RelayCalls(), 0u);
    if (c.name == "unconfirmed") {
      EXPECT_EQ(items[1].task.State(), "failed") << "the first unconfirmed item";
      EXPECT_EQ(items[1].task.View().Note, ErrLANNoReceipt.message());
      EXPECT_EQ(items[2].task.State(), "running");
    }
    if (c.name == "refused by route") {
      EXPECT_TRUE(routeRejected(*out.err));
    }
  }
}

TEST_F(RouteTest, ChangesWhileTheBatchWaitsStopIt) {
  // The token changes while the LAN is probed.
  peer->Route(kPing, [this](const standin::Recorded&) {
    std::lock_guard lock(mu);
    cfg.Token = "tok-456";
    return standin::Answer{.body = R"({"ok":true,"device_id":")" + kTargetID + R"("})"};
  });
  auto items = Items(1);
  PushOutcome out = Route(items);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "设备或配对信息已更改，请重新选择设备");
  EXPECT_EQ(peer->Count(kPush), 0u);

  {
    std::lock_guard lock(mu);
    cfg.Token = "  ";
  }
  out = Route(items);
  EXPECT_EQ(out.err->message(), "未配置共享密钥");
  {
    std::lock_guard lock(mu);
    cfg.Token = "tok-123";
    cfg.HiddenDeviceIDs = {kTargetID};
  }
  out = Route(items);
  EXPECT_EQ(out.err->message(), "目标已在本机隐藏，请重新选择设备");
  {
    std::lock_guard lock(mu);
    cfg.HiddenDeviceIDs.clear();
    cfg.Disconnect = true;
  }
  peer->Script(kPing, standin::Answer{.body = R"({"ok":true,"device_id":")" + kTargetID + R"("})"});
  // Disconnected: only the LAN bit is left, and LAN-only stays on the LAN.
  peer->Script(kPush, standin::Answer{.status = 500, .body = "{}"});
  auto again = Items(1);
  out = Route(again);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "HTTP 500: {}");
  EXPECT_EQ(TunnelCalls(), 0u);
}

TEST_F(RouteTest, LANOnlyTargetThatLosesTheLANMidBatch) {
  SetRoute(1);
  auto items = Items(1);
  items[0].openBody = []() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<failingReader>([] {}));
  };
  PushOutcome out = Route(items);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "局域网直连已中断，未转公网，请恢复连接后重试");
  EXPECT_EQ(TunnelCalls(), 0u);
}

TEST_F(RouteTest, FileThatCannotBeOpenedIsNotTriedElsewhere) {
  testing::TempDir tmp;
  fs::path file = tmp.path() / "gone.txt";
  testing::WriteText(file, "soon gone");
  s->OnTask = [&](const transfer::Task&, const std::string&, const std::string&) {
    fs::remove(file);
  };
  auto sent = s->SendRegularFiles(Context::Background(), target, {file.string()}, "share");
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(ErrFilePath));
  EXPECT_TRUE(sent.err->message().starts_with("open upload stream: open ")) << sent.err->message();
  EXPECT_EQ(TunnelCalls(), 0u);
  EXPECT_EQ(RelayCalls(), 0u);
}

}  // namespace
}  // namespace murvane::sender
