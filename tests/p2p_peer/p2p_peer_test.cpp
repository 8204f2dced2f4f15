// The scripted responder itself: its receiver against a hand-made
// initiator, its scripts, and each way an offer reaches it.
#include "p2p_peer/p2p_peer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "config/test_util.h"
#include "core/crypto.h"
#include "net/direct_client.h"
#include "net/http_server.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "p2p/frame.h"
#include "p2p/frame_payloads.h"
#include "p2p/frame_session.h"
#include "p2p/stun_codec.h"
#include "p2p_peer/relay_session.h"
#include "p2p_peer/signalling.h"
#include "protocol/records.h"

namespace murvane::p2ppeer {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;

constexpr const char* kToken = "tok-peer";
constexpr const char* kSession = "p2p_00112233aabbccdd";

// This test as the initiator: a socket, the session's cipher and counter.
class Initiator {
 public:
  Initiator() : sock_(std::move(*p2p::bindTunedUDP())) {}
  std::string Candidate() const { return "127.0.0.1:" + std::to_string(sock_->localPort()); }
  void Send(std::span<const uint8_t> data) { ASSERT_TRUE(sock_->SendTo(data, peer_)); }
  void Frame(uint8_t type, uint16_t idx, uint32_t seq, std::span<const uint8_t> payload) {
    auto f = p2p::SealFrame(aead_, type, p2p::RoleInitiator, idx, seq, counter_, payload);
    ASSERT_TRUE(f);
    Send(*f);
  }
  // The next datagram from the peer within wait.
  std::optional<p2p::udpPacket> Next(milliseconds wait = milliseconds(2000)) {
    auto got = sock_->ReceiveFor(wait, 2048);
    return got && *got ? std::optional<p2p::udpPacket>(std::move(**got)) : std::nullopt;
  }
  // The next frame of the given type, skipping others.
  std::optional<p2p::Frame> NextFrame(uint8_t type, milliseconds wait = milliseconds(2000)) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto p = Next(milliseconds(50));
      if (!p) continue;
      auto f = p2p::OpenFrame(aead_, p->data);
      if (f && f->Type == type) return std::move(*f);
    }
    return std::nullopt;
  }
  void SetPeer(const std::string& candidate) {
    peer_ = p2p::resolveCandidateAddrs({candidate}).at(0);
  }

  p2p::SessionKey key = p2p::DeriveSessionKey(kToken, kSession);

 private:
  std::shared_ptr<p2p::UDPSocket> sock_;
  p2p::SessionAEAD aead_ = std::move(*p2p::NewSessionAEAD(key));
  p2p::FrameNonceCounter counter_;
  p2p::udpEndpoint peer_;
};

TEST(P2PPeerTest, ReceivesLikeAResponder) {
  auto peer = Peer::Start({.token = kToken});
  Initiator me;
  auto answer = peer->HandleOffer({kSession, "me", "peer", {me.Candidate()}});
  ASSERT_TRUE(answer);
  ASSERT_GE(answer->candidates.size(), 1u);
  me.SetPeer(answer->candidates[0]);

  // Its probe arrives; our probe is acked three times.
  auto probe = me.Next();
  ASSERT_TRUE(probe);
  auto check = p2p::VerifyPunchPacket(me.key, kSession, probe->data);
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.kind, p2p::PUNCH_PROBE);
  EXPECT_EQ(check.role, p2p::RoleResponder);
  auto ours = p2p::BuildPunchPacket(me.key, kSession, p2p::PUNCH_PROBE, p2p::RoleInitiator);
  me.Send(ours);
  int acks = 0;
  for (int i = 0; i < 20 && acks < 3; ++i) {
    auto p = me.Next(milliseconds(200));
    if (!p) continue;
    auto c = p2p::VerifyPunchPacket(me.key, kSession, p->data);
    if (c.ok && c.kind == p2p::PUNCH_ACK) ++acks;
  }
  EXPECT_EQ(acks, 3);

  const std::string content(4 * 1200, 'q');
  p2p::FileStartMeta meta;
  meta.BatchID = "b";
  meta.BatchTotal = 1;
  meta.Kind = "file";
  meta.Size = 4800;
  auto start = p2p::EncodeFileStart(meta, std::nullopt, false);
  me.Frame(p2p::FILE_START, 0, 0, AsBytes(start));
  ASSERT_TRUE(me.NextFrame(p2p::FILE_START_ACK));
  auto chunk = [&](uint32_t k) {
    me.Frame(p2p::DATA, 0, k, AsBytes(std::string_view(content).substr(k * 1200, 1200)));
  };
  // 0, then 2 and 3 out of order: a SACK at once for each.
  chunk(0);
  chunk(2);
  auto s1 = me.NextFrame(p2p::SACK);
  ASSERT_TRUE(s1);
  auto d1 = p2p::DecodeSACK(s1->Payload);
  EXPECT_EQ(d1->Next, 1u);
  EXPECT_EQ(d1->Bitmap[0], 0x01);
  EXPECT_EQ(d1->Window, 255u);
  chunk(3);
  auto s2 = me.NextFrame(p2p::SACK);
  ASSERT_TRUE(s2);
  auto d2 = p2p::DecodeSACK(s2->Payload);
  EXPECT_EQ(d2->Next, 1u);
  EXPECT_EQ(d2->Bitmap[0], 0x03);
  EXPECT_EQ(d2->Window, 254u);
  chunk(1);
  auto s3 = me.NextFrame(p2p::SACK);
  ASSERT_TRUE(s3);
  EXPECT_EQ(p2p::DecodeSACK(s3->Payload)->Next, 4u);
  auto end = p2p::EncodeFileEnd(content.size(), Sha256(content));
  me.Frame(p2p::FILE_END, 0, 4, end);
  for (int i = 0; i < 3; ++i) {
    auto r = me.NextFrame(p2p::FILE_END_ACK);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Payload, Bytes{0});
  }
  me.Frame(p2p::CLOSE, 0, 0, {});
  ASSERT_TRUE(peer->WaitFor([](const auto& s) { return s.size() == 1 && s[0].ended; }));
  auto rec = peer->Sessions()[0];
  EXPECT_EQ(rec.end, "close");
  ASSERT_EQ(rec.items.size(), 1u);
  EXPECT_TRUE(rec.items[0].verified);
  EXPECT_EQ(rec.items[0].content, content);
  EXPECT_EQ(rec.items[0].receipt, 0);
  EXPECT_EQ(rec.items[0].startPayload, start);
}

TEST(P2PPeerTest, ScriptsFromJson) {
  auto parsed = ParseJson(R"({"answer":true,"punch":"probe_only","inactivity_ms":700,
      "items":{"1":{"receipt":"failed","silent_start":true}},"other_items":{"receipt":"none"}})");
  ASSERT_TRUE(parsed);
  auto s = ScriptFromJson(*parsed);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->punch, PunchMode::ProbeOnly);
  EXPECT_EQ(s->inactivity, milliseconds(700));
  EXPECT_EQ(s->items.at(1).receipt, Receipt::Failed);
  EXPECT_TRUE(s->items.at(1).silentStart);
  EXPECT_EQ(s->otherItems.receipt, Receipt::None);
  EXPECT_FALSE(ScriptFromJson(*ParseJson(R"({"punch":"loud"})")));
  EXPECT_FALSE(ScriptFromJson(*ParseJson(R"({"answer":"yes"})")));
}

TEST(P2PPeerTest, OffersOverTheControlSocket) {
  config::testing::TempDir dir;
  auto peer = Peer::Start({.token = kToken});
  auto server = ControlServer::Start((dir.path() / "c.sock").string(), HandlerOf(*peer));
  ASSERT_TRUE(server) << server.error().message();
  Offer offer{kSession, "me", "peer", {"127.0.0.1:9"}};
  auto got = OfferOverControl((dir.path() / "c.sock").string(), offer);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->candidates.size(), 2u);
  EXPECT_EQ(peer->Sessions().at(0).offer.candidates, offer.candidates);
  peer->SetScript({.answer = false});
  auto silent = OfferOverControl((dir.path() / "c.sock").string(), offer);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(*silent);
}

TEST(P2PPeerTest, TheStandInsOfferScriptPlaysTheRelay) {
  FakeClock clock;
  auto relay = standin::Server::Start({.clock = &clock});
  ASSERT_TRUE(relay);
  auto roots = net::RootStore::FromPem((*relay)->identity().caPEM);
  auto peer = Peer::Start({.token = kToken});
  (*relay)->Route("/api/v1/p2p/offer", OfferRoute(HandlerOf(*peer)));
  net::DirectClient client;
  auto post = [&] {
    net::Request req{.method = "POST", .url = (*relay)->URL("/api/v1/p2p/offer")};
    req.body = protocol::EncodeRecord(
        protocol::P2POfferRequest{.session_id = kSession,
                                  .from_device_id = "me",
                                  .to_device_id = "peer",
                                  .candidates = std::vector<std::string>{"127.0.0.1:9"}});
    req.tls.roots = *roots;
    return client.Fetch(Context::Background(), req, 1 << 16);
  };
  auto ok = post();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  auto answer = protocol::DecodeRecord<protocol::P2POfferResponse>(ok->body);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->session_id, kSession);
  EXPECT_EQ(answer->candidates, peer->Sessions().at(0).answered);

  // Unanswered: 504 after the relay's 2.5 s.
  peer->SetScript({.answer = false});
  auto pending = std::async(std::launch::async, post);
  ASSERT_TRUE((*relay)->WaitForArrivals("/api/v1/p2p/offer", 2));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
  clock.Advance(milliseconds(2500));
  auto timedOut = pending.get();
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->status, 504);
  EXPECT_NE(timedOut->body.find("P2P_TIMEOUT"), std::string::npos);
}

TEST(P2PPeerTest, ARelaySessionAnswersOffers) {
  struct Seen {
    std::mutex mu;
    std::string auth;
    std::string relay;
    std::vector<std::string> messages;
  } seen;
  net::HttpServerOptions plain;
  plain.host = "127.0.0.1";
  plain.plain = true;
  auto server = net::HttpServer::Start(plain, [&](net::ServerRequest& req, net::ResponseWriter& w) {
    if (req.path() != "/relay/api/v1/ws") {
      w.Respond(404, {}, "");
      return;
    }
    {
      std::lock_guard lock(seen.mu);
      seen.auth = std::string(req.headers().Value("Authorization"));
      seen.relay = std::string(req.headers().Value("X-Murvane-Relay"));
    }
    auto s = w.AcceptWebSocket(
        {}, {.onOpen = {},
             .onText =
                 [&](const std::shared_ptr<net::WebSocketSession>& ws, std::string_view m) {
                   std::string text(m);
                   {
                     std::lock_guard lock(seen.mu);
                     seen.messages.push_back(text);
                   }
                   if (text.find(R"("type":"hello")") != std::string::npos) {
                     ws->SendText(R"({"type":"welcome","devices":[]})");
                     Offer o{kSession, "me", "peer", {"127.0.0.1:9"}};
                     ws->SendText(WriteJson(OfferMessage(o)));
                   }
                 },
             .onClosed = {}});
    (void)s;
  });
  ASSERT_TRUE(server) << server.error().message();
  auto peer = Peer::Start({.token = kToken});
  auto session = RelaySession::Start(
      {.serverURL = "HTTP://127.0.0.1:" + std::to_string((*server)->Port()) + "/relay/",
       .token = kToken,
       .deviceID = "peer",
       .handler = HandlerOf(*peer)});
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE((*session)->WaitWelcomed());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((*session)->Answers() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ((*session)->Offers(), 1);
  EXPECT_EQ((*session)->Answers(), 1);
  std::this_thread::sleep_for(milliseconds(50));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.auth, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen.relay, "2");
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_TRUE(seen.messages[0].starts_with(R"({"type":"hello","device_id":"peer",)"))
      << seen.messages[0];
  auto answer = ParseJson(seen.messages[1]);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "p2p_answer");
  EXPECT_EQ((*answer)["session_id"], kSession);
  EXPECT_EQ((*answer)["candidates"].size(), 2u);
}

TEST(P2PPeerTest, SessionURLs) {
  EXPECT_EQ(*SessionURL("HTTP://relay.example:8080"), "ws://relay.example:8080/api/v1/ws");
  EXPECT_EQ(*SessionURL("https://relay.example/relay/"), "wss://relay.example/relay/api/v1/ws");
  EXPECT_FALSE(SessionURL("ftp://relay.example"));
}

}  // namespace
}  // namespace murvane::p2ppeer
