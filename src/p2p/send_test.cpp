// The tunnel's place-holder keeps the contract up to the set-up and then
// fails as a tunnel without a socket, delivering nothing.
#include "p2p/send.h"

#include <gtest/gtest.h>

#include <string>

#include "core/executor.h"
#include "p2p/errors.h"

namespace murvane::p2p {
namespace {

TEST(StandInSendBatchTest, FailsAtTheSetUpWithTheSocketIdentity) {
  FakeClock clock;
  Executor executor(2);
  transfer::Registry registry(clock, executor);
  transfer::Task task =
      registry.BeginForPeer("b_000000000001", 0, 1, "a.txt", "Phone", 3, true, "peer", "me");
  int opened = 0;
  int permitted = 0;
  SendOptions o;
  o.ServerURL = "https://relay.example/";
  o.Token = "tok";
  o.DeviceID = "me";
  o.TargetID = "peer";
  o.Permission = [&]() -> Status {
    ++permitted;
    return Ok();
  };
  o.Items.push_back(SendItem{.Task = task,
                             .BatchID = "b_000000000001",
                             .BatchTotal = 1,
                             .Kind = "file",
                             .Filename = "a.txt",
                             .Size = 3,
                             .Open = [&]() -> Result<std::unique_ptr<BodyReader>> {
                               ++opened;
                               return Fail("not to be opened");
                             }});
  BatchOutcome out = StandInSendBatch(Context::Background(), o);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->Is(ErrSocketUnavailable));
  EXPECT_EQ(out.Err->message(), "P2P UDP 套接字不可用: p2p: tunnel not built");
  EXPECT_EQ(FailureReason(out.Err), "P2P UDP 套接字不可用");
  EXPECT_EQ(out.Result.SessionID, "");
  EXPECT_EQ(out.Result.Mode, "");
  EXPECT_EQ(out.Result.Bytes, 0);
  EXPECT_EQ(out.Result.Count, 0);
  EXPECT_EQ(permitted, 1);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(task.State(), "running");
  EXPECT_EQ(task.View().Route, "");
}

TEST(StandInSendBatchTest, ArgumentsAndPermissionComeFirst) {
  SendOptions base;
  base.ServerURL = "https://relay.example";
  base.Token = "tok";
  base.Items.push_back(SendItem{.BatchID = "b", .BatchTotal = 1});
  struct Case {
    std::string name;
    std::function<void(SendOptions&)> change;
    std::string want;
  };
  const Error refused("permission changed");
  const std::vector<Case> cases = {
      {"no items", [](SendOptions& o) { o.Items.clear(); }, "p2p: empty batch"},
      {"blank server", [](SendOptions& o) { o.ServerURL = "  "; },
       "p2p: missing server_url or token"},
      {"no token", [](SendOptions& o) { o.Token = ""; }, "p2p: missing server_url or token"},
      {"permission refused",
       [&](SendOptions& o) { o.Permission = [&]() -> Status { return Fail(refused); }; },
       "permission changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendOptions o = base;
    c.change(o);
    BatchOutcome out = StandInSendBatch(Context::Background(), o);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->message(), c.want);
    EXPECT_FALSE(out.Err->Is(ErrSocketUnavailable));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  BatchOutcome out = StandInSendBatch(ctx, base);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->Is(ErrContextCanceled));
}

}  // namespace
}  // namespace murvane::p2p
