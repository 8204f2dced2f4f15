// The initiator's punch on a fake clock with a scripted queue: which
// addresses get probes and when, what ends it, and with which error.
#include "p2p/punch.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/errors.h"
#include "p2p/frame_session.h"
#include "p2p/test_support.h"

namespace murvane::p2p {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;

constexpr std::string_view kSession = "p2p_0011223344556677";

udpEndpoint At(uint16_t port) { return {ip::address_v4::loopback(), port}; }

class PunchTest : public ::testing::Test {
 protected:
  PunchTest() {
    link.send = [this](std::span<const uint8_t> data, const udpEndpoint& to) {
      std::lock_guard lock(mu);
      PunchCheck c = VerifyPunchPacket(key, kSession, data);
      if (c.ok && c.kind == PUNCH_PROBE) ++probes[to];
      if (c.ok && c.kind == PUNCH_ACK) ++acks[to];
      return true;
    };
    link.queue = &queue;
    link.key = key;
    link.sessionID = std::string(kSession);
    link.probe = BuildPunchPacket(key, kSession, PUNCH_PROBE, RoleInitiator);
    link.ack = BuildPunchPacket(key, kSession, PUNCH_ACK, RoleInitiator);
  }

  udpPacket From(uint16_t port, uint8_t kind, uint8_t role = RoleResponder) {
    auto p = BuildPunchPacket(key, kSession, kind, role);
    return {Bytes(p.begin(), p.end()), At(port)};
  }
  int Probes(uint16_t port) {
    std::lock_guard lock(mu);
    return probes[At(port)];
  }
  int Acks(uint16_t port) {
    std::lock_guard lock(mu);
    return acks[At(port)];
  }
  // One 80 ms tick, waiting until its volley reached port.
  void Tick(uint16_t port) {
    int before = Probes(port);
    clock.Advance(milliseconds(80));
    ASSERT_TRUE(testing::Eventually([&] { return Probes(port) > before; })) << port;
  }
  std::future<Result<udpEndpoint>> Punch(std::vector<udpEndpoint> targets, Context c,
                                         Duration budget = Duration{0}) {
    return std::async(std::launch::async, [this, targets, c, budget] {
      return initiatorPunch(c, link, targets, budget);
    });
  }

  SessionKey key = DeriveSessionKey("tok", kSession);
  PacketQueue queue;
  internal::sessionLink link;
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  std::mutex mu;
  std::map<udpEndpoint, int> probes;
  std::map<udpEndpoint, int> acks;
};

TEST_F(PunchTest, VolleysGoToTheFirst32TargetsEvery80ms) {
  std::vector<udpEndpoint> targets;
  for (uint16_t p = 1000; p < 1040; ++p) targets.push_back(At(p));
  auto punch = Punch(targets, ctx);
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_EQ(Probes(1000), 1);
  EXPECT_EQ(Probes(1031), 1);
  EXPECT_EQ(Probes(1032), 0);
  Tick(1000);
  Tick(1000);
  EXPECT_EQ(Probes(1000), 3);
  EXPECT_EQ(Probes(1039), 0);
  // An ack from an address that was never a candidate opens the path.
  ASSERT_TRUE(queue.Push(From(2000, PUNCH_ACK)));
  auto peer = punch.get();
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, At(2000));
}

TEST_F(PunchTest, ProbesAreAnsweredAndNewSourcesLearntUpToEight) {
  auto punch = Punch({At(1000)}, ctx);
  ASSERT_TRUE(clock.WaitForTimers(2));
  // This side's own packets, echoed, do nothing.
  ASSERT_TRUE(queue.Push(From(1000, PUNCH_ACK, RoleInitiator)));
  ASSERT_TRUE(queue.Push(From(1000, PUNCH_PROBE, RoleInitiator)));
  for (uint16_t p = 3000; p < 3009; ++p) ASSERT_TRUE(queue.Push(From(p, PUNCH_PROBE)));
  ASSERT_TRUE(queue.Push(From(3000, PUNCH_PROBE)));
  // Wait until all ten were answered.
  ASSERT_TRUE(testing::Eventually([&] { return Acks(3000) == 6; }));
  EXPECT_EQ(Acks(1000), 0);
  for (uint16_t p = 3000; p < 3009; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Acks(p), p == 3000 ? 6 : 3);
    EXPECT_EQ(Probes(p), p < 3008 ? 1 : 0);
  }
  Tick(3007);
  EXPECT_EQ(Probes(3007), 2);
  EXPECT_EQ(Probes(3008), 0);
  EXPECT_EQ(Probes(1000), 2);
  clock.Advance(milliseconds(1920));
  auto got = punch.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrPunchTimeout));
  EXPECT_TRUE(got.error().Is(ErrProbeUnconfirmed));
  EXPECT_EQ(FailureReason(got.error()), "已收到 UDP 探测，等待双向确认超时");
}

TEST_F(PunchTest, SilenceEndsAtTheBudgetExactly) {
  auto punch = Punch({At(1000)}, ctx);
  ASSERT_TRUE(clock.WaitForTimers(2));
  for (int i = 0; i < 24; ++i) Tick(1000);
  clock.Advance(milliseconds(1999) - 24 * milliseconds(80));
  EXPECT_EQ(punch.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  auto got = punch.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrPunchTimeout));
  // The first volley and one every 80 ms; the tick that falls on the budget
  // sends nothing.
  EXPECT_EQ(Probes(1000), 1 + 24);
}

TEST_F(PunchTest, WhatElseEndsIt) {
  {
    auto punch = Punch({At(1000)}, ctx);
    ASSERT_TRUE(clock.WaitForTimers(2));
    queue.Close();
    auto got = punch.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(ErrSocketUnavailable));
  }
  {
    PacketQueue fresh;
    link.queue = &fresh;
    auto [setup, cancel] = WithDeadline(ctx, clock.Monotonic() + milliseconds(300));
    auto punch = Punch({At(1000)}, setup);
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(milliseconds(300));
    auto got = punch.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded));
    cancel();
  }
  {
    // A deadline 1 ms in the past.
    FakeClock other;
    Context c = WithClock(Context::Background(), other);
    auto [late, cancelLate] = WithDeadline(c, other.Monotonic() - milliseconds(1));
    auto st = setupErr(late);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
    cancelLate();
  }
}

}  // namespace
}  // namespace murvane::p2p
