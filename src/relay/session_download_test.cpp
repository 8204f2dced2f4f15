// Relay items announced over a session and downloaded: the stand-in serves
// the downloads and passes the session through to the scripted WebSocket
// endpoint, so that both share one server address as on the relay server.
// Many items at once, a chunked download across a reconnect, and an item
// the server refused for good announced by two welcomes.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/records.h"
#include "relay/download_test_env.h"
#include "standin/ws_script.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::ChunkedItem;
using testing::Eventually;
using testing::Pattern;
using testing::Receiver;
using testing::V2Item;

std::string Announce(const protocol::TransferMeta& m) {
  return R"({"type":"incoming_transfer","transfer":)" + protocol::EncodeRecord(m) + "}";
}

std::string Welcome(const std::vector<protocol::TransferMeta>& pending) {
  std::string list;
  for (const auto& m : pending) {
    list += (list.empty() ? "" : ",") + protocol::EncodeRecord(m);
  }
  return R"({"type":"welcome","devices":[],"pending_items":[)" + list + "]}";
}

class SessionDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = standin::WsScript::Start({});
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = std::move(*ws);
    rx_.server->Forward("/api/v1/ws", {ws_->Port(), ws_->identity().fingerprint});
  }
  void TearDown() override { rx_.client->Close(); }

  // Starts the client; its first session, the hello read.
  std::shared_ptr<standin::WsScript::Peer> Connect() {
    rx_.client->Start(Context::Background());
    return Opened(0);
  }
  // Breaks the session as a network failure would and returns the next
  // one, once the client's pause (1 s after a welcomed session) has passed.
  std::shared_ptr<standin::WsScript::Peer> Reconnect(size_t index) {
    rx_.server->CutWebSockets();
    for (int i = 0; i < 10; ++i) {
      if (auto peer = ws_->WaitForPeer(index, 200ms)) {
        EXPECT_TRUE(peer->NextFrame());
        return peer;
      }
      rx_.env->clock.Advance(1s);
    }
    ADD_FAILURE() << "no session " << index;
    return nullptr;
  }
  std::shared_ptr<standin::WsScript::Peer> Opened(size_t index) {
    auto peer = ws_->WaitForPeer(index);
    if (peer) {
      EXPECT_TRUE(peer->NextFrame());  // the hello
    }
    return peer;
  }
  // Every message sent before it has been handled once this returns.
  void Sync(standin::WsScript::Peer& peer, const std::string& mark) {
    peer.Send(R"({"type":"devices_updated","devices":[{"device_id":")" + mark + R"("}]})");
    ASSERT_TRUE(rx_.env->WaitStatus([&](const relay::Status& s) {
      return s.Devices.size() == 1 && s.Devices[0].device_id == mark;
    }));
  }
  // The server's side of a chunked item, kept until the client has closed.
  ChunkedItem& Serve(const protocol::TransferMeta& m, std::string content) {
    served_.push_back(std::make_unique<ChunkedItem>(*rx_.server, m, std::move(content)));
    return *served_.back();
  }
  size_t Logged(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : rx_.env->Logs()) {
      n += l.rfind(prefix, 0) == 0;
    }
    return n;
  }

  // Before the receiver: the stand-in's routes use them until it is gone.
  std::vector<std::unique_ptr<ChunkedItem>> served_;
  Receiver rx_;
  std::unique_ptr<standin::WsScript> ws_;
};

TEST_F(SessionDownloads, FortyItemsAnnouncedAtOnceAreAllFetched) {
  constexpr int kItems = 40;
  std::vector<protocol::TransferMeta> items;
  std::vector<ChunkedItem*> served;
  std::map<std::string, std::string> want;
  for (int i = 0; i < kItems; ++i) {
    std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    auto m = V2Item(1000 + i, "t" + n);
    m.batch_id = "b" + n;
    m.filename = "f" + n + ".bin";
    std::string content = Pattern(size_t(m.size), i);
    served.push_back(&Serve(m, content));
    want[m.filename] = content;
    items.push_back(m);
  }
  // The first downloads take every slot and keep it until their chunks
  // are let go, so the others arrive while none is free.
  for (int i = 0; i < Client::kMaxPullTasks; ++i) {
    auto held = served[size_t(i)]->Chunk(0);
    held.delay = 1h;
    served[size_t(i)]->OverrideChunk(0, {held});
  }
  auto peer = Connect();
  ASSERT_TRUE(peer);
  peer->Send(Welcome({}));
  for (const auto& m : items) {
    peer->Send(Announce(m));
  }
  // Announced again while waiting: still one download.
  peer->Send(Announce(items.back()));
  Sync(*peer, "announced");
  ASSERT_TRUE(rx_.serverClock.WaitForTimers(size_t(Client::kMaxPullTasks)));
  rx_.serverClock.Advance(1h);
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(served.begin(), served.end(), [](auto* c) { return c->Next() == 1; });
  }));
  EXPECT_EQ(rx_.Received(), want);
  for (const auto& m : items) {
    EXPECT_EQ(rx_.server->Count("/api/v2/relay/" + m.transfer_id + "/status"), 1u) << m.transfer_id;
  }
  EXPECT_EQ(Logged("relay item ignored"), 0u);
}

TEST_F(SessionDownloads, AChunkedPendingItemGoesOnAcrossAReconnect) {
  auto item = V2Item(2 * kRelayChunkBytes);
  std::string content = Pattern(size_t(item.size));
  ChunkedItem& relay = Serve(item, content);
  auto held = relay.Chunk(1);
  held.delay = 1h;
  relay.OverrideChunk(1, {held});
  // A live task keeps finished ones in the registry's snapshot.
  auto other = rx_.registry.BeginForPeer("keep", 0, 1, "x", "X", 1, false, "X", "pc-1");
  auto first = Connect();
  ASSERT_TRUE(first);
  first->Send(Welcome({item}));
  ASSERT_TRUE(rx_.server->WaitForArrivals(relay.Base() + "/chunk/1", 1));

  // Mid download the session breaks; the next welcome lists the item again.
  auto second = Reconnect(1);
  ASSERT_TRUE(second);
  second->Send(Welcome({item}));
  Sync(*second, "welcomed");
  ASSERT_TRUE(rx_.serverClock.WaitForTimers(1));
  rx_.serverClock.Advance(1h);

  ASSERT_TRUE(Eventually([&] { return rx_.TaskView("b1:0").State == "done"; }));
  EXPECT_EQ(rx_.Received(), (std::map<std::string, std::string>{{"a.bin", content}}));
  ASSERT_TRUE(Eventually([&] { return relay.Next() == 2; }));
  // One download: one state query, one pull id, nothing refused.
  EXPECT_EQ(rx_.server->Count(relay.Base() + "/status"), 1u);
  std::set<std::string> pullIDs;
  for (const auto& r : rx_.Requests(relay.Base())) {
    if (r.path != relay.Base() + "/status") {
      pullIDs.insert(r.headers.Value("X-Murvane-Pull-Id"));
    }
    EXPECT_EQ(r.status, 200) << r.target;
  }
  EXPECT_EQ(pullIDs.size(), 1u);
  EXPECT_EQ(Logged("relay v2 t1: "), 0u);
}

TEST_F(SessionDownloads, AnItemRefusedForGoodIsShownOnceAcrossTwoWelcomes) {
  // The server holds the item for a pull this PC has lost (a run before a
  // restart): every chunk request of a new pull is refused.
  auto stale = V2Item(1000, "t1");
  ChunkedItem& refused = Serve(stale, Pattern(1000));
  refused.BindTo(std::string(32, 'f'));
  auto fresh = V2Item(1000, "t2");
  fresh.batch_id = "b2";
  fresh.filename = "b.bin";
  ChunkedItem& served = Serve(fresh, Pattern(1000, 7));
  auto other = rx_.registry.BeginForPeer("keep", 0, 1, "x", "X", 1, false, "X", "pc-1");

  auto first = Connect();
  ASSERT_TRUE(first);
  first->Send(Welcome({stale}));
  const std::string shown = "relay v2 t1: 中转会话无效，请重新发送：HTTP 409";
  ASSERT_TRUE(rx_.env->WaitLog(shown));
  // Logged before it is shown on the task.
  EXPECT_TRUE(Eventually(
      [&] { return rx_.TaskView("b1:0").Note == "中转会话无效，请重新发送：HTTP 409"; }));

  // The next session lists it again, before an item that lands: by then
  // the pending items ahead of that one have had their turn.
  auto second = Reconnect(1);
  ASSERT_TRUE(second);
  second->Send(Welcome({stale, fresh}));
  ASSERT_TRUE(Eventually([&] { return served.Next() == 1; }));
  EXPECT_EQ(rx_.Received().count("b.bin"), 1u);
  EXPECT_EQ(Logged(shown), 1u);
  EXPECT_EQ(rx_.server->Count(refused.Base() + "/status"), 1u);
  EXPECT_EQ(rx_.server->Count(refused.Base() + "/chunk/0"), 1u);
}

}  // namespace
}  // namespace murvane::relay
