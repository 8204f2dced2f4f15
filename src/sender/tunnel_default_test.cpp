// The Sender's tunnel is the real one unless the options name another.
#include <gtest/gtest.h>

#include "p2p/send.h"
#include "sender/internal.h"
#include "sender/sender.h"

namespace murvane::sender {
namespace {

using TunnelFn = p2p::BatchOutcome (*)(const Context&, const p2p::SendOptions&);

TEST(SenderTunnelTest, TheRealTunnelIsTheDefault) {
  auto s = engineOf(New([] { return config::Config{}; }));
  const TunnelFn* fn = s->Tunnel().target<TunnelFn>();
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(*fn, &p2p::SendBatch);
  // It refuses to run without the store the stand-in never asked for.
  p2p::SendOptions o;
  o.ServerURL = "https://relay.example";
  o.Token = "tok";
  o.Items.push_back(p2p::SendItem{.BatchID = "b", .BatchTotal = 1});
  auto out = s->Tunnel()(Context::Background(), o);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "p2p: missing config store");

  auto given =
      engineOf(New([] { return config::Config{}; }, nullptr, {.SendBatch = p2p::StandInSendBatch}));
  fn = given->Tunnel().target<TunnelFn>();
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(*fn, &p2p::StandInSendBatch);
}

}  // namespace
}  // namespace murvane::sender
