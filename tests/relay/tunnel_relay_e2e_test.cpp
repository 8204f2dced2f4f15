// The tunnel's sending side against the real relay server: the offer goes
// through murvane-relay over TLS to a scripted responder that holds its
// device session there, the way a receiving device does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/store.h"
#include "config/test_util.h"
#include "core/executor.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "p2p/errors.h"
#include "p2p/send.h"
#include "p2p_peer/p2p_peer.h"
#include "p2p_peer/relay_session.h"
#include "p2p_peer/signalling.h"
#include "relay/relay_process.h"
#include "transfer/task.h"

namespace murvane::e2e {
namespace {

// A body over bytes held once.
class BytesBody final : public p2p::BodyReader {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  // Copies what fits and moves pos_ on, so a later call continues where this one stopped. With
  // 100000 bytes and a buffer of 65536, the calls return 65536, 34464 and then 0, which marks the
  // end and is no error. pos_ never passes the size, so the subtraction cannot wrap.
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// One relay process stands between the sending device "me" and the responder "phone". The cases
// first open the responder's session, then call p2p::SendBatch with Options(), whose target is
// that same id.
class TunnelRelayE2E : public ::testing::Test {
 protected:
  // The relay must be listening before its token and certificate are used to set up both ends. A
  // failed ASSERT here ends the set-up, and GoogleTest then skips the test body.
  void SetUp() override {
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    token_ = relay_.Token();
    ASSERT_FALSE(token_.empty());
    url_ = "https://127.0.0.1:" + std::to_string(relay_.port());
    auto roots = net::RootStore::FromPem(relay_.CertPEM());
    ASSERT_TRUE(roots) << roots.error().message();
    roots_ = *roots;
    config::Config cfg;
    cfg.Token = token_;
    cfg.DeviceID = "me";
    cfg.DeviceName = "My PC";
    cfg.ServerURL = url_;
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", cfg);
  }

  // Opens the session for "phone", with handler deciding what each offer is answered. Returning
  // only after the wait for the welcome means that an offer sent next finds the session in place.
  // Returns null when the start fails, so callers check the pointer before using it.
  std::unique_ptr<p2ppeer::RelaySession> Session(p2ppeer::OfferHandler handler) {
    auto s = p2ppeer::RelaySession::Start({.serverURL = url_,
                                           .token = token_,
                                           .deviceID = "phone",
                                           .caPEM = relay_.CertPEM(),
                                           .handler = std::move(handler)});
    EXPECT_TRUE(s) << s.error().message();
    if (!s) {
      return nullptr;
    }
    EXPECT_TRUE((*s)->WaitWelcomed());
    return std::move(*s);
  }

  // Describes a batch of one file and begins its task in registry_. The result points into the
  // fixture (store_, direct_), so it must not outlive the test.
  p2p::SendOptions Options(const std::string& content) {
    p2p::SendOptions o;
    o.Store = store_.get();
    o.ServerURL = url_;
    o.Token = token_;
    o.DeviceID = "me";
    o.DeviceName = "My PC";
    o.TargetID = "phone";
    o.Client = {&direct_, {.roots = roots_}};
    // Both ends run on this machine, so no STUN server is listed and loopback addresses are let
    // in.
    o.STUNServers = std::vector<std::string>{};
    o.IncludeLoopback = true;
    p2p::SendItem item;
    item.Task = registry_.BeginForPeer("b_0000000000e2", 0, 1, "a.bin", "Phone",
                                       static_cast<int64_t>(content.size()), true, "phone", "me");
    item.BatchID = "b_0000000000e2";
    item.BatchIndex = 0;
    item.BatchTotal = 1;
    item.Kind = "file";
    item.Filename = "a.bin";
    item.MimeType = "application/octet-stream";
    item.Size = static_cast<int64_t>(content.size());
    item.SyncSource = "share";
    // The lambda holds its own copy of content, so it stays valid after this function returns, and
    // each opening starts a new body at byte 0.
    item.Open = [content]() -> Result<std::unique_ptr<p2p::BodyReader>> {
      return std::unique_ptr<p2p::BodyReader>(std::make_unique<BytesBody>(content));
    };
    o.Items.push_back(std::move(item));
    return o;
  }

  RelayProcess relay_;
  std::string token_;
  std::string url_;
  std::shared_ptr<const net::RootStore> roots_;
  config::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  // Declared before registry_, which refers to it: members are destroyed in reverse order, so the
  // registry goes first.
  Executor executor_{4};
  transfer::Registry registry_{SystemClock(), executor_};
  net::DirectClient direct_;
};

TEST_F(TunnelRelayE2E, ABatchReachesAResponderThroughTheRelaysSession) {
  // The peer is declared before the session whose handler uses it, and is therefore destroyed
  // after it.
  auto peer = p2ppeer::Peer::Start({.token = token_, .deviceID = "phone"});
  auto session = Session(p2ppeer::HandlerOf(*peer));
  ASSERT_TRUE(session);
  const std::string content(100'000, 'z');
  auto sent = p2p::SendBatch(Context::Background(), Options(content));
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  // This mode shows that the content went through the tunnel; the relay carried the offer and its
  // answer.
  EXPECT_EQ(sent.Result.Mode, "p2p");
  EXPECT_EQ(sent.Result.Count, 1);
  EXPECT_EQ(sent.Result.Bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(session->Answers(), 1);
  // The responder may finish after SendBatch has returned, so its record is read only once it is
  // marked ended. The empty check must come first, as s[0] needs an element.
  ASSERT_TRUE(peer->WaitFor([](const auto& s) { return !s.empty() && s[0].ended; }));
  auto record = peer->Sessions().at(0);
  EXPECT_EQ(record.offer.fromDeviceID, "me");
  ASSERT_EQ(record.items.size(), 1u);
  EXPECT_TRUE(record.items[0].verified);
  EXPECT_EQ(record.items[0].content, content);
}

TEST_F(TunnelRelayE2E, ASilentResponderIsASignallingTimeOut) {
  std::atomic<int> offers{0};
  // Returning nullopt leaves the offer unanswered. The counter is atomic because the handler may
  // run on another thread.
  auto session = Session([&](const p2ppeer::Offer&) -> std::optional<p2ppeer::Answer> {
    ++offers;
    return std::nullopt;
  });
  ASSERT_TRUE(session);
  auto sent = p2p::SendBatch(Context::Background(), Options("hello"));
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(p2p::FailureReason(sent.Err), "P2P 信令应答超时") << sent.Err->message();
  EXPECT_EQ(sent.Result.Count, 0);
  // The offer did arrive, and it was not repeated before the send gave up.
  EXPECT_EQ(offers.load(), 1);
}

TEST_F(TunnelRelayE2E, ATargetWhoseSessionEndedIsOffline) {
  // Seen once, so the relay knows the device, then gone.
  auto session = Session([](const p2ppeer::Offer&) { return std::optional<p2ppeer::Answer>{}; });
  ASSERT_TRUE(session);
  session.reset();
  // If the offer went out while the relay still counted the session as live, the send could end in
  // the time-out of the case above instead of the offline error. A call that fails is simply tried
  // again.
  ASSERT_TRUE(Eventually([&] {
    auto r = relay_.Call("GET", "/api/v1/devices");
    return r.status == 200 && r.body.find(R"("online":false)") != std::string::npos;
  }));
  auto sent = p2p::SendBatch(Context::Background(), Options("hello"));
  ASSERT_TRUE(sent.Err);
  // The offline target has its own error, checked both as a sentinel and by the reason text shown
  // for it.
  EXPECT_TRUE(sent.Err->Is(p2p::ErrTargetOffline)) << sent.Err->message();
  EXPECT_EQ(p2p::FailureReason(sent.Err), "目标设备离线");
  EXPECT_EQ(sent.Result.Count, 0);
}

}  // namespace
}  // namespace murvane::e2e
