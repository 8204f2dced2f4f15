// Items sent through the real murvane-relay (127.0.0.1, TLS, its own
// certificate trusted) land on a real `murvane --tray` B, in a network
// namespace of the test's own: device A is the sender's engine in the test
// process. A text reaches B's X clipboard (an Xvfb display of the test's
// own), an empty file B's receive folder; a stored item whose download is
// cut by a kill of the relay or of B lands once after the restart; and a
// chunked item whose receiver restarts after acknowledging a part has to be
// sent again.
//
// Downloads are held part-way by a fault proxy in front of the relay, never
// by timing: B's server address goes through one that stops reading once a
// number of bytes came down, A's through one that stops after a number of
// bytes went up.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/deferred.h"
#include "fault_proxy/fault_proxy.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "paired_murvane.h"
#include "relay/relay_fixture.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/sender.h"
#include "support/xvfb.h"

namespace murvane::e2e {
namespace {

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr size_t kChunk = 524288;
constexpr size_t kMiB = 1 << 20;
// B's proxy takes at most this much from the relay at a time, so that a
// held download leaves the relay with at most its send buffer (4 MiB at
// most on Linux) written ahead.
constexpr int kProxyReceiveBuffer = 64 * 1024;

class AppRelayReceiveE2E : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    b_.UseRelay(relay_.Token(), server_);
    b_.RouteTo(a_, 4, "Aye");
    cfgA_.DeviceID = a_.id;
    cfgA_.DeviceName = a_.name;
    target_.device_id = b_.id;
    target_.name = b_.name;
  }

  // B reaches the relay through a fault proxy from now on (null when the
  // proxy could not start).
  faultproxy::Proxy* ProxyForB() {
    auto proxy = faultproxy::Proxy::Start(
        {.upstreamPort = relay_.port(), .upstreamReceiveBuffer = kProxyReceiveBuffer});
    if (!proxy) {
      ADD_FAILURE() << proxy.error().message();
      return nullptr;
    }
    proxyB_ = std::move(*proxy);
    b_.settings["server_url"] = "https://" + proxyB_->Address();
    return proxyB_.get();
  }
  [[nodiscard]] std::string TrustRelay() const {
    return "SSL_CERT_FILE=" + (relay_.data() / "tls" / "cert.pem").string();
  }
  bool LaunchB(std::vector<std::string> env = {}) {
    env.push_back(TrustRelay());
    return b_.Launch(env);
  }
  // B joins once, so that the relay knows it, and stops.
  void BKnownAndGone() {
    ASSERT_TRUE(LaunchB()) << b_.proc.Log();
    ASSERT_TRUE(Eventually([&] { return relay_.ListsOnline(b_.id); }, 30s)) << b_.proc.Log();
    ASSERT_EQ(b_.proc.Stop(), 0);
    ASSERT_TRUE(Eventually([&] { return !relay_.ListsOnline(b_.id); }, 10s));
  }
  // The items the relay keeps staged from A (null when it does not answer).
  OrderedJson Outgoing() {
    auto answer = relay_.Call("GET", "/api/v1/relay/outgoing?device_id=" + a_.id);
    return answer.status == 200 ? answer.json()["items"] : OrderedJson(nullptr);
  }
  bool InFlight() {
    const OrderedJson items = Outgoing();
    return items.is_array() && items.size() == 1 && items[0].value("in_flight", false);
  }
  // The files in B's receive folder by name.
  std::map<std::string, std::string> Received() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(b_.proc.data() / "Received", ec)) {
      out[e.path().filename().string()] = ReadFile(e.path()).value_or("");
    }
    return out;
  }
  bool Landed(const std::string& name, const std::string& bytes) const {
    auto got = ReadFile(b_.received(name));
    return got && *got == bytes;
  }
  std::string Logs() const { return "--- B\n" + b_.proc.Log() + "\n--- relay\n" + relay_.Log(); }

  // The chunked item the relay keeps (its folder is named by the id), or "".
  std::string ChunkedItem() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(relay_.data(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "chunks" &&
          it->path().parent_path().parent_path().filename() == "items") {
        return it->path().parent_path().filename().string();
      }
    }
    return "";
  }
  // The chunks the relay counts as confirmed by B for item id (-1 unknown).
  int64_t ChunkedNext(const std::string& id) {
    auto answer = relay_.Call("GET", "/api/v2/relay/" + id + "/status");
    return answer.status == 200 ? answer.json().value("next", int64_t{-1}) : -1;
  }

  // A stored item of some MiB whose download B has begun and that the
  // proxy holds once a MiB came down; kill stops the relay or B there.
  enum class Killed { Relay, B };
  void StoredItemLandsOnceAfterAKillMidPull(Killed killed);

  PairedDevice a_{"win-a0000001", "Desk A"};
  PairedDevice b_{"win-b0000002", "Desk B"};
  std::unique_ptr<faultproxy::Proxy> proxyB_;
};

// A text and an empty file from A while B is online go by the single body:
// the text lands on B's X clipboard, the empty file in its receive folder.
TEST_F(AppRelayReceiveE2E, ATextReachesTheClipboardAndAnEmptyFileTheFolder) {
  if (!testing::Xvfb::Installed()) {
    GTEST_SKIP() << "Xvfb or xclip is not installed (scripts/setup installs both)";
  }
  testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  ASSERT_TRUE(LaunchB({"DISPLAY=" + x.display()})) << b_.proc.Log();
  ASSERT_TRUE(Eventually([&] { return relay_.ListsOnline(b_.id); }, 30s)) << Logs();
  target_.online = true;

  const std::string words = "über the relay to B's clipboard";
  auto text = A()->SendText(Context::Background(), target_, words, "share");
  ASSERT_TRUE(text.ok()) << text.err->message() << Logs();
  EXPECT_EQ(text.result.Mode, "stream");
  EXPECT_TRUE(text.result.peerConfirmed) << "B's commit did not reach A";
  EXPECT_TRUE(Eventually([&] { return x.Clipboard() == words; }, 30s))
      << "clipboard: " << x.Clipboard() << Logs();

  auto empty = SendFile(File("empty.bin", ""));
  ASSERT_TRUE(empty.ok()) << empty.err->message() << Logs();
  EXPECT_EQ(empty.result.Mode, "stream");
  EXPECT_TRUE(empty.result.peerConfirmed) << "B's commit did not reach A";
  ASSERT_TRUE(Eventually([&] { return Received().contains("empty.bin"); }, 30s)) << Logs();
  EXPECT_EQ(Received(), (std::map<std::string, std::string>{{"empty.bin", ""}}));
  EXPECT_EQ(b_.proc.LogCount("receive relay "), 0u) << Logs();
  EXPECT_EQ(b_.proc.LogCount("receipt unconfirmed"), 0u) << Logs();
}

void AppRelayReceiveE2E::StoredItemLandsOnceAfterAKillMidPull(Killed killed) {
  faultproxy::Proxy* through = ProxyForB();
  ASSERT_NE(through, nullptr);
  faultproxy::Proxy& proxy = *through;
  ASSERT_NO_FATAL_FAILURE(BKnownAndGone());
  target_.online = false;
  // Larger than what the held proxy and the relay's send buffer can take:
  // the relay is still sending it when one of the two is killed.
  const std::string bytes = Pattern(12 * kMiB, killed == Killed::Relay ? 21 : 23);
  auto sent = SendFile(File("stored.bin", bytes));
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  ASSERT_EQ(sent.result.Mode, "offline");
  ASSERT_EQ(Outgoing().size(), 1u) << Outgoing().dump();

  // Nothing moves on B's connections once a MiB came down: B's session and
  // the first part of the body pass, the rest of the body is held.
  proxy.StallAfter(kMiB, faultproxy::Direction::Down);
  ASSERT_TRUE(LaunchB()) << b_.proc.Log();
  ASSERT_TRUE(Eventually([&] { return proxy.BytesDown() >= kMiB && InFlight(); }, 30s))
      << proxy.BytesDown() << " " << Outgoing().dump() << Logs();
  EXPECT_TRUE(Received().empty());

  if (killed == Killed::Relay) {
    relay_.Kill();
    proxy.Pass();
    ASSERT_TRUE(relay_.Restart());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
  } else {
    b_.proc.Kill();
    proxy.Pass();
    // The relay sees the pull end and keeps the item for the next one.
    ASSERT_TRUE(Eventually([&] { return !InFlight(); }, 30s)) << Outgoing().dump();
    ASSERT_EQ(Outgoing().size(), 1u) << Outgoing().dump();
    ASSERT_TRUE(LaunchB()) << b_.proc.Log();
  }
  ASSERT_TRUE(Eventually([&] { return Landed("stored.bin", bytes); }, 60s)) << Logs();
  EXPECT_TRUE(Eventually([&] { return Outgoing() == OrderedJson::array(); }, 30s))
      << Outgoing().dump() << Logs();
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(b_.proc.LogCount("delivery batch="), 1u) << Logs();
  EXPECT_EQ(b_.proc.LogCount("receipt unconfirmed"), 0u) << Logs();
}

TEST_F(AppRelayReceiveE2E, AStoredItemLandsOnceWhenTheRelayIsKilledMidPull) {
  StoredItemLandsOnceAfterAKillMidPull(Killed::Relay);
}

TEST_F(AppRelayReceiveE2E, AStoredItemLandsOnceWhenBIsKilledMidPull) {
  StoredItemLandsOnceAfterAKillMidPull(Killed::B);
}

// A chunked item whose receiver is killed after it acknowledged a part:
// restarted, B starts from nothing while the relay counts what B confirmed
// before, so B fails the item as one to send again and keeps nothing; sent
// again, it lands once.
TEST_F(AppRelayReceiveE2E, AReceiverKilledAfterItsFirstAckAsksForTheItemAgain) {
  auto proxyA = faultproxy::Proxy::Start({.upstreamPort = relay_.port()});
  ASSERT_TRUE(proxyA) << proxyA.error().message();
  ASSERT_TRUE(LaunchB()) << b_.proc.Log();
  ASSERT_TRUE(Eventually([&] { return relay_.ListsOnline(b_.id); }, 30s)) << Logs();
  target_.online = true;
  // A uploads two chunks at a time and is held after ten chunks' worth of
  // bytes: B has at least seven whole chunks to write, and acknowledges the
  // first six of them before it would wait for more.
  SetServerForA("https://" + (*proxyA)->Address());
  {
    std::lock_guard lock(cfgMu_);
    cfgA_.RelayMaxThreads = 2;
  }
  (*proxyA)->StallAfter(10 * kChunk);
  const std::string bytes = Pattern(40 * kChunk, 29);
  const std::string path = File("again.bin", bytes);
  auto sending = WithCancel(Context::Background());
  std::thread a([this, &path, c = sending.first] { (void)SendFile(path, c); });
  Deferred stopA([&] {
    (*proxyA)->Pass();
    sending.second();
    a.join();
  });

  std::string id;
  ASSERT_TRUE(Eventually(
      [&] {
        id = ChunkedItem();
        return !id.empty() && ChunkedNext(id) >= 1;
      },
      60s))
      << Logs();
  b_.proc.Kill();
  ASSERT_TRUE(LaunchB()) << b_.proc.Log();
  const std::string invalid = "中转会话无效，请重新发送：本地断点与中转回执不符";
  ASSERT_TRUE(b_.proc.WaitForLogLine("relay v2 " + id + ": " + invalid, 1, 60s)) << Logs();
  EXPECT_TRUE(Received().empty());
  stopA.Run();

  SetServerForA(server_);
  auto resent = SendFile(path);
  ASSERT_TRUE(resent.ok()) << resent.err->message() << Logs();
  ASSERT_TRUE(Eventually([&] { return Landed("again.bin", bytes); }, 60s)) << Logs();
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(b_.proc.LogCount("delivery batch="), 1u) << Logs();
}

}  // namespace
}  // namespace murvane::e2e
