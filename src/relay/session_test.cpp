// The relay session against the scripted WebSocket endpoint, on a fake
// clock: the upgrade, hello, roster, pings, deadlines, LAN updates and
// tunnel offers.
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.h"
#include "relay/client.h"
#include "relay/test_env.h"
#include "standin/ws_script.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Ended;
using testing::Env;

// Plays the relay server by hand: the fixture's tests start a client through Connect, send it raw
// JSON through the peer, and check the frames, statuses and log lines that result. Sync is the
// barrier between the two sides: its roster is sent last, so its publication shows that the
// earlier messages were handled. The session's deadlines run on env_->clock, so a test first waits
// until the timers are armed and then advances the clock. Connect has already published a roster
// with the device "ready" when a test body goes on.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = standin::WsScript::Start({});
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = std::move(*ws);
    // The endpoint must be running first: its address and CA certificate go into the environment
    // the client's options are made from.
    env_ = std::make_unique<Env>(ws_->ServerURL(), ws_->identity().caPEM);
  }
  void TearDown() override {
    // Null when SetUp failed or the test never connected. Tests that close the client themselves
    // reach Close a second time here.
    if (client_) {
      client_->Close();
    }
  }

  // Sends a devices_updated with one device named mark and waits until the
  // client published it: every message sent before it has been handled.
  void Sync(standin::WsScript::Peer& peer, const std::string& mark) {
    // The roster is replaced, so devices a test sent earlier are gone afterwards. Use a mark not
    // yet used in the test, since an older status with the same single device would also match.
    peer.Send(R"({"type":"devices_updated","devices":[{"device_id":")" + mark + R"("}]})");
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(env_->WaitStatus([&](const relay::Status& s) {
      return s.Devices.size() == 1 && s.Devices[0].device_id == mark;
    }));
  }

  // Starts the client and returns the first connection, its hello read.
  std::shared_ptr<standin::WsScript::Peer> Connect(Options o) {
    client_ = NewWindowsClient(std::move(o));
    client_->Start(Context::Background());
    auto peer = ws_->WaitForPeer(0);
    // Without a connection the null peer is returned, which is why callers assert on it before
    // using it.
    if (peer) {
      hello_ = peer->NextFrame().value_or("");
      // Once a message is handled the hello's write deadline is gone: the
      // timers left are the read deadline and the LAN updater's.
      Sync(*peer, "ready");
    }
    return peer;
  }
  std::shared_ptr<standin::WsScript::Peer> Connect() { return Connect(env_->MakeOptions()); }

  // Members are destroyed in reverse order, so the client goes before the environment and the
  // endpoint it uses.
  std::unique_ptr<standin::WsScript> ws_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<Client> client_;
  // The first frame as received, with its closing newline; empty if none arrived.
  std::string hello_;
};

TEST_F(SessionTest, UpgradesWithTheTokenAndSendsTheHelloFirst) {
  // Set before Connect, because the list is already part of the hello.
  env_->SetLAN({"192.168.1.5:18443"});
  auto peer = Connect();
  ASSERT_TRUE(peer);
  auto ups = ws_->Upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, "/api/v1/ws");
  EXPECT_EQ(ups[0].headers.Value("Authorization"), "Bearer tok");
  EXPECT_EQ(ups[0].headers.Value("X-Murvane-Relay"), "2");
  // Compared as a whole, so field order and the trailing newline count too.
  EXPECT_EQ(hello_, R"({"type":"hello","device_id":"pc-1","name":"PC","platform":"windows",)"
                    R"("lan_addrs":["192.168.1.5:18443"],"lan_cert_fp":"ab12"})"
                    "\n");
}

TEST_F(SessionTest, HelloWithoutLANAddressesSendsAnEmptyList) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  EXPECT_NE(hello_.find(R"("lan_addrs":[])"), std::string::npos) << hello_;
}

TEST_F(SessionTest, WelcomePublishesTheRosterWithPresenceMarks) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  peer->Send(R"({"type":"welcome","devices":[)"
             R"({"device_id":"pc-1","online":true},{"device_id":"A","online":true},)"
             R"({"device_id":"B","online":false},{"device_id":"C"}]})");
  // The index of the matching status is kept so that the next wait can start behind it.
  auto i = env_->WaitStatus([](const relay::Status& s) { return s.Devices.size() == 4; });
  ASSERT_TRUE(i);
  auto st = client_->Status();
  EXPECT_TRUE(st.Configured);
  // Only A counts: pc-1 is online but is this client itself, B is offline, and C has no online
  // field.
  EXPECT_EQ(st.OnlinePeers, 1);
  ASSERT_EQ(st.Devices.size(), 4u);
  // The mark follows the presence of the online field, not its value: B with false is known, C
  // without the field is not.
  EXPECT_TRUE(st.Devices[0].PublicKnown);
  EXPECT_TRUE(st.Devices[1].PublicKnown);
  EXPECT_TRUE(st.Devices[2].PublicKnown);
  EXPECT_FALSE(st.Devices[3].PublicKnown);
  EXPECT_EQ(st.deviceServer, env_->Settings().ServerURL);

  peer->Send(R"({"type":"welcome","devices":[]})");
  // Starts after the roster of four, so an empty status from before it cannot satisfy the wait.
  ASSERT_TRUE(env_->WaitStatus(
      [](const relay::Status& s) { return s.Connected && s.Devices.empty(); }, *i + 1));
  EXPECT_EQ(client_->Status().OnlinePeers, 0);
}

TEST_F(SessionTest, PingIsAnsweredWithItsPayload) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  peer->Ping("p1");
  EXPECT_EQ(peer->NextPong().value_or("<none>"), "p1");
}

TEST_F(SessionTest, NinetySecondsOfSilenceEndTheSessionAndAFrameRearmsTheDeadline) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  // The read deadline and the LAN updater's wait.
  ASSERT_TRUE(env_->clock.WaitForTimers(2));
  env_->clock.Advance(89s);
  Sync(*peer, "first");
  env_->clock.Advance(89s);
  // Still open at 178 s: the deadline moved with the frame at 89 s.
  EXPECT_FALSE(peer->WaitClosed(200ms));
  // Counted before the clock moves, so that only a status published from here on can match.
  size_t before = env_->StatusCount();
  // The clock now stands at 179 s, which is 90 s after the frame handled at 89 s.
  env_->clock.Advance(1s);
  ASSERT_TRUE(env_->WaitStatus(Ended, before));
  EXPECT_NE(client_->Status().LastError.find("i/o timeout"), std::string::npos)
      << client_->Status().LastError;
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(SessionTest, APingRearmsTheDeadlineToo) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(env_->clock.WaitForTimers(2));
  env_->clock.Advance(89s);
  peer->Ping("keep");
  // The pong shows that the client has handled the ping. Advancing before that could pass the old
  // deadline at 90 s, as the next step goes to 178 s.
  ASSERT_EQ(peer->NextPong().value_or(""), "keep");
  env_->clock.Advance(89s);
  EXPECT_FALSE(peer->WaitClosed(200ms));
}

TEST_F(SessionTest, MalformedMessagesAreLoggedAndSkipped) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  // Two ways to be malformed: text that is not JSON, then valid JSON whose devices field has the
  // wrong type.
  peer->Send("{not json");
  peer->Send(R"({"type":"welcome","devices":"x"})");
  Sync(*peer, "after");
  EXPECT_TRUE(env_->WaitLog("ignore malformed ws message: "));
  EXPECT_TRUE(client_->Status().Connected);
}

TEST_F(SessionTest, AMessageAboveSixteenMebibytesEndsTheSession) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  Sync(*peer, "before");
  size_t before = env_->StatusCount();
  // One byte over 16 * 1048576 = 16777216. Blanks are no valid message either, but a malformed one
  // is merely skipped, so the session's end comes from the size.
  peer->Send(std::string((16u << 20) + 1, ' '));
  ASSERT_TRUE(env_->WaitStatus(Ended, before));
  EXPECT_NE(client_->Status().LastError.find("read limit"), std::string::npos)
      << client_->Status().LastError;
}

TEST_F(SessionTest, ClipboardRequestBeforeWelcomeIsIgnored) {
  auto o = env_->MakeOptions();
  o.OnClipboardPull = [](const Context&, const std::string&, const config::Config&,
                         const std::function<bool()>&) {
    return protocol::ClipboardSnapshot{.Kind = "empty"};
  };
  auto peer = Connect(std::move(o));
  ASSERT_TRUE(peer);
  // The roster with the phone and a mark; waits until it is published.
  auto roster = [&](const std::string& type, const std::string& mark) {
    peer->Send(R"({"type":")" + type + R"(","devices":[{"device_id":"P","platform":"android"},)" +
               R"({"device_id":")" + mark + R"("}]})");
    ASSERT_TRUE(env_->WaitStatus([&](const relay::Status& s) {
      return s.Devices.size() == 2 && s.Devices[1].device_id == mark;
    }));
  };
  const std::string id = "cp_0123456789abcdef01234567";
  const std::string request =
      R"({"type":"clipboard_pull_request","request_id":")" + id + R"(","from_device_id":"P"})";
  roster("devices_updated", "m1");
  EXPECT_TRUE(client_->Status().Connected);
  peer->Send(request);
  roster("devices_updated", "m2");
  // The m2 roster was sent after the request, so the request has been handled by now and was not
  // recorded.
  EXPECT_FALSE(client_->clipboardRequestKnown(id));
  // Once welcomed, the same request is taken.
  roster("welcome", "m3");
  // Same id as before: the early refusal must not block a later request.
  peer->Send(request);
  roster("devices_updated", "m4");
  EXPECT_TRUE(client_->clipboardRequestKnown(id));
}

TEST_F(SessionTest, ReorderedLANListIsSentAsAnUpdate) {
  env_->SetLAN({"10.0.0.1:1", "10.0.0.2:1"});
  auto o = env_->MakeOptions();
  o.lanInterval = 15s;
  auto peer = Connect(std::move(o));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(env_->clock.WaitForTimers(2));
  env_->clock.Advance(15s);  // same list: nothing sent
  // Re-armed: the first tick has read the list.
  ASSERT_TRUE(env_->clock.WaitForTimers(2));
  env_->SetLAN({"10.0.0.2:1", "10.0.0.1:1"});
  env_->clock.Advance(15s);
  EXPECT_EQ(peer->NextFrame().value_or(""),
            R"({"type":"update_lan","lan_addrs":["10.0.0.2:1","10.0.0.1:1"],"lan_cert_fp":"ab12"})"
            "\n");
  EXPECT_TRUE(env_->WaitLog("updated LAN addresses count=2"));
}

// Shared between the client's handler and the test, hence the mutex; the handler's shared_ptr
// keeps it alive.
struct RecordedOffer {
  std::mutex mu;
  std::vector<p2p::OfferOptions> calls;
};

TEST_F(SessionTest, OffersReachTheResponderWithTheSessionSettings) {
  auto rec = std::make_shared<RecordedOffer>();
  auto o = env_->MakeOptions();
  o.P2PIncludeLoopback = true;
  o.P2PPunchTimeout = 3s;
  // Set but empty, which differs from unset; the check below expects the empty list to arrive as
  // such.
  o.P2PSTUNServers = std::vector<std::string>{};
  o.handleOffer = [rec](const Context&, const p2p::OfferOptions& opts) -> murvane::Status {
    auto st = opts.SendAnswer(opts.SessionID, {});
    std::lock_guard lock(rec->mu);
    rec->calls.push_back(opts);
    return st;
  };
  auto peer = Connect(std::move(o));
  ASSERT_TRUE(peer);
  // The first offer has no session id and the second comes from this device itself; neither may
  // reach the handler.
  peer->Send(R"({"type":"p2p_offer","session_id":"","from_device_id":"A"})");
  peer->Send(R"({"type":"p2p_offer","session_id":"s0","from_device_id":"pc-1"})");
  peer->Send(
      R"({"type":"p2p_offer","session_id":"s1","from_device_id":"A","candidates":["1.2.3.4:5"]})");
  EXPECT_EQ(peer->NextFrame().value_or(""),
            R"({"type":"p2p_answer","session_id":"s1","candidates":[]})"
            "\n");
  // The handler sends its answer before it records the call, so the frame read above does not
  // prove that the record exists. Closing first lets the handler finish.
  client_->Close();
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->calls.size(), 1u);
  const auto& c = rec->calls[0];
  EXPECT_EQ(c.GroupGeneration, std::optional<uint64_t>(1));
  EXPECT_EQ(c.ControlURL, env_->Settings().ServerURL + "/api/v1/relay/control");
  EXPECT_EQ(c.SessionID, "s1");
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.FromDeviceID, "A");
  EXPECT_EQ(c.RemoteCandidates, std::vector<std::string>{"1.2.3.4:5"});
  EXPECT_TRUE(c.IncludeLoopback);
  EXPECT_EQ(c.PunchTimeout, Duration(3s));
  EXPECT_EQ(c.STUNServers, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_TRUE(c.GetConfig);
  EXPECT_EQ(c.STUNTimeout, Duration(0));
  EXPECT_TRUE(c.ExtraCandidates.empty());
}

TEST_F(SessionTest, OffersPastTheFreeSessionsWaitInTurn) {
  struct Calls {
    std::mutex mu;
    std::vector<std::string> ids;
    Latch release;
  };
  auto calls = std::make_shared<Calls>();
  auto o = env_->MakeOptions();
  o.handleOffer = [calls](const Context& r, const p2p::OfferOptions& opts) -> murvane::Status {
    {
      std::lock_guard lock(calls->mu);
      calls->ids.push_back(opts.SessionID);
    }
    (void)WaitAny({&calls->release, &r.Done()});
    return Ok();
  };
  auto started = [&] {
    std::lock_guard lock(calls->mu);
    return calls->ids;
  };
  auto peer = Connect(std::move(o));
  ASSERT_TRUE(peer);
  // Two more than can be answered at once, so two have to wait until the latch fires.
  const int offers = Client::kMaxOfferAnswers + 2;
  for (int i = 1; i <= offers; ++i) {
    peer->Send(R"({"type":"p2p_offer","session_id":"s)" + std::to_string(i) +
               R"(","from_device_id":"A"})");
  }
  // The same offer again takes no second place.
  peer->Send(R"({"type":"p2p_offer","session_id":"s10","from_device_id":"A"})");
  Sync(*peer, "offered");
  ASSERT_TRUE(
      testing::Eventually([&] { return started().size() == size_t(Client::kMaxOfferAnswers); }));
  calls->release.Fire();
  ASSERT_TRUE(testing::Eventually([&] { return started().size() == size_t(offers); }));
  std::vector<std::string> want;
  for (int i = 1; i <= offers; ++i) {
    want.push_back("s" + std::to_string(i));
  }
  auto got = started();
  // Handlers run side by side, so the order in which they record their ids is not fixed.
  EXPECT_TRUE(std::is_permutation(got.begin(), got.end(), want.begin(), want.end()));
  for (const auto& l : env_->Logs()) {
    EXPECT_EQ(l.find("offer ignored"), std::string::npos) << l;
  }
}

TEST_F(SessionTest, NoOfferIsAnsweredWhileDisconnected) {
  std::atomic<int> calls{0};
  auto o = env_->MakeOptions();
  o.handleOffer = [&](const Context&, const p2p::OfferOptions&) -> murvane::Status {
    ++calls;
    return Ok();
  };
  auto peer = Connect(std::move(o));
  ASSERT_TRUE(peer);
  env_->Change([](config::Config& c) { c.Disconnect = true; });
  peer->Send(R"({"type":"p2p_offer","session_id":"s1","from_device_id":"A"})");
  Sync(*peer, "done");
  // Closed before the count is read, so a late handler cannot be missed. The handler also refers
  // to the local counter, which is gone by the time TearDown runs.
  client_->Close();
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(SessionTest, AnnouncedItemsReachTheDownload) {
  // Requests that are not WebSocket upgrades get a 404, so the download fails in a way the log
  // line below can show.
  ws_->AnswerPlain(404);
  auto peer = Connect();
  ASSERT_TRUE(peer);
  const std::string item =
      R"({"transfer_id":"tr-9","batch_id":"b","batch_total":1,"from_device_id":"A",)"
      R"("to_device_id":"pc-1","kind":"file","filename":"f","size":5,"mode":"offline"})";
  peer->Send(R"({"type":"welcome","devices":[],"pending_items":[)" + item + "]}");
  // For another device: not taken.
  peer->Send(
      R"({"type":"incoming_transfer","transfer":{"transfer_id":"tr-x","to_device_id":"pc-2","from_device_id":"A"}})");
  Sync(*peer, "after");
  ASSERT_TRUE(env_->WaitLog("receive relay tr-9: 中转会话无效，请重新发送：HTTP 404"));
  client_->Close();
  int pulls = 0;
  // The list holds the plain pull requests as well, so it shows both the single pull of tr-9 and
  // the absence of tr-x.
  for (const auto& u : ws_->Upgrades()) {
    pulls += u.target == "/api/v1/relay/pull/tr-9";
    EXPECT_EQ(u.target.find("tr-x"), std::string::npos) << u.target;
  }
  EXPECT_EQ(pulls, 1);
}

TEST(PlainSession, WorksOverWsAndWarnsOnceThatTheTokenIsUnencrypted) {
  auto ws = standin::WsScript::Start({.plain = true});
  ASSERT_TRUE(ws);
  // No CA certificate is passed, as this endpoint speaks plain ws.
  Env env((*ws)->ServerURL());
  auto client = NewWindowsClient(env.MakeOptions());
  client->Start(Context::Background());
  auto peer = (*ws)->WaitForPeer(0);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->NextFrame());
  peer->Send(R"({"type":"welcome","devices":[]})");
  EXPECT_TRUE(env.WaitStatus([](const relay::Status& s) { return s.Connected; }));
  client->Close();
  // Once per process: this is the only plain session of the test binary.
  int warned = 0;
  for (const auto& l : env.Logs()) {
    warned += l == "relay session: ws://127.0.0.1:" + std::to_string((*ws)->Port()) +
                       "/api/v1/ws is plain ws, the pairing token travels unencrypted";
  }
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace murvane::relay
