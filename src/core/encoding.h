// Hex and Base64 encodings.
//
//   HexEncode(bytes);            // lower-case
//   Base64UrlEncode(bytes);      // unpadded, URL-safe alphabet
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murvane {

using Bytes = std::vector<uint8_t>;

[[nodiscard]] std::span<const uint8_t> AsBytes(std::string_view s);

[[nodiscard]] std::string HexEncode(std::span<const uint8_t> data);
[[nodiscard]] inline std::string HexEncode(std::string_view data) {
  return HexEncode(AsBytes(data));
}
// Accepts either letter case; fails on odd length or a non-hex character.
[[nodiscard]] Result<Bytes> HexDecode(std::string_view text);
// True when text is exactly n lower-case hex digits.
[[nodiscard]] bool IsLowerHex(std::string_view text, size_t n);

// Standard alphabet with "=" padding.
[[nodiscard]] std::string Base64Encode(std::span<const uint8_t> data);
[[nodiscard]] Result<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding.
[[nodiscard]] std::string Base64UrlEncode(std::span<const uint8_t> data);
[[nodiscard]] Result<Bytes> Base64UrlDecode(std::string_view text);

}  // namespace murvane
