// The offer against the stand-in relay server (HTTPS with a test CA):
// what it sends, and what every kind of answer becomes.
#include "p2p/offer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "net/direct_client.h"
#include "net/tls.h"
#include "p2p/errors.h"
#include "standin/standin.h"

namespace murvane::p2p {
namespace {

constexpr const char* kSession = "p2p_0011223344556677";

class OfferTest : public ::testing::Test {
 protected:
  void Start(Clock* on = nullptr) {
    auto started = standin::Server::Start({.clock = on});
    ASSERT_TRUE(started) << started.error().message();
    relay = std::move(*started);
    auto roots = net::RootStore::FromPem(relay->identity().caPEM);
    ASSERT_TRUE(roots);
    options.ServerURL = "https://127.0.0.1:" + std::to_string(relay->Port());
    options.Token = "tok-123";
    options.DeviceID = "me";
    options.TargetID = "phone";
    options.Client = {&direct, {.roots = *roots}};
  }
  void SetUp() override { Start(); }

  Result<std::vector<std::string>> Post(const Context& ctx = Context::Background()) {
    return postP2POffer(ctx, kSession, {"127.0.0.1:4000", "[::1]:4000"}, Duration{0}, options);
  }

  // Before the server, which reads it until it is gone.
  FakeClock clock;
  net::DirectClient direct;
  std::unique_ptr<standin::Server> relay;
  SendOptions options;
};

TEST_F(OfferTest, PostsTheOfferWithTheTokenToOnePath) {
  relay->Script("/api/v1/p2p/offer",
                standin::Answer{.body = R"({"ok":true,"session_id":"p2p_0011223344556677",)"
                                        R"("candidates":["127.0.0.1:5000"]})"});
  options.ServerURL += "//";
  auto got = Post();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.1:5000"});
  auto log = relay->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/v1/p2p/offer");
  EXPECT_EQ(log[0].headers.Value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(log[0].headers.Value("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"session_id":"p2p_0011223344556677","from_device_id":"me",)"
                         R"("to_device_id":"phone","candidates":["127.0.0.1:4000","[::1]:4000"]})");
}

TEST_F(OfferTest, Answers) {
  const std::string big = R"({"ok":true,"session_id":"p2p_0011223344556677","candidates":[")" +
                          std::string(66 * 1024, 'x') + R"("]})";
  struct Case {
    std::string name;
    standin::Answer answer;
    std::vector<std::string> candidates;  // when it succeeds
    std::string error;                    // else its text
    std::string reason;                   // FailureReason of offerFailure
  };
  const std::vector<Case> cases = {
      {"no candidates", {.body = R"({"ok":true,"session_id":"p2p_0011223344556677"})"}, {}, "", ""},
      {"another session",
       {.body = R"({"ok":true,"session_id":"p2p_ffffffffffffffff","candidates":["1.2.3.4:5"]})"},
       {},
       "P2P 信令协商失败",
       "P2P 信令协商失败"},
      {"not ok",
       {.body = R"({"ok":false,"session_id":"p2p_0011223344556677","candidates":["1.2.3.4:5"]})"},
       {},
       "P2P 信令协商失败",
       "P2P 信令协商失败"},
      {"target offline",
       {.status = 409, .body = R"({"ok":false,"code":"TARGET_OFFLINE","error":"offline"})"},
       {},
       "目标设备离线",
       "目标设备离线"},
      {"route disabled",
       {.status = 409, .body = R"({"ok":false,"code":"ROUTE_DISABLED","error":"off"})"},
       {},
       "对方当前未开启公网直连",
       "对方当前未开启公网直连"},
      {"409 with another code",
       {.status = 409, .body = R"({"ok":false,"code":"CONFLICT","error":"x"})"},
       {},
       "p2p offer HTTP 409",
       "P2P 信令协商失败"},
      {"409 not JSON",
       {.status = 409, .body = "conflict"},
       {},
       "p2p offer HTTP 409",
       "P2P 信令协商失败"},
      {"server time-out",
       {.status = 504, .body = R"({"ok":false,"code":"P2P_TIMEOUT","error":"timeout"})"},
       {},
       "P2P 信令应答超时",
       "P2P 信令应答超时"},
      {"504 page",
       {.status = 504, .body = "<html>gateway</html>"},
       {},
       "p2p offer HTTP 504",
       "P2P 信令协商失败"},
      {"redirect",
       {.status = 302, .headers = {{"Location", "https://127.0.0.1:1/api/v1/p2p/offer"}}},
       {},
       "p2p offer HTTP 302",
       "P2P 信令协商失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->Script("/api/v1/p2p/offer", c.answer);
    size_t before = relay->Count("/api/v1/p2p/offer");
    auto got = Post();
    EXPECT_EQ(relay->Count("/api/v1/p2p/offer"), before + 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.candidates);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(FailureReason(offerFailure(got.error())), c.reason);
  }
  // Only 64 KiB of an answer are read: what is left does not decode.
  relay->Script("/api/v1/p2p/offer", standin::Answer{.body = big});
  auto cut = Post();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("decode p2p offer response: "))
      << cut.error().message();
  EXPECT_EQ(FailureReason(offerFailure(cut.error())), "P2P 信令协商失败");
}

TEST_F(OfferTest, SilenceForTheBudgetIsASignallingTimeOut) {
  Start(&clock);
  relay->Script("/api/v1/p2p/offer", standin::Answer{.delay = std::chrono::seconds(60)});
  Context ctx = WithClock(Context::Background(), clock);
  auto pending = std::async(std::launch::async, [&] { return Post(ctx); });
  ASSERT_TRUE(relay->WaitForArrivals("/api/v1/p2p/offer", 1));
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("p2p offer request: ")) << got.error().message();
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded));
  Error reported = offerFailure(got.error());
  EXPECT_TRUE(reported.Is(ErrSignalTimeout));
  EXPECT_EQ(FailureReason(reported), "P2P 信令应答超时");
}

TEST_F(OfferTest, TheClientsCheckRunsFirst) {
  relay->Script("/api/v1/p2p/offer", standin::Answer{.body = R"({"ok":true})"});
  options.Client.before = [](net::Request&) -> Status { return Fail("peer no longer allowed"); };
  auto got = Post();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "p2p offer request: peer no longer allowed");
  EXPECT_EQ(relay->Count("/api/v1/p2p/offer"), 0u);
  options.Client.client = nullptr;
  EXPECT_FALSE(Post());
  options.ServerURL = "ftp://relay.example";
  EXPECT_FALSE(Post());
}

}  // namespace
}  // namespace murvane::p2p
