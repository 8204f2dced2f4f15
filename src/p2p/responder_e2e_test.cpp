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
#include "p2p/session_test_env.h"
#include "p2p/test_support.h"
#include "p2p_peer/receiver.h"
#include "udp_shim/udp_shim.h"

namespace murvane::p2p {
namespace {

using testing::Pattern;

class TunnelBothSidesTest : public ::testing::Test, public testing::ReceiverWorld {
 protected:
  void SetUp() override {
    auto started = standin::Server::Start({});
    ASSERT_TRUE(started) << started.error().message();
    relay = std::move(*started);
    auto roots = net::RootStore::FromPem(relay->identity().caPEM);
    ASSERT_TRUE(roots);
    roots_ = *roots;
    serverURL = "https://127.0.0.1:" + std::to_string(relay->Port());
    relay->Script("/api/v1/relay/control", standin::Answer{.body = R"({"state":"running"})"});
    ASSERT_TRUE(store->Update([&](config::Config& c) { c.ServerURL = serverURL; }));

    config::Config sender;
    sender.Token = testing::kRespToken;
    sender.DeviceID = "phone";
    sender.DeviceName = "Phone";
    sender.ServerURL = serverURL;
    senderStore = std::make_unique<config::Store>(senderDir.path() / "config.json", sender);
  }
  void TearDown() override { receiverSide.reset(); }

  // The receiving device, answering every offer the relay passes on.
  void StartReceiver(std::vector<std::string> extra = {}, bool loopback = true) {
    OfferOptions base = Options();
    base.ControlURL = serverURL + "/api/v1/relay/control";
    base.STUNServers = std::vector<std::string>{};
    base.IncludeLoopback = loopback;
    base.ExtraCandidates = std::move(extra);
    base.SessionID.clear();
    renv.sources = testing::NoSources();
    renv.registry = &registry;
    renv.control = transfer::ControlClient{&direct, {.roots = roots_}};
    receiverSide = p2ppeer::Receiver::Start(
        {.base = base, .run = [this](const Context& c, const OfferOptions& o) {
           return internal::HandleOfferIn(c, o, renv);
         }});
    relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*receiverSide)));
  }

  SendItem Item(int64_t index, int64_t total, std::string kind, std::string name,
                std::string content) {
    auto data = std::make_shared<const std::string>(std::move(content));
    SendItem item;
    item.Task =
        senderRegistry.BeginForPeer("b_both_0001", index, total, name, "My PC",
                                    static_cast<int64_t>(data->size()), true, "me", "phone");
    item.BatchID = "b_both_0001";
    item.BatchIndex = index;
    item.BatchTotal = total;
    item.Kind = std::move(kind);
    item.Filename = std::move(name);
    item.MimeType = "application/octet-stream";
    item.Size = static_cast<int64_t>(data->size());
    item.SyncSource = "share";
    item.Open = [data]() -> Result<std::unique_ptr<BodyReader>> {
      return std::unique_ptr<BodyReader>(std::make_unique<testing::StringBody>(data));
    };
    return item;
  }

  SendOptions Sending(std::vector<SendItem> items) {
    SendOptions o;
    o.Store = senderStore.get();
    o.ServerURL = serverURL;
    o.Token = testing::kRespToken;
    o.DeviceID = "phone";
    o.DeviceName = "Phone";
    o.TargetID = "me";
    o.Items = std::move(items);
    o.Client = {&direct, {.roots = roots_}};
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(sendMu);
      sendLines.push_back(line);
    };
    o.STUNServers = std::vector<std::string>{};
    o.IncludeLoopback = true;
    return o;
  }
  BatchOutcome Send(const SendOptions& o) {
    internal::SessionEnv env;
    env.sources = testing::NoSources();
    return internal::SendBatchIn(Context::Background(), o, env);
  }
  std::string SendLine(const std::string& stage) {
    std::lock_guard lock(sendMu);
    for (const auto& l : sendLines) {
      if (l.find(" stage=" + stage + " ") != std::string::npos) return l;
    }
    return "";
  }

  std::unique_ptr<standin::Server> relay;
  std::shared_ptr<const net::RootStore> roots_;
  std::string serverURL;
  net::DirectClient direct;
  config::testing::TempDir senderDir;
  std::unique_ptr<config::Store> senderStore;
  Executor senderExecutor{4};
  transfer::Registry senderRegistry{SystemClock(), senderExecutor};
  internal::ResponderEnv renv;
  std::unique_ptr<p2ppeer::Receiver> receiverSide;
  std::mutex sendMu;
  std::vector<std::string> sendLines;
};

TEST_F(TunnelBothSidesTest, ABatchArrivesByteForByte) {
  StartReceiver();
  std::string small = Pattern(2401, 3);
  std::string large = Pattern(3 * 1024 * 1024 + 17, 5);
  auto sent =
      Send(Sending({Item(0, 3, "file", "empty.bin", ""), Item(1, 3, "file", "small.bin", small),
                    Item(2, 3, "file", "large.bin", large)}));
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_EQ(sent.Result.Mode, "p2p");
  EXPECT_EQ(sent.Result.Bytes, static_cast<int64_t>(small.size() + large.size()));
  EXPECT_NE(SendLine("end").find("receipts=3 result=ok"), std::string::npos) << SendLine("end");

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
    EXPECT_LT(r.bodyBytes, 4096u) << r.path;
  }
}

TEST_F(TunnelBothSidesTest, ATextLandsOnTheClipboard) {
  StartReceiver();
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
  StartReceiver({(*shim)->Candidate(udpshim::Side::Responder)}, false);
  std::string content = Pattern(16 * 1024 * 1024, 9);
  SendOptions o = Sending({Item(0, 1, "file", "lossy.bin", content)});
  o.IncludeLoopback = false;
  o.ExtraCandidates = {(*shim)->Candidate(udpshim::Side::Initiator)};
  auto sent = Send(o);
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  ASSERT_TRUE(testing::Eventually([&] { return !ReadReceived("lossy.bin").empty(); }));
  EXPECT_EQ(Sha256(AsBytes(ReadReceived("lossy.bin"))), Sha256(AsBytes(content)));
  EXPECT_GT((*shim)->StatsTo(udpshim::Side::Responder).dropped, 0u);
}

}  // namespace
}  // namespace murvane::p2p
