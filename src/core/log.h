// The process-wide logger.
//
// Until InitLogger succeeds, lines go to standard error. InitLogger points
// the logger at a file that is emptied first when larger than 2 MiB and
// opened for appending with mode 0600; every line starts with the local date
// and the time of day with microseconds ("2026/12/30 07:01:24.123456 ...").
// Never log a token, key or other secret.
//
//   Logf("LAN HTTPS receiver listening on port {}", port);
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace murvane {

inline constexpr uintmax_t kLogTruncateBytes = 2 * 1024 * 1024;

// True when the file is open and in use; false leaves logging on stderr.
bool InitLogger(const std::filesystem::path& path);
// Flushes and goes back to standard error.
void CloseLogger();
// Writes one line.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace murvane
