// The retry window on a fake clock, and what a failed offer is reported as.
#include "p2p/retry_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "net/errors.h"
#include "p2p/errors.h"

namespace murvane::p2p {
namespace {

using std::chrono::seconds;

TEST(RetryHistoryTest, WindowOpensOnTimeOutsAndNotOnOtherFailures) {
  FakeClock clock;
  retryHistory h;
  const MonoTime t0 = clock.Monotonic();
  EXPECT_FALSE(h.recent("s", "a", "b", t0));
  h.record("s", "a", "b", ErrNoPeerCandidates, t0);
  EXPECT_FALSE(h.recent("s", "a", "b", t0));
  EXPECT_EQ(h.size(), 0u);

  // Two punch time-outs 10 s apart: the window still ends 30 s after the
  // first.
  h.record("s", "a", "b", ErrPunchTimeout, t0);
  h.record("s", "a", "b", Error::Join(ErrNoPairablePublic, ErrPunchTimeout), t0 + seconds(10));
  EXPECT_TRUE(h.recent("s", "a", "b", t0 + seconds(29)));
  EXPECT_FALSE(h.recent("s", "a", "b", t0 + seconds(30)));
  EXPECT_FALSE(h.recent("s", "a", "c", t0 + seconds(1)));
  EXPECT_FALSE(h.recent("t", "a", "b", t0 + seconds(1)));

  // A time-out after the window opens a new one.
  h.record("s", "a", "b", Error::Join(ErrSignalTimeout, ErrDeadlineExceeded), t0 + seconds(31));
  EXPECT_TRUE(h.recent("s", "a", "b", t0 + seconds(60)));
  // A success clears the key.
  h.record("s", "a", "b", std::nullopt, t0 + seconds(32));
  EXPECT_FALSE(h.recent("s", "a", "b", t0 + seconds(33)));
}

TEST(RetryHistoryTest, AFullMapStartsAfreshWithTheNewKeyOnly) {
  FakeClock clock;
  retryHistory h;
  const MonoTime t0 = clock.Monotonic();
  for (int i = 0; i < 64; ++i) {
    h.record("s", "a", "peer" + std::to_string(i), ErrSignalTimeout, t0);
  }
  ASSERT_EQ(h.size(), 64u);
  h.record("s", "a", "peer7", ErrPunchTimeout, t0 + seconds(1));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.recent("s", "a", "peer7", t0 + seconds(2)));
  EXPECT_FALSE(h.recent("s", "a", "peer8", t0 + seconds(2)));
}

TEST(OfferFailureTest, Table) {
  const Error netTimeout = net::Tagged("dial tcp 10.0.0.5:443: i/o timeout", {net::ErrTimeout});
  struct Case {
    std::string name;
    Error err;
    std::string reason;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"network time-out", Error::Wrap("p2p offer request", netTimeout), "P2P 信令应答超时", false},
      {"request deadline", Error::Wrap("p2p offer request", ErrDeadlineExceeded),
       "P2P 信令应答超时", false},
      {"unexpected status", Error("p2p offer HTTP 502"), "P2P 信令协商失败", false},
      {"target offline", ErrTargetOffline, "目标设备离线", true},
      {"route disabled", ErrRouteDisabled, "对方当前未开启公网直连", true},
      {"server time-out", ErrSignalTimeout, "P2P 信令应答超时", true},
      {"cancelled", Error::Wrap("p2p offer request", ErrContextCanceled), "P2P 直连失败", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = offerFailure(c.err);
    EXPECT_EQ(FailureReason(got), c.reason);
    EXPECT_EQ(got.SameAs(c.err), c.unchanged);
    EXPECT_TRUE(got.Is(c.err));
  }
  Error joined = offerFailure(Error::Wrap("p2p offer request", netTimeout));
  EXPECT_EQ(joined.message(),
            "P2P 信令应答超时\np2p offer request: dial tcp 10.0.0.5:443: i/o timeout");
}

}  // namespace
}  // namespace murvane::p2p
