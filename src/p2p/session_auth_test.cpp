// Who a session still admits, and what auth refuses with.
#include "p2p/session_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/test_util.h"

namespace murvane::p2p {
namespace {

config::Config Base() {
  config::Config c;
  c.Token = "tok";
  c.DeviceID = "me";
  c.ServerURL = "https://relay.example";
  c.GroupGeneration = 7;
  return c;
}

TEST(SessionPeerTest, Table) {
  std::atomic<uint64_t> seven{7};
  std::atomic<uint64_t> eight{8};
  struct Case {
    std::string name;
    std::string token = "tok";
    std::string peer = "phone";
    const std::atomic<uint64_t>* generation = nullptr;
    std::function<void(config::Config&)> change = [](config::Config&) {};
    bool want = true;
  };
  const std::vector<Case> cases = {
      {.name = "admitted"},
      {.name = "same generation", .generation = &seven},
      {.name = "other generation", .generation = &eight, .want = false},
      {.name = "other token", .token = "tok2", .want = false},
      {.name = "no device id",
       .change = [](config::Config& c) { c.DeviceID.clear(); },
       .want = false},
      {.name = "disconnected",
       .change = [](config::Config& c) { c.Disconnect = true; },
       .want = false},
      {.name = "hidden peer",
       .change = [](config::Config& c) { c.HiddenDeviceIDs = {"phone"}; },
       .want = false},
      {.name = "empty peer", .peer = "", .want = false},
      {.name = "this device", .peer = "me", .want = false},
      {.name = "160 bytes", .peer = std::string(160, 'p')},
      {.name = "161 bytes", .peer = std::string(161, 'p'), .want = false},
      {.name = "trailing blank", .peer = "phone ", .want = false},
      {.name = "leading ideographic space", .peer = "\u3000phone", .want = false},
      {.name = "control character", .peer = "pho\x01ne", .want = false},
      {.name = "C1 control", .peer = "pho\u0085ne", .want = false},
      {.name = "other text", .peer = "手机-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Base();
    c.change(cfg);
    EXPECT_EQ(sessionPeer(c.token, c.peer, c.generation, cfg), c.want);
  }
}

TEST(AuthTest, RefusalsAreCancellations) {
  config::testing::TempDir dir;
  config::Store store(dir.path() / "config.json", Base());
  std::atomic<uint64_t> generation{7};
  SendOptions o;
  o.Store = &store;
  o.ServerURL = "https://relay.example";
  o.Token = "tok";
  o.DeviceID = "me";
  o.TargetID = "phone";
  o.GroupGeneration = &generation;
  auto cfg = auth(o, Context::Background());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DeviceID, "me");

  struct Case {
    std::string name;
    std::function<void(SendOptions&)> change;
    std::string want;
  };
  const Error refused("peer no longer allowed");
  const std::vector<Case> cases = {
      {"other token", [](SendOptions& x) { x.Token = "tok2"; }, "context canceled"},
      {"other server", [](SendOptions& x) { x.ServerURL = "https://other"; }, "context canceled"},
      {"other device", [](SendOptions& x) { x.DeviceID = "me2"; }, "context canceled"},
      {"target is this device", [](SendOptions& x) { x.TargetID = "me"; }, "context canceled"},
      {"generation moved", [&](SendOptions&) { generation = 8; }, "context canceled"},
      {"permission refused",
       [&](SendOptions& x) { x.Permission = [&]() -> Status { return Fail(refused); }; },
       "peer no longer allowed"},
      {"no store", [](SendOptions& x) { x.Store = nullptr; }, "p2p: missing config store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    generation = 7;
    SendOptions x = o;
    c.change(x);
    auto st = check(x, Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(check(o, ctx).error().Is(ErrContextCanceled));
}

}  // namespace
}  // namespace murvane::p2p
