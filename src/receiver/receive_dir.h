// The application's receive folder rules and the start-up of the staging
// area with them.
//
// A receive folder must be absolute ("请选择完整保存路径") and must not lie
// inside the staging root, neither as written nor once links are resolved
// ("收件目录不能设为临时目录"): pruning removes whole run folders, and a
// receive folder among them would lose the user's files. OpenStaging makes
// the staging area, installs both hooks on it and refuses to start while the
// configured folder breaks the rule.
//
//   auto get_config = receiver::MakeGetConfig(store, app_data);
//   auto staging = receiver::OpenStaging(app_data, get_config);
//   if (!staging) return Fail(Error::Wrap("init cache manager", staging.error()));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/store.h"
#include "core/result.h"
#include "receiver/cache_manager.h"

namespace murvane::receiver {

inline constexpr const char* kDefaultReceiveDirName = "Received";

// app_data / "Received".
[[nodiscard]] std::filesystem::path DefaultReceiveDir(const std::filesystem::path& app_data);

// The store's snapshot with an empty ReceiveDir replaced by the default.
[[nodiscard]] std::function<config::Config()> MakeGetConfig(const config::Store& store,
                                                            std::filesystem::path app_data);

// The shared test of a receive folder; the folder with links resolved as far
// as it exists. Fails also when resolving fails for another reason than the
// folder's absence.
[[nodiscard]] Result<std::filesystem::path> CheckReceiveDir(
    std::string_view dir, const std::filesystem::path& staging_root);

// The test, then the folder created (0700); its fully resolved path.
[[nodiscard]] Result<std::string> PrepareReceiveDirIn(std::string_view dir,
                                                      const std::filesystem::path& staging_root);

// Sets PrepareReceiveDir and BeforePrune on the staging area; BeforePrune
// tests the receive folder that get_config returns.
void InstallReceiveDirHooks(Staging& staging, std::function<config::Config()> get_config);

// NewStaging at app_data / "staging" with both hooks, then one BeforePrune:
// when it fails the staging area is closed and the error returned.
[[nodiscard]] Result<std::unique_ptr<Staging>> OpenStaging(
    const std::filesystem::path& app_data, std::function<config::Config()> get_config);

}  // namespace murvane::receiver
