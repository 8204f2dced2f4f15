// The policy exchange: read the route, merge, and write only when the merge
// changes something, re-checking the peer's identity on the store's own copy
// because another update may land between the read and the write.
#include "config/policy_exchange.h"

#include "config/config.h"

namespace murvane::config {

const Error& ErrRouteChanged() {
  static const Error err = Error::WithCause("context canceled", ErrContextCanceled);
  return err;
}

namespace {

Route RouteOf(const Config& c, std::string_view peer) {
  auto it = c.Routes.find(std::string(peer));
  return it == c.Routes.end() ? Route{} : it->second;
}

}  // namespace

Result<Policy> ExchangePolicy(Store& s, const Context& ctx, const Config& cfg,
                              std::string_view peer, const Policy& p) {
  if (!validRoutePeer(cfg.DeviceID, peer)) {
    return Policy{};
  }
  if (!p.IsEmpty() && !p.valid(cfg.DeviceID, peer)) {
    return Policy{};
  }
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  const Config cur = s.Get();
  if (!SameRoutePeer(cur, cfg, peer)) {
    return Fail(ErrRouteChanged());
  }
  const int64_t now = UnixMillis(ctx.clock().Now());
  const Route r = RouteOf(cur, peer);
  if (r.Effective() != 0 && merge(cur.DeviceID, peer, now, r, p) == r) {
    // Nothing would change: answer without touching the file.
    if (auto err = ctx.Err()) {
      return Fail(*err);
    }
    return r.policy(cur.DeviceID, peer);
  }

  auto updated = s.updateIf([&](Config& c) {
    if (!ctx.Alive() || !SameRoutePeer(c, cfg, peer)) {
      return false;
    }
    const Route old = RouteOf(c, peer);
    Route m = merge(c.DeviceID, peer, now, old, p);
    if (m.Effective() == 0) {
      // No route and nothing usable came in: start from the default route.
      m.apply(Policy{defaultMask(c), 0, 0, 0, c.DeviceID});
    }
    if (m == old) {
      return false;
    }
    put(c, peer, m);
    return true;
  });
  if (!updated) {
    return Fail(updated.error());
  }
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  if (!SameRoutePeer(*updated, cfg, peer) || !SameRoutePeer(s.Get(), cfg, peer)) {
    return Fail(ErrRouteChanged());
  }
  return RouteOf(*updated, peer).policy(updated->DeviceID, peer);
}

Policy PeerPolicy(Store& s, std::string_view peer) {
  auto p = ExchangePolicy(s, Context::Background(), s.Get(), peer, Policy{});
  return p ? *p : Policy{};
}

Status MergePolicy(Store& s, std::string_view peer, const Policy& p) {
  const Config cfg = s.Get();
  if (!p.valid(cfg.DeviceID, peer)) {
    return Ok();
  }
  auto merged = ExchangePolicy(s, Context::Background(), cfg, peer, p);
  if (!merged) {
    return Fail(merged.error());
  }
  return Ok();
}

}  // namespace murvane::config
