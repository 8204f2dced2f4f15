#include "p2p/frame_session.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "p2p/wire_labels.h"

namespace murvane::p2p {

std::string generateSessionID(const Clock& clock) {
  std::array<uint8_t, 8> random{};
  if (SecureRandom(random)) {
    return "p2p_" + HexEncode(random);
  }
  // The id is no secret, only an input of the key derivation beside the
  // shared token, so the time will do: it still differs from one session to
  // the next.
  return fmt::format("p2p_{:x}", static_cast<uint64_t>(UnixNanos(clock.Now())));
}

SessionKey DeriveSessionKey(std::string_view token, std::string_view session_id) {
  Sha256Hasher h;
  h.Update(kSessionKeyLabel);
  h.Update(token);
  h.Update(":");
  h.Update(session_id);
  return h.Finish();
}

PunchMAC computePunchMAC(const SessionKey& key, std::string_view session_id, uint8_t role) {
  std::string message;
  message.reserve(kPunchLabel.size() + 2 + session_id.size());
  message += kPunchLabel;
  message += static_cast<char>(role);
  message += ':';
  message += session_id;
  Sha256Digest digest = HmacSha256(key, AsBytes(message));
  PunchMAC mac{};
  std::memcpy(mac.data(), digest.data(), mac.size());
  return mac;
}

PunchPacket BuildPunchPacket(const SessionKey& key, std::string_view session_id, uint8_t kind,
                             uint8_t role) {
  PunchPacket packet{};
  std::memcpy(packet.data(), kMagic.data(), kMagic.size());
  packet[4] = kind;
  packet[5] = role;
  PunchMAC mac = computePunchMAC(key, session_id, role);
  std::memcpy(packet.data() + 6, mac.data(), mac.size());
  return packet;
}

PunchCheck VerifyPunchPacket(const SessionKey& key, std::string_view session_id,
                             std::span<const uint8_t> datagram) {
  if (datagram.size() != kPunchPacketSize ||
      std::memcmp(datagram.data(), kMagic.data(), kMagic.size()) != 0) {
    return {};
  }
  uint8_t kind = datagram[4];
  uint8_t role = datagram[5];
  if ((kind != PUNCH_PROBE && kind != PUNCH_ACK) || !ValidRole(role)) {
    return {};
  }
  PunchMAC want = computePunchMAC(key, session_id, role);
  if (!ConstantTimeEquals(datagram.subspan(6, kPunchMACSize), want)) {
    return {};
  }
  return {kind, role, true};
}

}  // namespace murvane::p2p
