// Inside the tunnel: one item of a batch on the punched path, from its
// FILE_START to its receipt.
//
// sendSingleFile announces the item (FILE_START, repeated every 150 ms with
// fresh counters, for up to 2.5 s) and applies the responder's route reply;
// opens the body and runs the data phase; holds FILE_END back while the task
// is paused; then sends FILE_END (again every 150 ms) and waits up to 10 s
// for the receipt. Once one FILE_END went out whole, every failure also
// matches ErrDeliveryUnconfirmed ("P2P file delivery unconfirmed: <cause>"):
// the responder may hold the whole item. A receipt of status 1 is
// ErrPeerCannotReceive.
//
//   auto sent = p2p::sendSingleFile(ctx, link, options, trace, u, item, stall);
//   if (!sent) return Fail(sent.error());   // *sent: the item's content bytes
#pragma once

#include <span>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "p2p/frame_payloads.h"
#include "p2p/send.h"
#include "p2p/session_internal.h"
#include "p2p/trace.h"

namespace murvane::p2p {

inline constexpr Duration kFileStartInterval = std::chrono::milliseconds(150);
inline constexpr Duration kFileStartAckTimeout = std::chrono::milliseconds(2500);
inline constexpr Duration kFileEndInterval = std::chrono::milliseconds(150);
inline constexpr Duration kFileEndAckTimeout = std::chrono::seconds(10);

// The FILE_START payload of meta: auth, then this device's route policy for
// the target (attached when its mask is not 0), then "explicit_pull" for a
// marked single clipboard text.
[[nodiscard]] Result<std::string> fileStart(const SendOptions& options, const Context& ctx,
                                            const FileStartMeta& meta);

// Merges a route reply's policy into the store and refuses on
// "ROUTE_DISABLED"; then check.
[[nodiscard]] Status handleRouteReply(const SendOptions& options, const Context& ctx,
                                      std::span<const uint8_t> payload);

// See above.
[[nodiscard]] Result<int64_t> sendSingleFile(const Context& ctx, internal::sessionLink& link,
                                             const SendOptions& options, sessionTrace& trace,
                                             uint16_t u, const SendItem& item, Duration stallLimit);

}  // namespace murvane::p2p
