// What identifies and keys one tunnel session: its id, the session key both
// paired devices derive from the pairing token, and the punch packets that
// open the UDP path before any frame flows.
//
// The session key is SHA-256 of the key label, the token, ":" and the session
// id; it keys the frames' cipher and the punch MAC and never leaves memory.
// A punch packet is "MRV1", kind, role and a 16-byte MAC over the punch label,
// the role byte, ":" and the session id (the kind is not covered). Each side
// builds its two packets once per session and resends the same bytes.
//
//   std::string id = p2p::generateSessionID();
//   p2p::SessionKey key = p2p::DeriveSessionKey(cfg.Token, id);
//   auto probe = p2p::BuildPunchPacket(key, id, p2p::PUNCH_PROBE, p2p::RoleInitiator);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "p2p/frame.h"

namespace murvane::p2p {

// Punch packet kinds.
inline constexpr uint8_t PUNCH_PROBE = 1;
inline constexpr uint8_t PUNCH_ACK = 2;

inline constexpr size_t kPunchPacketSize = 22;
inline constexpr size_t kPunchMACSize = 16;

using PunchPacket = std::array<uint8_t, kPunchPacketSize>;
using PunchMAC = std::array<uint8_t, kPunchMACSize>;

// "p2p_" and 16 lower-case hex digits of 8 secure random bytes. When the
// random source fails, "p2p_" and the clock's Unix time in nanoseconds as
// lower-case hex without leading zeros.
[[nodiscard]] std::string generateSessionID(const Clock& clock = SystemClock());

// SHA-256 of kSessionKeyLabel, token, ":" and the session id.
[[nodiscard]] SessionKey DeriveSessionKey(std::string_view token, std::string_view session_id);

// The first 16 bytes of HMAC-SHA-256 keyed with the session key over
// kPunchLabel, the role byte, ":" and the session id.
[[nodiscard]] PunchMAC computePunchMAC(const SessionKey& key, std::string_view session_id,
                                       uint8_t role);

// magic, kind, role, MAC of (key, session id, role).
[[nodiscard]] PunchPacket BuildPunchPacket(const SessionKey& key, std::string_view session_id,
                                           uint8_t kind, uint8_t role);

struct PunchCheck {
  uint8_t kind = 0;  // PUNCH_PROBE or PUNCH_ACK; 0 when not valid
  uint8_t role = 0;  // the sender's role; 0 when not valid
  bool ok = false;
};

// Valid when the datagram is exactly 22 bytes, starts with the magic, has a
// kind and a role of 1 or 2 and carries the MAC for that role, compared over
// all 16 bytes in constant time.
[[nodiscard]] PunchCheck VerifyPunchPacket(const SessionKey& key, std::string_view session_id,
                                           std::span<const uint8_t> datagram);

}  // namespace murvane::p2p
