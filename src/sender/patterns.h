// The shapes of identifiers that several steps of a send check: a 32-digit
// and a 64-digit lower-case hexadecimal text, and a token of 1 to 128
// letters, digits, "_" or "-".
//
//   if (!sender::IsHex32(noticeKey)) noticeKey = fresh();
#pragma once

#include <string_view>

namespace murvane::sender {

// ^[a-f0-9]{32}$
[[nodiscard]] bool IsHex32(std::string_view s);
// ^[0-9a-f]{64}$
[[nodiscard]] bool IsHex64(std::string_view s);
// ^[A-Za-z0-9_-]{1,128}$
[[nodiscard]] bool IsIDToken(std::string_view s);

}  // namespace murvane::sender
