// The header codec: free text (file and device names, messages) in HTTP
// header values, strict decimal numbers, and the TransferMeta of a push built
// from its X-Murvane- request headers.
//
// EncodeHeaderValue percent-encodes everything but ASCII letters, digits and
// "-_.~", so the value is plain ASCII and never holds "+" or a blank.
// DecodeHeaderValue also reads values written by clients that encode a space
// as "+"; a malformed escape leaves the value as received.
//
//   Headers h{{kHeaderKind, "text"}, {kHeaderFilename, EncodeHeaderValue("a b.txt")}};
//   auto meta = ParseTransferMetaFromHeaders(h, "lan");
//   if (!meta) return ErrorResponse{.code = "INVALID_HEADERS", .error = meta.error().message()};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "protocol/headers.h"
#include "protocol/records.h"

namespace murvane::protocol {

[[nodiscard]] std::string EncodeHeaderValue(std::string_view text);
[[nodiscard]] std::string DecodeHeaderValue(std::string_view value);

// Percent-decoding: "%XX" becomes the byte XX (either letter case). With
// plus_is_space a "+" becomes a blank, else it stays "+". nullopt when a "%"
// is not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view value, bool plus_is_space);

// A decimal integer as HTTP peers write it: an optional "+" or "-", then one
// or more ASCII digits, within int64; nothing else (no blanks, no "_").
[[nodiscard]] std::optional<int64_t> ParseDecimalInt64(std::string_view text);

// The item record of a push, from its headers: kind, batch position, size,
// names, ids, MIME type and sync source; mode is the caller's; created_at
// and, when the push names no batch, the batch id "b_<unix nanoseconds>"
// come from clock. The first bad header fails the whole parse with a message
// that names it ("invalid X-Murvane-Size: \"-2\"").
[[nodiscard]] Result<TransferMeta> ParseTransferMetaFromHeaders(const Headers& h,
                                                                std::string_view mode,
                                                                Clock& clock = SystemClock());

}  // namespace murvane::protocol
