// The home page's view of the server: how long the last route-policy sync
// took ("serverMs") and whether it failed because the server could not be
// reached ("serverUnreachable"). A measurement is reported only for the
// server and device group it was taken against, for 15 seconds after it
// ended, and one started before a configuration change never lands after
// it: begin and invalidate bump a sequence number that a late finish no
// longer matches.
//
// Durations use the clock's monotonic time; the freshness test uses wall
// time, so a clock set back before the end reads as no measurement.
//
//   desktop::homeProbe probe(clock);
//   auto finish = probe.begin(store.Network());
//   finish(config::SyncRoutes(store, ctx));
//   auto [ms, failed] = probe.snapshot(clock.Now(), store.Get());
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "core/clock.h"
#include "core/result.h"

namespace murvane::desktop {

// How long a finished measurement is shown.
inline constexpr Duration kHomeProbeFresh = std::chrono::seconds(15);

class homeProbe {
 public:
  explicit homeProbe(Clock& clock = SystemClock()) : clock_(clock) {}
  homeProbe(const homeProbe&) = delete;
  homeProbe& operator=(const homeProbe&) = delete;

  // Starts one measurement against cfg; the returned function takes its
  // outcome once the sync has ended (the policy loop calls it once).
  [[nodiscard]] std::function<void(const Status&)> begin(const config::Config& cfg);
  // The store's change listener: drops a running measurement and the last
  // one when the server, the group or the disconnect switch moved away.
  void invalidate(const config::Config& cfg);
  // (milliseconds, failed) for cfg at now, or (-1, false).
  [[nodiscard]] std::pair<int64_t, bool> snapshot(WallTime now, const config::Config& cfg);

 private:
  void finish(uint64_t seq, MonoTime started, const Status& outcome);

  Clock& clock_;
  std::mutex mu_;
  uint64_t seq_ = 0;
  uint64_t group_ = 0;
  std::string server_;
  std::optional<WallTime> at_;
  int64_t ms_ = -1;
  bool failed_ = false;
};

// Whether a sync failed because the server could not be reached: the
// context's deadline or the route sync's connection error, at any depth.
[[nodiscard]] bool serverUnreachable(const Error& err);

}  // namespace murvane::desktop
