/*
 * Runs storage and online senders against a scripted relay and checks what reaches the server as
 * well as what the caller gets. By default the authorize route hands out a new permit per request
 * and the push route answers with a receipt that follows target.online. A test replaces one of
 * these with its own answer, sends text or a batch, and then reads the request log. A grant takes
 * one batch, so tests that send more build a new sender unless the refusal is the point.
 */
#include "sender/storage_grant.h"

#include <atomic>

#include <gtest/gtest.h>

#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/messages.h"
#include "sender/relay_messages.h"
#include "sender/relay_test_util.h"

namespace murvane::sender {
namespace {

using testing::FakeRelayV2;
using testing::PatternItem;
using testing::Requests;

// Each refused row breaks a rule of its own, such as a repeated name, an extra member or a number
// as permit. The first two rows show that the order of members is free. The array fails at its
// first token.
TEST(StorageDecisionTest, OnlyTheExactObjectCounts) {
  struct Case {
    const char* body;
    bool online;
    const char* want;
  };
  const Case cases[] = {
      {R"({"ok":true,"permit":"p1"})", false, "p1"},
      {R"({"permit":"p1","ok":true})", false, "p1"},
      {R"({"ok":true,"permit":"p1","online_only":true})", true, "p1"},
      {R"({"ok":true,"permit":"p1"})", true, ""},
      {R"({"ok":true,"permit":"p1","online_only":true})", false, ""},
      {R"({"ok":true,"ok":true,"permit":"p1"})", false, ""},
      {R"({"ok":true,"permit":"p1","extra":1})", false, ""},
      {R"({"ok":false,"permit":"p1"})", false, ""},
      {R"({"ok":true,"permit":""})", false, ""},
      {R"({"ok":true,"permit":"p1","permit":"p2"})", false, ""},
      {R"({"ok":true,"permit":1})", false, ""},
      {R"(["ok"])", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storageDecision(c.body, "permit", c.online), c.want) << c.body;
  }
  // The name of the wanted member is a parameter, so the same strict reading serves replies other
  // than permits.
  EXPECT_EQ(storageDecision(R"({"mode":"legacy","ok":true})", "mode", false), "legacy");
}

// Pads with a to 64 characters, all of them lowercase hex digits: Permit(1) is 63 times a and then
// 1. Different numbers give different permits, so a test can tell which one was used.
std::string Permit(int n) {
  std::string hex = std::to_string(n);
  return std::string(64 - hex.size(), 'a') + hex;
}

standin::Answer Json(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The two receipts a push can get: 202 with mode offline when stored, 200 with mode stream when
// delivered live. The byte count repeats what the server received.
standin::Answer Receipt(const standin::Recorded& r, bool offline) {
  return Json(offline ? 202 : 200, R"({"ok":true,"bytes":)" + std::to_string(r.bodyBytes) +
                                       R"(,"mode":")" + (offline ? "offline" : "stream") +
                                       R"(","transfer_id":"p1"})");
}

// Sets up a relay that grants whatever it is asked for, with the target offline until a test says
// otherwise.
class StorageGrantTest : public testing::RelayFixture {
 public:
  StorageGrantTest() {
    cfg.GroupGeneration = 7;
    target.online = false;
    server->Route("/api/v1/relay/authorize", [this](const standin::Recorded& r) {
      // online_only is added exactly when the request asked for a live permit, because
      // storageDecision refuses both a missing and an unasked one.
      const bool online = r.headers.Value("X-Murvane-Storage") == "online";
      std::string body = R"({"ok":true,"permit":")" + Permit(++permits) + "\"" +
                         (online ? R"(,"online_only":true)" : "") + "}";
      return Json(200, body);
    });
    // The lambda reads target.online when a push arrives, so a test can still change it after the
    // fixture is built.
    server->Route("/api/v1/relay/push",
                  [this](const standin::Recorded& r) { return Receipt(r, !target.online); });
  }
  std::shared_ptr<senderEngine> Storage() {
    return engineOf(NewStorageSender(Source(), "peer-1", Cfg(), Opts()));
  }
  std::shared_ptr<senderEngine> Online() {
    return engineOf(NewOnlineSender(Source(), "peer-1", Cfg(), Opts()));
  }

  std::atomic<int> permits{0};
};

// The plain path: one permit asked for with allow, one push that carries it, and a stored receipt
// that counts as success for a storage sender.
TEST_F(StorageGrantTest, AnItemGoesWithItsPermit) {
  auto s = Storage();
  auto sent = s->SendText(Context::Background(), target, "hello", "share");
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "offline");
  auto auth = Requests(*server, "/api/v1/relay/authorize");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].headers.Value("X-Murvane-Storage"), "allow");
  auto push = Requests(*server, "/api/v1/relay/push");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].headers.Value("X-Murvane-Permit"), Permit(1));
  EXPECT_EQ(push[0].body, "hello");
}

TEST_F(StorageGrantTest, MalformedOrReusedPermitsAreRefused) {
  // The last case pads this reply to 4097 bytes with spaces, which JSON permits, so the size limit
  // alone refuses it.
  const std::string good = R"({"ok":true,"permit":")" + Permit(1) + R"("})";
  struct Case {
    const char* name;
    std::string body;
  };
  std::vector<Case> cases = {
      {"extra member", R"({"ok":true,"permit":")" + Permit(1) + R"(","x":1})"},
      {"second ok", R"({"ok":true,"ok":true,"permit":")" + Permit(1) + R"("})"},
      {"online_only for storage",
       R"({"ok":true,"permit":")" + Permit(1) + R"(","online_only":true})"},
      {"63 digits", R"({"ok":true,"permit":")" + Permit(1).substr(1) + R"("})"},
      {"4097 bytes", good + std::string(4097 - good.size(), ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Script("/api/v1/relay/authorize", Json(200, c.body));
    // A new sender per case, since the claim of the round before has used up its grant and its set
    // of used permits must not matter.
    auto s = Storage();
    auto sent = s->SendText(Context::Background(), target, "hello", "share");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.err->message(), messages::kStorageNotAuthorized);
  }
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 0u);

  // The same permit twice, on one sender's batch of two.
  server->Script("/api/v1/relay/authorize", Json(200, good));
  // Both items get the same permit from the server. The first passes usePermit and is pushed; the
  // second finds its digest recorded and is refused.
  auto s = Storage();
  auto id = s->newBatchID(Context::Background(), target);
  ASSERT_TRUE(id);
  std::vector<uploadItem> items = {PatternItem(*id, 0, 2, "a.txt", 3, "text"),
                                   PatternItem(*id, 1, 2, "b.txt", 3, "text")};
  auto sent = s->sendBatch(Context::Background(), *id, items, target);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.err->message(), messages::kStorageNotAuthorized);
  // The malformed replies led to no push, so this one is the first item of the batch.
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 1u);
}

// Each SendText is a batch of its own. The first claims the grant, so the second is refused
// although the configuration is unchanged, and no second push is sent.
TEST_F(StorageGrantTest, ASecondBatchIsRefused) {
  auto s = Storage();
  ASSERT_TRUE(s->SendText(Context::Background(), target, "one", "share").ok());
  auto again = s->SendText(Context::Background(), target, "two", "share");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.err->Is(ErrStorageGrantInvalid));
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 1u);
}

// Changes the configuration while a body is being sent. The transport must notice at the read in
// progress, and putting the old values back must not help.
TEST_F(StorageGrantTest, AChangeStopsTheBodyAtItsNextReadForGood) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
  };
  // Each case touches one value that live compares or storageAllowed reads. Mask 1 lacks the relay
  // bit 4.
  const Case cases[] = {
      {"token", [](config::Config& c) { c.Token = "tok-other"; }},
      {"generation", [](config::Config& c) { c.GroupGeneration++; }},
      {"hidden", [](config::Config& c) { c.HiddenDeviceIDs.push_back("peer-1"); }},
      {"conflict", [](config::Config& c) { c.Routes["peer-1"].Conflict = 3; }},
      {"mask", [](config::Config& c) { c.Routes["peer-1"].Mask = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to restore the configuration at the end of the round; otherwise the next sender would
    // be made from one that forbids the target.
    const config::Config before = Cfg();
    auto s = Storage();
    auto id = s->newBatchID(Context::Background(), target);
    ASSERT_TRUE(id);
    // 2 MiB go in one request; the change comes after the first read.
    const int64_t size = 2 * 1024 * 1024;
    auto item = PatternItem(*id, 0, 1, "a.bin", size);
    auto reads = std::make_shared<std::atomic<int>>(0);
    // Copied before item.openBody is replaced, as the new opener wraps the old one.
    auto open = item.openBody;
    item.openBody = [this, open, reads, &c]() -> Result<std::unique_ptr<ReadCloser>> {
      // Lets one read finish and then runs first a single time, so the change falls between
      // reading the data and the transport's test of the grant.
      struct hook final : ReadCloser {
        std::unique_ptr<ReadCloser> inner;
        std::function<void()> first;
        Result<size_t> Read(std::span<uint8_t> out) override {
          auto n = inner->Read(out);
          if (first) {
            first();
            first = nullptr;
          }
          return n;
        }
        Status Close() override { return inner->Close(); }
      };
      auto h = std::make_unique<hook>();
      h->inner = std::move(*open());
      h->first = [this, reads, &c] {
        reads->fetch_add(1);
        Change(c.change);
      };
      return std::unique_ptr<ReadCloser>(std::move(h));
    };
    const size_t pushesBefore = server->Count("/api/v1/relay/push");
    auto sent = s->sendBatch(Context::Background(), *id, {item}, target);
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.err->Is(ErrStorageGrantInvalid)) << sent.err->message();
    // first runs once per opened body, so this counts bodies and not reads: 1 means the item was
    // not opened and read again for a retry.
    EXPECT_EQ(reads->load(), 1);
    auto pushes = Requests(*server, "/api/v1/relay/push");
    // The server may not have recorded the broken push, so the size is compared when this round
    // added an entry. Counting from pushesBefore leaves out earlier rounds.
    if (pushes.size() > pushesBefore) {
      EXPECT_LT(pushes.back().bodyBytes, static_cast<uint64_t>(size)) << "stopped mid-body";
    }
    Change([&](config::Config& now) { now = before; });
    EXPECT_FALSE(s->Grant()->live(Cfg())) << "undoing the change revives nothing";
  }
}

// The hook reports the target online for an item authorised for storage, so pushStorage drops that
// permit and asks for a live one before anything is pushed.
TEST_F(StorageGrantTest, AGuardThatSeesTheTargetOnlineMakesTheItemLive) {
  target.online = true;
  auto s = Storage();
  std::vector<bool> asked;
  s->GuardRelayUpload(
      [&](const Context&, bool online) -> Result<bool> {
        asked.push_back(online);
        return true;
      },
      [](int64_t) {}, nullptr, nullptr);
  auto sent = s->SendText(Context::Background(), target, "hello", "share");
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "stream");
  auto auth = Requests(*server, "/api/v1/relay/authorize");
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0].headers.Value("X-Murvane-Storage"), "allow");
  EXPECT_EQ(auth[1].headers.Value("X-Murvane-Storage"), "online");
  // The hook is asked about the stored item first and, after the second permit, about the live
  // one. The loop then ends, and the push carries Permit(2).
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  EXPECT_EQ(Requests(*server, "/api/v1/relay/push").at(0).headers.Value("X-Murvane-Permit"),
            Permit(2));

  // Stored instead of streamed: a live item must not be left on the server.
  server->Route("/api/v1/relay/push", [](const standin::Recorded& r) { return Receipt(r, true); });
  // A second sender, as the grant of the first has spent its batch.
  auto s2 = Storage();
  s2->GuardRelayUpload([](const Context&, bool) -> Result<bool> { return true; }, [](int64_t) {},
                       nullptr, nullptr);
  auto stored = s2->SendText(Context::Background(), target, "hello", "share");
  ASSERT_FALSE(stored.ok());
  // The server took the item with a 202, but a live item must come back as stream, so the stored
  // receipt is turned into an error.
  EXPECT_TRUE(stored.err->Is(ErrLANNoReceipt));
}

// A 409 with TARGET_OFFLINE keeps its own message because the request is live and a hook is set.
// The failure callback gets batch index 0, and nothing is pushed.
TEST_F(StorageGrantTest, AnOfflineTargetRefusesALiveItem) {
  target.online = true;
  server->Script("/api/v1/relay/authorize",
                 Json(409, R"({"ok":false,"code":"TARGET_OFFLINE","error":"offline"})"));
  std::vector<int64_t> failed;
  auto s = Online();
  s->GuardRelayUpload([](const Context&, bool) -> Result<bool> { return true; },
                      [&](int64_t i) { failed.push_back(i); }, nullptr, nullptr);
  auto sent = s->SendText(Context::Background(), target, "hello", "share");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.err->message(), messages::kStorageTargetOffline);
  EXPECT_EQ(failed, std::vector<int64_t>{0});
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 0u);
}

// The item is 1048576 bytes, two times 524288, and no chunk is confirmed. When the status queries
// then fail, the sender cannot know what arrived and must report a missing receipt, not a plain
// refusal.
TEST_F(StorageGrantTest, EveryUnconfirmedChunkWrittenThenAFailureIsNoReceipt) {
  target.online = true;
  FakeRelayV2 relay(*server, 2 * 524288);
  relay.AckLimit(0);
  std::atomic<int> queries{0};
  relay.SetOverride([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    // The first two queries with after= get the relay's own answer; the third and later ones get
    // the 400.
    if (r.target.find("after=") != std::string::npos && ++queries > 2) {
      return Json(400, R"({"ok":false,"code":"BAD","error":"bad"})");
    }
    return std::nullopt;
  });
  auto s = Online();
  auto id = s->newBatchID(Context::Background(), target);
  ASSERT_TRUE(id);
  auto sent = s->sendBatch(Context::Background(), *id,
                           {PatternItem(*id, 0, 1, "a.bin", 2 * 524288)}, target);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.err->Is(ErrLANNoReceipt)) << sent.err->message();
  // With the outcome unknown, the sender must not ask the relay to delete the transfer.
  EXPECT_EQ(relay.Deletes(), 0);
  auto init = Requests(*server, "/api/v2/relay/init");
  ASSERT_EQ(init.size(), 1u);
  // In the chunked upload the permit travels with the init request.
  EXPECT_EQ(init[0].headers.Value("X-Murvane-Permit"), Permit(1));
}

// A 404 for init means the server lacks the chunked upload, so the item falls back to one legacy
// push. It uses the permit it already has, Permit(1), without asking for another.
TEST_F(StorageGrantTest, AGrantSendsToALegacyServerAndRemembersNothing) {
  target.online = true;
  server->Script("/api/v2/relay/init", standin::Answer{.status = 404,
                                                       .headers = {{"Content-Type", "text/plain"}},
                                                       .body = "404 page not found"});
  auto s = Online();
  auto id = s->newBatchID(Context::Background(), target);
  ASSERT_TRUE(id);
  auto sent =
      s->sendBatch(Context::Background(), *id, {PatternItem(*id, 0, 1, "a.bin", 1000)}, target);
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "stream");
  auto push = Requests(*server, "/api/v1/relay/push");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].headers.Value("X-Murvane-Permit"), Permit(1));
  // The fallback is not noted for this server, so the finding stays with this one upload.
  EXPECT_FALSE(s->LegacyRelay()->contains(Cfg().ServerURL, SystemClock()));
}

// The configuration passed in would allow the target; the missing source alone makes allowed
// false. The claim fails before a permit is asked for, so the server's log stays empty.
TEST_F(StorageGrantTest, WithoutASourceNothingIsAllowed) {
  auto s = engineOf(NewStorageSender(nullptr, "peer-1", Cfg(), Opts()));
  auto sent = s->SendText(Context::Background(), target, "hello", "share");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.err->Is(ErrStorageGrantInvalid));
  EXPECT_EQ(server->Log().size(), 0u);
}

}  // namespace
}  // namespace murvane::sender
