// The relay server's config file: its device groups with their bearer
// tokens and the server-wide storage bounds.
//
//   {"groups":[{"id":"home","token":"…"}],"max_offline_total_mb":2048,"max_item_mb":4096}
//
// A missing file is created (mode 0600) with one group "default" and a
// fresh random token. A file that others than its owner can read is
// refused, since it holds every group's secret; so are unknown shapes,
// group ids off their pattern, tokens shorter than 16 characters or with
// white space or control characters, and two groups with one id or token.
// Refusals carry ErrBadConfig, so that the caller can tell them from a
// disk failure.
//
//   auto cfg = relayd::LoadOrCreateConfig(dir / "relay.json");
//   if (!cfg) return cfg.error().Is(relayd::ErrBadConfig) ? 2 : 1;
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace murvane::relayd {

extern const Error ErrBadConfig;

inline constexpr size_t kMinTokenLength = 16;

struct GroupEntry {
  std::string id;
  std::string token;
};

struct RelayConfig {
  std::vector<GroupEntry> groups;
  int64_t max_offline_total_mb = 2048;  // staged bytes of all groups together
  int64_t max_item_mb = 4096;           // the largest single upload
};

[[nodiscard]] Result<RelayConfig> LoadOrCreateConfig(const std::filesystem::path& path);
// Parses and checks a config's text (the file's mode is not looked at).
[[nodiscard]] Result<RelayConfig> ParseConfig(std::string_view text);

}  // namespace murvane::relayd
