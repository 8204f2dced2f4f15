/*
 * Resolves the configuration file's location from environment variables, and a second one from the
 * path of the running executable. Nothing here creates a folder or checks that a file exists.
 */
#include "config/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/text.h"

namespace murvane::config {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, which must not reach std::string. Unset and empty
  // look the same to callers.
  return v ? std::string(v) : std::string();
}

// The per-user configuration folder of the desktop.
Result<std::filesystem::path> UserConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) {
      return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    return std::filesystem::path(home) / ".config";
  }
  if (!std::filesystem::path(dir).is_absolute()) {
    return Fail("path in $XDG_CONFIG_HOME is relative");
  }
  return std::filesystem::path(dir);
}

}  // namespace

Result<std::filesystem::path> AppDataDir() {
  // Copied into a string of its own because Env's temporary is gone after this statement. A blank
  // value counts as unset.
  std::string local = std::string(TrimSpace(Env("LOCALAPPDATA")));
  if (!local.empty()) {
    return std::filesystem::path(local) / kAppDirName;
  }
  auto dir = UserConfigDir();
  if (!dir) {
    return Fail(Error::Wrap("resolve user config dir", dir.error()));
  }
  return *dir / kAppDirName;
}

Result<std::filesystem::path> DefaultConfigPath() {
  auto dir = AppDataDir();
  if (!dir) {
    return Fail(dir.error());
  }
  return *dir / kConfigFileName;
}

std::filesystem::path PortableConfigPath() {
  std::error_code ec;
  // On Linux this link names the running executable. The error_code overload reports failure
  // without throwing, and the caller gets an empty path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    return {};
  }
  return exe.parent_path() / kConfigFileName;
}

}  // namespace murvane::config
