// Inside the tunnel: the initiator's hole punch and the set-up test.
//
// initiatorPunch sprays this side's probe at every target (the responder's
// first 32 resolved candidates) at once and every 80 ms, answers each
// responder probe with three acks, learns up to 8 addresses that responder
// probes come from, and ends at the first responder ack, giving the address
// it came from. It fails with ErrPunchTimeout after the budget (joined with
// ErrProbeUnconfirmed when a responder probe had arrived), with
// ErrSocketUnavailable when the reader's queue closes, or with the set-up
// context's error.
//
//   auto peer = p2p::initiatorPunch(setup, link, targets, Duration{0});
//   if (!peer) return Fail(peer.error());
#pragma once

#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "p2p/session_internal.h"

namespace murvane::p2p {

inline constexpr Duration kDefaultPunchTimeout = std::chrono::seconds(2);
inline constexpr Duration kPunchInterval = std::chrono::milliseconds(80);
// Targets the punch starts with at most, and addresses it may learn beyond.
inline constexpr size_t kMaxPunchTargets = 32;
inline constexpr size_t kMaxLearnedTargets = 8;

// The context's error once it has ended; ErrDeadlineExceeded once its
// deadline is not in the future, even before the context notices.
[[nodiscard]] Status setupErr(const Context& ctx);

// See above. budget <= 0: 2 s.
[[nodiscard]] Result<udpEndpoint> initiatorPunch(const Context& setup, internal::sessionLink& link,
                                                 std::vector<udpEndpoint> targets, Duration budget);

}  // namespace murvane::p2p
