/*
 * Stores received bodies on disk under cleaned-up names and removes old ones by age and total
 * size. A save goes from SanitizeBatchID to a batch folder, from SanitizeFilename to an exclusive
 * create that moves on to a numbered name when one is taken, and then to write and close, with an
 * unlink on failure. Cleaning lists a folder through an open handle, measures its entries and
 * removes them relative to that handle. NewStaging locks a lease before a Staging exists, and
 * InactiveRun probes that lock to tell running instances from ended ones. pruneMu_ keeps the
 * shared handle open while PruneStaging uses it.
 */
#include "receiver/cache_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "receiver/io_internal.h"

namespace murvane::receiver {

const Error ErrInvalidArgument = Error::Sentinel("invalid argument");

namespace {

namespace fs = std::filesystem;

// The rune limits apply to stem and extension together. The extension is cut to 24 runes only when
// the whole name is over a limit, so "a" with a 30-rune extension stays as it is.
constexpr size_t kMaxNameRunes = 180;
constexpr size_t kMaxExtRunes = 24;
constexpr size_t kMinStemRunes = 8;
// Linux allows 255 bytes per name; this leaves room for " (9999)".
constexpr size_t kMaxNameBytes = 248;
constexpr size_t kMaxBatchIDChars = 80;
constexpr int64_t kMiB = 1024 * 1024;
constexpr auto kDay = std::chrono::hours(24);
// A left-behind run is removed only when nothing in it changed for this long. This also covers an
// instance that has made its lease but not locked it yet, which InactiveRun would report as
// inactive.
constexpr auto kRunQuietTime = std::chrono::hours(1);
constexpr auto kCleanupQuietTime = std::chrono::seconds(30);

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool IsReservedName(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return std::find(kReservedNames.begin(), kReservedNames.end(), upper) != kReservedNames.end();
}

// Drops trailing dots and white space until neither is left.
std::string TrimTrailingDotsAndBlanks(std::string_view s) {
  // Each pass can expose the other kind: "a. ." loses the last dot, then the blank, leaving "a.",
  // and the second pass gives "a". A pass that removes nothing ends the loop.
  for (;;) {
    std::string_view before = s;
    while (!s.empty() && s.back() == '.') {
      s.remove_suffix(1);
    }
    // The front was trimmed already, so a full trim only touches the end.
    std::string_view trimmed = TrimSpace(s);
    s = std::string_view(s.data(), static_cast<size_t>(trimmed.data() - s.data()) + trimmed.size());
    if (s.size() == before.size()) {
      return std::string(s);
    }
  }
}

// The first n runes of s (an invalid byte counts as one).
std::string_view CutRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    pos += DecodeRune(s, pos).width;
  }
  return s.substr(0, pos);
}

// The longest prefix of s of at most n bytes that ends on a rune boundary.
std::string_view CutBytes(std::string_view s, size_t n) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t w = DecodeRune(s, pos).width;
    // A rune that would cross the limit is left out whole: with n = 4, two three-byte runes give 3
    // bytes. A limit of npos never stops the loop.
    if (pos + w > n) {
      break;
    }
    pos += w;
  }
  return s.substr(0, pos);
}

WallTime ToWallTime(const timespec& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so only the new owner closes the descriptor; ListRoot needs this to
  // hand its handle out by value.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the folder name below dirfd without following a link.
Result<int> OpenDirAt(int dirfd, const std::string& name) {
  // O_NOFOLLOW makes a link under this name an error, even one put there after the caller's stat.
  // The raw descriptor belongs to the caller, which has to close it.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", name, errno));
  }
  return fd;
}

// The entry names of an open folder (through a new description of it, so
// that listings never share a read position).
Result<std::vector<std::string>> ListDir(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", ".", errno));
  }
  // On success fdopendir takes over fd and closedir closes it; only after a failure does fd still
  // have to be closed here. errno is saved first because close can overwrite it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("list", ".", err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it is cleared before each call to tell the two apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) {
        return Fail(PathError("list", ".", err));
      }
      return names;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      names.emplace_back(n);
    }
  }
}

// The cache root, opened, and its entry names; an absent root lists as
// empty, with nothing to clean.
struct ListedRoot {
  Fd fd;
  std::vector<std::string> names;
};
Result<ListedRoot> ListRoot(const fs::path& root) {
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) {
    if (errno == ENOENT) {
      return ListedRoot{};
    }
    return Fail(PathError("open", root, errno));
  }
  Fd fd(rootfd);
  auto names = ListDir(fd.get());
  if (!names) {
    return Fail(names.error());
  }
  return ListedRoot{std::move(fd), std::move(*names)};
}

struct DirMeasure {
  int64_t size = 0;
  WallTime newest{};
};

// Adds the sizes of all regular files below fd and the newest modification
// time of fd and everything below it; links are looked at, never followed.
Status MeasureDir(int fd, DirMeasure& m) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(PathError("stat", ".", errno));
  }
  // The folder's own time counts too, since creating, renaming or deleting an entry changes it
  // even when no file in it is new.
  m.newest = std::max(m.newest, ToWallTime(st.st_mtim));
  auto names = ListDir(fd);
  if (!names) {
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PathError("stat", name, errno));
    }
    m.newest = std::max(m.newest, ToWallTime(st.st_mtim));
    if (S_ISREG(st.st_mode)) {
      m.size += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      auto child = OpenDirAt(fd, name);
      if (!child) {
        return Fail(child.error());
      }
      // Each level keeps its descriptor open while it goes deeper, so nesting costs open
      // descriptors. An early return leaves m with what was added so far, which Cleanup makes use
      // of.
      Fd owned(*child);
      if (auto s = MeasureDir(owned.get(), m); !s) {
        return s;
      }
    }
  }
  return Ok();
}

// Removes name below dirfd with everything below it, never following a link
// (a link is removed itself).
Status RemoveTreeAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at the unlinks below, so a
    // concurrent removal is not an error.
    return errno == ENOENT ? Ok() : Fail(PathError("stat", name, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto child = OpenDirAt(dirfd, name);
    if (!child) {
      return Fail(child.error());
    }
    Fd owned(*child);
    auto names = ListDir(owned.get());
    if (!names) {
      return Fail(names.error());
    }
    // A folder has to be empty before AT_REMOVEDIR works, so its entries go first. The first
    // failure stops the walk and leaves the rest of the tree in place.
    for (const std::string& entry : *names) {
      if (auto s = RemoveTreeAt(owned.get(), entry); !s) {
        return s;
      }
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", name, errno));
    }
    return Ok();
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", name, errno));
  }
  return Ok();
}

// Size and newest time of one entry below dirfd (a folder measured whole).
Result<DirMeasure> MeasureEntry(int dirfd, const std::string& name, bool* is_dir) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("stat", name, errno));
  }
  DirMeasure m;
  *is_dir = S_ISDIR(st.st_mode);
  if (!*is_dir) {
    m.newest = ToWallTime(st.st_mtim);
    m.size = S_ISREG(st.st_mode) ? st.st_size : 0;
    return m;
  }
  auto child = OpenDirAt(dirfd, name);
  if (!child) {
    return Fail(child.error());
  }
  Fd owned(*child);
  if (auto s = MeasureDir(owned.get(), m); !s) {
    return Fail(s.error());
  }
  return m;
}

// An exclusive, non-waiting lock on the first byte, held by this open file
// description (so a second open in the same process conflicts as well).
int TryLockLease(int fd) {
  // The kernel drops this lock when the last descriptor of the description is closed, so the lease
  // ends with the process even after a crash.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  lk.l_pid = 0;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    return errno;
  }
  return 0;
}

void Collect(std::optional<Error>& all, const Error& e) { all = all ? Error::Join(*all, e) : e; }

Result<std::string> RandomRunName() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<uint8_t, 16> raw{};
  if (auto st = SecureRandom(raw); !st) {
    return Fail(Error::Wrap("random run name", st.error()));
  }
  std::string out = kRunPrefix;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : raw) {
    // Bits enter at the low end of acc and leave five at a time from the top. At most 4 are left
    // over when a byte comes in, so no more than 12 matter, and older bits shifting out of the 32
    // do no harm.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 16 bytes are 128 bits: 25 full groups use 125, and the last 3 bits are padded with two zeros
  // for character 26.
  if (bits > 0) {
    out += kAlphabet[(acc << (5 - bits)) & 31];
  }
  return out;  // "run-" + 26 characters carrying the 128 bits
}

}  // namespace

// The order matters: last path part, character replacement, trimming, reserved names, and length
// at the end, each working on the result before it. "C:\docs\con.txt" becomes "con.txt" and then
// "_con.txt".
std::string SanitizeFilename(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view t = TrimSpace(s);
  if (auto slash = t.rfind('/'); slash != std::string_view::npos) {
    t = t.substr(slash + 1);
  }
  std::string cleaned;
  cleaned.reserve(t.size());
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 128 up pass, so UTF-8 text survives. strchr also matches the terminating zero,
    // but c < 32 has already caught that byte.
    bool bad = c < 32 || c == 127 || std::strchr("<>:\"/\\|?*", c) != nullptr;
    cleaned += bad ? '_' : ch;
  }
  std::string out = TrimTrailingDotsAndBlanks(TrimSpace(cleaned));
  // Names such as "..", "a/" or nothing but blanks end up empty here.
  if (out.empty()) {
    return "file.bin";
  }
  NameParts parts = SplitName(out);
  // ".bashrc" splits into an empty stem and ".bashrc", and so becomes "file.bashrc".
  if (parts.stem.empty()) {
    parts.stem = "file";
  }
  if (IsReservedName(parts.stem)) {
    parts.stem = "_" + parts.stem;
  }
  auto shorten = [&](size_t stem_limit_runes, size_t stem_limit_bytes) {
    parts.ext = std::string(CutRunes(parts.ext, kMaxExtRunes));
    std::string_view stem = CutRunes(parts.stem, stem_limit_runes);
    stem = CutBytes(stem, stem_limit_bytes);
    // A cut can land just behind a dot or a blank, so the end is trimmed again.
    parts.stem = TrimTrailingDotsAndBlanks(stem);
    if (parts.stem.empty()) {
      parts.stem = "file";
    }
  };
  // 300 letters plus ".txt" are 304 runes; the extension takes 4, the stem is cut to 176, and the
  // result has 180.
  if (RuneCount(parts.stem) + RuneCount(parts.ext) > kMaxNameRunes) {
    size_t ext_runes = RuneCount(CutRunes(parts.ext, kMaxExtRunes));
    shorten(std::max(kMinStemRunes, kMaxNameRunes - ext_runes), std::string::npos);
  }
  // A name within the rune limit can still have too many bytes: 100 three-byte runes plus ".txt"
  // are 304. The stem may then take 248 - 4 = 244 bytes, which holds 81 whole runes, or 243 bytes.
  if (parts.stem.size() + parts.ext.size() > kMaxNameBytes) {
    size_t ext_bytes = CutRunes(parts.ext, kMaxExtRunes).size();
    shorten(std::string::npos, kMaxNameBytes - ext_bytes);
  }
  return parts.stem + parts.ext;
}

// Different ids can give the same folder: "a/b" and "a b" both become "a_b". Their files then
// share it, and CreateUniqueFile keeps them apart.
std::string SanitizeBatchID(std::string_view id, WallTime now) {
  std::string_view t = TrimSpace(id);
  std::string out;
  for (size_t pos = 0; pos < t.size();) {
    DecodedRune r = DecodeRune(t, pos);
    char32_t c = r.rune;
    bool keep = r.width == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    pos += r.width;
  }
  // Stripping leading dots turns ".." into the empty case and keeps an id from naming the lease
  // file, which starts with a dot. A hyphen at the edge stays.
  auto edge = [](char c) { return c == '.' || c == '_' || c == ' '; };
  size_t b = 0;
  while (b < out.size() && edge(out[b])) {
    ++b;
  }
  size_t e = out.size();
  while (e > b && edge(out[e - 1])) {
    --e;
  }
  out = out.substr(b, e - b);
  if (out.empty()) {
    out = fmt::format("b_{}", UnixNanos(now));
  }
  // Only one-byte ASCII is left at this point, so the cut cannot split a character.
  if (out.size() > kMaxBatchIDChars) {
    out.resize(kMaxBatchIDChars);
  }
  if (IsReservedName(out)) {
    out = "b_" + out;
  }
  return out;
}

NameParts SplitName(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string NumberedName(const NameParts& parts, int n) {
  if (n == 0) {
    return parts.stem + parts.ext;
  }
  return fmt::format("{} ({}){}", parts.stem, n, parts.ext);
}

CacheManager::CacheManager(fs::path root) : root_(std::move(root)) {}

// Takes over sessions, the open handle on the staging root; CloseSessions or the destructor closes
// it.
CacheManager::CacheManager(fs::path root, int sessions, std::string own_run)
    : root_(std::move(root)), staging_(true), sessions_(sessions), own_run_(std::move(own_run)) {}

CacheManager::~CacheManager() {
  if (sessions_ >= 0) {
    ::close(sessions_);
  }
}

void CacheManager::CloseSessions(Status& status) {
  // Waits for a running PruneStaging, which uses the handle under the same mutex.
  std::lock_guard lock(pruneMu_);
  if (sessions_ < 0) {
    return;
  }
  int fd = sessions_;
  // Cleared before the close, so that a failed close is not repeated on a number that may by then
  // belong to another file. Linux frees the descriptor on EINTR as well.
  sessions_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    Error e = PathError("close", root_.parent_path(), errno);
    status = status ? Status(Fail(e)) : Status(Fail(Error::Join(status.error(), e)));
  }
}

void CacheManager::SetPrepareReceiveDir(PrepareReceiveDirHook hook) {
  std::lock_guard lock(hooksMu_);
  prepareReceiveDir_ = std::move(hook);
}

void CacheManager::SetBeforePrune(BeforePruneHook hook) {
  std::lock_guard lock(hooksMu_);
  beforePrune_ = std::move(hook);
}

CacheManager::PrepareReceiveDirHook CacheManager::PrepareReceiveDir() const {
  std::lock_guard lock(hooksMu_);
  return prepareReceiveDir_;
}

CacheManager::BeforePruneHook CacheManager::BeforePrune() const {
  // Returning a copy lets PruneStaging run the hook without holding hooksMu_.
  std::lock_guard lock(hooksMu_);
  return beforePrune_;
}

Result<File> CacheManager::CreateUniqueFile(const fs::path& dir, const std::string& name) {
  std::lock_guard lock(fileMu_);
  NameParts parts = SplitName(name);
  for (int n = 0; n < kUniqueNameTries; ++n) {
    fs::path path = dir / NumberedName(parts, n);
    // O_EXCL makes the check and the create one step, so an existing file or link is not opened
    // even if another process makes it at that moment. fileMu_ only orders the callers of this
    // object.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return File(fd, path.string());
    }
    if (errno != EEXIST) {
      return Fail(Error::Wrap("create cache file " + path.string(), Error(ErrnoText(errno))));
    }
  }
  return Fail("too many duplicate filenames for " + name);
}

Result<fs::path> CacheManager::BatchDir(std::string_view batch_id) {
  fs::path dir = root_ / SanitizeBatchID(batch_id);
  if (auto st = MkdirAll(dir, 0700); !st) {
    return Fail(Error::Wrap("create batch dir", st.error()));
  }
  return dir;
}

namespace {
std::string AbsoluteOr(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}
}  // namespace

Result<File> CacheManager::CreateFile(std::string_view batch_id, std::string_view filename) {
  auto dir = BatchDir(batch_id);
  if (!dir) {
    return Fail(dir.error());
  }
  auto file = CreateUniqueFile(*dir, SanitizeFilename(filename));
  if (!file) {
    return Fail(file.error());
  }
  return File(std::move(*file));
}

Result<std::string> CacheManager::SaveBytes(std::string_view batch_id, std::string_view filename,
                                            std::string_view bytes) {
  auto file = CreateFile(batch_id, filename);
  if (!file) {
    return Fail(file.error());
  }
  std::string path = file->path();
  // Close runs even after a failed write, and its error counts too, because some file systems
  // report a failed write only then. The first error wins, and a partial file is removed.
  Status st = file->Write(AsBytes(bytes));
  Status closed = file->Close();
  if (st && !closed) {
    st = closed;
  }
  if (!st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  return AbsoluteOr(path);
}

Result<CacheManager::Saved> CacheManager::SaveStream(std::string_view batch_id,
                                                     std::string_view filename, Reader& stream) {
  auto file = CreateFile(batch_id, filename);
  if (!file) {
    return Fail(file.error());
  }
  std::string name = SanitizeFilename(filename);
  std::string path = file->path();
  internal::CopyOutcome copied = internal::CopyBuffered(stream, file->fd(), nullptr);
  Status closed = file->Close();
  // The earliest failing stage is the one reported: copy, then flush, then close.
  std::optional<Error> err;
  if (copied.copy_error) {
    err = Error::Wrap("stream write " + name, *copied.copy_error);
  } else if (copied.flush_error) {
    err = Error::Wrap("flush " + name, *copied.flush_error);
  } else if (!closed) {
    err = Error::Wrap("close " + name, closed.error());
  }
  if (err) {
    ::unlink(path.c_str());
    return Fail(*err);
  }
  return Saved{AbsoluteOr(path), copied.bytes};
}

Result<File> CacheManager::CreateTempFile(std::string_view prefix) {
  if (auto st = MkdirAll(root_, 0700); !st) {
    return Fail(st.error());
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // prefix goes into the path unchanged, so it must be a plain name without a slash. O_RDWR lets
    // the caller read the file back.
    fs::path path = root_ / (std::string(prefix) + internal::RandomNameDigits() + ".part");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return File(fd, path.string());
    }
    if (errno != EEXIST) {
      return Fail(PathError("create", path, errno));
    }
  }
  return Fail("create temporary file in " + root_.string() + ": no free name");
}

namespace {

// Whether the run folder name below sessions is left behind (its lease can
// be locked). A missing lease means a starting instance: not inactive.
std::pair<bool, std::optional<Error>> InactiveRun(int sessions, const std::string& name) {
  auto run = OpenDirAt(sessions, name);
  if (!run) {
    if (run.error().Is(ErrNotExist)) {
      return {false, std::nullopt};
    }
    return {false, run.error()};
  }
  Fd runfd(*run);
  struct stat st {};
  if (::fstatat(runfd.get(), kLeaseFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return {false, std::nullopt};
    }
    return {false, PathError("stat", name + "/" + kLeaseFileName, errno)};
  }
  // NewStaging makes the lease a regular file, so a run with anything else under that name is left
  // alone.
  if (!S_ISREG(st.st_mode)) {
    return {false, std::nullopt};
  }
  int fd = ::openat(runfd.get(), kLeaseFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return {false, PathError("open", name + "/" + kLeaseFileName, errno)};
  }
  // The lock is only a probe: closing fd gives it up at once. NewStaging makes a new folder for
  // each instance, so it does not lock an ended run's lease again.
  int lock_err = TryLockLease(fd);
  std::optional<Error> close_err;
  if (::close(fd) != 0 && errno != EINTR) {
    close_err = PathError("close", name + "/" + kLeaseFileName, errno);
  }
  if (lock_err == EAGAIN || lock_err == EACCES) {
    return {false, close_err};  // alive: its instance holds the lease
  }
  std::optional<Error> err;
  if (lock_err != 0) {
    err = PathError("lock", name + "/" + kLeaseFileName, lock_err);
  }
  if (close_err) {
    Collect(err, *close_err);
  }
  // Any error means not inactive, so a run in doubt is kept.
  return {!err.has_value(), err};
}

struct RunCandidate {
  std::string name;
  int64_t size = 0;
  WallTime newest{};
};

}  // namespace

// Zero turns one rule off: 7 days with 0 MB goes by age alone, 0 days with 2048 MB by size alone.
// Both zero means every candidate goes. In each case runs that are alive or changed within
// kRunQuietTime stay.
CleanupResult CacheManager::PruneStaging(int64_t retention_days, int64_t max_mb, WallTime now) {
  if (!staging_ || retention_days < 0 || retention_days > kMaxRetentionDays || max_mb < 0 ||
      max_mb > kMaxCacheMB) {
    return {{}, Fail(ErrInvalidArgument)};
  }
  // Held to the end, so the handle cannot be closed during the walk. The hook runs under it too
  // and must not call PruneStaging or Close on this object.
  std::lock_guard lock(pruneMu_);
  if (sessions_ < 0) {
    return {{}, Fail(Error::WithCause("prune staging: staging area closed", ErrInvalidArgument))};
  }
  auto names = ListDir(sessions_);
  if (!names) {
    return {{}, Fail(names.error())};
  }
  std::optional<Error> errors;
  std::vector<RunCandidate> candidates;
  int64_t total = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(kRunPrefix) || name == own_run_) {
      continue;
    }
    struct stat st {};
    if (::fstatat(sessions_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    auto [inactive, err] = InactiveRun(sessions_, name);
    if (err) {
      // A run that cannot be checked is reported and passed over, while a failed removal further
      // down ends the pass.
      Collect(errors, *err);
      continue;
    }
    if (!inactive) {
      continue;
    }
    bool is_dir = false;
    auto m = MeasureEntry(sessions_, name, &is_dir);
    if (!m) {
      Collect(errors, m.error());
      continue;
    }
    // Counted before the quiet check: a recently ended run uses up the cap although it cannot be
    // removed yet. Running instances are not counted.
    total += m->size;
    if (now - m->newest < kRunQuietTime) {
      continue;
    }
    candidates.push_back({name, m->size, m->newest});
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const RunCandidate& a, const RunCandidate& b) { return a.newest < b.newest; });
  CleanupStats stats;
  const bool remove_all = retention_days == 0 && max_mb == 0;
  BeforePruneHook before = BeforePrune();
  for (const RunCandidate& c : candidates) {
    bool expired = retention_days > 0 && now - c.newest > retention_days * kDay;
    bool within_cap = max_mb <= 0 || total <= max_mb * kMiB;
    // Candidates are sorted oldest first, so once one is neither expired nor needed for the cap,
    // the same holds for those after it. With a cap of 2048 MB and three unexpired runs of 1024
    // MB, the first goes, the total falls to 2048 MB, and the loop ends at the second.
    if (!remove_all && !expired && within_cap) {
      break;
    }
    if (before) {
      if (auto st = before(); !st) {
        Collect(errors, st.error());
        break;
      }
    }
    if (auto st = RemoveTreeAt(sessions_, c.name); !st) {
      Collect(errors, st.error());
      break;
    }
    total -= c.size;
    stats.RemovedDirs++;
    stats.FreedBytes += c.size;
  }
  if (errors) {
    return {stats, Fail(*errors)};
  }
  return {stats, Ok()};
}

// A zero or negative argument just turns its rule off here, so both at zero remove nothing, unlike
// in PruneStaging. Only a failure to open or list the root is reported; entries that cannot be
// removed stay without an error.
CleanupResult CacheManager::Cleanup(int64_t retention_days, int64_t max_mb, WallTime now) {
  CleanupStats stats;
  auto root = ListRoot(root_);
  if (!root) {
    return {stats, Fail(root.error())};
  }
  const auto max_age = retention_days * kDay;
  std::vector<RunCandidate> kept;
  int64_t total = 0;
  for (const std::string& name : root->names) {
    struct stat st {};
    if (::fstatat(root->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Loose files and links go by age alone. They add to FreedBytes, but not to RemovedDirs or to
    // the total that is compared with the cap.
    if (!S_ISDIR(st.st_mode)) {
      if (retention_days > 0 && ToWallTime(st.st_mtim) < now - max_age &&
          ::unlinkat(root->fd.get(), name.c_str(), 0) == 0) {
        stats.FreedBytes += S_ISREG(st.st_mode) ? st.st_size : 0;
      }
      continue;
    }
    DirMeasure m;
    if (auto dir = OpenDirAt(root->fd.get(), name); dir) {
      Fd owned(*dir);
      (void)MeasureDir(owned.get(), m);  // a partial measure is good enough here
    }
    // A folder whose removal fails falls through and is still counted, so the size rule below may
    // try it again.
    if (retention_days > 0 && m.newest < now - max_age && RemoveTreeAt(root->fd.get(), name)) {
      stats.RemovedDirs++;
      stats.FreedBytes += m.size;
      continue;
    }
    total += m.size;
    kept.push_back({name, m.size, m.newest});
  }
  if (max_mb > 0 && total > max_mb * kMiB) {
    std::stable_sort(kept.begin(), kept.end(), [](const RunCandidate& a, const RunCandidate& b) {
      return a.newest < b.newest;
    });
    for (const RunCandidate& c : kept) {
      if (total <= max_mb * kMiB) {
        break;
      }
      // Folders changed in the last 30 seconds stay, so the total can remain above the cap.
      if (now - c.newest < kCleanupQuietTime) {
        continue;
      }
      if (RemoveTreeAt(root->fd.get(), c.name)) {
        total -= c.size;
        stats.RemovedDirs++;
        stats.FreedBytes += c.size;
      }
    }
  }
  return {stats, Ok()};
}

CleanupResult CacheManager::ClearAll() {
  CleanupStats stats;
  auto root = ListRoot(root_);
  if (!root) {
    return {stats, Fail(root.error())};
  }
  for (const std::string& name : root->names) {
    // The live lease marks this run folder alive; removing it would leave
    // the folder unprunable once this instance ends.
    if (staging_ && name == kLeaseFileName) {
      continue;
    }
    bool is_dir = false;
    // Measured first, as nothing is left to measure afterwards; if measuring fails, the entry can
    // still be removed and adds 0 bytes. RemovedDirs counts files here as well as folders.
    auto m = MeasureEntry(root->fd.get(), name, &is_dir);
    if (RemoveTreeAt(root->fd.get(), name)) {
      stats.RemovedDirs++;
      stats.FreedBytes += m ? m->size : 0;
    }
  }
  return {stats, Ok()};
}

// The base is built before the members, so staging_root is still intact for staging_root / run and
// is moved from only afterwards.
Staging::Staging(fs::path staging_root, int sessions, std::string run, int lease)
    : CacheManager(staging_root / run, sessions, run),
      staging_root_(std::move(staging_root)),
      lease_(lease) {}

// An error from closing is dropped here; a caller that wants it has to call Close first.
Staging::~Staging() { (void)Close(); }

Status Staging::Close() {
  std::lock_guard lock(closeMu_);
  Status status = Ok();
  // Releasing the lease is what lets another instance's PruneStaging treat this run as left
  // behind. CloseSessions then joins its own error to one from here.
  if (lease_ >= 0) {
    int fd = lease_;
    lease_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      status = Fail(PathError("close", Root() / kLeaseFileName, errno));
    }
  }
  CloseSessions(status);
  return status;
}

Result<std::unique_ptr<Staging>> NewStaging(const fs::path& root) {
  if (auto st = MkdirAll(root, 0700); !st) {
    return Fail(st.error());
  }
  struct stat st {};
  // lstat does not follow a link, so a root that is itself a link is refused; O_NOFOLLOW in the
  // open below holds to that if the path changes in between.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("invalid staging root");
  }
  int sessions = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sessions < 0) {
    return Fail(PathError("open", root, errno));
  }
  auto run = RandomRunName();
  if (!run) {
    ::close(sessions);
    return Fail(run.error());
  }
  // mkdirat also fails when the name exists. That folder would not belong to this instance, so
  // this exit closes the handle and removes nothing.
  if (::mkdirat(sessions, run->c_str(), 0700) != 0) {
    Error e = PathError("create", root / *run, errno);
    ::close(sessions);
    return Fail(e);
  }
  // Undoes the steps taken so far; -1 stands for a descriptor that was not opened. The lease file
  // goes before the folder because AT_REMOVEDIR takes only an empty one.
  auto fail = [&](const Error& e, int runfd, int lease) -> Result<std::unique_ptr<Staging>> {
    if (lease >= 0) {
      ::close(lease);
      ::unlinkat(runfd, kLeaseFileName, 0);
    }
    if (runfd >= 0) {
      ::close(runfd);
    }
    ::unlinkat(sessions, run->c_str(), AT_REMOVEDIR);
    ::close(sessions);
    return Fail(e);
  };
  auto runfd = OpenDirAt(sessions, *run);
  if (!runfd) {
    return fail(runfd.error(), -1, -1);
  }
  // O_CLOEXEC matters for the lock as well: a launched program that inherited the description
  // would keep the lease held after this instance ended.
  int lease =
      ::openat(*runfd, kLeaseFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lease < 0) {
    return fail(PathError("create", root / *run / kLeaseFileName, errno), *runfd, -1);
  }
  if (int err = TryLockLease(lease); err != 0) {
    return fail(PathError("lock", root / *run / kLeaseFileName, err), *runfd, lease);
  }
  ::close(*runfd);
  // From here the Staging owns sessions and lease. The constructor is private and make_unique
  // could not reach it, so this friend calls new directly.
  return std::unique_ptr<Staging>(new Staging(root, sessions, *run, lease));
}

}  // namespace murvane::receiver
