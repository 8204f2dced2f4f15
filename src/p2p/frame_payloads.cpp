/*
 * Converts frame payloads to bytes and back in two ways. The SACK and FILE_END codecs copy fields
 * to and from fixed offsets, and their decoders check the exact length first, so the reads that
 * follow stay inside the span. The FILE_START and route reply codecs go through an ordered JSON
 * object; their decoders share ParseObject, then read field by field until one fails. No state is
 * kept between calls, and a payload that does not decode comes back as an error, or as nullopt for
 * the one-byte receipt.
 */
#include "p2p/frame_payloads.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "config/config_json.h"
#include "core/json.h"
#include "p2p/frame_internal.h"

namespace murvane::p2p {

using internal::GetU32;
using internal::GetU64;
using internal::PutU32;
using internal::PutU64;

namespace {

// Borrows the bytes without a copy or a terminating zero, so the view must not outlive the
// payload.
std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JSON payload as an object; a JSON null reads as the empty object.
Result<OrderedJson> ParseObject(std::span<const uint8_t> payload, std::string_view what,
                                std::string_view record) {
  auto parsed = ParseJson(AsText(payload));
  if (!parsed) {
    return Fail(Error::Wrap(what, parsed.error()));
  }
  if (auto st = RequireObject(*parsed, record); !st) {
    return Fail(Error::Wrap(what, st.error()));
  }
  // May still hold a null rather than an object, so both callers test is_null() before they read a
  // field.
  return parsed;
}

}  // namespace

std::array<uint8_t, kSACKPayloadSize> EncodeSACK(uint32_t next, const SACKBitmap& bitmap,
                                                 uint32_t window) {
  std::array<uint8_t, kSACKPayloadSize> out{};
  PutU32(out.data(), next);
  // Bytes 4 to 35. With next = 10 and only chunk 12 held beyond it, i is 1, so byte 4 of the
  // payload is 0x02.
  std::memcpy(out.data() + 4, bitmap.data(), bitmap.size());
  PutU32(out.data() + 36, window);
  return out;
}

Result<SACKPayload> DecodeSACK(std::span<const uint8_t> payload) {
  if (payload.size() != kSACKPayloadSize) {
    return Fail(fmt::format("invalid SACK payload length {}", payload.size()));
  }
  SACKPayload sack;
  sack.Next = GetU32(payload.data());
  std::memcpy(sack.Bitmap.data(), payload.data() + 4, sack.Bitmap.size());
  // Window comes last on the wire but second in the struct, so the fields are read one at a time
  // rather than copied as a block.
  sack.Window = GetU32(payload.data() + 36);
  return sack;
}

std::array<uint8_t, kFileEndPayloadSize> EncodeFileEnd(uint64_t length,
                                                       const Sha256Digest& digest) {
  std::array<uint8_t, kFileEndPayloadSize> out{};
  // The length fills bytes 0 to 7 and the digest bytes 8 to 39: a length of 2500 ends in 09 c4.
  PutU64(out.data(), length);
  std::memcpy(out.data() + 8, digest.data(), digest.size());
  return out;
}

Result<FileEndPayload> DecodeFileEnd(std::span<const uint8_t> payload) {
  // A SACK payload is also 40 bytes, so this check cannot tell the two apart; the caller has to
  // choose the decoder by frame type.
  if (payload.size() != kFileEndPayloadSize) {
    return Fail(fmt::format("invalid FILE_END payload length {}", payload.size()));
  }
  FileEndPayload end;
  end.Length = GetU64(payload.data());
  std::memcpy(end.SHA256.data(), payload.data() + 8, end.SHA256.size());
  return end;
}

std::optional<uint8_t> DecodeFileEndAck(std::span<const uint8_t> payload) {
  if (payload.size() != 1) {
    return std::nullopt;
  }
  // Values other than the two defined statuses are passed on too, so the caller decides what they
  // mean.
  return payload[0];
}

std::string EncodeFileStart(const FileStartMeta& meta, const std::optional<config::Policy>& policy,
                            bool explicit_pull) {
  OrderedJson o = OrderedJson::object();
  // The object keeps insertion order, so the order of these assignments is the order on the wire;
  // moving one changes the bytes sent.
  o["batch_id"] = meta.BatchID;
  o["batch_index"] = meta.BatchIndex;
  o["batch_total"] = meta.BatchTotal;
  o["from_device_id"] = meta.FromDeviceID;
  o["from_device_name"] = meta.FromDeviceName;
  o["to_device_id"] = meta.ToDeviceID;
  o["kind"] = meta.Kind;
  o["filename"] = meta.Filename;
  o["mime_type"] = meta.MimeType;
  o["size"] = meta.Size;
  o["sync_source"] = meta.SyncSource;
  if (policy) {
    o["policy"] = config::ToJson(*policy);
  }
  if (explicit_pull) {
    o["explicit_pull"] = true;
  }
  return WriteJson(o);
}

Result<FileStartMeta> DecodeFileStartMeta(std::span<const uint8_t> payload) {
  constexpr std::string_view kRecord = "FileStartMeta";
  auto o = ParseObject(payload, "decode FILE_START", kRecord);
  if (!o) {
    return Fail(o.error());
  }
  FileStartMeta m;
  // A null payload succeeds with empty strings and zero numbers.
  if (o->is_null()) {
    return m;
  }
  // Each later read runs only while st holds, so the first bad field supplies the error and the
  // partly filled m is dropped.
  Status st = ReadField(*o, "batch_id", m.BatchID, kRecord);
  if (st) st = ReadField(*o, "batch_index", m.BatchIndex, kRecord);
  if (st) st = ReadField(*o, "batch_total", m.BatchTotal, kRecord);
  if (st) st = ReadField(*o, "from_device_id", m.FromDeviceID, kRecord);
  if (st) st = ReadField(*o, "from_device_name", m.FromDeviceName, kRecord);
  if (st) st = ReadField(*o, "to_device_id", m.ToDeviceID, kRecord);
  if (st) st = ReadField(*o, "kind", m.Kind, kRecord);
  if (st) st = ReadField(*o, "filename", m.Filename, kRecord);
  if (st) st = ReadField(*o, "mime_type", m.MimeType, kRecord);
  if (st) st = ReadField(*o, "size", m.Size, kRecord);
  if (st) st = ReadField(*o, "sync_source", m.SyncSource, kRecord);
  if (!st) {
    return Fail(Error::Wrap("decode FILE_START", st.error()));
  }
  return m;
}

std::string EncodeRouteReply(const routeReply& reply) {
  OrderedJson o = OrderedJson::object();
  if (reply.Policy) {
    o["policy"] = config::ToJson(*reply.Policy);
  }
  if (!reply.Code.empty()) {
    o["code"] = reply.Code;
  }
  return WriteJson(o);
}

// EncodeFileStart stores the sender's policy under the same "policy" key, which lets this decoder
// read it from there; renaming the key in one place breaks the other.
Result<routeReply> DecodeRouteReply(std::span<const uint8_t> payload) {
  constexpr std::string_view kRecord = "routeReply";
  auto o = ParseObject(payload, "decode route reply", kRecord);
  if (!o) {
    return Fail(o.error());
  }
  routeReply reply;
  if (o->is_null()) {
    return reply;
  }
  Status st = ReadField(*o, "policy", reply.Policy, kRecord);
  if (st) st = ReadField(*o, "code", reply.Code, kRecord);
  if (!st) {
    return Fail(Error::Wrap("decode route reply", st.error()));
  }
  return reply;
}

}  // namespace murvane::p2p
