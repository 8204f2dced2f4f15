#include "sender/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "sender/messages.h"

namespace murvane::sender {

namespace {

WallTime ModTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

clipboard::FileStatus ToStatus(const std::string& path, const struct stat& st) {
  clipboard::FileStatus s;
  s.name = BaseName(path);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mode = st.st_mode;
  s.mod_time = ModTime(st);
  s.device = st.st_dev;
  s.inode = st.st_ino;
  return s;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) {
    abs = fs::path(path);
  }
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

// Collects the files in order, once per (device, inode).
class Collector {
 public:
  void Add(const std::string& path, const struct stat& st) {
    if (seen_.insert({st.st_dev, st.st_ino}).second) {
      out_.push_back(Absolute(path));
    }
  }
  std::vector<std::string>& out() { return out_; }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::vector<std::string> out_;
};

void AddFolder(const std::string& dir, Collector& c) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      continue;
    }
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return;  // a folder that cannot be listed gives nothing
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string joined = (fs::path(dir) / name).string();
    struct stat st {};
    if (::stat(joined.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      c.Add(joined, st);
    }
  }
}

}  // namespace

std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    return path.empty() ? "." : "/";
  }
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     start == std::string::npos ? end + 1 : end - start);
}

Result<std::vector<std::string>> ExpandFilePaths(const std::vector<std::string>& paths) {
  Collector c;
  for (const auto& raw : paths) {
    std::string path(TrimSpace(raw));
    if (path.empty()) {
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      c.Add(path, st);
    } else if (S_ISDIR(st.st_mode)) {
      AddFolder(path, c);
    }
  }
  if (c.out().empty()) {
    return Fail(std::string(messages::kNothingToSend));
  }
  return std::move(c.out());
}

Result<clipboard::FileStatus> relaySourceInfo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  File f(fd);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  return ToStatus(path, st);
}

Result<File> openSelectedFile(const std::string& path,
                              const std::optional<clipboard::FileStatus>& identity) {
  if (!identity) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Fail(PathError("open", path, errno));
    }
    return File(fd);
  }
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
    return Fail(std::string(messages::kSourceUnavailable));
  }
  // No final link and no blocking open: what was examined is what opens.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  File f(fd);
  struct stat opened {};
  bool same = ::fstat(f.fd(), &opened) == 0 && opened.st_dev == identity->device &&
              opened.st_ino == identity->inode && opened.st_dev == named.st_dev &&
              opened.st_ino == named.st_ino &&
              static_cast<uint64_t>(opened.st_size) == identity->size &&
              ModTime(opened) == identity->mod_time;
  if (!same) {
    return Fail(std::string(messages::kSourceReplaced));
  }
  return f;
}

}  // namespace murvane::sender
