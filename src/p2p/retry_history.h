// The process's memory of tunnel set-ups that timed out, per relay server,
// this device and target device.
//
// After a signalling or punch time-out towards a target, the key stays
// "recent" for 30 s; a success clears it, and a failure inside an open window
// does not extend it. The map holds at most 64 keys: recording a time-out
// while it is full starts a new, empty map first. Every call takes the one
// lock; times come from the caller's clock, so tests drive it with a
// FakeClock.
//
//   auto& h = p2p::DefaultRetryHistory();
//   bool retry = h.recent(server, me, target, clock.Monotonic());
//   h.record(server, me, target, err, clock.Monotonic());
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "core/clock.h"
#include "core/error.h"

namespace murvane::p2p {

class retryHistory {
 public:
  // How long a time-out keeps its key recent.
  static constexpr Duration kWindow = std::chrono::seconds(30);
  // Keys held at most; the 65th time-out starts afresh.
  static constexpr size_t kMaxKeys = 64;

  // True while now is before the end of the key's window.
  [[nodiscard]] bool recent(const std::string& server, const std::string& from,
                            const std::string& to, MonoTime now);
  // No error clears the key; a signalling or punch time-out opens a window
  // (unless one is open); any other error changes nothing.
  void record(const std::string& server, const std::string& from, const std::string& to,
              const std::optional<Error>& outcome, MonoTime now);

  // Keys held (tests).
  [[nodiscard]] size_t size();

 private:
  using peerKey = std::tuple<std::string, std::string, std::string>;  // server, from, to

  std::mutex mu_;
  // Absent until the first time-out is recorded.
  std::optional<std::map<peerKey, MonoTime>> until_;
};

// The one history of the process.
[[nodiscard]] retryHistory& DefaultRetryHistory();

}  // namespace murvane::p2p
