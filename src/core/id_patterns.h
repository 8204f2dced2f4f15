// The shape of the word identifiers every channel exchanges: device ids,
// transfer, receipt and offer session ids, group ids. Such an id holds only
// letters, digits, "_" and "-", so it is safe in a path, a file name or a
// URL without escaping. Hexadecimal ids are IsLowerHex (core/encoding.h).
//
//   if (!IsIDToken(meta.transfer_id)) return Fail("bad transfer id");
//   if (!IsIDToken(group, 64)) ...;   // ^[A-Za-z0-9_-]{1,64}$
#pragma once

#include <cstddef>
#include <string_view>

namespace murvane {

// ^[A-Za-z0-9_-]{1,maxLen}$ (ASCII letters only).
[[nodiscard]] bool IsIDToken(std::string_view s, size_t maxLen = 128);

}  // namespace murvane
