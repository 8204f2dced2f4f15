/*
 * Turns transfer identities into hashed record names and keeps the small files stored under those
 * names. A single record goes through placeRecord, which runs from temporary file to rename to
 * folder fsync in one call. Records written as a group go through StagedRecord, where Write, Flush
 * and MoveTo must follow in that order and the caller syncs the folder afterwards. RecordSpares
 * plugs into the second route: MoveTo feeds it the files of replaced records and Write takes them
 * back. Both routes ask the same test hook, guarded by faultMu, just before their rename.
 */
#include "lan/receipt_records.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "config/peer_groups.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/quote.h"
#include "lan/receipt_messages.h"

namespace murvane::lan {

const Error errCancelUnconfirmed = Error::Sentinel(std::string(kMsgCancelUnconfirmed));

namespace {

std::string hex(std::span<const uint8_t> bytes) { return HexEncode(bytes); }

// n counts bytes, not digits, so 6 yields 12 characters. It must not exceed the digest's length,
// since the span is built from the bare pointer.
std::string truncatedHex(const Sha256Digest& d, size_t n) {
  return HexEncode(std::span<const uint8_t>(d.data(), n));
}

// The folder of path, "." for a bare name.
fs::path folderOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  // An empty path names no folder that open, stat or a folder fsync could work on.
  return dir.empty() ? fs::path(".") : dir;
}

// The member pointer selects which number of the route to read. A peer without a route gives 0,
// the same as a route that holds 0, so RestartText yields one text for both.
int64_t routeField(const config::Config& cfg, std::string_view peer, int64_t config::Route::*f) {
  auto it = cfg.Routes.find(std::string(peer));
  return it == cfg.Routes.end() ? 0 : it->second.*f;
}

}  // namespace

// Capital letters are refused, so one id cannot arrive in two spellings that hash to different
// names.
bool IsLowerHex(std::string_view s, size_t digits) {
  if (s.size() != digits) {
    return false;
  }
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsReceiptBatchID(std::string_view batch) {
  // 34 is the two characters of the prefix plus 32 digits. The size is tested first, so the later
  // parts work on a string of known length.
  return batch.size() == 34 && batch.substr(0, 2) == "b_" && IsLowerHex(batch.substr(2), 32);
}

bool IsGapID(std::string_view id) { return IsLowerHex(id, 32); }

Sha256Digest GroupDigest(const config::Config& cfg) { return Sha256(cfg.Token); }

// Quoting keeps the field borders clear when an id contains a colon: ids a:b and c give "a:b":"c",
// while a and b:c give "a":"b:c". Changing the order or form of a field renames the receipts
// already on disk.
std::string ReceiptKeyText(const config::Config& cfg, const protocol::TransferMeta& meta) {
  return fmt::format("lan1:{}:{}:{}:{}:{}:{}", hex(GroupDigest(cfg)), cfg.ReceiptEpoch,
                     Quote(meta.from_device_id), Quote(meta.to_device_id), Quote(meta.batch_id),
                     meta.batch_index);
}

std::string ReceiptName(const config::Config& cfg, const protocol::TransferMeta& meta) {
  return Sha256Hex(ReceiptKeyText(cfg, meta));
}

// Total, size and digest are absent from the receipt's name. The same item announced with another
// size therefore finds the same file but does not match the fingerprint stored in it.
std::string ReceiptFingerprint(std::string_view receiptName, int64_t total, int64_t size,
                               std::string_view digest) {
  return Sha256Hex(fmt::format("{}:{}:{}:{}", receiptName, total, size, digest));
}

// The batch index stays out of the text, so the items of one batch share a single cancel file.
std::string CancelName(const config::Config& cfg, const protocol::TransferMeta& meta) {
  if (!IsReceiptBatchID(meta.batch_id) || meta.from_device_id.empty()) {
    return "";
  }
  std::string text =
      fmt::format("lan-cancel1:{}:{}:{}:{}:{}", hex(GroupDigest(cfg)), cfg.ReceiptEpoch,
                  Quote(meta.from_device_id), Quote(meta.to_device_id), Quote(meta.batch_id));
  return std::string(kCancelFilePrefix) + Sha256Hex(text);
}

// Only the prefix of the file name changes. Folder and hash are kept, so both records of a batch
// can be found from either its cancel path or each other's name. A name without the cancel prefix
// gives an empty string.
std::string batchRecord(const std::string& cancelPath) {
  if (cancelPath.empty()) {
    return "";
  }
  fs::path p(cancelPath);
  std::string name = p.filename().string();
  if (name.rfind(kCancelFilePrefix, 0) != 0) {
    return "";
  }
  name = std::string(kNegotiatedFilePrefix) + name.substr(kCancelFilePrefix.size());
  return (p.parent_path() / name).string();
}

// Unlike batchRecord, this returns a name without the prefix unchanged instead of refusing it.
std::string receiveBatchID(const std::string& cancelPath) {
  std::string name = fs::path(cancelPath).filename().string();
  if (name.rfind(kCancelFilePrefix, 0) == 0) {
    name = name.substr(kCancelFilePrefix.size());
  }
  return name;
}

// The peer's version is hashed too, so a view stored for a sender is no longer found under this
// key once that version changes.
std::string receivePeer(std::string_view sender, const config::Config& cfg) {
  return Sha256Hex(fmt::format("receive-view1:{}:{}:{}:{}:{}", hex(GroupDigest(cfg)),
                               cfg.ReceiptEpoch, Quote(cfg.DeviceID), Quote(sender),
                               config::WindowsPeerVersion(cfg, sender)));
}

std::string CardKey(std::string_view batch) {
  return truncatedHex(Sha256(std::string("view1:") + std::string(batch)), 6);
}

std::string CardRevision(std::string_view batch, std::string_view peer, uint64_t generation,
                         int64_t updated, int64_t total, int64_t items, int32_t saved,
                         int32_t stop) {
  return truncatedHex(Sha256(fmt::format("card1:{}:{}:{}:{}:{}:{}:{}:{}", batch, peer, generation,
                                         updated, total, items, saved, stop)),
                      16);
}

// The batch index is not read here; items are told apart by the fingerprint, which
// ReceiptFingerprint derives from a name that includes the index.
std::string RestartText(std::string_view fingerprint, const config::Config& cfg,
                        const protocol::TransferMeta& meta) {
  const std::string& from = meta.from_device_id;
  return fmt::format(
      "restart1:{}:{}:{}:{}:{}:{}:{}", fingerprint, meta.batch_total, cfg.GroupGeneration,
      config::WindowsPeerVersion(cfg, from), routeField(cfg, from, &config::Route::A),
      routeField(cfg, from, &config::Route::B), routeField(cfg, from, &config::Route::Revision));
}

// The text is keyed with HMAC rather than plainly hashed, so knowing its parts is not enough to
// compute the id.
std::string restartID(const Sha256Digest& key, std::string_view fingerprint,
                      const config::Config& cfg, const protocol::TransferMeta& meta) {
  std::string text = RestartText(fingerprint, cfg, meta);
  return truncatedHex(HmacSha256(std::span<const uint8_t>(key), AsBytes(text)), 16);
}

Status syncRecord(int fd, std::string_view text) {
  Status wrote = WriteAll(fd, text);
  int syncErr = 0;
  // errno is copied at once because the close below may overwrite it. After a failed write there
  // is nothing worth flushing, but the descriptor still has to be closed.
  if (wrote && ::fsync(fd) != 0) {
    syncErr = errno;
  }
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (!wrote) {
    return wrote;
  }
  if (syncErr != 0) {
    return Fail(Error("sync record: " + ErrnoText(syncErr)));
  }
  if (closeErr != 0) {
    return Fail(Error("close record: " + ErrnoText(closeErr)));
  }
  return Ok();
}

// On success the caller owns both the open descriptor and the file's name, and has to close one
// and remove or rename the other.
Result<TempFile> CreateTempIn(const fs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 8; attempt++) {
    auto rnd = RandomHex(12);
    if (!rnd) {
      return Fail(rnd.error());
    }
    fs::path p = dir / (std::string(prefix) + *rnd);
    // O_EXCL makes an existing name, even a dangling link, fail with EEXIST instead of being
    // opened. That one error leads to another random name, up to eight times; others, such as a
    // folder that does not exist, are returned at once.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      return TempFile{fd, p};
    }
    if (errno != EEXIST) {
      return Fail(PathError("create", p, errno));
    }
  }
  return Fail(Error("create temporary file in " + dir.string() + ": name collision"));
}

namespace {

// Guards faultHook, which a test may exchange while another thread is writing a record.
std::mutex faultMu;
std::function<Status(const fs::path&)> faultHook;

// The hook runs with faultMu held, so it must not call SetRecordFaultForTesting itself.
Status injectedFault(const fs::path& path) {
  std::lock_guard<std::mutex> lock(faultMu);
  return faultHook ? faultHook(path) : Ok();
}

// Writes text into a fresh temporary file of path's folder and moves it to
// path with flags (0: replace; RENAME_NOREPLACE: only when absent). The
// temporary file is gone afterwards on every path.
Status placeRecord(const fs::path& path, std::string_view tmpPrefix, std::string_view text,
                   unsigned flags, int* renameErr) {
  // The temporary file lives beside its target because a rename cannot cross file systems.
  fs::path dir = folderOf(path);
  auto tmp = CreateTempIn(dir, tmpPrefix);
  if (!tmp) {
    return Fail(tmp.error());
  }
  // syncRecord has closed the descriptor whatever its result, so only the name is left to remove.
  if (auto st = syncRecord(tmp->fd, text); !st) {
    ::unlink(tmp->path.c_str());
    return st;
  }
  if (auto st = injectedFault(path); !st) {
    ::unlink(tmp->path.c_str());
    return st;
  }
  if (::renameat2(AT_FDCWD, tmp->path.c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    // Saved before unlink can change errno; CreatePendingReceipt relies on this value to recognise
    // EEXIST.
    int err = errno;
    ::unlink(tmp->path.c_str());
    if (renameErr != nullptr) {
      *renameErr = err;
    }
    return Fail(PathError("rename", path, err));
  }
  // The rename survives a power loss only once the folder is synced. If this step fails, the
  // caller gets an error although path already shows the new text.
  return SyncDirectory(dir);
}

}  // namespace

RecordSpares::RecordSpares(fs::path dir, size_t capacity)
    : dir_(std::move(dir)), capacity_(capacity) {}

// Covers the names in the pool only, so a name given out by Hold must be settled before the pool
// goes away.
RecordSpares::~RecordSpares() {
  for (const auto& [p, size] : free_) {
    ::unlink(p.c_str());
  }
}

// The entry leaves the pool under the lock, so two callers cannot get the same file, and the
// slower file calls run outside it. Each rejected spare is gone from the pool, which ends the loop
// at the latest when the pool is empty.
std::optional<TempFile> RecordSpares::Take(size_t want) {
  for (;;) {
    fs::path p;
    {
      std::lock_guard lock(mu_);
      if (free_.empty()) {
        return std::nullopt;
      }
      // The smaller size is subtracted from the larger because unsigned values would wrap. For
      // want 100, spares of 40 and 130 bytes are 60 and 30 away, so the second is taken.
      auto distance = [want](uint64_t size) { return size > want ? size - want : want - size; };
      auto nearest = std::min_element(
          free_.begin(), free_.end(),
          [&](const auto& a, const auto& b) { return distance(a.second) < distance(b.second); });
      p = std::move(nearest->first);
      free_.erase(nearest);
    }
    // Without O_TRUNC the old bytes stay, and the caller must cut the file to its new length after
    // writing.
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    // fstat looks at the opened file rather than the name, so the check concerns the very file
    // that will be written. A link count above 1 means another name still shows these bytes.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      return TempFile{fd, p};
    }
    // Not a file of ours alone any more: never written, only forgotten.
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(p.c_str());
  }
}

fs::path RecordSpares::Hold(const fs::path& target) {
  {
    std::lock_guard lock(mu_);
    // Names on hold count as well, so parallel replacements cannot overfill the pool. With
    // capacity 2, one spare and one held name already turn the next caller away.
    if (free_.size() + held_ >= capacity_) {
      return {};
    }
    held_++;
  }
  auto rnd = RandomHex(12);
  fs::path p = rnd ? dir_ / (std::string(kPrefix) + *rnd) : fs::path();
  // The link also fails when target does not exist yet, as on a record's first write. The slot
  // reserved above is then given back, and the empty path tells Settle there is nothing to do.
  if (p.empty() || ::link(target.c_str(), p.c_str()) != 0) {
    std::lock_guard lock(mu_);
    held_--;
    return {};
  }
  return p;
}

void RecordSpares::Settle(const fs::path& held, bool replaced) {
  if (held.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  held_--;
  struct stat st {};
  // The size noted here is what Take compares later. If the rename failed, the unlink drops just
  // the extra name and the record keeps its file.
  if (replaced && ::lstat(held.c_str(), &st) == 0) {
    free_.emplace_back(held, static_cast<uint64_t>(st.st_size));
  } else {
    ::unlink(held.c_str());
  }
}

size_t RecordSpares::sizeForTesting() {
  std::lock_guard lock(mu_);
  return free_.size();
}

Result<StagedRecord> StagedRecord::Write(const fs::path& dir, std::string_view tmpPrefix,
                                         std::string_view text, RecordSpares* spares) {
  // A reused file keeps its spare name, so tmpPrefix matters only for a new one.
  std::optional<TempFile> reused = spares != nullptr ? spares->Take(text.size()) : std::nullopt;
  Result<TempFile> tmp =
      reused ? Result<TempFile>(std::move(*reused)) : CreateTempIn(dir, tmpPrefix);
  if (!tmp) {
    return Fail(tmp.error());
  }
  StagedRecord r;
  r.fd_ = tmp->fd;
  r.path_ = tmp->path;
  // From here r owns descriptor and name. Over a 33-byte spare, a 5-byte record leaves 28 old
  // bytes behind it until the truncation below.
  if (auto st = WriteAll(r.fd_, text); !st) {
    return Fail(st.error());  // r removes the temporary file
  }
  // A spare may have held a longer record.
  if (reused && ::ftruncate(r.fd_, static_cast<off_t>(text.size())) != 0) {
    return Fail(PathError("truncate", r.path_, errno));
  }
  // Only a hint: the writeback of every staged record begins now, so that
  // one journal commit can cover them all when they are flushed.
  (void)::sync_file_range(r.fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return r;
}

StagedRecord::StagedRecord(StagedRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      flushed_(std::exchange(other.flushed_, false)) {
  // A moved-from path has no guaranteed value, and a leftover name would make the other object's
  // destructor unlink this record's file.
  other.path_.clear();
}

StagedRecord& StagedRecord::operator=(StagedRecord&& other) noexcept {
  if (this != &other) {
    // The file staged here so far is dropped first, or its name and descriptor would be lost.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
    flushed_ = std::exchange(other.flushed_, false);
  }
  return *this;
}

StagedRecord::~StagedRecord() { discard(); }

// Descriptor and name are released separately: after Flush the descriptor is closed but the file
// still needs removing, and after MoveTo the name is empty, so the record in place is left alone.
void StagedRecord::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
  flushed_ = false;
}

Status StagedRecord::Flush() {
  if (fd_ < 0) {
    // A second call after success is harmless. After a failed flush it reports an error again, and
    // MoveTo refuses the record.
    return flushed_ ? Ok() : Status(Fail("sync record: no staged file"));
  }
  int syncErr = ::fsync(fd_) != 0 ? errno : 0;
  int closeErr = ::close(fd_) != 0 ? errno : 0;
  fd_ = -1;
  if (syncErr != 0) {
    return Fail(Error("sync record: " + ErrnoText(syncErr)));
  }
  if (closeErr != 0) {
    return Fail(Error("close record: " + ErrnoText(closeErr)));
  }
  flushed_ = true;
  return Ok();
}

Status StagedRecord::MoveTo(const fs::path& target, unsigned flags, int* renameErr,
                            RecordSpares* spares) {
  if (!flushed_ || path_.empty()) {
    return Fail("move record: not flushed");
  }
  // Asked before Hold, so an injected failure leaves no spare name to settle.
  if (auto st = injectedFault(target); !st) {
    return st;
  }
  // With RENAME_NOREPLACE no file can be displaced, so there is nothing to hold.
  const fs::path held =
      spares != nullptr && (flags & RENAME_NOREPLACE) == 0 ? spares->Hold(target) : fs::path();
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    // Settle may unlink and change errno. After a failed rename the name and the flushed state
    // stay, so the caller can try again or drop the record.
    int err = errno;
    if (spares != nullptr) {
      spares->Settle(held, false);
    }
    if (renameErr != nullptr) {
      *renameErr = err;
    }
    return Fail(PathError("rename", target, err));
  }
  if (spares != nullptr) {
    spares->Settle(held, true);
  }
  path_.clear();  // in place: nothing is left to remove
  flushed_ = false;
  return Ok();
}

void SweepRecordTemporaries(const fs::path& dir) {
  // A new temporary prefix used in this folder has to be added here, or files left by a crash
  // would stay.
  static constexpr std::string_view kPrefixes[] = {".pending-", ".confirm-", ".receive-view-",
                                                   ".batch-", RecordSpares::kPrefix};
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing; the sweep then simply ends.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (auto prefix : kPrefixes) {
      if (name.rfind(prefix, 0) == 0) {
        ::unlink(it->path().c_str());
        break;
      }
    }
  }
}

void SetRecordFaultForTesting(std::function<Status(const fs::path&)> hook) {
  std::lock_guard<std::mutex> lock(faultMu);
  faultHook = std::move(hook);
}

PendingOutcome CreatePendingReceipt(const fs::path& path, std::string_view text) {
  // A receipt that already exists is refused before anything is written, so
  // a repeated admission does not even leave a temporary file behind.
  if (!noClaim(path)) {
    struct stat st {};
    // Tells a receipt that is there from a path that could not be examined, since noClaim answers
    // false to both.
    if (::lstat(path.c_str(), &st) == 0) {
      return {PendingResult::kExists, std::nullopt};
    }
    return {PendingResult::kFailed, PathError("stat", path, errno)};
  }
  // Stays 0 when the write fails before the rename, so such a failure is not taken for an existing
  // receipt.
  int renameErr = 0;
  Status st = placeRecord(path, ".pending-", text, RENAME_NOREPLACE, &renameErr);
  if (st) {
    return {PendingResult::kCreated, std::nullopt};
  }
  // Two callers can both pass the check above; the rename lets one win and the other learns it
  // here.
  if (renameErr == EEXIST) {
    return {PendingResult::kExists, std::nullopt};
  }
  return {PendingResult::kFailed, st.error()};
}

Status ReplaceReceipt(const fs::path& path, std::string_view text) {
  return ReplaceRecord(path, ".confirm-", text);
}

Status ReplaceRecord(const fs::path& path, std::string_view tmpPrefix, std::string_view text) {
  return placeRecord(path, tmpPrefix, text, 0, nullptr);
}

Result<std::string> ReadReceipt(const fs::path& path) {
  auto data = ReadFile(path, 4096);
  if (!data) {
    // Other read errors are passed on, so a storage failure is not mistaken for a receipt that was
    // never made.
    if (data.error().Is(ErrNotExist)) {
      return std::string();
    }
    return Fail(data.error());
  }
  return *data;
}

Result<uint64_t> readBatchRecord(const fs::path& path, std::string_view prefix) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      struct stat dirSt {};
      // lstat also reports ENOENT when the folder itself is gone, and that must not be read as 0,
      // meaning no record.
      if (::stat(folderOf(path).c_str(), &dirSt) == 0 && S_ISDIR(dirSt.st_mode)) {
        return uint64_t{0};
      }
    }
    return Fail(errCancelUnconfirmed);
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // With the 13 characters of kCancelPrefix, sizes from 14 to 32 bytes pass. Nineteen digits
  // always fit in 64 bits, while twenty might not.
  if (!S_ISREG(st.st_mode) || size <= prefix.size() || size > prefix.size() + 19) {
    return Fail(errCancelUnconfirmed);
  }
  auto data = ReadFile(path, prefix.size() + 19);
  if (!data || data->rfind(prefix, 0) != 0) {
    return Fail(errCancelUnconfirmed);
  }
  std::string_view rest = std::string_view(*data).substr(prefix.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Comparing with the number's own text refuses spellings such as 05. Values 0 and 1 are refused
  // too, and 0 is the answer for an absent file.
  if (ec != std::errc() || end != rest.data() + rest.size() || n < 2 || std::to_string(n) != rest) {
    return Fail(errCancelUnconfirmed);
  }
  return n;
}

// The number is not checked here, but readBatchRecord accepts just 2 up to nineteen digits. An
// existing record makes this fail, even with the same number.
Status writeBatchRecord(const fs::path& path, std::string_view prefix, uint64_t number) {
  return placeRecord(path, ".batch-", std::string(prefix) + std::to_string(number),
                     RENAME_NOREPLACE, nullptr);
}

std::optional<std::string> readViewFile(const fs::path& path, size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out;
  std::string buf(65536, '\0');
  bool failed = false;
  // The file may have grown since lstat, so reading goes on until the limit is passed or the file
  // ends, and the size is judged again below.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      failed = true;
      break;
    }
    if (n == 0) {
      break;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed || out.size() > limit) {
    return std::nullopt;
  }
  return out;
}

// A dangling link or a denied lookup counts as a claim, so doubt prevents a new receipt. A folder
// that does not exist counts as none, and creating the temporary file then fails.
bool noClaim(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace murvane::lan
