// The download entry: which announced items are taken, one download per
// item, the memory of delivered items and the receipts it keeps; and the
// checks of the server's answers.
#include <gtest/gtest.h>

#include <thread>

#include "config/routes.h"
#include "core/files.h"
#include "relay/download.h"
#include "relay/download_test_env.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::ChunkedItem;
using testing::Eventually;
using testing::Pattern;
using testing::Receiver;
using testing::V1Item;
using testing::V2Item;

TEST(ValidInvitation, TakesOnlyWellFormedItemsForThisDevice) {
  struct Case {
    std::string name;
    std::function<void(protocol::TransferMeta&)> edit;
    // Picks the valid item that edit then changes: V2Item when true, V1Item when false.
    bool v2;
    bool ok;
  };
  // Most rows change one field of a valid item, so the verdict hangs on that field. 128 and 129
  // characters pin the id's length limit from both sides, and index 1 of total 1 is the first
  // index out of range.
  const std::vector<Case> cases = {
      {"a chunked file", [](auto&) {}, true, true},
      {"a single-body file", [](auto&) {}, false, true},
      {"another receiver", [](auto& m) { m.to_device_id = "pc-2"; }, false, false},
      {"from this device", [](auto& m) { m.from_device_id = "pc-1"; }, false, false},
      {"blank sender", [](auto& m) { m.from_device_id = " "; }, false, false},
      {"kind Text", [](auto& m) { m.kind = "Text"; }, false, false},
      {"empty kind", [](auto& m) { m.kind = ""; }, false, false},
      {"chunked text", [](auto& m) { m.kind = "text"; }, true, false},
      {"version 3", [](auto& m) { m.relay_v = 3; }, true, false},
      {"128 characters", [](auto& m) { m.transfer_id = std::string(128, 'a'); }, false, true},
      {"129 characters", [](auto& m) { m.transfer_id = std::string(129, 'a'); }, false, false},
      {"a dot", [](auto& m) { m.transfer_id = "a.b"; }, false, false},
      {"offline single body", [](auto& m) { m.mode = "offline"; }, false, true},
      {"offline with a chunk size",
       [](auto& m) {
         // Offline alone is fine for a single body, as the row above shows, so the chunk size is
         // what refuses this one.
         m.mode = "offline";
         m.chunk_size = kRelayChunkBytes;
       },
       false, false},
      {"unknown size offline",
       [](auto& m) {
         // The same size passes with "stream" in the next row: only a stream may leave its size
         // unknown.
         m.mode = "offline";
         m.size = -1;
       },
       false, false},
      {"unknown size stream", [](auto& m) { m.size = -1; }, false, true},
      {"chunked unknown size", [](auto& m) { m.size = -1; }, true, false},
      {"index past total", [](auto& m) { m.batch_index = 1; }, false, false},
      {"blank batch", [](auto& m) { m.batch_id = " "; }, false, false},
      {"no file name", [](auto& m) { m.filename = ""; }, false, false},
      {"sync source Share", [](auto& m) { m.sync_source = "Share"; }, false, false},
      {"sync source clipboard", [](auto& m) { m.sync_source = "clipboard"; }, false, true},
      {"chunked offline", [](auto& m) { m.mode = "offline"; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no edit carries over into the next.
    auto m = c.v2 ? V2Item(1000) : V1Item(1000);
    c.edit(m);
    EXPECT_EQ(validInvitation("pc-1", m), c.ok);
  }
  // No edit can express this case, because the missing id is the PC's own.
  EXPECT_FALSE(validInvitation("", V1Item(1)));
}

TEST(ServerAnswers, ReceiptDocuments) {
  // The key "x" is unknown to the parser and must not make the document fail.
  auto r = parseRelayReceipt(
      R"({"ok":true,"mode":"stream","transfer_id":"t","chunk_size":524288,"next":3,"done":false,"x":1})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->next, 3);
  auto absent = parseRelayReceipt(R"({"ok":true})");
  ASSERT_TRUE(absent);
  // -1 keeps an absent count apart from a real count of 0.
  EXPECT_EQ(absent->next, -1);
  // In order: a string for a bool, a fraction, a number above INT64_MAX, an array, no document at
  // all, and a number for a string.
  for (const char* bad : {R"({"ok":"yes"})", R"({"next":1.5})", R"({"next":18446744073709551615})",
                          R"([1])", "", R"({"mode":3})"}) {
    EXPECT_FALSE(parseRelayReceipt(bad)) << bad;
  }
}

TEST(ServerAnswers, ABodyWithoutFramingCouldBeCutUnseen) {
  net::ResponseHead head;
  EXPECT_FALSE(framedBody(head));
  // The capital C checks that the coding is matched without regard to case.
  head.headers.Add("Transfer-Encoding", "Chunked");
  EXPECT_TRUE(framedBody(head));
  net::ResponseHead sized;
  // A length of 0 is still a length: what counts is that it is present.
  sized.content_length = 0;
  EXPECT_TRUE(framedBody(sized));
}

class Entry : public ::testing::Test {
 protected:
  // Takes the settings as they are at the call; tests that need an older snapshot call
  // pullTransfer themselves.
  void Pull(const protocol::TransferMeta& item) {
    rx.client->pullTransfer(Context::Background(), rx.env->Settings(), item);
  }
  size_t Count(const std::string& path, const std::string& method = "GET") {
    size_t n = 0;
    for (const auto& r : rx.server->Log()) {
      // The path is compared whole and without its query, so "/ack?next=1" counts under "/ack".
      n += r.path == path && r.method == method;
    }
    return n;
  }
  Receiver rx;
};

TEST_F(Entry, AnItemAnnouncedTwiceIsDownloadedOnceAndRememberedFor600s) {
  auto item = V2Item(1000);
  std::string content = Pattern(1000);
  ChunkedItem relay(*rx.server, item, content);
  // 1000 bytes fit in one chunk, so holding back chunk 0 keeps the whole first pull in flight.
  auto held = relay.Chunk(0);
  held.delay = 1h;
  relay.OverrideChunk(0, {held});
  std::thread first([&] { Pull(item); });
  // Without this wait the second Pull could come first and the test would not meet a running
  // download.
  ASSERT_TRUE(rx.server->WaitForArrivals(relay.Base() + "/chunk/0", 1));
  // By a new welcome while the first download runs: nothing more.
  Pull(item);
  // The delay must be pending before the clock moves; an earlier Advance would not release it, and
  // join would hang.
  ASSERT_TRUE(rx.serverClock.WaitForTimers(1));
  rx.serverClock.Advance(1h);
  first.join();
  EXPECT_EQ(Count(relay.Base() + "/status"), 1u);
  EXPECT_EQ(rx.Received(), (std::map<std::string, std::string>{{"a.bin", content}}));
  // Within 600 s: ignored.
  rx.env->clock.Advance(599s);
  // At 599 s the item is still remembered; one second more makes exactly 600 s, when it is pulled
  // again.
  Pull(item);
  EXPECT_EQ(Count(relay.Base() + "/status"), 1u);
  // Later: pulled again, and the store takes it as the repeat it is.
  rx.env->clock.Advance(1s);
  // A fresh model starts at count 0 and bound to no pull id, so the first pull's state cannot
  // affect this one.
  ChunkedItem again(*rx.server, item, content);
  Pull(item);
  EXPECT_EQ(Count(relay.Base() + "/status"), 2u);
  EXPECT_EQ(rx.Received(), (std::map<std::string, std::string>{{"a.bin", content}}));
}

TEST_F(Entry, ItemsOfAnEarlierDeviceGroupAreIgnored) {
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  // Taken before the change, so it plays the session that announced the items under the older
  // generation.
  auto sessionCfg = rx.env->Settings();
  rx.env->Change([](config::Config& c) { c.GroupGeneration = 2; });
  rx.client->pullTransfer(Context::Background(), sessionCfg, item);
  // The generation is compared before the versions part ways, so a single-body item must be
  // ignored as well.
  rx.client->pullTransfer(Context::Background(), sessionCfg, V1Item(4));
  EXPECT_TRUE(rx.server->Log().empty());
}

TEST_F(Entry, AnUnconfirmedFinalAckIsSentAgainOnTheNextAnnouncement) {
  auto item = V2Item(1000);
  std::string content = Pattern(1000);
  ChunkedItem relay(*rx.server, item, content);
  // Atomic because the server's handler reads it while the test changes it.
  std::atomic<bool> refuse{true};
  // The item has one chunk, so count 1 is its final ack.
  relay.RefuseAcks([&](int64_t next) { return next == 1 && refuse.load(); });
  Pull(item);
  EXPECT_TRUE(rx.env->WaitLog("relay t1 published, receipt unconfirmed: "));
  EXPECT_EQ(rx.Received().size(), 1u);
  // Tried twice in the round (once more after the first refusal).
  EXPECT_EQ(Count(relay.Base() + "/ack", "POST"), 2u);
  auto acks = rx.Requests(relay.Base() + "/ack");
  // The server binds the item to the first pull id it sees and answers 409 to another, so the
  // repeated ack has to carry this same id.
  std::string pullID = acks[0].headers.Value("X-Murvane-Pull-Id");
  refuse = false;
  Pull(item);
  acks = rx.Requests(relay.Base() + "/ack");
  // Two refused acks from the first round and one from this announcement.
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[2].target, relay.Base() + "/ack?next=1");
  EXPECT_EQ(acks[2].headers.Value("X-Murvane-Pull-Id"), pullID);
  EXPECT_EQ(relay.Next(), 1);
  EXPECT_TRUE(rx.env->WaitLog("relay t1 receipt confirmed"));
  // Confirmed now: a further announcement sends nothing.
  Pull(item);
  EXPECT_EQ(rx.Requests(relay.Base() + "/ack").size(), 3u);
  // Both state queries belong to the first round's two tries.
  EXPECT_EQ(Count(relay.Base() + "/status"), 2u);
  // The chunk was fetched once: the second announcement sent only the ack, not a new download.
  EXPECT_EQ(Count(relay.Base() + "/chunk/0"), 1u);
  EXPECT_EQ(rx.Received().size(), 1u);
}

TEST(EntryRoutes, AChunkedItemTheRouteRefusesSyncsTheRoutesOnceThenIsIgnored) {
  // With true the client gets a configuration store; pullTransfer skips the route sync without
  // one.
  Receiver rx(true);
  // Route synchronisation goes through the process's client: it trusts the
  // stand-in's test CA for this test only.
  std::string ca = (rx.dir.path() / "ca.pem").string();
  ASSERT_TRUE(WriteFileAtomic(ca, rx.server->identity().caPEM, 0600));
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  rx.server->Script("/api/v1/routes", standin::Answer{.status = 200, .body = R"({"ok":true})"});
  auto item = V2Item(1000, "tr");
  item.batch_id = "two";
  item.batch_total = 2;
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  // The batch was admitted under another device group less than a day ago:
  // the relay channel refuses it now.
  config::Config earlier = rx.store->Network();
  // Generation 0 differs from that of the store's settings, so this Accept records the batch under
  // another group.
  earlier.GroupGeneration = 0;
  ASSERT_TRUE(config::Accept(earlier, "A", "two", 2, config::ChannelRelay, rx.env->clock));
  rx.client->pullTransfer(Context::Background(), rx.store->Network(), item);
  ::unsetenv("SSL_CERT_FILE");
  size_t syncs = 0;
  for (const auto& r : rx.server->Log()) {
    syncs += r.path == "/api/v1/routes";
  }
  // The sync leaves the batch refused, and pullTransfer gives up after the second refusal rather
  // than syncing again.
  EXPECT_EQ(syncs, 1u);
  // The refusal comes before the pull is admitted, so neither a status nor a chunk request may
  // appear.
  EXPECT_TRUE(rx.Requests(relay.Base()).empty());
}

TEST_F(Entry, ACancelAConfigChangeAndAReannouncementAtOnce) {
  auto item = V2Item(3 * kRelayChunkBytes);
  ChunkedItem relay(*rx.server, item, Pattern(size_t(item.size)));
  // A long run of 204 answers keeps chunk 1 from arriving, so the pull cannot finish before the
  // threads below act.
  relay.OverrideChunk(1, std::vector<standin::Answer>(1000, standin::Answer{.status = 204}));
  auto cfg = rx.env->Settings();
  std::thread download([&] { rx.client->pullTransfer(Context::Background(), cfg, item); });
  ASSERT_TRUE(rx.server->WaitForArrivals(relay.Base() + "/chunk/1", 1));
  // The task is named by batch id and index: batch "b1", item 0.
  std::thread cancel([&] { (void)rx.registry.Apply({"b1:0"}, "cancelled", false); });
  std::thread change([&] {
    rx.env->Change([](config::Config& c) { c.Token = "new"; });
    rx.client->cancelRefusedPulls(rx.env->Settings());
  });
  // Still uses the old cfg, as an announcement from the earlier session would. The three threads
  // may run in any order, and the checks below must hold for each.
  std::thread again([&] { rx.client->pullTransfer(Context::Background(), cfg, item); });
  cancel.join();
  change.join();
  again.join();
  download.join();
  EXPECT_TRUE(rx.Received().empty());
  EXPECT_EQ(rx.RelayTemps(), 0);
  // One status request shows that the repeated announcement started no second pull.
  EXPECT_EQ(Count(relay.Base() + "/status"), 1u);
}

}  // namespace
}  // namespace murvane::relay
