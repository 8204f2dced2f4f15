// Test seam of the config file writer.
#pragma once

#include <filesystem>
#include <functional>

namespace murvane::config::internal {

// Replaces the rename of the temporary file over config.json; the function
// returns 0 or an errno value. nullptr restores the real rename.
void SetRenameForTesting(
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename);

}  // namespace murvane::config::internal
