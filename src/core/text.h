// UTF-8 text helpers with Unicode semantics (through ICU): white space,
// lower case and printable characters follow Unicode, not ASCII, and invalid
// UTF-8 is handled byte by byte the same way everywhere.
//
//   TrimSpace("\u3000 name \n");  // "name"
//   ToLower("ÄRGER");             // "ärger"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murvane {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t width;   // bytes consumed: 1 for an invalid sequence, 0 at the end
};

// Decodes the rune starting at s[pos]. Overlong forms, surrogates and values
// above U+10FFFF are invalid and consume one byte.
[[nodiscard]] DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Appends r as UTF-8 (an invalid rune becomes U+FFFD).
void AppendRune(std::string& out, char32_t r);
[[nodiscard]] bool ValidUtf8(std::string_view s);
// Number of runes (an invalid byte counts as one).
[[nodiscard]] size_t RuneCount(std::string_view s);

// Unicode White_Space property.
[[nodiscard]] bool IsSpace(char32_t r);
// Printable: categories L, M, N, P, S and the ASCII space.
[[nodiscard]] bool IsPrint(char32_t r);

// Removes leading and trailing Unicode white space.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
// Simple Unicode lower-casing per rune; invalid bytes become U+FFFD unless
// the text is plain ASCII.
[[nodiscard]] std::string ToLower(std::string_view s);
// True when s holds a Unicode white-space rune anywhere.
[[nodiscard]] bool ContainsSpace(std::string_view s);
// ASCII-only case-insensitive comparison (header names, schemes).
[[nodiscard]] bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace murvane
