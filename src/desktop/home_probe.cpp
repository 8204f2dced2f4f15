/*
 * Keeps the outcome of the latest server sync together with the server and group it was measured
 * against. begin draws a number from seq_ and returns a function that leads to finish, which
 * stores its result only while that number is still the latest; snapshot reads it back. mu_ guards
 * all of it. The returned function holds a plain this, so the probe must outlive it.
 */
#include "desktop/home_probe.h"

#include "config/route_sync.h"
#include "core/context.h"

namespace murvane::desktop {

std::function<void(const Status&)> homeProbe::begin(const config::Config& cfg) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = ++seq_;
    // For the same server and group the last result stays readable until the new one replaces it.
    if (cfg.GroupGeneration != group_ || cfg.ServerURL != server_) at_.reset();
    group_ = cfg.GroupGeneration;
    server_ = cfg.ServerURL;
  }
  const MonoTime started = clock_.Monotonic();
  return [this, seq, started](const Status& outcome) { finish(seq, started, outcome); };
}

void homeProbe::finish(uint64_t seq, MonoTime started, const Status& outcome) {
  const MonoTime ended = clock_.Monotonic();
  const WallTime endedAt = clock_.Now();
  std::lock_guard lock(mu_);
  if (seq != seq_) return;
  at_ = endedAt;
  ms_ = -1;
  failed_ = false;
  if (outcome) {
    // Cut to whole milliseconds: 250.999 ms reads as 250.
    ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  } else {
    failed_ = serverUnreachable(outcome.error());
  }
}

void homeProbe::invalidate(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (cfg.Disconnect || cfg.GroupGeneration != group_ || cfg.ServerURL != server_) {
    ++seq_;
    at_.reset();
  }
}

std::pair<int64_t, bool> homeProbe::snapshot(WallTime now, const config::Config& cfg) {
  std::lock_guard lock(mu_);
  // An age of exactly 15 seconds still counts as fresh.
  if (cfg.Disconnect || cfg.ServerURL.empty() || cfg.ServerURL != server_ ||
      cfg.GroupGeneration != group_ || !at_ || now < *at_ || now - *at_ > kHomeProbeFresh) {
    return {-1, false};
  }
  return {ms_, failed_};
}

namespace {

// The route sync gives its connection error no identity of its own: it is
// the error whose own text is exactly that message (the cause it wraps says
// why the connection failed).
bool isRouteSyncUnreachable(const Error& err) {
  if (err.message() == config::messages::kRouteSyncUnreachable) return true;
  if (const Error* cause = err.cause(); cause != nullptr && isRouteSyncUnreachable(*cause)) {
    return true;
  }
  const Error* joined = err.joined();
  return joined != nullptr && isRouteSyncUnreachable(*joined);
}

}  // namespace

bool serverUnreachable(const Error& err) {
  return err.Is(ErrDeadlineExceeded) || isRouteSyncUnreachable(err);
}

}  // namespace murvane::desktop
