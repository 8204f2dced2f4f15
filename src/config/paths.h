// Where config.json lives.
//
// AppDataDir is "Murvane" inside LOCALAPPDATA when that is set (white space
// trimmed), else inside the per-user configuration folder ($XDG_CONFIG_HOME,
// else $HOME/.config). PortableConfigPath is the config.json beside the
// running executable, imported on a first run.
//
//   auto path = config::DefaultConfigPath();
//   if (!path) return Fail(path.error());
//   auto opened = config::OpenStore(*path, config::PortableConfigPath());
#pragma once

#include <filesystem>

#include "core/result.h"

namespace murvane::config {

inline constexpr const char* kAppDirName = "Murvane";
inline constexpr const char* kConfigFileName = "config.json";

[[nodiscard]] Result<std::filesystem::path> AppDataDir();
// AppDataDir joined with "config.json"; AppDataDir's error unchanged.
[[nodiscard]] Result<std::filesystem::path> DefaultConfigPath();
// "config.json" beside the executable; empty when its path is unknown.
[[nodiscard]] std::filesystem::path PortableConfigPath();

}  // namespace murvane::config
