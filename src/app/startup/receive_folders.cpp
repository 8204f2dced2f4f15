#include "app/startup/receive_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "app/startup/startup_messages.h"
#include "core/crypto.h"
#include "core/files.h"
#include "platform/shell.h"
#include "receiver/receive_dir.h"

namespace murvane::app {

namespace fs = std::filesystem;

Result<std::unique_ptr<receiver::Staging>> openWindowsStaging(
    const fs::path& appData, std::function<config::Config()> getConfig) {
  // The receiver's opening installs the same two hooks: BeforePrune checks
  // the configured folder against the whole staging folder and
  // PrepareReceiveDir creates and resolves the folder before publishing.
  return receiver::OpenStaging(appData, std::move(getConfig));
}

Status outsideWindowsStaging(const fs::path& root, const std::string& folder) {
  // The area to keep clear is the staging folder, the parent of this run's
  // folder: other runs' folders are pruned too.
  auto checked = receiver::CheckReceiveDir(folder, root.parent_path());
  if (!checked) {
    return Fail(checked.error());
  }
  return Ok();
}

Result<std::string> finalWindowsPath(const std::string& path) {
  // O_PATH opens folders and files alike without needing read access; the
  // descriptor's link in /proc names the object itself, links resolved.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string name(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
  int err = errno;
  ::close(fd);
  if (n < 0) {
    return Fail(PathError("final path", path, err));
  }
  if (static_cast<size_t>(n) >= name.size()) {
    return Fail(PathError("final path", path, ENAMETOOLONG));
  }
  name.resize(static_cast<size_t>(n));
  return name;
}

Result<std::string> resolveReceiveDir(const fs::path& root, const std::string& folder) {
  if (auto st = outsideWindowsStaging(root, folder); !st) {
    return Fail(st.error());
  }
  if (auto st = MkdirAll(folder, 0700); !st) {
    return Fail(st.error());
  }
  auto resolved = finalWindowsPath(folder);
  if (!resolved) {
    return Fail(resolved.error());
  }
  if (auto st = outsideWindowsStaging(root, *resolved); !st) {
    return Fail(st.error());
  }
  return resolved;
}

Status prepareReceiveDir(const fs::path& root, const std::string& folder, bool probe) {
  auto resolved = resolveReceiveDir(root, folder);
  if (!resolved) {
    return Fail(resolved.error());
  }
  if (!probe) {
    return Ok();
  }
  auto random = RandomHex(8);
  if (!random) {
    return Fail(startup_messages::kReceiveDirNotWritable);
  }
  fs::path file = fs::path(*resolved) / (std::string(kWriteProbePrefix) + *random);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(startup_messages::kReceiveDirNotWritable);
  }
  std::optional<Error> failure;
  if (::close(fd) != 0) {
    failure = PathError("close", file, errno);
  }
  if (::unlink(file.c_str()) != 0) {
    Error removed = PathError("remove", file, errno);
    failure = failure ? Error::Join(*failure, removed) : removed;
  }
  if (failure) {
    return Fail(*failure);
  }
  return Ok();
}

Status openReceiveDir(const fs::path& root, const std::string& folder,
                      const std::function<Status(const std::string&)>& open) {
  if (auto st = prepareReceiveDir(root, folder, false); !st) {
    return st;
  }
  if (open) {
    return open(folder);
  }
  return platform::OpenShell(folder);
}

}  // namespace murvane::app
