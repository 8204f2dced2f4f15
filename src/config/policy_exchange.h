// Exchanging a pair's channel policy against the store.
//
// The sender asks ExchangePolicy with the empty policy for its own, sends it
// to the peer, and merges the peer's answer with a second ExchangePolicy; the
// receiving side (LAN endpoint, tunnel, route sync) merges what it received
// and answers with what this returns. Each call carries the configuration
// snapshot its caller started under and refuses to act once the peer's
// identity has changed since (SameRoutePeer), reporting ErrRouteChanged(), which
// is a cancellation: e.Is(ErrContextCanceled) holds, e.Is(ErrDeadlineExceeded)
// does not, and a failed save is neither.
//
//   auto mine = config::ExchangePolicy(store, ctx, snapshot, peer, config::Policy{});
//   if (!mine) return Fail(mine.error());
//   auto merged = config::ExchangePolicy(store, ctx, snapshot, peer, answer);
#pragma once

#include <string_view>

#include "config/routes.h"
#include "config/store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace murvane::config {

// The peer's group, list version, address, fingerprint or visibility changed
// between the caller's snapshot and the store. Its text is "context canceled"
// and it wraps ErrContextCanceled, so callers treat it like a cancellation.
// (A function, since it is built from core's sentinel, which another
// translation unit initialises.)
[[nodiscard]] const Error& ErrRouteChanged();

// Merges the incoming policy p into the store's route for peer and returns
// the local policy afterwards. Writes only when the route changes; a peer
// without a route gets the default one (defaultMask, counters 0, source
// self). An unacceptable peer or an invalid non-empty p gives the empty
// policy and no error. Fails with the context's error when it ends before or
// after the update, with ErrRouteChanged() when the peer's identity changed,
// and with the save error when the file cannot be written (nothing changes
// then). The time of the merge is read from the context's clock.
[[nodiscard]] Result<Policy> ExchangePolicy(Store& s, const Context& ctx, const Config& cfg,
                                            std::string_view peer, const Policy& p);

// ExchangePolicy for the current configuration with the empty policy and no
// deadline; the empty policy stands for any failure.
[[nodiscard]] Policy PeerPolicy(Store& s, std::string_view peer);

// Merges p for peer under the current configuration, with no deadline. A
// policy that is not valid for this device and peer is ignored (no error).
[[nodiscard]] Status MergePolicy(Store& s, std::string_view peer, const Policy& p);

}  // namespace murvane::config
