#include "clipboard/file_approval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "clipboard/messages.h"

namespace murvane::clipboard {
namespace {

std::mutex hook_mu;
std::function<void(const std::string&)> approve_hook;

void RunHook(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = approve_hook;
  }
  if (hook) {
    hook(path);
  }
}

bool ValidPath(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  slashed += '/';
  return slashed.find("/../") == std::string::npos;
}

Error ReadFailure(int err) {
  return Error(err == EACCES || err == EPERM ? messages::kAccessDenied : messages::kUnreadable);
}

std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    return "/";
  }
  size_t start = path.find_last_of('/', end);
  return path.substr(start + 1, end - start);
}

FileStatus ToStatus(const std::string& path, const struct stat& st) {
  FileStatus status;
  status.name = BaseName(path);
  status.size = static_cast<uint64_t>(st.st_size);
  status.mode = st.st_mode;
  status.mod_time = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  status.device = st.st_dev;
  status.inode = st.st_ino;
  return status;
}

Result<FileStatus> ApproveOne(const std::string& path) {
  if (!ValidPath(path)) {
    return Fail(messages::kInvalidPath);
  }
  struct stat examined {};
  if (::lstat(path.c_str(), &examined) != 0) {
    return Fail(ReadFailure(errno));
  }
  if (!S_ISREG(examined.st_mode)) {
    return Fail(messages::kNotRegularFile);
  }
  RunHook(path);
  // O_NOFOLLOW: a final link swapped in after lstat is refused, not followed;
  // O_NONBLOCK: a FIFO swapped in cannot stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A link in place of the file: it changed since it was examined.
    if (err == ELOOP) {
      return Fail(messages::kFileChanged);
    }
    return Fail(ReadFailure(err));
  }
  struct stat opened {};
  int rc = ::fstat(fd, &opened);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return Fail(ReadFailure(err));
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != examined.st_dev ||
      opened.st_ino != examined.st_ino) {
    return Fail(messages::kFileChanged);
  }
  return ToStatus(path, opened);
}

}  // namespace

bool SameFile(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

Result<std::vector<FileStatus>> ApproveFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return Fail(messages::kNoFiles);
  }
  std::vector<FileStatus> statuses;
  statuses.reserve(paths.size());
  for (const auto& path : paths) {
    auto status = ApproveOne(path);
    if (!status) {
      return Fail(status.error());
    }
    statuses.push_back(std::move(*status));
  }
  return statuses;
}

void SetApproveFilesHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(hook_mu);
  approve_hook = std::move(hook);
}

}  // namespace murvane::clipboard
