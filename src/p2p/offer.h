// The offer: one POST to the relay server that hands this device's session
// id and candidates to the target device and brings back the target's
// candidates.
//
// The request goes to the server URL (every trailing "/" removed) +
// "/api/v1/p2p/offer" with the bearer token, through the sender's offer
// client (its `before` hook included), under the offer budget (3 s unless
// set). Redirects are not followed: a 3xx answer is just another status. At
// most 64 KiB of the answer are read. Refusals the server names become the
// tunnel's errors (409 ROUTE_DISABLED, 409 TARGET_OFFLINE, 504 P2P_TIMEOUT);
// transport failures keep their cause ("p2p offer request: ..."), so that
// offerFailure can tell a time-out.
//
//   auto peer = p2p::postP2POffer(setup, sessionID, local, Duration{0}, options);
//   if (!peer) return Fail(p2p::offerFailure(peer.error()));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "p2p/send.h"

namespace murvane::p2p {

inline constexpr Duration kDefaultOfferTimeout = std::chrono::seconds(3);
inline constexpr size_t kMaxOfferAnswerBytes = 64 * 1024;
// The most candidates an offer lists (the relay server's own bound).
inline constexpr size_t kMaxOfferCandidates = 32;

// server without trailing "/" + "/api/v1/p2p/offer".
[[nodiscard]] std::string offerURL(std::string_view server);

// What an answer of this status and body means for the offer of sessionID:
// the target's candidates (possibly none) or the error.
[[nodiscard]] Result<std::vector<std::string>> parseOfferAnswer(int status, std::string_view body,
                                                                std::string_view sessionID);

// See above. budget <= 0: 3 s.
[[nodiscard]] Result<std::vector<std::string>> postP2POffer(
    const Context& setup, const std::string& sessionID, const std::vector<std::string>& candidates,
    Duration budget, const SendOptions& options);

}  // namespace murvane::p2p
