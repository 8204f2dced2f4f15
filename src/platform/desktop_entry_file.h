// Reading desktop entry files as the desktop reads them: the text of a
// regular file (a folder or another kind of file is refused before it is
// opened, so a FIFO never blocks), and its [Desktop Entry] group with
// string values unescaped by GLib's key file rules.
//
//   auto text = platform::ReadEntryFile(path);       // ErrNotExist when missing
//   auto keys = platform::ParseDesktopEntry(*text);  // nullopt: not a key file
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::platform {

using DesktopEntryKeys = std::map<std::string, std::string>;

// At most 1 MiB; an entry is never larger.
[[nodiscard]] Result<std::string> ReadEntryFile(const std::filesystem::path& path);

// The keys of [Desktop Entry] without a locale; an empty map when the
// group is missing; nullopt when text is not a key file.
[[nodiscard]] std::optional<DesktopEntryKeys> ParseDesktopEntry(std::string_view text);

// A boolean value as GLib reads it ("true" or "1").
[[nodiscard]] bool EntryTrue(const DesktopEntryKeys& keys, const std::string& key);
[[nodiscard]] bool EntryFalse(const DesktopEntryKeys& keys, const std::string& key);

}  // namespace murvane::platform
