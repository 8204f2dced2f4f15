// Frames of the peer-to-peer tunnel: the 16-byte header and its sealing with
// AES-256-GCM under the session key.
//
// A frame is "MRV1", type, role, FileIdx, Seq and NonceCounter (big-endian),
// then the payload encrypted with the 16 header bytes as additional data and
// the 12-byte nonce role, 0, 0, 0, Seq, NonceCounter, then the 16-byte tag.
// Any change to a header byte makes the frame fail to open. Each side draws
// the counter of every frame it seals from its one FrameNonceCounter, so a
// nonce never repeats under a session key; the counter refuses to go on once
// its last value is spent instead of wrapping.
//
//   auto aead = p2p::NewSessionAEAD(key);                 // once per session
//   auto wire = p2p::SealFrame(*aead, p2p::DATA, p2p::RoleInitiator, idx, seq, counter, chunk);
//   auto frame = p2p::OpenFrame(*aead, datagram);         // frame->Payload == chunk
//
// The session loops seal straight into the buffer a batch of datagrams goes
// out from (SealFrameInto) and open frames in place in the buffer the socket
// read them into (OpenFrameInPlace), so that a chunk costs no buffer of its
// own on either side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/result.h"

namespace murvane::p2p {

// The first four bytes of every punch packet and frame.
inline constexpr std::string_view kMagic = "MRV1";

// Role bytes: the side that built a datagram. No other value is valid.
inline constexpr uint8_t RoleInitiator = 1;  // posted the offer, sends the files
inline constexpr uint8_t RoleResponder = 2;  // answered the offer, receives them
[[nodiscard]] constexpr bool ValidRole(uint8_t role) {
  return role == RoleInitiator || role == RoleResponder;
}

// Frame types.
inline constexpr uint8_t FILE_START = 0x10;
inline constexpr uint8_t FILE_START_ACK = 0x11;
inline constexpr uint8_t DATA = 0x12;
inline constexpr uint8_t SACK = 0x13;
inline constexpr uint8_t FILE_END = 0x14;
inline constexpr uint8_t FILE_END_ACK = 0x15;
inline constexpr uint8_t CLOSE = 0x16;

inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kFrameTagSize = 16;
inline constexpr size_t kFrameNonceSize = 12;
// Header and tag: the size of a frame with an empty payload.
inline constexpr size_t kFrameOverhead = kFrameHeaderSize + kFrameTagSize;

// FileIdx is 16 bits wide, so one session carries at most this many items; a
// batch send refuses a larger batch rather than let two items share an index.
inline constexpr size_t kMaxBatchItems = size_t{1} << 16;

using SessionKey = std::array<uint8_t, 32>;
using FrameNonce = std::array<uint8_t, kFrameNonceSize>;

// The header fields of a frame.
struct FrameHeader {
  uint8_t Type = 0;
  uint8_t Role = 0;
  uint16_t FileIdx = 0;       // the item's 0-based index in the initiator's batch
  uint32_t Seq = 0;           // meaning per type
  uint32_t NonceCounter = 0;  // the sender's counter, 1 for its first frame

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// An opened frame; Payload is a buffer of its own.
struct Frame {
  uint8_t Type = 0;
  uint8_t Role = 0;
  uint16_t FileIdx = 0;
  uint32_t Seq = 0;
  uint32_t NonceCounter = 0;
  Bytes Payload;

  [[nodiscard]] FrameHeader header() const { return {Type, Role, FileIdx, Seq, NonceCounter}; }
};

// An opened frame whose payload stays where it was opened: valid as long as
// the datagram's buffer is.
struct FrameView {
  uint8_t Type = 0;
  uint8_t Role = 0;
  uint16_t FileIdx = 0;
  uint32_t Seq = 0;
  uint32_t NonceCounter = 0;
  std::span<const uint8_t> Payload;

  [[nodiscard]] FrameHeader header() const { return {Type, Role, FileIdx, Seq, NonceCounter}; }
  [[nodiscard]] static FrameView Of(const Frame& f) {
    return {f.Type, f.Role, f.FileIdx, f.Seq, f.NonceCounter, f.Payload};
  }
  // The frame with a copy of the payload.
  [[nodiscard]] Frame ToFrame() const {
    return {Type, Role, FileIdx, Seq, NonceCounter, Bytes(Payload.begin(), Payload.end())};
  }
};

// The 16 header bytes.
[[nodiscard]] std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& h);

// The header of a received datagram, checked in this order: at least 32 bytes
// ("frame too short"), the magic ("invalid frame magic"), a valid role
// ("invalid role 0x03"). The type is not checked.
[[nodiscard]] Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t> datagram);

// role, three zero bytes, Seq, NonceCounter.
[[nodiscard]] FrameNonce buildFrameNonce(uint8_t role, uint32_t seq, uint32_t nonce_counter);

// The error of a counter whose last value is spent.
extern const Error ErrNonceCounterExhausted;  // "p2p: nonce counter exhausted"

// One side's frame counter for one session. Values start at 1 and are never
// handed out twice: after 2^32 − 1 every call fails. Not safe for concurrent
// use; a session seals from one task.
class FrameNonceCounter {
 public:
  FrameNonceCounter() = default;

  // The next unused value, or ErrNonceCounterExhausted.
  [[nodiscard]] Result<uint32_t> Next();
  // The value handed out last; 0 before the first.
  [[nodiscard]] uint32_t Last() const { return last_; }

  // A counter whose values up to last count as spent (tests of the limit,
  // fuzzing and benchmarks; a session starts from the default).
  [[nodiscard]] static FrameNonceCounter StartingAfter(uint32_t last);

 private:
  uint32_t last_ = 0;
};

class SessionAEAD;

// The session's cipher; fails only when OpenSSL cannot make it.
[[nodiscard]] Result<SessionAEAD> NewSessionAEAD(const SessionKey& key);

// One frame of exactly 32 + payload.size() bytes, ready to send, sealed with
// the counter's next value. Fails when the counter is exhausted (nothing is
// sealed then) or the role is neither 1 nor 2.
[[nodiscard]] Result<Bytes> SealFrame(SessionAEAD& aead, uint8_t type, uint8_t role,
                                      uint16_t file_idx, uint32_t seq, FrameNonceCounter& counter,
                                      std::span<const uint8_t> payload);

// SealFrame into out, which must hold 32 + payload.size() bytes: the
// frame's length. payload may not overlap out.
[[nodiscard]] Result<size_t> SealFrameInto(SessionAEAD& aead, uint8_t type, uint8_t role,
                                           uint16_t file_idx, uint32_t seq,
                                           FrameNonceCounter& counter,
                                           std::span<const uint8_t> payload,
                                           std::span<uint8_t> out);

// Checks the header (ParseFrameHeader), then opens the payload with the
// rebuilt nonce and the header as additional data; a frame sealed with
// another key or altered anywhere after the role fails with
// "decrypt frame: ...". Receivers neither check nor order by the counter.
[[nodiscard]] Result<Frame> OpenFrame(SessionAEAD& aead, std::span<const uint8_t> datagram);

// OpenFrame without a copy: the payload is decrypted over its ciphertext
// and the view points into datagram. The checks and errors are OpenFrame's;
// after a failed open the bytes behind the header are no longer the
// datagram's.
[[nodiscard]] Result<FrameView> OpenFrameInPlace(SessionAEAD& aead, std::span<uint8_t> datagram);

// AES-256-GCM under one session key, with one cipher context for sealing
// and one for opening, each keyed once and then only given a new nonce per
// frame. Not safe for concurrent use.
class SessionAEAD {
 public:
  SessionAEAD(SessionAEAD&&) noexcept;
  SessionAEAD& operator=(SessionAEAD&&) noexcept;
  SessionAEAD(const SessionAEAD&) = delete;
  SessionAEAD& operator=(const SessionAEAD&) = delete;
  ~SessionAEAD();

 private:
  struct Impl;
  explicit SessionAEAD(std::unique_ptr<Impl> impl);

  friend Result<SessionAEAD> NewSessionAEAD(const SessionKey& key);
  friend Result<Bytes> SealFrame(SessionAEAD& aead, uint8_t type, uint8_t role, uint16_t file_idx,
                                 uint32_t seq, FrameNonceCounter& counter,
                                 std::span<const uint8_t> payload);
  friend Result<Frame> OpenFrame(SessionAEAD& aead, std::span<const uint8_t> datagram);
  friend Result<size_t> SealFrameInto(SessionAEAD& aead, uint8_t type, uint8_t role,
                                      uint16_t file_idx, uint32_t seq, FrameNonceCounter& counter,
                                      std::span<const uint8_t> payload, std::span<uint8_t> out);
  friend Result<FrameView> OpenFrameInPlace(SessionAEAD& aead, std::span<uint8_t> datagram);

  std::unique_ptr<Impl> impl_;
};

}  // namespace murvane::p2p
