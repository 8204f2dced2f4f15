// The home probe: freshness, late finishes, clocks set back and which
// failures count as an unreachable server.
#include "desktop/home_probe.h"

#include <gtest/gtest.h>

#include "config/route_sync.h"
#include "core/context.h"

namespace murvane::desktop {
namespace {

using namespace std::chrono_literals;
using reading = std::pair<int64_t, bool>;
// Both "nothing measured" and a failure for some other reason read like this.
const reading kNone{-1, false};

// The defaults describe the one server and group that the tests measure; each argument changes one
// part of that identity.
config::Config Server(std::string url = "https://relay.example", uint64_t group = 2) {
  config::Config c;
  c.ServerURL = std::move(url);
  c.GroupGeneration = group;
  c.Token = "t";
  return c;
}

TEST(HomeProbe, AMeasurementStaysFreshForFifteenSeconds) {
  struct row {
    Duration after;
    std::pair<int64_t, bool> want;
  };
  const row rows[] = {
      {0s, {250, false}},
      {15s, {250, false}},
      {15001ms, {-1, false}},
      {-1ms, {-1, false}},  // the clock set back before the end
  };
  FakeClock clock;
  homeProbe probe(clock);
  const auto cfg = Server();
  auto finish = probe.begin(cfg);
  // The extra 999 microseconds show that the duration is cut and not rounded: 250.999 ms must read
  // as 250.
  clock.Advance(250ms + 999us);
  finish(Ok());
  const WallTime ended = clock.Now();
  // The probe is given the time as an argument, so one measurement serves all rows and the fake
  // clock stays where it is.
  for (const auto& r : rows) {
    EXPECT_EQ(probe.snapshot(ended + r.after, cfg), r.want) << r.after.count();
  }
}

TEST(HomeProbe, ASnapshotIsOnlyForTheMeasuredServerAndGroup) {
  FakeClock clock;
  homeProbe probe(clock);
  // Begun and finished at the same fake instant, so a valid reading is 0 ms, which differs from
  // the -1 of no reading.
  probe.begin(Server())(Ok());
  const WallTime now = clock.Now();
  auto off = Server();
  off.Disconnect = true;
  EXPECT_EQ(probe.snapshot(now, Server()), reading(0, false));
  EXPECT_EQ(probe.snapshot(now, off), kNone);
  EXPECT_EQ(probe.snapshot(now, Server("https://other")), kNone);
  EXPECT_EQ(probe.snapshot(now, Server("https://relay.example", 3)), kNone);
  EXPECT_EQ(probe.snapshot(now, Server("")), kNone);
}

TEST(HomeProbe, AFinishAfterInvalidateIsDropped) {
  FakeClock clock;
  homeProbe probe(clock);
  probe.begin(Server())(Ok());
  // Started after a completed measurement, so the invalidate has two things to drop: the stored
  // result and this running one.
  auto late = probe.begin(Server());
  probe.invalidate(Server("https://other"));
  late(Ok());
  EXPECT_EQ(probe.snapshot(clock.Now(), Server()), kNone);
  // An invalidate that changes nothing the probe measured keeps it.
  auto next = probe.begin(Server());
  next(Ok());
  probe.invalidate(Server());
  EXPECT_EQ(probe.snapshot(clock.Now(), Server()).first, 0);
  // A second begin makes the first one late.
  auto first = probe.begin(Server());
  auto second = probe.begin(Server());
  // The second sync ends at 40 ms and the first at 80 ms. The reading must stay at 40, because the
  // first one's number is no longer the latest.
  clock.Advance(40ms);
  second(Ok());
  clock.Advance(40ms);
  first(Ok());
  EXPECT_EQ(probe.snapshot(clock.Now(), Server()).first, 40);
}

TEST(HomeProbe, OnlyTimeoutsAndTheConnectionErrorMarkTheServerUnreachable) {
  const Error connection = Error::WithCause(std::string(config::messages::kRouteSyncUnreachable),
                                            Error("dial tcp: refused"));
  struct row {
    const char* what;
    Error err;
    bool failed;
  };
  // The wrapped rows show that the cause is looked for below the outer message. An answer with an
  // HTTP error means that the server was reached, so it doesn't count.
  const row rows[] = {
      {"connection", connection, true},
      {"wrapped connection", Error::Wrap("policy sync", connection), true},
      {"deadline", Error::Wrap("sync", ErrDeadlineExceeded), true},
      {"http status", Error("通道同步失败，服务器返回 HTTP 500"), false},
      {"cancelled", ErrContextCanceled, false},
  };
  for (const auto& r : rows) {
    FakeClock clock;
    homeProbe probe(clock);
    probe.begin(Server())(Fail(r.err));
    EXPECT_EQ(probe.snapshot(clock.Now(), Server()), reading(-1, r.failed)) << r.what;
  }
}

}  // namespace
}  // namespace murvane::desktop
