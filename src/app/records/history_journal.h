// The history journal: what was sent and received, kept across restarts.
//
// One JSON file, "history.json" in the application data folder, rewritten
// whole and durably on every change. Clipboard texts live sealed in the text
// folder beside it (the journal's path + ".texts"); the journal keeps only
// their IDs and sealed previews. Entries expire after the retention of the
// settings. A file that cannot be decoded is never overwritten: the journal
// goes on in "history-recovered.json", or refuses every write.
//
//   auto j = openHistoryWithDays(app_dir, cfg.CacheRetentionDays, deps);
//   registry.OnSent([&](const transfer::View& v) { j->sent(v); });
//   auto [list, version] = j->snapshot();
//
// A second, short-lived process that only reads (no instance lock) uses
// openHistoryReadOnly: no rewrite, no sweep, expired entries filtered in
// memory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "lan/receive_view.h"
#include "platform/sealer.h"
#include "receiver/cache_manager.h"
#include "receiver/delivery.h"
#include "transfer/task.h"

namespace murvane::app {

inline constexpr std::string_view kHistoryFile = "history.json";
inline constexpr std::string_view kHistoryRecoveredFile = "history-recovered.json";
inline constexpr std::string_view kHistoryTextsSuffix = ".texts";
inline constexpr size_t kPreviewChars = 80;
// Text files beyond these are left alone by deletion: no journalled text
// comes near them.
inline constexpr uint64_t kTextDeleteCap = 202'375'168;
inline constexpr uint64_t kTextDeleteSlack = 1'048'576;

// One line of history. JSON keys are the field names; the last two fields
// live in memory only.
struct entry {
  std::string Batch;
  std::string Name;
  std::string Peer;
  std::string Route;
  std::string Path;
  std::string Fallback;  // omitted when empty
  int64_t Size = 0;
  bool Sending = false;
  int64_t Ordinal = 0;         // omitted when 0
  std::optional<WallTime> At;  // absent: the zero time
  std::string TextID;          // omitted when empty
  Bytes SealedPreview;         // base64; omitted when empty
  std::string preview;
  bool expiredOnDiskError = false;
};

[[nodiscard]] OrderedJson entryJson(const entry& e);
[[nodiscard]] Status decodeEntry(const OrderedJson& v, entry& out);
// The file's content: a JSON array of entries, or null (an empty journal).
[[nodiscard]] Result<std::vector<entry>> decodeJournal(std::string_view text);

// The LAN server's receive cards, as the clearing sees them.
struct receiveInbox {
  std::function<std::vector<lan::ReceiveCard>()> ReceiveCards;
  std::function<Status(const std::vector<lan::ReceiveCard>&, bool one)> DismissReceiveCards;
};

// What copying a text back to the clipboard uses.
struct historyPull {
  clipboard::WinClipboard* writer = nullptr;
  clipboard::EchoGuard* guard = nullptr;
};

struct cleanupReview {
  std::string token;
  int64_t version = 0;
  std::vector<std::string> failures;
  std::vector<lan::ReceiveCard> received;
};

// What the journal works with; all must outlive it.
struct journalDeps {
  platform::Sealer& sealer;
  transfer::Registry& registry;
  Clock& clock = SystemClock();
};

class journal {
 public:
  journal(std::filesystem::path dir, Duration lifetime, journalDeps deps, bool readOnly);
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // 7.104: recording and reading.
  void add(std::vector<entry> entries);
  void sent(const transfer::View& view);
  void received(const receiver::DeliveryEvent& event);
  struct snapshotResult {
    std::vector<entry> entries;
    int64_t version = 0;
  };
  [[nodiscard]] snapshotResult snapshot();
  [[nodiscard]] std::pair<int64_t, std::string> status();
  // The desktop command "history": {"list": [...], "version": n}.
  [[nodiscard]] OrderedJson history();

  // 7.105: the commands "copyHistoryText" (remove false) and
  // "removeHistoryText" (remove true).
  [[nodiscard]] Status textAction(const std::string& id, bool remove, const historyPull& pull);

  // 7.106: retention and clearing.
  [[nodiscard]] bool expired(WallTime now, const entry& e) const;
  [[nodiscard]] Status maintain(const config::Store& store, WallTime now, bool onlyIfChanged);
  [[nodiscard]] Status pruneAfterSave(const config::Store& store, receiver::CacheManager& staging);
  [[nodiscard]] Result<OrderedJson> review(const receiveInbox* inbox);
  [[nodiscard]] Status clearReviewed(const std::string& token, const receiveInbox* inbox);

  // The file in use and its text folder.
  [[nodiscard]] std::filesystem::path path() const;
  [[nodiscard]] std::filesystem::path textDir() const;

 private:
  friend std::unique_ptr<journal> openJournal(const std::filesystem::path&, int64_t, journalDeps,
                                              bool);
  void openFiles();

  [[nodiscard]] Status replaceLocked(std::vector<entry> list);
  void appendLocked(const std::string& text, entry e);
  [[nodiscard]] Status putText(entry& e, const std::string& text);
  void deleteText(const entry& e);
  void sweepOrphans();
  void expireLocked(WallTime now);
  [[nodiscard]] Status clearLocked(int64_t version);
  [[nodiscard]] std::string previewOf(entry& e);
  [[nodiscard]] bool expiredLocked(WallTime now, const entry& e) const;

  std::filesystem::path dir_;
  journalDeps deps_;
  bool readOnly_;

  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::vector<entry> entries_;
  int64_t version_ = 0;
  std::string warning_;
  bool unreadable_ = false;
  Duration lifetime_;
  bool cleanupPending_ = false;
  std::optional<cleanupReview> pendingReview_;
};

// Retention of days: days x 24 h, or 7 days when days is 0 or less.
[[nodiscard]] Duration retentionFor(int64_t days);

// The journal of dir (the application data folder). Never fails: problems
// show in status() and in refused writes.
[[nodiscard]] std::unique_ptr<journal> openHistoryWithDays(const std::filesystem::path& dir,
                                                           int64_t days, journalDeps deps);
// The same files for reading only: nothing on disk is changed.
[[nodiscard]] std::unique_ptr<journal> openHistoryReadOnly(const std::filesystem::path& dir,
                                                           int64_t days, journalDeps deps);

// 26 characters of the base32 alphabet from the secure random source.
[[nodiscard]] Result<std::string> newTextID();
// The first 80 code points, followed by "…" when the text is longer.
[[nodiscard]] std::string textPreview(std::string_view text);

}  // namespace murvane::app
