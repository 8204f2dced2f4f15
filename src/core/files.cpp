/*
 * Wraps POSIX file calls and turns errno values into errors, where PathError adds the operation,
 * the path and an identity for absence or refusal. WriteFileAtomic ties the parts together: it
 * creates a temporary file, fills it through WriteAll, syncs and renames it, then flushes the
 * folder. That flush and SyncDirectory share SyncFolder, where a mutex guards the fault that tests
 * can put in place of the real call.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/log.h"

namespace murvane {

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrPermission = Error::Sentinel("permission denied");

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only a lone leading capital is lowered: "No such file" becomes "no such file", while a text
  // that starts with two capitals stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, const fs::path& path, int err) {
  std::string message = std::string(op) + " " + path.string() + ": " + ErrnoText(err);
  if (err == ENOENT) {
    return Error::WithCause(std::move(message), ErrNotExist);
  }
  if (err == EACCES || err == EPERM) {
    return Error::WithCause(std::move(message), ErrPermission);
  }
  return Error(std::move(message));
}

Result<std::string> ReadFile(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // close may overwrite errno, so the value of the failed read is kept first.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) {
      break;
    }
    // Checked before the append, so data never grows past max_bytes: with a limit of 99, a first
    // read of 100 bytes fails, and with 100 it is kept.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Fail("read " + path.string() + ": file too large");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(Error(ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

namespace {

std::mutex folderFaultMu;
std::function<int(const fs::path&)>& FolderFault() {
  static std::function<int(const fs::path&)> fault;
  return fault;
}

// The fsync of a folder: 0, or the errno of the open or the fsync, with the
// operation that failed.
int SyncFolder(const fs::path& dir, const char*& op) {
  {
    std::lock_guard lock(folderFaultMu);
    // The fault runs with the lock held, so it must not call SetFolderSyncFaultForTesting, which
    // takes the same mutex.
    if (FolderFault()) {
      op = "sync";
      return FolderFault()(dir);
    }
  }
  op = "open";
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  op = "sync";
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return rc != 0 ? err : 0;
}

}  // namespace

void SetFolderSyncFaultForTesting(std::function<int(const fs::path& dir)> fault) {
  std::lock_guard lock(folderFaultMu);
  FolderFault() = std::move(fault);
}

Status SyncDirectory(const fs::path& dir) {
  const char* op = "sync";
  if (int err = SyncFolder(dir, op); err != 0) {
    return Fail(PathError(op, dir, err));
  }
  return Ok();
}

FolderFlush FlushFolderAfterRename(const fs::path& dir) {
  const char* op = "sync";
  int err = SyncFolder(dir, op);
  if (err == 0) {
    return FolderFlush::kDone;
  }
  if (err == EINVAL || err == EBADF) {
    static std::atomic<bool> noted{false};
    // exchange lets just one thread see false, so even failures on several threads at once log a
    // single line.
    if (!noted.exchange(true)) {
      Logf("folder flush not supported here ({}); renamed files stay in place",
           PathError(op, dir, err).message());
    }
    return FolderFlush::kUnsupported;
  }
  Logf("warning: {} after a rename; the new file is in place", PathError(op, dir, err).message());
  return FolderFlush::kFailed;
}

Status MkdirAll(const fs::path& dir, mode_t mode) {
  if (dir.empty()) {
    return Ok();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // The parent of "/" is "/" itself, so the comparison ends the recursion there; a relative path
  // ends it with an empty parent.
  if (!parent.empty() && parent != dir) {
    if (auto r = MkdirAll(parent, mode); !r) {
      return r;
    }
  }
  // EEXIST is accepted because another thread or process may have made the folder since the stat
  // above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir, errno));
  }
  return Ok();
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  // A name unique to this process and call; O_EXCL settles any clash with a
  // leftover of an earlier process that had the same pid.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp;
  int fd = -1;
  // For state.json, pid 4242 and counter 0 the name is ".state.json.4242.0.tmp". It lies in the
  // target's folder because rename cannot cross file systems. A clash draws the next counter
  // value, up to 100 tries, while any other error ends the call at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir.empty() ? fs::path(".") : dir) /
          ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) {
      return Fail(PathError("create", tmp, errno));
    }
  }
  if (fd < 0) {
    return Fail(PathError("create", tmp, EEXIST));
  }
  // The argument is built before the body runs, so errno is read before close and unlink can
  // change it. Once the descriptor has been closed below, this must not be used, as it would close
  // it a second time.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // open cuts mode by the umask, so the exact bits are set here.
  if (::fchmod(fd, mode) != 0) {
    return fail(PathError("chmod", tmp, errno));
  }
  if (auto st = WriteAll(fd, data); !st) {
    return fail(Error::Wrap("write " + tmp.string(), st.error()));
  }
  // The data has to reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) {
    return fail(PathError("sync", tmp, errno));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  // The new content is in place: from here on the write has happened.
  (void)FlushFolderAfterRename(dir.empty() ? fs::path(".") : dir);
  return Ok();
}

}  // namespace murvane
