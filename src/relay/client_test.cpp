// The client's lifecycle and run loop: pauses between failed sessions,
// change signals, incomplete settings, Close; and the session URL.
#include <gtest/gtest.h>

#include <atomic>

#include "relay/client.h"
#include "relay/test_env.h"
#include "standin/ws_script.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Ended;
using testing::Env;

TEST(BuildWSURL, MapsSchemesAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
    const char* err;
  } cases[] = {
      {"HTTP://h:8080", "ws://h:8080/api/v1/ws", nullptr},
      {"https://h/relay/", "wss://h/relay/api/v1/ws", nullptr},
      {"https://h/x?q=1", "wss://h/x/api/v1/ws?q=1", nullptr},
      {"  wss://h//  ", "wss://h/api/v1/ws", nullptr},
      {"ws://[::1]:9/", "ws://[::1]:9/api/v1/ws", nullptr},
      {"ftp://h", nullptr, R"(unsupported server_url scheme "ftp")"},
      {"  ", nullptr, "server_url is empty"},
      {"h:8080", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = BuildWSURL(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      if (c.err != nullptr) {
        EXPECT_EQ(got.error().message(), c.err);
      }
    }
  }
}

TEST(RedactURL, DropsTheQuery) {
  EXPECT_EQ(RedactURL("wss://h/api/v1/ws?key=secret"), "wss://h/api/v1/ws");
  EXPECT_EQ(RedactURL("wss://h/api/v1/ws"), "wss://h/api/v1/ws");
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = standin::WsScript::Start({});
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = std::move(*ws);
    env_ = std::make_unique<Env>(ws_->ServerURL(), ws_->identity().caPEM);
  }
  void TearDown() override {
    if (client_) {
      client_->Close();
    }
  }
  void StartClient() {
    client_ = NewWindowsClient(env_->MakeOptions());
    client_->Start(Context::Background());
  }
  // Waits for the loop to record the end of session n (1-based) and to
  // arm its pause.
  void WaitPause(size_t& seen) {
    auto i = env_->WaitStatus(Ended, seen);
    ASSERT_TRUE(i);
    seen = *i + 1;
    ASSERT_TRUE(env_->clock.WaitForTimers(1));
  }

  std::unique_ptr<standin::WsScript> ws_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<Client> client_;
};

TEST_F(LoopTest, RefusedHandshakesBackOffAndAChangeRestartsAtOnce) {
  ws_->Refuse(401);
  StartClient();
  size_t seen = 0;
  ASSERT_TRUE(ws_->WaitForUpgrades(1));
  WaitPause(seen);
  std::string want =
      "ws dial " + BuildWSURL(ws_->ServerURL()).value() + ": handshake answered HTTP 401";
  EXPECT_EQ(client_->Status().LastError, want);
  EXPECT_TRUE(env_->WaitLog("relay session ended: " + want));
  // Attempts at 0, 1, 3, 7 s: pauses of 1, 2, 4 s.
  for (Duration pause : {Duration(1s), Duration(2s), Duration(4s)}) {
    size_t attempts = ws_->Upgrades().size();
    env_->clock.Advance(pause - 1ms);
    EXPECT_EQ(ws_->Upgrades().size(), attempts);
    env_->clock.Advance(1ms);
    ASSERT_TRUE(ws_->WaitForUpgrades(attempts + 1));
    WaitPause(seen);
  }
  // In the 8 s pause a change starts the next attempt at once, and the
  // pause after it is 1 s again.
  env_->clock.Advance(3s);
  client_->NotifyConfigChanged();
  ASSERT_TRUE(ws_->WaitForUpgrades(5));
  WaitPause(seen);
  env_->clock.Advance(1s);
  ASSERT_TRUE(ws_->WaitForUpgrades(6));
}

TEST_F(LoopTest, ThePauseStopsGrowingAtThirtySeconds) {
  ws_->Refuse(503);
  StartClient();
  size_t seen = 0;
  for (Duration pause : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    WaitPause(seen);
    size_t attempts = ws_->Upgrades().size();
    env_->clock.Advance(pause - 1ms);
    EXPECT_EQ(ws_->Upgrades().size(), attempts);
    env_->clock.Advance(1ms);
    ASSERT_TRUE(ws_->WaitForUpgrades(attempts + 1));
  }
}

TEST_F(LoopTest, AWelcomedSessionThatBreaksIsRetriedAfterOneSecond) {
  ws_->Refuse(401);
  StartClient();
  size_t seen = 0;
  WaitPause(seen);
  env_->clock.Advance(1s);
  WaitPause(seen);  // the next pause is 2 s
  ws_->Refuse(0);
  env_->clock.Advance(2s);
  auto peer = ws_->WaitForPeer(0);
  ASSERT_TRUE(peer);
  peer->Send(R"({"type":"welcome","devices":[{"device_id":"A","online":true}]})");
  ASSERT_TRUE(env_->WaitStatus([](const relay::Status& s) { return s.Connected; }, seen));
  peer->Cut();
  WaitPause(seen);
  auto st = client_->Status();
  EXPECT_TRUE(st.Configured);
  EXPECT_FALSE(st.Connected);
  EXPECT_TRUE(st.Devices.empty());
  EXPECT_EQ(st.OnlinePeers, 0);
  EXPECT_FALSE(st.LastError.empty());
  size_t attempts = ws_->Upgrades().size();
  env_->clock.Advance(1s);
  EXPECT_TRUE(ws_->WaitForUpgrades(attempts + 1));
}

TEST_F(LoopTest, IncompleteSettingsGiveAnEmptyStatusEveryFiveSecondsWithoutDialling) {
  for (auto change : std::vector<std::function<void(config::Config&)>>{
           [](config::Config& c) { c.ServerURL = "  "; }, [](config::Config& c) { c.Token = ""; },
           [](config::Config& c) { c.Disconnect = true; }}) {
    env_ = std::make_unique<Env>(ws_->ServerURL(), ws_->identity().caPEM);
    env_->Change(change);
    StartClient();
    auto empty = [](const relay::Status& s) { return !s.Configured && !s.Connected; };
    auto first = env_->WaitStatus(empty);
    ASSERT_TRUE(first);
    ASSERT_TRUE(env_->clock.WaitForTimers(1));
    env_->clock.Advance(5s);
    ASSERT_TRUE(env_->WaitStatus(empty, *first + 1));
    client_->Close();
    client_.reset();
  }
  EXPECT_EQ(ws_->Upgrades().size(), 0u);
}

TEST_F(LoopTest, TenChangesDuringASessionRestartItOnce) {
  StartClient();
  auto peer = ws_->WaitForPeer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->NextFrame());
  for (int i = 0; i < 10; ++i) {
    client_->NotifyConfigChanged();
  }
  auto second = ws_->WaitForPeer(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->NextFrame());
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_FALSE(ws_->WaitForUpgrades(3, 300ms));
  // A restart for a change records no error.
  EXPECT_EQ(env_->WaitStatus(Ended, 0, 1ms), std::nullopt);
}

TEST_F(LoopTest, AnUntrustedCertificateEndsTheDial) {
  env_ = std::make_unique<Env>(ws_->ServerURL(), standin::MakeTestIdentity().caPEM);
  StartClient();
  size_t seen = 0;
  WaitPause(seen);
  std::string err = client_->Status().LastError;
  EXPECT_EQ(err.rfind("ws dial " + BuildWSURL(ws_->ServerURL()).value() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
}

TEST_F(LoopTest, TheDialMessageLeavesTheQueryOut) {
  env_->Change([&](config::Config& c) { c.ServerURL = ws_->ServerURL() + "/?key=secret"; });
  ws_->Refuse(401);
  StartClient();
  size_t seen = 0;
  WaitPause(seen);
  EXPECT_EQ(client_->Status().LastError.find("secret"), std::string::npos);
  for (const auto& line : env_->Logs()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  ASSERT_TRUE(ws_->WaitForUpgrades(1));
  EXPECT_EQ(ws_->Upgrades()[0].target, "/api/v1/ws?key=secret");
}

TEST(ClientClose, ReturnsAtOnceWhenNeverStarted) {
  Env env;
  auto c = NewWindowsClient(env.MakeOptions());
  c->Close();
  c->Close();
}

TEST(ClientClose, StartAndCloseCycles) {
  auto ws = standin::WsScript::Start({});
  ASSERT_TRUE(ws);
  for (int i = 0; i < 20; ++i) {
    Env env((*ws)->ServerURL(), (*ws)->identity().caPEM);
    auto c = NewWindowsClient(env.MakeOptions());
    c->Start(Context::Background());
    if (i % 2 == 1) {
      (*ws)->WaitForUpgrades(static_cast<size_t>(i / 2 + 1));
    }
    c->Close();
  }
}

TEST(ClientClose, WaitsForBlockedProducersAndRunningOffers) {
  auto wsr = standin::WsScript::Start({});
  ASSERT_TRUE(wsr);
  auto& ws = *wsr;
  Env env(ws->ServerURL(), ws->identity().caPEM);
  std::atomic<bool> offerEnded{false};
  Latch offerRunning;
  auto o = env.MakeOptions();
  o.handleOffer = [&](const Context& ctx, const p2p::OfferOptions&) -> murvane::Status {
    offerRunning.Fire();
    ctx.Done().Wait();
    offerEnded = true;
    return Ok();
  };
  auto c = NewWindowsClient(std::move(o));
  c->Start(Context::Background());
  auto peer = ws->WaitForPeer(0);
  ASSERT_TRUE(peer);
  peer->Send(R"({"type":"p2p_offer","session_id":"s1","from_device_id":"A"})");
  ASSERT_TRUE(offerRunning.WaitFor(10s));
  c->Close();
  EXPECT_TRUE(offerEnded.load());
}

}  // namespace
}  // namespace murvane::relay
