// The vocabulary of item kinds and sync sources.
//
// Every item of a transfer has one of four kinds; a header or record that
// names another kind is refused. The sync source tells whether an item came
// from the sender's clipboard; anything unknown counts as a share.
//
//   auto kind = NormalizeKind(" TEXT ");          // "text"
//   NormalizeKind("audio").error().message();     // invalid kind "audio"
//   NormalizeSyncSource("Clipboard");             // "clipboard"
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::protocol {

inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";

inline constexpr std::string_view kSyncSourceClipboard = "clipboard";
inline constexpr std::string_view kSyncSourceShare = "share";

// Trims and lower-cases kind; "" becomes "file". Fails with
// `invalid kind "<value>"` for anything outside the four kinds.
[[nodiscard]] Result<std::string> NormalizeKind(std::string_view kind);

// "clipboard" (after trimming and lower-casing) or else "share".
[[nodiscard]] std::string NormalizeSyncSource(std::string_view source);

}  // namespace murvane::protocol
