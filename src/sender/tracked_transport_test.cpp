// The tracked transport against the stand-in: receipt headers on the
// requests that start an item and on no other, the re-check before every
// request, no fallback after a refused multipart start, and the limit on
// reading a reply.
#include "sender/tracked_transport.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/clock.h"
#include "protocol/header_names.h"
#include "sender/errors.h"
#include "sender/lan_client.h"
#include "sender/tracked_test_util.h"

namespace murvane::sender {
namespace {

const std::string kDigest(64, 'd');
const std::string kGapHeaders[] = {"X-Murvane-Restart-After", "X-Murvane-Previous-Gap",
                                   "X-Murvane-Gap-Id"};

class TrackedTransportTest : public testing::ReceiptPeerFixture {
 protected:
  void SetUp() override {
    ReceiptPeerFixture::SetUp();
    auto ep = sender->receiptPeer(Context::Background(), peer);
    ASSERT_TRUE(ep) << ep.error().message();
    endpoint = *ep;
    for (const char* path : {"/api/v1/lan/push", "/api/v1/lan/multipart/init",
                             "/api/v1/lan/multipart/t1/0", "/api/v1/lan/multipart/t1/complete"}) {
      peerServer->Script(path, standin::Answer{.body = R"({"ok":true})"});
    }
  }
  HTTPClient Client(const receiptEndpoint& ep) {
    HTTPClient pinned = newPinnedLANClient(sender->io(), peer.lan_cert_fp, Duration{0});
    return HTTPClient(pinned.Direct(), pinned.TLS(), pinned.Timeout(),
                      std::make_shared<trackedTransport>(pinned.Decorator(), ep, kDigest));
  }
  Result<Response> Send(const HTTPClient& client, const std::string& method,
                        const std::string& path, const Context& ctx = Context::Background()) {
    net::Request req{.method = method, .url = peerServer->URL(path)};
    // A stale gap header of the caller's never survives on an item start.
    req.headers.Set("X-Murvane-Gap-Id", "stale");
    req.headers.Set("X-Murvane-Receipt", "caller");
    return client.Do(ctx, std::move(req));
  }
  protocol::Headers Last() { return peerServer->Log().back().headers; }

  receiptEndpoint endpoint;
};

TEST_F(TrackedTransportTest, ItemStartsCarryTheReceiptHeadersAndNothingElseDoes) {
  HTTPClient plain = Client(endpoint);
  for (const char* path : {"/api/v1/lan/push", "/api/v1/lan/multipart/init"}) {
    auto r = Send(plain, "POST", path);
    ASSERT_TRUE(r) << r.error().message();
    auto h = Last();
    EXPECT_EQ(h.Value("X-Murvane-Receipt"), "1") << path;
    EXPECT_EQ(h.Value("X-Murvane-SHA256"), kDigest) << path;
    for (const auto& name : kGapHeaders) {
      EXPECT_FALSE(h.Has(name)) << path << " " << name;
    }
  }
  for (const char* path : {"/api/v1/lan/multipart/t1/0", "/api/v1/lan/multipart/t1/complete"}) {
    auto r = Send(plain, path == std::string("/api/v1/lan/multipart/t1/0") ? "PUT" : "POST", path);
    ASSERT_TRUE(r) << r.error().message();
    auto h = Last();
    EXPECT_EQ(h.Value("X-Murvane-Receipt"), "caller") << "passed as the caller wrote it";
    EXPECT_FALSE(h.Has("X-Murvane-SHA256")) << path;
    EXPECT_EQ(h.Value("X-Murvane-Gap-Id"), "stale") << path;
  }

  receiptEndpoint gaps = endpoint;
  gaps.restartAfter = std::string(32, 'r');
  gaps.previousGap = std::string(32, 'a');
  gaps.nextGap = std::string(32, 'b');
  auto r = Send(Client(gaps), "POST", "/api/v1/lan/push");
  ASSERT_TRUE(r);
  auto h = Last();
  EXPECT_EQ(h.Value("X-Murvane-Restart-After"), gaps.restartAfter);
  EXPECT_EQ(h.Value("X-Murvane-Previous-Gap"), gaps.previousGap);
  EXPECT_EQ(h.Value("X-Murvane-Gap-Id"), gaps.nextGap);
}

TEST_F(TrackedTransportTest, AChannelThatWentAwayStopsEveryRequestBeforeItLeaves) {
  HTTPClient client = Client(endpoint);
  Change([](config::Config& c) { c.ReceiptEpoch++; });
  const size_t before = peerServer->Log().size();
  auto r = Send(client, "PUT", "/api/v1/lan/multipart/t1/0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrChannelUnavailable));
  net::Request control{.method = "POST", .url = peerServer->URL("/api/v1/lan/control")};
  auto hook = client.ControlClient().before;
  ASSERT_TRUE(hook);
  auto st = hook(control);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrChannelUnavailable));
  EXPECT_EQ(peerServer->Log().size(), before);
}

TEST_F(TrackedTransportTest, AMultipartStartThatIsNotFoundIsNoReceipt) {
  peerServer->Script("/api/v1/lan/multipart/init",
                     standin::Answer{.status = 404, .body = R"({"ok":false})"});
  auto r = Send(Client(endpoint), "POST", "/api/v1/lan/multipart/init");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLANNoReceipt));
  peerServer->Script("/api/v1/lan/push", standin::Answer{.status = 404, .body = "{}"});
  auto push = Send(Client(endpoint), "POST", "/api/v1/lan/push");
  ASSERT_TRUE(push) << "a push's 404 is the caller's to judge";
  EXPECT_EQ(push->status, 404);
}

TEST_F(TrackedTransportTest, AReplyNotReadWithinFifteenSecondsIsCutOff) {
  FakeClock clock;
  const std::string big(8 * 1024 * 1024, 'x');
  peerServer->Script("/api/v1/lan/multipart/t1/complete", standin::Answer{.body = big});
  const Context ctx = WithClock(Context::Background(), clock);
  HTTPClient client = Client(endpoint);
  auto r = Send(client, "POST", "/api/v1/lan/multipart/t1/complete", ctx);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<uint8_t> buf(1024);
  auto first = r->Body->Read(buf);
  ASSERT_TRUE(first) << first.error().message();
  clock.WaitForTimers(1);
  clock.Advance(kTrackedReplyLimit);
  auto rest = ReadAtMost(*r->Body, big.size());
  EXPECT_FALSE(rest && rest->size() == big.size() - buf.size()) << "the reply was not cut off";

  // A reply read and closed in time is whole.
  auto again = Send(client, "POST", "/api/v1/lan/multipart/t1/complete", ctx);
  ASSERT_TRUE(again);
  auto whole = ReadBody(*again, big.size());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), big.size());
}

}  // namespace
}  // namespace murvane::sender
