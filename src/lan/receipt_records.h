// Receipt records: the names and the small files of the LAN receipt folder.
//
// Every identity here is a SHA-256 over a versioned key text ("lan1:",
// "lan-cancel1:", "receive-view1:", "view1:", "card1:", "restart1:") whose
// text parts are quoted with Quote, so the names stay stable across versions
// and a change of token, epoch or device id finds none of the older records.
// Every file is written into a 0600 temporary file of the same folder,
// fsynced, renamed and the folder fsynced before a caller may rely on it; a
// crash leaves the old state or the new one, never a partial file.
//
//   std::string name = ReceiptName(cfg, meta);
//   auto made = CreatePendingReceipt(dir / name, "pending:" + fp);
//   if (made == PendingResult::kExists) return Conflict();
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::lan {

namespace fs = std::filesystem;

inline constexpr std::string_view kReceiptStatePending = "pending:";
inline constexpr std::string_view kReceiptStateDelivered = "delivered:";
inline constexpr std::string_view kReceiptStateDeliveredGap = "delivered-gap:";
inline constexpr std::string_view kCancelPrefix = "cancelled:v1:";
inline constexpr std::string_view kNegotiatedPrefix = "negotiated:v1:";
inline constexpr std::string_view kCancelFilePrefix = "cancel-";
inline constexpr std::string_view kNegotiatedFilePrefix = "negotiated-";
inline constexpr std::string_view kReceiveViewFile = "receive-view-v1.json";

// "无法确认 LAN 批次取消已保存，请检查本地存储后重试": any doubt about a
// batch record; callers answer CANCEL_UNCONFIRMED.
extern const Error errCancelUnconfirmed;

// Pattern tests of the receipt headers and record names.
[[nodiscard]] bool IsLowerHex(std::string_view s, size_t digits);
[[nodiscard]] bool IsReceiptBatchID(std::string_view batch);  // ^b_[0-9a-f]{32}$
[[nodiscard]] bool IsGapID(std::string_view id);              // ^[a-f0-9]{32}$

// The SHA-256 of cfg.Token.
[[nodiscard]] Sha256Digest GroupDigest(const config::Config& cfg);
// "lan1:%x:%d:%q:%q:%q:%d" over group, epoch, from, to, batch and index.
[[nodiscard]] std::string ReceiptKeyText(const config::Config& cfg,
                                         const protocol::TransferMeta& meta);
// The receipt file's name: SHA-256 of the key text, 64 hex digits.
[[nodiscard]] std::string ReceiptName(const config::Config& cfg,
                                      const protocol::TransferMeta& meta);
// SHA-256 hex of "%x:%d:%d:%s" (receipt key, total, size, announced digest).
[[nodiscard]] std::string ReceiptFingerprint(std::string_view receiptName, int64_t total,
                                             int64_t size, std::string_view digest);
// "cancel-" + SHA-256 hex of "lan-cancel1:%x:%d:%q:%q:%q"; empty unless the
// batch id has the receipt form and the sender id is not empty.
[[nodiscard]] std::string CancelName(const config::Config& cfg, const protocol::TransferMeta& meta);
// The negotiation record beside a cancel path ("cancel-" -> "negotiated-").
[[nodiscard]] std::string batchRecord(const std::string& cancelPath);
// The view key of a batch: the cancel file's name without "cancel-".
[[nodiscard]] std::string receiveBatchID(const std::string& cancelPath);
// SHA-256 hex of "receive-view1:%x:%d:%q:%q:%d".
[[nodiscard]] std::string receivePeer(std::string_view sender, const config::Config& cfg);
// First 6 bytes of SHA-256("view1:" + batch) as 12 hex digits.
[[nodiscard]] std::string CardKey(std::string_view batch);
// First 16 bytes of SHA-256 of "card1:%s:%s:%d:%d:%d:%d:%d:%d" as 32 hex digits.
[[nodiscard]] std::string CardRevision(std::string_view batch, std::string_view peer,
                                       uint64_t generation, int64_t updated, int64_t total,
                                       int64_t items, int32_t saved, int32_t stop);
// "restart1:%s:%d:%d:%d:%d:%d:%d" for item k's fingerprint under cfg.
[[nodiscard]] std::string RestartText(std::string_view fingerprint, const config::Config& cfg,
                                      const protocol::TransferMeta& meta);
// First 16 bytes of HMAC-SHA-256(key, RestartText) as 32 hex digits.
[[nodiscard]] std::string restartID(const Sha256Digest& key, std::string_view fingerprint,
                                    const config::Config& cfg, const protocol::TransferMeta& meta);

// Writes text, fsyncs and closes fd (always closed). The write error wins,
// then the flush error, then the close error.
[[nodiscard]] Status syncRecord(int fd, std::string_view text);

enum class PendingResult { kCreated, kExists, kFailed };
struct PendingOutcome {
  PendingResult result = PendingResult::kFailed;
  std::optional<Error> error;  // with kFailed
};
// Creates the receipt exclusively with its whole content: the record is
// written and fsynced under a temporary name, then linked to path with
// renameat2(RENAME_NOREPLACE) and the folder fsynced. kExists when a receipt
// is already there (nothing changes).
[[nodiscard]] PendingOutcome CreatePendingReceipt(const fs::path& path, std::string_view text);
// Replaces the receipt at path by text atomically (".confirm-" temporary,
// fsync, rename, folder fsync).
[[nodiscard]] Status ReplaceReceipt(const fs::path& path, std::string_view text);

// Replaces path by text the same way, with a temporary file named
// tmpPrefix + random part.
[[nodiscard]] Status ReplaceRecord(const fs::path& path, std::string_view tmpPrefix,
                                   std::string_view text);

// A receipt file's content; "" when it does not exist. At most 4 KiB.
[[nodiscard]] Result<std::string> ReadReceipt(const fs::path& path);

// A batch record: 0 when the file is missing but its folder exists; the
// number of a valid record; errCancelUnconfirmed for anything else.
[[nodiscard]] Result<uint64_t> readBatchRecord(const fs::path& path, std::string_view prefix);
// Writes prefix + number durably, never over an existing file.
[[nodiscard]] Status writeBatchRecord(const fs::path& path, std::string_view prefix,
                                      uint64_t number);

// The bytes of a regular file (not followed through a link) of at most
// limit bytes; nullopt otherwise.
[[nodiscard]] std::optional<std::string> readViewFile(const fs::path& path, size_t limit);
// True only when lstat reports that path does not exist.
[[nodiscard]] bool noClaim(const fs::path& path);

// Tests inject storage failures here: a non-empty hook is asked before each
// record is moved into place (with the target path) and its error aborts the
// write. nullptr removes it.
void SetRecordFaultForTesting(std::function<Status(const fs::path&)> hook);

// A temporary file "<dir>/<prefix><random>" opened O_EXCL with mode 0600.
struct TempFile {
  int fd = -1;
  fs::path path;
};

// The files of replaced records, kept for the next records to be written
// into instead of new files. On a file system where making a file and
// removing one cost far more than writing a few bytes (ext4 without a
// journal skips every recently removed inode when it makes one), a tracked
// item's two replacements (its receipt and the receive view) otherwise cost
// two removals and two new files each time. A spare has exactly one name, a
// temporary one of the folder, and is only written while no record's name
// refers to it: a replaced record's file joins the pool only after the
// replacement succeeded, and a spare found with another link is dropped.
// Start-up removes spares left by an earlier run with the other
// temporaries.
class RecordSpares {
 public:
  static constexpr size_t kDefaultCapacity = 8;
  static constexpr std::string_view kPrefix = ".spare-";

  explicit RecordSpares(fs::path dir, size_t capacity = kDefaultCapacity);
  ~RecordSpares();
  RecordSpares(const RecordSpares&) = delete;
  RecordSpares& operator=(const RecordSpares&) = delete;

  // The spare nearest in size to a record of want bytes, opened for writing
  // from its start (its blocks are written over rather than freed and found
  // again), or nullopt when none is left.
  [[nodiscard]] std::optional<TempFile> Take(size_t want);
  // Before target is replaced: gives its file a spare name too (empty when
  // the pool is full or the link fails).
  [[nodiscard]] fs::path Hold(const fs::path& target);
  // After the replacement: a held name joins the pool when replaced, and is
  // removed otherwise (the record still has that file).
  void Settle(const fs::path& held, bool replaced);

  [[nodiscard]] size_t sizeForTesting();

 private:
  fs::path dir_;
  size_t capacity_;
  std::mutex mu_;
  std::vector<std::pair<fs::path, uint64_t>> free_;  // each spare with its size
  size_t held_ = 0;                                  // names given out by Hold and not yet settled
};

// A record written under a temporary name of its folder and not yet in
// place, so that several records of one admission are flushed together
// (their writeback starts at once, and their renames share one folder
// fsync) instead of one after another. Write starts the writeback, Flush
// makes the bytes durable, MoveTo renames the flushed file onto its target
// (asking the test fault hook first). The temporary file is removed when
// the record is dropped without having been moved.
//
//   auto a = StagedRecord::Write(dir, ".pending-", text);
//   auto b = StagedRecord::Write(dir, ".confirm-", other);
//   a->Flush(); b->Flush();
//   a->MoveTo(target, RENAME_NOREPLACE, &err); SyncDirectory(dir);
class StagedRecord {
 public:
  // With spares, the record is written into a spare file when one is left.
  [[nodiscard]] static Result<StagedRecord> Write(const fs::path& dir, std::string_view tmpPrefix,
                                                  std::string_view text,
                                                  RecordSpares* spares = nullptr);
  StagedRecord(StagedRecord&& other) noexcept;
  StagedRecord& operator=(StagedRecord&& other) noexcept;
  StagedRecord(const StagedRecord&) = delete;
  StagedRecord& operator=(const StagedRecord&) = delete;
  ~StagedRecord();

  // fsync and close; the flush error wins over the close error.
  [[nodiscard]] Status Flush();
  // Renames the flushed file onto target with flags (0 or RENAME_NOREPLACE);
  // renameErr (when given) receives the errno of a failed rename. The
  // folder is not flushed here. With spares, a replaced file joins them.
  [[nodiscard]] Status MoveTo(const fs::path& target, unsigned flags, int* renameErr = nullptr,
                              RecordSpares* spares = nullptr);
  [[nodiscard]] bool flushed() const { return flushed_; }

 private:
  StagedRecord() = default;
  void discard();

  int fd_ = -1;
  fs::path path_;
  bool flushed_ = false;
};

// Removes the temporary files that a process stopped in the middle of a
// record write left in the receipt folder (a record's own name never starts
// with a dot). Called once at start, before any request reaches the book.
void SweepRecordTemporaries(const fs::path& dir);

[[nodiscard]] Result<TempFile> CreateTempIn(const fs::path& dir, std::string_view prefix);

}  // namespace murvane::lan
