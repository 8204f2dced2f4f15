// Presence verification against the stand-in relay server: the roster
// checks before any request, the mapping of the server's answers, the
// reconciliation of a disagreeing roster, the storage limits and the relay
// guard's reuse of a fresh proof.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/send/send_flow.h"
#include "app/send/send_flow_test_util.h"
#include "sender/storage_grant.h"

namespace murvane::app {
namespace {

using namespace std::chrono_literals;
using testing::JSON;
using testing::kPeer;

class PresenceCheck : public testing::FlowFixture {
 protected:
  void SetUp() override { Build(5, true); }

  // A request for two files of size bytes each, made under the current
  // settings.
  std::unique_ptr<sendSelection> Request(uint64_t size = 10) {
    auto r = std::make_unique<sendSelection>();
    r->auth = store_->Network();
    r->peer = kPeer;
    r->content.Kind = "files";
    r->content.Files = {"/nowhere/a", "/nowhere/b"};
    r->approved.resize(2);
    r->approved[0].size = size;
    r->approved[1].size = size;
    r->trace = newSendTrace(kPeer);
    return r;
  }
  Result<bool> Check(sendSelection& r, int kind) {
    return flow_.publicState(Context::Background(), r, kind);
  }
  void Limits(int64_t file, int64_t total, int64_t ttl) {
    relay_->Script("/api/v1/server/config",
                   JSON(200, R"({"ok":true,"max_offline_mb":5,"min_offline_mb":1,)"
                             R"("max_offline_file_bytes":)" +
                                 std::to_string(file) + R"(,"max_offline_total_bytes":)" +
                                 std::to_string(total) + R"(,"offline_ttl_seconds":)" +
                                 std::to_string(ttl) + "}"));
  }
};

TEST_F(PresenceCheck, RosterAndServerAnswers) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const Error* want;
    size_t deviceRequests;
  };
  std::vector<Case> cases = {
      {"two roster entries",
       [&] {
         SetRoster({{kPeer, false}, {kPeer, true}});
       },
       &errIdentityConflict, 0},
      {"session down", [&] { SetRoster({}, false); }, &errServerUnreachable, 0},
      {"401", [&] { relay_->Script("/api/v1/devices", JSON(401, R"({"ok":false})")); },
       &errNoChannel, 1},
      {"403", [&] { relay_->Script("/api/v1/devices", JSON(403, R"({"ok":false})")); },
       &errNoChannel, 1},
      {"302",
       [&] {
         relay_->Script("/api/v1/devices",
                        {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = ""});
       },
       &errServerUnreachable, 1},
      {"route sync fails", [&] { relay_->Script("/api/v1/routes", JSON(500, "no")); },
       &errPolicySync, 0},
      {"offline, online wanted", [] {}, &errPeerOffline, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetRoster({{kPeer, false}});
    SetServerDevices(false);
    relay_->Script("/api/v1/routes", JSON(200, R"({"routes":{},"policies":{},"version":2})"));
    c.arrange();
    size_t before = relay_->Count("/api/v1/devices");
    auto r = Request();
    auto got = Check(*r, kRoutePublic);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(*c.want)) << got.error().message();
    EXPECT_EQ(relay_->Count("/api/v1/devices") - before, c.deviceRequests);
  }
}

TEST_F(PresenceCheck, StableDisagreementIsAcceptedThenTheLimitsDecide) {
  SetRoster({{kPeer, true}});
  SetServerDevices(false);
  Limits(5'000'000, 5'000'000, 3600);
  auto r = Request(3'000'000);
  auto got = Check(*r, kRouteStorage);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errQuotaFull)) << got.error().message();
  EXPECT_EQ(relay_->Count("/api/v1/devices"), 2u) << "accepted in the second attempt";
  EXPECT_EQ(relay_->Count("/api/v1/server/config"), 1u);

  auto small = Request(1'000'000);
  got = Check(*small, kRouteStorage);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  auto proof = small->proofNow();
  EXPECT_TRUE(proof.at.has_value());
  EXPECT_FALSE(proof.online);
  EXPECT_EQ(proof.hint, (sendHint{.known = true, .online = true}));

  Limits(5'000'000, 5'000'000, 0);
  got = Check(*Request(), kRouteStorage);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errQuotaUnknown)) << got.error().message();
}

TEST_F(PresenceCheck, AServerThatNeverAnswersLeavesTheStateUnknown) {
  relay_->Script("/api/v1/devices", {.status = 200, .body = "{}", .delay = 5s});
  auto got = Check(*Request(), kRoutePublic);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errPresenceUnknown)) << got.error().message();
  EXPECT_EQ(relay_->Count("/api/v1/devices"), 2u);
}

TEST_F(PresenceCheck, UnreachableOrPendingSync) {
  ASSERT_TRUE(store_->Update([](config::Config& c) {
    c.ServerURL = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  }));
  auto got = Check(*Request(), kRoutePublic);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errServerUnreachable)) << got.error().message();

  ASSERT_TRUE(store_->Update([&](config::Config& c) {
    c.ServerURL = relay_->URL("");
    c.Routes[kPeer].Waiting = kPeer;
  }));
  got = Check(*Request(), kRoutePublic);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errPolicySync)) << got.error().message();
}

TEST_F(PresenceCheck, RelayGuardReusesAFreshProof) {
  SetServerDevices(false);
  auto copy = std::make_shared<guardCopy>();
  auto r = Request();
  copy->sel.auth = r->auth;
  copy->sel.peer = r->peer;
  copy->sel.content = r->content;
  copy->sel.approved = r->approved;
  copy->sel.trace = r->trace;
  auto guard = flow_.relayGuard(copy);
  auto first = guard(Context::Background(), false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);
  auto again = guard(Context::Background(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(relay_->Count("/api/v1/devices"), 1u) << "a fresh proof is reused";
  auto online = guard(Context::Background(), true);
  ASSERT_FALSE(online);
  EXPECT_TRUE(online.error().SameAs(sender::ErrStorageTargetOffline)) << online.error().message();
  EXPECT_EQ(online.error().message(), "设备已离线，该项未发送，请重新发送");
  EXPECT_FALSE(r->proofNow().at.has_value()) << "the request's own proof is untouched";
}

}  // namespace
}  // namespace murvane::app
