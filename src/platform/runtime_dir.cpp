#include "platform/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"

namespace murvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0700;

bool OwnFolder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace

fs::path RuntimeDirFor(const fs::path& appDataDir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    fs::path base(xdg);
    struct stat st {};
    if (::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      return base / "Murvane";
    }
  }
  return appDataDir / "run";
}

Result<fs::path> EnsureRuntimeDir(const fs::path& dir) {
  if (auto made = MkdirAll(dir, kDirMode); !made) {
    return Fail(made.error());
  }
  // Opened without following a link, so the checks and the chmod apply to
  // the folder itself and not to whatever a link points at.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", dir, errno));
  }
  struct stat st {};
  Status result = Ok();
  if (::fstat(fd, &st) != 0) {
    result = Fail(PathError("stat", dir, errno));
  } else if (st.st_uid != ::getuid()) {
    result = Fail("runtime folder " + dir.string() + " belongs to another user");
  } else if ((st.st_mode & 0777) != kDirMode && ::fchmod(fd, kDirMode) != 0) {
    result = Fail(PathError("chmod", dir, errno));
  }
  ::close(fd);
  if (!result) {
    return Fail(result.error());
  }
  return dir;
}

bool UsableRuntimeDir(const fs::path& dir) {
  struct stat st {};
  return OwnFolder(dir) && ::lstat(dir.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

}  // namespace murvane::platform
