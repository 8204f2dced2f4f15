// Both sides of the tunnel in one process: a real SendBatch posts its offer
// to the stand-in relay (HTTPS with a test CA), whose offer script hands it
// to this system's HandleOffer over a real store, registry and aggregator;
// the batch crosses loopback or the udp_shim, and arrives in the Received
// folder byte for byte.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "p2p/errors.h"
#include "p2p/responder_internal.h"
#include "p2p/responder_test_env.h"
#include "p2p/test_support.h"
#include "p2p/tunnel_test_env.h"
#include "p2p_peer/receiver.h"
#include "p2p_peer/signalling.h"
#include "udp_shim/udp_shim.h"

namespace murvane::p2p {
namespace {

using testing::Pattern;

// Holds both devices at once. SetUp starts the relay and the sender's store; a test then calls
// StartReceiver, which puts the receiver behind the relay's offer route, and Send, which runs the
// batch. UseSockets has to come before both, since the environments are read when a session runs.
class TunnelBothSidesTest : public ::testing::Test,
                            public testing::ReceiverWorld,
                            public testing::TunnelTestEnv {
 protected:
  void SetUp() override {
    StartRelay();
    // A fatal assertion inside StartRelay returns from that function alone, so SetUp has to stop
    // here itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store->Update([&](config::Config& c) { c.ServerURL = serverURL; }));

    config::Config sender;
    sender.Token = testing::kRespToken;
    sender.DeviceID = kSide.deviceID;
    sender.DeviceName = kSide.deviceName;
    sender.ServerURL = serverURL;
    senderStore = std::make_unique<config::Store>(senderDir.path() / "config.json", sender);
  }
  // The receiver's callback reaches renv and the registry through this fixture, so it is dropped
  // while they still exist.
  void TearDown() override { receiverSide.reset(); }

  // The receiving device, answering every offer the relay passes on.
  void StartReceiver(std::vector<std::string> extra = {}, bool loopback = true) {
    OfferOptions base = Options();
    base.ControlURL = ControlURL();
    // With no STUN server and NoSources in place of the system's sources, a test decides the path
    // through loopback and the extra candidates.
    base.STUNServers = std::vector<std::string>{};
    base.IncludeLoopback = loopback;
    base.ExtraCandidates = std::move(extra);
    base.SessionID.clear();
    renv.sources = testing::NoSources();
    renv.registry = &registry;
    renv.control = Control();
    receiverSide = p2ppeer::Receiver::Start(
        {.base = base, .run = [this](const Context& c, const OfferOptions& o) {
           return internal::HandleOfferIn(c, o, renv);
         }});
    // Routed last, because the handler is taken from the receiver just started.
    relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*receiverSide)));
  }

  SendItem Item(int64_t index, int64_t total, std::string kind, std::string name,
                std::string content) {
    // The items go into the sender's own registry, so the receiver's snapshot shows received tasks
    // alone. The batch id is fixed, so items made here within one test form one batch.
    return TunnelTestEnv::Item(senderRegistry, kSide, "b_both_0001", index, total, std::move(kind),
                               std::move(name), std::move(content));
  }
  SendOptions Sending(std::vector<SendItem> items) {
    return TunnelTestEnv::Sending(*senderStore, kSide, std::move(items));
  }
  BatchOutcome Send(const SendOptions& o) {
    internal::SessionEnv env;
    env.sources = testing::NoSources();
    env.socketCalls = senderCalls;
    return internal::SendBatchIn(Context::Background(), o, env);
  }
  // Both sides' sockets move datagrams this way and count into counters.
  void UseSockets(UDPBatching way, const std::shared_ptr<udpIOCounters>& counters) {
    senderCalls.batching = way;
    senderCalls.counters = counters;
    renv.socketCalls.batching = way;
    renv.socketCalls.counters = counters;
  }

  // Admission compares these ids: the item's sender must equal the offer's device, and its target
  // must equal the receiver's own DeviceID. Changing one here without the receiving world gets
  // every item refused.
  inline static const testing::SendingSide kSide{.token = testing::kRespToken,
                                                 .deviceID = "phone",
                                                 .deviceName = "Phone",
                                                 .targetID = "me",
                                                 .targetName = "My PC"};

  config::testing::TempDir senderDir;
  std::unique_ptr<config::Store> senderStore;
  // The registry is built on this executor, so the executor is declared first and destroyed after
  // it.
  Executor senderExecutor{4};
  transfer::Registry senderRegistry{SystemClock(), senderExecutor};
  SocketCalls senderCalls = SystemSocketCalls();
  internal::ResponderEnv renv;
  std::unique_ptr<p2ppeer::Receiver> receiverSide;
};

TEST_F(TunnelBothSidesTest, ABatchArrivesByteForByte) {
  StartReceiver();
  // Counted in the 1200-byte chunks used further down, 2401 bytes are two full chunks and a single
  // byte. The large file takes 2622 chunks, far more than the 256 of the reorder window, and
  // leaves a partial write buffer at its end. The empty file has no data at all.
  std::string small = Pattern(2401, 3);
  std::string large = Pattern(3 * 1024 * 1024 + 17, 5);
  auto sent =
      Send(Sending({Item(0, 3, "file", "empty.bin", ""), Item(1, 3, "file", "small.bin", small),
                    Item(2, 3, "file", "large.bin", large)}));
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_EQ(sent.Result.Mode, "p2p");
  EXPECT_EQ(sent.Result.Bytes, static_cast<int64_t>(small.size() + large.size()));
  EXPECT_NE(Line("end").find("receipts=3 result=ok"), std::string::npos) << Line("end");

  // The receiver's session is waited for separately, as the sender's return says nothing about
  // whether the other side has finished.
  ASSERT_TRUE(receiverSide->WaitEnded(1));
  auto results = receiverSide->Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]) << results[0].error().message();
  EXPECT_NE(receiverSide->Line("end").find("receipts=3 result=ok"), std::string::npos)
      << receiverSide->Line("end");
  ASSERT_TRUE(testing::Eventually([&] { return Received().size() == 3; }));
  EXPECT_EQ(ReadReceived("empty.bin"), "");
  EXPECT_EQ(ReadReceived("small.bin"), small);
  EXPECT_EQ(ReadReceived("large.bin"), large);
  EXPECT_EQ(PartFiles(), 0);
  for (const auto& v : registry.Snapshot()) {
    EXPECT_EQ(v.State, "done") << v.Name;
    EXPECT_EQ(v.Route, "p2p");
  }
  // One session, and nothing but signalling and task sync reached the relay.
  EXPECT_EQ(relay->Count("/api/v1/p2p/offer"), 1u);
  for (const auto& r : relay->Log()) {
    EXPECT_TRUE(r.path == "/api/v1/p2p/offer" || r.path == "/api/v1/relay/control") << r.path;
    // A body limit of 4096 bytes shows that the 3 MiB file did not travel through the relay.
    EXPECT_LT(r.bodyBytes, 4096u) << r.path;
  }
}

TEST_F(TunnelBothSidesTest, ATextLandsOnTheClipboard) {
  StartReceiver();
  // The name is left empty on purpose: incomingMeta calls a nameless text "clipboard.txt", and the
  // text must still reach the clipboard.
  auto item = Item(0, 1, "text", "", "hello over the tunnel");
  item.SyncSource = "clipboard";
  auto sent = Send(Sending({item}));
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  ASSERT_TRUE(testing::Eventually([&] {
    auto content = clip->Read();
    return content && content->Text == "hello over the tunnel";
  }));
}

TEST_F(TunnelBothSidesTest, SixteenMiBCrossALossyPath) {
  auto shim = udpshim::Shim::Start(
      {.seed = 11, .impair = {.drop = 0.05, .delay = std::chrono::milliseconds(20)}});
  ASSERT_TRUE(shim) << shim.error().message();
  // Loopback is off on both sides, and each is given the shim's candidate for its side. A direct
  // loopback path would let the batch avoid the loss.
  StartReceiver({(*shim)->Candidate(udpshim::Side::Responder)}, false);
  // In 1200-byte chunks this is 13982, so 5 % loss means roughly 700 missing on first sending,
  // which resends have to fill.
  std::string content = Pattern(16 * 1024 * 1024, 9);
  SendOptions o = Sending({Item(0, 1, "file", "lossy.bin", content)});
  o.IncludeLoopback = false;
  o.ExtraCandidates = {(*shim)->Candidate(udpshim::Side::Initiator)};
  auto sent = Send(o);
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  ASSERT_TRUE(testing::Eventually([&] { return !ReadReceived("lossy.bin").empty(); }));
  // Digests are compared so that a mismatch does not print 16 MiB of content.
  EXPECT_EQ(Sha256(AsBytes(ReadReceived("lossy.bin"))), Sha256(AsBytes(content)));
  // Proves that the shim carried the traffic and really dropped some of it.
  EXPECT_GT((*shim)->StatsTo(udpshim::Side::Responder).dropped, 0u);
}

// The single-call fallback on loopback, and the kernel's offload through
// a path that loses 5 % of the datagrams: the same file arrives either way,
// and each side's socket really moved the datagrams the way it was told.
TEST_F(TunnelBothSidesTest, EveryWayOfMovingDatagramsCarriesTheSameFile) {
  struct Case {
    const char* name;
    UDPBatching way;
    double drop;
  };
  const std::vector<Case> cases = {{"single calls, loopback", UDPBatching::Single, 0},
                                   {"offload, 5 % loss", UDPBatching::Offload, 0.05}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New counters each round, shared by both sides: the checks below see the sum of the two
    // sockets and nothing from the round before.
    auto counters = std::make_shared<udpIOCounters>();
    UseSockets(c.way, counters);
    // Declared outside the branch because the shim must outlive the transfer and still answer for
    // its statistics afterwards.
    std::unique_ptr<udpshim::Shim> shim;
    if (c.drop > 0) {
      auto started = udpshim::Shim::Start({.seed = 5, .impair = {.drop = c.drop}});
      ASSERT_TRUE(started) << started.error().message();
      shim = std::move(*started);
      StartReceiver({shim->Candidate(udpshim::Side::Responder)}, false);
    } else {
      StartReceiver();
    }
    const std::string name = "way-" + std::to_string(++round) + ".bin";
    std::string content = Pattern(4 * 1024 * 1024 + 333, round);
    // A batch of its own each time: the store takes an item once.
    SendOptions o = Sending({TunnelTestEnv::Item(
        senderRegistry, kSide, "b_way_000" + std::to_string(round), 0, 1, "file", name, content)});
    if (shim) {
      o.IncludeLoopback = false;
      o.ExtraCandidates = {shim->Candidate(udpshim::Side::Initiator)};
    }
    auto sent = Send(o);
    ASSERT_FALSE(sent.Err) << sent.Err->message();
    ASSERT_TRUE(receiverSide->WaitEnded(1));
    ASSERT_TRUE(testing::Eventually([&] { return !ReadReceived(name).empty(); }));
    EXPECT_EQ(Sha256(AsBytes(ReadReceived(name))), Sha256(AsBytes(content)));

    // A lower bound: 4194637 bytes give 3495 + 1 = 3496 chunks, while acknowledgements and resends
    // only add datagrams.
    const uint64_t chunks = content.size() / 1200 + 1;
    EXPECT_GE(counters->sentDatagrams.load(), chunks);
    if (c.way == UDPBatching::Single) {
      // One call moves one datagram here, so the counts must match exactly. On the receiving side
      // a call may come back with nothing, hence at least as many calls as datagrams.
      EXPECT_EQ(counters->sendCalls.load(), counters->sentDatagrams.load());
      EXPECT_EQ(counters->offloadedSends.load(), 0u);
      EXPECT_GE(counters->receiveCalls.load(), counters->receivedDatagrams.load());
    } else {
      EXPECT_GT(shim->StatsTo(udpshim::Side::Responder).dropped, 0u);
      EXPECT_GT(counters->offloadedSends.load(), 0u);
      // Requires more than four datagrams per send call on average: 4000 datagrams must take fewer
      // than 1000 calls.
      EXPECT_LT(counters->sendCalls.load() * 4, counters->sentDatagrams.load());
    }
    // Ends this round's receiver before the shim goes out of scope and before the next round
    // rewrites renv, which its callback reads.
    receiverSide.reset();
  }
}

}  // namespace
}  // namespace murvane::p2p
