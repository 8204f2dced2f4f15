// The staging area of this process and the guard on every receive folder.
//
// Received items are staged in "staging" of the application data folder and
// published into the receive folder later; pruning removes whole run
// folders of the staging area, so a receive folder inside it would lose its
// files. A receive folder must therefore be absolute and lie outside the
// staging folder, also once links are followed; it is created when missing
// and, when the user picks it, probed for writing.
//
//   auto staging = app::openWindowsStaging(appData, getConfig);
//   auto root = (*staging)->Root();
//   if (auto st = app::prepareReceiveDir(root, chosen, true); !st) show(st.error().message());
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/result.h"
#include "receiver/cache_manager.h"

namespace murvane::app {

inline constexpr std::string_view kWriteProbePrefix = ".murvane-write-";

// Opens the staging area in appData / "staging" with both receive-folder
// hooks; fails (and closes it again) while the configured receive folder
// breaks the rule.
[[nodiscard]] Result<std::unique_ptr<receiver::Staging>> openWindowsStaging(
    const std::filesystem::path& appData, std::function<config::Config()> getConfig);

// Whether folder may serve as a receive folder beside the run folder root:
// absolute, and neither as written nor resolved inside root's parent.
[[nodiscard]] Status outsideWindowsStaging(const std::filesystem::path& root,
                                           const std::string& folder);

// The path the system reports for the opened file or folder, with every
// link resolved.
[[nodiscard]] Result<std::string> finalWindowsPath(const std::string& path);

// The folder checked, created with its parents (0700) and resolved; the
// resolved form is checked again.
[[nodiscard]] Result<std::string> resolveReceiveDir(const std::filesystem::path& root,
                                                    const std::string& folder);

// resolveReceiveDir, then, with probe, a probe file made and removed in the
// folder: "接收目录不可写，请重新选择" when it cannot be made.
[[nodiscard]] Status prepareReceiveDir(const std::filesystem::path& root, const std::string& folder,
                                       bool probe);

// prepareReceiveDir without the probe, then the folder shown by the shell
// (open, by default platform::OpenShell).
[[nodiscard]] Status openReceiveDir(const std::filesystem::path& root, const std::string& folder,
                                    const std::function<Status(const std::string&)>& open = {});

}  // namespace murvane::app
