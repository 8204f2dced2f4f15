// Texts cut to the fixed UTF-16 fields of the notification area: tooltip
// 128 units, balloon title 64, balloon text 256, each with its terminating
// NUL. A cut never leaves half of a surrogate pair behind: a lead
// surrogate that would end the field is dropped with the rest. A text
// holding a NUL cannot be converted and gives an empty field.
//
//   shell::copyUTF16(field, text);                        // the fixed array
//   std::string shown = shell::clipUTF16(title, shell::kTitleUnits);
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace murvane::shell {

inline constexpr size_t kTooltipUnits = 128;
inline constexpr size_t kTitleUnits = 64;
inline constexpr size_t kTextUnits = 256;

// Fills dst; units behind the copied ones keep their content. Invalid
// UTF-8 becomes U+FFFD.
void copyUTF16(std::span<char16_t> dst, std::string_view text);

// What a field of `units` units (with the NUL) shows of text, as UTF-8.
[[nodiscard]] std::string clipUTF16(std::string_view text, size_t units);

}  // namespace murvane::shell
