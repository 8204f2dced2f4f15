// libFuzzer entry for what the tunnel reads from its UDP socket: the punch
// check, the frame header and opening under a fixed session key, and the
// payload decoders an opened frame feeds. Random bytes never authenticate, so
// the input is also sealed as a payload: it must open back unchanged, and
// the same frame with one byte altered must not open. No input may crash,
// read out of bounds or end in anything but a value or an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "p2p/frame.h"
#include "p2p/frame_payloads.h"
#include "p2p/frame_session.h"

namespace p2p = murvane::p2p;

namespace {

constexpr std::string_view kSessionID = "p2p_0011223344556677";

struct Fixture {
  p2p::SessionKey key = p2p::DeriveSessionKey("fuzz-token", kSessionID);
  p2p::SessionAEAD aead = std::move(*p2p::NewSessionAEAD(key));
  p2p::FrameNonceCounter counter;
};

Fixture& Fixed() {
  static Fixture f;
  return f;
}

void DecodePayloads(std::span<const uint8_t> payload) {
  (void)p2p::DecodeSACK(payload);
  (void)p2p::DecodeFileEnd(payload);
  (void)p2p::DecodeFileEndAck(payload);
  (void)p2p::DecodeFileStartMeta(payload);
  (void)p2p::DecodeRouteReply(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Fixed();
  std::span<const uint8_t> input(data, size);

  p2p::PunchCheck punch = p2p::VerifyPunchPacket(f.key, kSessionID, input);
  if (punch.ok != (punch.kind != 0) || punch.ok != (punch.role != 0)) {
    __builtin_trap();
  }
  if (auto frame = p2p::OpenFrame(f.aead, input)) {
    if (frame->Payload.size() + p2p::kFrameOverhead != size) {
      __builtin_trap();
    }
    DecodePayloads(frame->Payload);
  }
  DecodePayloads(input);

  // Round trip with header fields taken from the input.
  uint8_t type = size > 0 ? data[0] : 0;
  uint8_t role = size > 1 && (data[1] & 1) ? p2p::RoleResponder : p2p::RoleInitiator;
  uint16_t idx = size > 3 ? static_cast<uint16_t>((data[2] << 8) | data[3]) : 0;
  auto sealed =
      p2p::SealFrame(f.aead, type, role, idx, static_cast<uint32_t>(size), f.counter, input);
  if (!sealed || sealed->size() != size + p2p::kFrameOverhead) {
    __builtin_trap();
  }
  auto opened = p2p::OpenFrame(f.aead, *sealed);
  if (!opened || opened->Type != type || opened->Role != role || opened->FileIdx != idx ||
      opened->Seq != size || opened->NonceCounter != f.counter.Last() ||
      !std::equal(opened->Payload.begin(), opened->Payload.end(), input.begin(), input.end())) {
    __builtin_trap();
  }
  // Any byte after the magic and the role, changed, breaks the frame.
  size_t at = 6 + (size > 4 ? data[4] : 0) % (sealed->size() - 6);
  (*sealed)[at] ^= 0x5a;
  if (p2p::OpenFrame(f.aead, *sealed)) {
    __builtin_trap();
  }
  return 0;
}
