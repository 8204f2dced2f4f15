// RuntimeDir: the folder where this user's running instance keeps its lock
// and its local sockets.
//
// "$XDG_RUNTIME_DIR/Murvane" when XDG_RUNTIME_DIR is an absolute path to a
// folder that belongs to this user; otherwise "run" in the application data
// folder. EnsureRuntimeDir creates it with its parents (0700), insists that
// it is a real folder (not a link) owned by this user, and tightens looser
// modes, so that no other user can plant or read what lives there.
//
//   auto dir = platform::EnsureRuntimeDir(platform::RuntimeDirFor(appData));
//   if (!dir) Logf("single-instance lock unavailable: {}", dir.error().message());
#pragma once

#include <filesystem>

#include "core/result.h"

namespace murvane::platform {

// Where the runtime folder is (nothing is created).
[[nodiscard]] std::filesystem::path RuntimeDirFor(const std::filesystem::path& appDataDir);

// Creates dir when missing and checks it as described above; dir on success.
[[nodiscard]] Result<std::filesystem::path> EnsureRuntimeDir(const std::filesystem::path& dir);

// Checks an existing dir without creating or changing anything: a real
// folder of this user, no looser than 0700. Clients use it, which never
// create the folder.
[[nodiscard]] bool UsableRuntimeDir(const std::filesystem::path& dir);

}  // namespace murvane::platform
