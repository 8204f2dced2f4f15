#include "phoneclip/live_source.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "clipboard/path_pattern.h"
#include "config/paths.h"
#include "core/files.h"
#include "core/text.h"
#include "phoneclip/live_source_messages.h"
#include "platform/pinned_source.h"

namespace murvane::phoneclip {

namespace {

std::mutex statfsMu;
std::function<int(const char*, struct statfs*)> statfsHook;

int liveStatfs(const std::string& path, struct statfs* out) {
  std::function<int(const char*, struct statfs*)> hook;
  {
    std::lock_guard lock(statfsMu);
    hook = statfsHook;
  }
  return hook ? hook(path.c_str(), out) : ::statfs(path.c_str(), out);
}

bool remoteFileSystem(long type) {
  constexpr std::array<long, 8> kRefused = {kFsNFS, kFsSMB, kFsCIFS, kFsSMB2,
                                            kFsV9P, kFsAFS, kFsCeph, kFsFUSE};
  for (long t : kRefused) {
    // f_type is a signed word: compare the low 32 bits, as the magic
    // numbers are 32-bit values.
    if ((static_cast<unsigned long>(type) & 0xFFFFFFFFUL) == static_cast<unsigned long>(t)) {
      return true;
    }
  }
  return false;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive letter, a colon and a slash or backslash.
bool windowsAbsolute(std::string_view s) {
  return s.size() >= 3 && asciiLetter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

// A line that, trimmed and without leading marks and quotes, starts like a
// path.
bool pathLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  for (;;) {
    if (t.starts_with("\xEF\xBB\xBF")) {
      t.remove_prefix(3);
    } else if (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
      t.remove_prefix(1);
    } else {
      break;
    }
  }
  if (t.empty()) {
    return false;
  }
  return t.front() == '\\' || t.front() == '/' || windowsAbsolute(t);
}

// The elements of an absolute path after "/", or none when the path is not
// clean or an element may not be shared.
bool cleanElements(const std::string& p, std::vector<std::string_view>& out) {
  if (p.size() < 2 || p.front() != '/') {
    return false;
  }
  std::string_view rest(p);
  rest.remove_prefix(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") {
      return false;
    }
    if (element.find(':') != std::string_view::npos ||
        element.find('\0') != std::string_view::npos || element.back() == ' ' ||
        element.back() == '.') {
      return false;
    }
    out.push_back(element);
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

bool refusedExtension(const std::string& p) {
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return false;
  }
  std::string ext;
  for (size_t i = dot; i < p.size(); ++i) {
    ext += lowerAscii(p[i]);
  }
  return ext == ".lnk" || ext == ".url" || ext == ".website" || ext == ".desktop";
}

std::string baseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

class liveFile final : public lan::LiveFileReader {
 public:
  explicit liveFile(std::unique_ptr<platform::PinnedSource> source) : source_(std::move(source)) {}

  Result<lan::FileStat> Stat() override {
    if (!source_) {
      return Fail("stat: file closed");
    }
    struct stat st {};
    if (::fstat(source_->fd(), &st) != 0) {
      return Fail("stat: " + ErrnoText(errno));
    }
    return lan::FileStat::From(st);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!source_) {
      return Fail("read: file closed");
    }
    for (;;) {
      ssize_t n = ::pread(source_->fd(), buf.data(), buf.size(), static_cast<off_t>(offset_));
      if (n >= 0) {
        offset_ += n;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) {
        return Fail("read: " + ErrnoText(errno));
      }
    }
  }
  Status Close() override {
    source_.reset();
    return Ok();
  }

 private:
  std::unique_ptr<platform::PinnedSource> source_;
  int64_t offset_ = 0;
};

}  // namespace

Error errNotShareable() { return Error(live_messages::kNotShareable); }

bool liveReadPending(const Context& ctx) {
  if (ctx.Err()) {
    return false;
  }
  if (auto deadline = ctx.Deadline()) {
    return ctx.clock().Monotonic() < *deadline;
  }
  return true;
}

bool livePathText(std::string_view text) {
  if (clipboard::MatchesPathPattern(text)) {
    return true;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && pathLine(line)) {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

bool liveReparse(const struct stat& st) { return S_ISLNK(st.st_mode); }

bool shareablePullPath(const std::string& conf, const std::string& p) {
  // 1-3. Absolute, valid UTF-8 and clean, every element shareable.
  std::vector<std::string_view> elements;
  if (!ValidUtf8(p) || !cleanElements(p, elements)) {
    return false;
  }
  // 4. Never the portable configuration file.
  if (std::string portable = config::PortableConfigPath().string();
      !portable.empty() && EqualFoldAscii(portable, p)) {
    return false;
  }
  // 5. No shortcut, link file or desktop launcher.
  if (refusedExtension(p)) {
    return false;
  }
  // 6. On a local file system.
  struct statfs fs {};
  if (liveStatfs(p, &fs) != 0 || remoteFileSystem(static_cast<long>(fs.f_type))) {
    return false;
  }
  // 7. The configuration folder exists and is not the root.
  std::string confDir = std::filesystem::path(conf).lexically_normal().parent_path().string();
  while (confDir.size() > 1 && confDir.back() == '/') {
    confDir.pop_back();
  }
  struct stat confStat {};
  if (confDir.empty() || confDir == "/" || ::stat(confDir.c_str(), &confStat) != 0 ||
      !S_ISDIR(confStat.st_mode)) {
    return false;
  }
  // 8. The walk from "/", one element at a time, never following a link.
  std::string prefix;
  for (size_t i = 0; i < elements.size(); ++i) {
    prefix += '/';
    prefix += elements[i];
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0 || liveReparse(st)) {
      return false;
    }
    if (EqualFoldAscii(prefix, confDir) ||
        (st.st_dev == confStat.st_dev && st.st_ino == confStat.st_ino)) {
      return false;
    }
    if (i + 1 == elements.size()) {
      return S_ISREG(st.st_mode);
    }
    if (!S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  return false;
}

Result<std::vector<clipboard::FileStatus>> approveLiveFiles(const Context& ctx,
                                                            const std::string& conf,
                                                            const std::vector<std::string>& paths) {
  std::vector<clipboard::FileStatus> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    if (!liveReadPending(ctx) || !shareablePullPath(conf, path)) {
      return Fail(errNotShareable());
    }
    auto approved = clipboard::ApproveFiles({path});
    if (!approved) {
      return Fail(approved.error());
    }
    auto opened = openLiveFile(path, approved->front());
    if (!opened) {
      return Fail(opened.error());
    }
    (void)(*opened)->Close();
    out.push_back(std::move(approved->front()));
  }
  return out;
}

lan::FileStat liveFileStat(const clipboard::FileStatus& approved) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(approved.mod_time.time_since_epoch())
          .count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return lan::FileStat{.Device = static_cast<uint64_t>(approved.device),
                       .Inode = static_cast<uint64_t>(approved.inode),
                       .Mode = static_cast<uint32_t>(approved.mode),
                       .Size = static_cast<int64_t>(approved.size),
                       .MtimeSec = sec,
                       .MtimeNsec = nsec};
}

Result<std::unique_ptr<lan::LiveFileReader>> openLiveFile(const std::string& path,
                                                          const clipboard::FileStatus& approved) {
  const lan::FileStat want = liveFileStat(approved);
  auto source = platform::OpenPinnedSource(
      path, platform::PinnedIdentity{.device = approved.device,
                                     .inode = approved.inode,
                                     .size = want.Size,
                                     .mtimeNs = want.MtimeSec * 1'000'000'000 + want.MtimeNsec});
  if (!source) {
    if (source.error().Is(platform::ErrPinnedChanged)) {
      return Fail(errNotShareable());
    }
    return Fail(live_messages::kFileBusy);
  }
  struct stat st {};
  if (::fstat((*source)->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      lan::FileStat::From(st) != want) {
    return Fail(errNotShareable());
  }
  return std::unique_ptr<lan::LiveFileReader>(std::make_unique<liveFile>(std::move(*source)));
}

std::vector<lan::LiveClipboardFile> liveSourceFiles(
    const std::string& conf, const std::vector<std::string>& paths,
    const std::vector<clipboard::FileStatus>& approved) {
  std::vector<lan::LiveClipboardFile> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size() && i < approved.size(); ++i) {
    const std::string path = paths[i];
    const clipboard::FileStatus info = approved[i];
    out.push_back(lan::LiveClipboardFile{
        .Name = baseName(path),
        .Info = liveFileStat(info),
        .Open = [conf, path, info]() -> Result<std::unique_ptr<lan::LiveFileReader>> {
          if (!shareablePullPath(conf, path)) {
            return Fail(errNotShareable());
          }
          return openLiveFile(path, info);
        }});
  }
  return out;
}

void SetLiveStatfsForTesting(std::function<int(const char*, struct statfs*)> fn) {
  std::lock_guard lock(statfsMu);
  statfsHook = std::move(fn);
}

}  // namespace murvane::phoneclip
