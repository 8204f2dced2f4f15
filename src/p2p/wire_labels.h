// The fixed texts that key the tunnel's cryptography. Every device that is to
// talk to another must use exactly these bytes: changing one gives a new,
// incompatible protocol.
//
//   key = SHA-256(kSessionKeyLabel ‖ token ‖ ":" ‖ session id)
//   mac = HMAC-SHA-256(key, kPunchLabel ‖ role byte ‖ ":" ‖ session id)[0:16]
//   static_assert(p2p::kSessionKeyLabel.size() == 19);
#pragma once

#include <string_view>

namespace murvane::p2p {

// Prefix of the session key derivation: 19 ASCII bytes ending in a colon.
inline constexpr std::string_view kSessionKeyLabel = "murvane-p2p-key-v1:";
// Prefix of the punch packet MAC: 6 ASCII bytes.
inline constexpr std::string_view kPunchLabel = "mvpnch";

static_assert(kSessionKeyLabel.size() == 19 && kSessionKeyLabel.back() == ':');
static_assert(kPunchLabel.size() == 6);

}  // namespace murvane::p2p
