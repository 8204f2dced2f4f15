#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files.h"

namespace murvane::platform {

namespace fs = std::filesystem;

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

fs::path LockFilePath(const fs::path& runtimeDir, std::string_view mutexName) {
  std::string_view name = mutexName;
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return runtimeDir / (std::string(name) + ".lock");
}

Result<SingleInstance> AcquireSingleInstance(const fs::path& runtimeDir,
                                             std::string_view mutexName) {
  fs::path path = LockFilePath(runtimeDir, mutexName);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return SingleInstance{};
    }
    return Fail(PathError("lock", path, err));
  }
  return SingleInstance{std::make_unique<InstanceLock>(fd), true};
}

bool InstanceRunning(const fs::path& runtimeDir, std::string_view mutexName) {
  fs::path path = LockFilePath(runtimeDir, mutexName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // A shared lock taken here is released at once by the close.
  ::close(fd);
  return held;
}

}  // namespace murvane::platform
