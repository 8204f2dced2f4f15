// The payloads that frames carry: content chunks, the selective
// acknowledgement (SACK), the end of a file and its receipt, the FILE_START
// metadata and the responder's route reply.
//
// Binary payloads are fixed-size and big-endian; every encoder is the exact
// inverse of its decoder, and a decoder refuses any other length. The JSON
// payloads are written with their keys in wire order by core's writer and
// read strictly (wrong types refused, unknown keys ignored).
//
//   auto sack = p2p::EncodeSACK(next, bitmap, window);       // 40 bytes
//   auto got = p2p::DecodeSACK(frame.Payload);               // got->Next == next
//   std::string start = p2p::EncodeFileStart(meta, policy, false);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/routes.h"
#include "core/crypto.h"
#include "core/result.h"

namespace murvane::p2p {

// DATA: chunk k holds content bytes 1200·k to 1200·k + 1199; only the last
// chunk of a file is shorter, and an empty file has none.
inline constexpr size_t kChunkSize = 1200;
// A full DATA frame, the largest frame the tunnel sends.
inline constexpr size_t kMaxFrameSize = 1232;

// The number of DATA chunks of a file of length bytes: the Seq of its
// FILE_END.
[[nodiscard]] constexpr uint64_t ChunkCount(uint64_t length) {
  return length / kChunkSize + (length % kChunkSize != 0 ? 1 : 0);
}

// SACK: the next expected chunk (every lower one is held), a bitmap of the
// 256 chunks after it held out of order (bit i, least significant first in
// byte i / 8, is chunk next + 1 + i) and the receive window in chunks.
inline constexpr size_t kSACKPayloadSize = 40;
inline constexpr size_t kSACKBitmapSize = 32;
using SACKBitmap = std::array<uint8_t, kSACKBitmapSize>;

struct SACKPayload {
  uint32_t Next = 0;
  uint32_t Window = 0;
  SACKBitmap Bitmap{};
};

[[nodiscard]] std::array<uint8_t, kSACKPayloadSize> EncodeSACK(uint32_t next,
                                                               const SACKBitmap& bitmap,
                                                               uint32_t window);
// Fails with "invalid SACK payload length N" unless exactly 40 bytes.
[[nodiscard]] Result<SACKPayload> DecodeSACK(std::span<const uint8_t> payload);

// FILE_END: the content length, then the SHA-256 digest of the content.
inline constexpr size_t kFileEndPayloadSize = 40;

struct FileEndPayload {
  uint64_t Length = 0;
  Sha256Digest SHA256{};
};

[[nodiscard]] std::array<uint8_t, kFileEndPayloadSize> EncodeFileEnd(uint64_t length,
                                                                     const Sha256Digest& digest);
// Fails with "invalid FILE_END payload length N" unless exactly 40 bytes.
[[nodiscard]] Result<FileEndPayload> DecodeFileEnd(std::span<const uint8_t> payload);

// FILE_END_ACK: one status byte.
inline constexpr uint8_t FileEndAckDelivered = 0;  // received, verified and handed over
inline constexpr uint8_t FileEndAckFailed = 1;     // the receiver could not take it
// The status of a receipt; nullopt unless the payload is exactly one byte.
[[nodiscard]] std::optional<uint8_t> DecodeFileEndAck(std::span<const uint8_t> payload);

// FILE_START: the item's metadata, keys in this order, all always written.
struct FileStartMeta {
  std::string BatchID;         // "batch_id"
  int64_t BatchIndex = 0;      // "batch_index"
  int64_t BatchTotal = 0;      // "batch_total"
  std::string FromDeviceID;    // "from_device_id"
  std::string FromDeviceName;  // "from_device_name"
  std::string ToDeviceID;      // "to_device_id"
  std::string Kind;            // "kind": "text", "image", "video" or "file"
  std::string Filename;        // "filename"
  std::string MimeType;        // "mime_type"
  int64_t Size = 0;            // "size": content bytes
  std::string SyncSource;      // "sync_source": normalised by the sender

  friend bool operator==(const FileStartMeta&, const FileStartMeta&) = default;
};

// The FILE_START payload: the metadata, then "policy" (the sender's route
// policy for the receiver) when given, then "explicit_pull": true when set.
[[nodiscard]] std::string EncodeFileStart(const FileStartMeta& meta,
                                          const std::optional<config::Policy>& policy,
                                          bool explicit_pull);
// The metadata of a FILE_START payload; other keys are ignored.
[[nodiscard]] Result<FileStartMeta> DecodeFileStartMeta(std::span<const uint8_t> payload);

// The code of a route reply that refuses peer-to-peer items from the sender.
inline constexpr std::string_view RouteDisabledCode = "ROUTE_DISABLED";

// The responder's optional answer in FILE_START_ACK or CLOSE.
struct routeReply {
  std::optional<config::Policy> Policy;  // "policy", left out when absent
  std::string Code;                      // "code", left out when empty
};

// {"policy":…,"code":…} with absent or empty keys left out ("{}" for none).
[[nodiscard]] std::string EncodeRouteReply(const routeReply& reply);
// Reads "policy" and "code" of any JSON object (a FILE_START payload too).
[[nodiscard]] Result<routeReply> DecodeRouteReply(std::span<const uint8_t> payload);

}  // namespace murvane::p2p
