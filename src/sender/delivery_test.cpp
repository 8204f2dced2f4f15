// Delivery confirmation: replies that are no receipt fail the item's task
// with the no-receipt text; a connection lost while the body was still
// going gives the transport error and leaves the task alone. The stand-in
// plays the LAN peer and the relay, the fault proxy cuts connections.
#include "sender/delivery.h"

#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_proxy/fault_proxy.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/push_test_util.h"

namespace murvane::sender {
namespace {

using testing::PatternItem;

constexpr auto kPush = "/api/v1/lan/push";
constexpr std::string_view kNoReceipt =
    "未收到有效的传输回执，请先确认对方是否已接收，避免重复发送";

// A JSON object of exactly size bytes that confirms bytes.
std::string PaddedReply(int64_t bytes, size_t size) {
  std::string head = R"({"ok":true,"bytes":)" + std::to_string(bytes) + R"(,"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class DeliveryTest : public testing::SenderFixture {
 public:
  DeliveryTest() {
    auto started = standin::Server::Start({.bodyLimit = 1024});
    EXPECT_TRUE(started);
    peer = std::move(*started);
    s = Make();
    client = newPinnedLANClient(s->io(), peer->identity().fingerprint, Duration{0});
    target.device_id = "peer-1";
    target.name = "Phone";
  }
  // One LAN push of a registered 1000-byte item to addr.
  PushOutcome PushOne(const std::string& addr, int64_t size = 1000) {
    uploadItem item = PatternItem("b_000000000001", 0, 1, "a.bin", size);
    Register(item);
    last = item.task;
    return s->pushLANItem(Context::Background(), addr, client, Cfg(), target, item);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(peer->Port()); }

  std::unique_ptr<standin::Server> peer;
  std::shared_ptr<senderEngine> s;
  HTTPClient client;
  protocol::DeviceInfo target;
  transfer::Task last;
};

TEST_F(DeliveryTest, RepliesThatAreNoReceiptFailTheTask) {
  struct Case {
    std::string name;
    standin::Answer answer;
  };
  std::vector<Case> cases = {
      {"200 without bytes", {.body = R"({"ok":true,"delivered":true,"mode":"lan"})"}},
      {"stream to a LAN push", {.body = R"({"ok":true,"bytes":1000,"mode":"stream"})"}},
      {"bytes and Bytes", {.body = R"({"ok":true,"bytes":1000,"Bytes":1000})"}},
      {"bytes twice", {.body = R"({"ok":true,"bytes":0,"bytes":1000})"}},
      {"65537 bytes", {.body = PaddedReply(1000, 65537)}},
      {"a LAN 202", {.status = 202, .body = R"({"ok":true,"bytes":1000})"}},
      {"a 204", {.status = 204}},
      {"ok false", {.body = R"({"ok":false,"bytes":1000})"}},
      {"other bytes", {.body = R"({"ok":true,"bytes":999})"}},
      {"negative bytes", {.body = R"({"ok":true,"bytes":-1})"}},
      {"bytes as text", {.body = R"({"ok":true,"bytes":"1000"})"}},
      {"not JSON", {.body = "stored"}},
      {"an array", {.body = R"([{"ok":true,"bytes":1000}])"}},
      {"cut answer", {.body = R"({"ok":true,"bytes":1000})", .closeAfter = 5}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer->Script(kPush, c.answer);
    PushOutcome out = PushOne(Addr());
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(ErrLANNoReceipt)) << out.err->message();
    EXPECT_EQ(out.err->message(), kNoReceipt);
    auto v = last.View();
    EXPECT_EQ(v.State, "failed");
    EXPECT_EQ(v.Note, kNoReceipt);
    EXPECT_FALSE(v.Retryable) << "an item the peer may hold is not offered again";
  }
}

TEST_F(DeliveryTest, ExactRepliesAreAccepted) {
  for (const std::string& body :
       {std::string(R"({"ok":true,"bytes":1000})"),
        std::string(R"({"ok":true,"bytes":1000,"mode":"lan","transfer_id":"lan_1"})"),
        PaddedReply(1000, 65536)}) {
    peer->Script(kPush, standin::Answer{.body = body});
    PushOutcome out = PushOne(Addr());
    ASSERT_FALSE(out.err) << out.err->message();
    EXPECT_EQ(out.result.Mode, "lan");
    EXPECT_EQ(out.result.Bytes, 1000);
    auto v = last.View();
    EXPECT_EQ(v.State, "done");
    EXPECT_TRUE(v.Receipt.PeerConfirmed);
    EXPECT_EQ(v.Receipt.Mode, "lan");
  }
  EXPECT_EQ(last.View().Receipt.TransferID, "");
}

TEST_F(DeliveryTest, ErrorStatusIsTheAPIErrorAndLeavesTheTask) {
  peer->Script(
      kPush,
      standin::Answer{.status = 409, .body = R"({"ok":false,"code":"ROUTE_DISABLED","error":""})"});
  PushOutcome out = PushOne(Addr());
  ASSERT_TRUE(out.err);
  auto api = AsAPIError(*out.err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 409);
  EXPECT_EQ(api->Code, "ROUTE_DISABLED");
  EXPECT_EQ(last.State(), "running") << "the caller may try another route";
}

TEST_F(DeliveryTest, ConnectionLostAfterTheWholeBodyIsNoReceipt) {
  peer->Script(kPush, standin::Answer{.body = R"({"ok":true,"bytes":1000})"});
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peer->Port()});
  ASSERT_TRUE(proxy);
  const std::string url = "https://" + (*proxy)->Address() + kPush;
  // The push under its task as pushLANItem runs it, without the control
  // loop, whose own connections would take the one kept below.
  auto push = [&](uploadItem& item) {
    Register(item);
    return item.controlled(
        Context::Background(), client, "", "tok-123", "lan", [&](const Context& bound) {
          return s->doPush(WithLANTask(bound, item.task), url, client, true, Cfg(), target, item);
        });
  };
  // The first push leaves its connection idle in the client's pool.
  uploadItem first = PatternItem("b_000000000001", 0, 1, "a.bin", 1000);
  ASSERT_FALSE(push(first).err);
  // Its return to the pool may trail the answer a little.
  for (int i = 0; i < 2000 && client.Direct()->IdleConnections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(client.Direct()->IdleConnections(), 1u);
  // On it the next request goes through whole; its answer never comes back.
  (*proxy)->DropAfter(0, faultproxy::Direction::Down);
  uploadItem second = PatternItem("b_000000000002", 0, 1, "b.bin", 1000);
  PushOutcome out = push(second);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(ErrLANNoReceipt)) << out.err->message();
  EXPECT_EQ(second.task.State(), "failed");
  EXPECT_EQ(second.task.View().Note, kNoReceipt);
  EXPECT_EQ(peer->Count(kPush), 2u) << "sent once, never again";
}

TEST_F(DeliveryTest, ConnectionLostMidBodyIsTheTransportError) {
  peer->Script(kPush, standin::Answer{.body = R"({"ok":true,"bytes":33554432})"});
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peer->Port()});
  ASSERT_TRUE(proxy);
  // Far more than every buffer on the way holds: the body cannot have gone
  // whole when the connection ends.
  (*proxy)->DropAfter(1 << 20, faultproxy::Direction::Up);
  uploadItem item = PatternItem("b_000000000002", 0, 1, "big.bin", 32 << 20);
  Register(item);
  // One request (no range), so the single push carries all 32 MiB.
  item.openRange = nullptr;
  PushOutcome out =
      s->pushLANItem(Context::Background(), (*proxy)->Address(), client, Cfg(), target, item);
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(out.err->Is(ErrLANNoReceipt)) << out.err->message();
  EXPECT_EQ(item.task.State(), "running") << "the task is left to the caller";
}

TEST_F(DeliveryTest, MultipartCompleteWithAnotherTransferIDIsNoReceipt) {
  const int64_t size = 8 * 1024 * 1024 + 1;  // three chunks
  peer->Script("/api/v1/lan/multipart/init",
               standin::Answer{.body = R"({"ok":true,"transfer_id":"t1","mode":"lan"})"});
  for (int i = 0; i < 3; ++i) {
    peer->Script("/api/v1/lan/multipart/t1/" + std::to_string(i),
                 standin::Answer{.body = R"({"ok":true})"});
  }
  auto complete = [&](const std::string& id) {
    peer->Script(
        "/api/v1/lan/multipart/t1/complete",
        standin::Answer{.body = R"({"ok":true,"bytes":8388609,"transfer_id":")" + id + R"("})"});
  };
  complete("t2");
  PushOutcome out = PushOne(Addr(), size);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(ErrLANNoReceipt));
  EXPECT_EQ(last.State(), "failed");
  EXPECT_EQ(last.View().Note, kNoReceipt);

  complete("t1");
  out = PushOne(Addr(), size);
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.TransferID, "t1");
  EXPECT_EQ(last.View().Receipt.TransferID, "t1");
}

// The relay's rules, straight through doDelivery.
TEST_F(DeliveryTest, RelayRules) {
  auto deliver = [&](standin::Answer a) {
    peer->Script("/api/v1/relay/push", a);
    net::Request req{.method = "POST", .url = peer->URL("/api/v1/relay/push"), .body = "12345"};
    return doDelivery(Context::Background(), client, std::move(req), 5, false, "");
  };
  auto offline = deliver({.status = 202, .body = R"({"ok":true,"bytes":5,"mode":"offline"})"});
  ASSERT_FALSE(offline.err) << offline.err->message();
  EXPECT_EQ(offline.result.Mode, "offline");
  EXPECT_FALSE(offline.result.peerConfirmed);

  auto stream = deliver(
      {.body = R"({"ok":true,"bytes":5,"mode":"stream","delivered":true,"transfer_id":"r"})"});
  ASSERT_FALSE(stream.err);
  EXPECT_EQ(stream.result.Mode, "stream");
  EXPECT_TRUE(stream.result.peerConfirmed);
  EXPECT_EQ(stream.result.TransferID, "r");

  auto notDelivered = deliver({.body = R"({"ok":true,"bytes":5,"mode":"stream"})"});
  ASSERT_FALSE(notDelivered.err);
  EXPECT_FALSE(notDelivered.result.peerConfirmed);
  auto noMode = deliver({.body = R"({"ok":true,"bytes":5,"delivered":true})"});
  ASSERT_FALSE(noMode.err);
  EXPECT_EQ(noMode.result.Mode, "stream");
  EXPECT_FALSE(noMode.result.peerConfirmed);

  auto unconfirmed =
      deliver({.status = 504, .body = R"({"ok":false,"code":"DELIVERY_UNCONFIRMED","error":"x"})"});
  ASSERT_TRUE(unconfirmed.err);
  EXPECT_TRUE(unconfirmed.err->Is(ErrLANNoReceipt));

  auto timeout = deliver({.status = 504, .body = R"({"ok":false,"code":"RECEIVER_TIMEOUT"})"});
  ASSERT_TRUE(timeout.err);
  EXPECT_FALSE(timeout.err->Is(ErrLANNoReceipt));
  EXPECT_EQ(AsAPIError(*timeout.err)->Code, "RECEIVER_TIMEOUT");

  auto lanMode = deliver({.body = R"({"ok":true,"bytes":5,"mode":"lan"})"});
  ASSERT_TRUE(lanMode.err);
  EXPECT_TRUE(lanMode.err->Is(ErrLANNoReceipt));
}

TEST(DeliveryReply, Decoding) {
  auto r = decodeDeliveryReply(R"({"ok":true,"bytes":null,"mode":"lan"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->bytes) << "a null bytes counts as none";
  EXPECT_FALSE(decodeDeliveryReply(R"({"ok":"true","bytes":1})"));
  EXPECT_FALSE(decodeDeliveryReply(R"({"ok":true,"bytes":1.5})"));
  EXPECT_FALSE(decodeDeliveryReply(R"({"ok":true,"bytes":1} x)"));
  auto unknown = decodeDeliveryReply(R"({"ok":true,"bytes":0,"extra":[1,2]})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown->bytes, 0);
  EXPECT_TRUE(confirmDelivery(*unknown, "lan", 0, ""));
  EXPECT_TRUE(confirmDelivery(*unknown, "lan", -1, "")) << "an unknown size is not checked";
  EXPECT_FALSE(confirmDelivery(*unknown, "lan", 0, "t1"));
}

}  // namespace
}  // namespace murvane::sender
