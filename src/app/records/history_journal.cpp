/*
 * Keeps the history of sent and received items in memory and mirrors it to one JSON file. Opening
 * picks the file to work with and loads it; after that each recorded change builds a complete new
 * list and passes it to replaceLocked, which writes the disk first and memory second. Methods
 * whose names end in Locked expect mu_ to be held already, and mu_ is not recursive, so they must
 * not call the public methods that lock it. Readers get copies through snapshot(), paired with the
 * version they belong to.
 */
#include "app/records/history_journal.h"

#include <sys/stat.h>

#include "app/errors.h"
#include "app/messages.h"
#include "app/records/records_codec.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"

namespace murvane::app {

namespace fs = std::filesystem;

// The two memory-only fields, preview and expiredOnDiskError, are left out here, so a decrypted
// preview does not reach the file. Size 0 and Sending false are still written.
OrderedJson entryJson(const entry& e) {
  OrderedJson o = OrderedJson::object();
  o["Batch"] = e.Batch;
  o["Name"] = e.Name;
  o["Peer"] = e.Peer;
  o["Route"] = e.Route;
  o["Path"] = e.Path;
  if (!e.Fallback.empty()) {
    o["Fallback"] = e.Fallback;
  }
  o["Size"] = e.Size;
  o["Sending"] = e.Sending;
  if (e.Ordinal != 0) {
    o["Ordinal"] = e.Ordinal;
  }
  o["At"] = formatRecordTime(e.At);
  if (!e.TextID.empty()) {
    o["TextID"] = e.TextID;
  }
  if (!e.SealedPreview.empty()) {
    o["SealedPreview"] = Base64Encode(e.SealedPreview);
  }
  return o;
}

// Fills out field by field, so after a failure it may be half filled; decodeJournal then drops it.
Status decodeEntry(const OrderedJson& v, entry& out) {
  constexpr std::string_view rec = "entry";
  if (!v.is_object()) {
    return Fail(JsonTypeError(v, rec, "object"));
  }
  if (auto st = ReadField(v, "Batch", out.Batch, rec); !st) return st;
  if (auto st = ReadField(v, "Name", out.Name, rec); !st) return st;
  if (auto st = ReadField(v, "Peer", out.Peer, rec); !st) return st;
  if (auto st = ReadField(v, "Route", out.Route, rec); !st) return st;
  if (auto st = ReadField(v, "Path", out.Path, rec); !st) return st;
  if (auto st = ReadField(v, "Fallback", out.Fallback, rec); !st) return st;
  if (auto st = ReadField(v, "Size", out.Size, rec); !st) return st;
  if (auto st = ReadField(v, "Sending", out.Sending, rec); !st) return st;
  if (auto st = ReadField(v, "Ordinal", out.Ordinal, rec); !st) return st;
  std::string at;
  if (auto st = ReadField(v, "At", at, rec); !st) return st;
  // A missing or null At leaves out.At unset. A string that is present but empty still goes to the
  // parser.
  if (v.contains("At") && !v["At"].is_null()) {
    auto t = parseRecordTime(at);
    if (!t) {
      return Fail(Error::Wrap("entry.At", t.error()));
    }
    out.At = *t;
  }
  if (auto st = ReadField(v, "TextID", out.TextID, rec); !st) return st;
  std::string sealed;
  if (auto st = ReadField(v, "SealedPreview", sealed, rec); !st) return st;
  if (!sealed.empty()) {
    auto bytes = Base64Decode(sealed);
    if (!bytes) {
      return Fail(Error::Wrap("entry.SealedPreview", bytes.error()));
    }
    out.SealedPreview = std::move(*bytes);
  }
  return Ok();
}

// All or nothing: one entry that does not decode fails the whole journal, so a damaged file is
// never loaded in part.
Result<std::vector<entry>> decodeJournal(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) {
    return Fail(parsed.error());
  }
  std::vector<entry> list;
  // null is what replaceLocked writes for an empty list.
  if (parsed->is_null()) {
    return list;
  }
  if (!parsed->is_array()) {
    return Fail(JsonTypeError(*parsed, "journal", "array"));
  }
  list.reserve(parsed->size());
  for (const auto& item : *parsed) {
    entry e;
    if (auto st = decodeEntry(item, e); !st) {
      return Fail(st.error());
    }
    list.push_back(std::move(e));
  }
  return list;
}

// The default is applied before the cap: 0 becomes 7 days (168 h), and 50000 becomes 36500 days
// (876000 h).
Duration retentionFor(int64_t days) {
  if (days <= 0) {
    days = 7;
  }
  // Days beyond what the clock can add are capped at about a century.
  days = std::min<int64_t>(days, 36500);
  return std::chrono::hours(24) * days;
}

// Touches no file; openFiles does the loading. path_ can be built from dir_ because dir_ is
// declared before it and so is initialised first.
journal::journal(fs::path dir, Duration lifetime, journalDeps deps, bool readOnly)
    : dir_(std::move(dir)),
      deps_(deps),
      readOnly_(readOnly),
      path_(dir_ / kHistoryFile),
      lifetime_(lifetime) {}

fs::path journal::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

// Follows the file in use: history.json gives history.json.texts. It reads path_ directly, since
// calling path() would lock mu_ a second time.
fs::path journal::textDir() const {
  std::lock_guard lock(mu_);
  return fs::path(path_.string() + std::string(kHistoryTextsSuffix));
}

// Tries the two names in turn. If history.json does not decode, path_ moves on to the recovered
// file and the warning is set; if that one fails as well, writes are refused.
void journal::openFiles() {
  std::lock_guard lock(mu_);
  for (std::string_view name : {kHistoryFile, kHistoryRecoveredFile}) {
    path_ = dir_ / name;
    auto text = ReadFile(path_);
    // A missing file is an empty journal, and path_ stays on this name, so the first save creates
    // it.
    if (!text && text.error().Is(ErrNotExist)) {
      break;
    }
    if (text) {
      auto list = decodeJournal(*text);
      if (list) {
        entries_ = std::move(*list);
        break;
      }
      Logf("history: {} does not decode: {}", path_.string(), list.error().message());
    } else {
      Logf("history: {}", text.error().message());
    }
    entries_.clear();
    warning_ = std::string(messages::kHistoryUnreadable);
    // A file that exists but cannot be read stops the search at once; only one that was read and
    // did not decode leads to the second name.
    if (!text || name == kHistoryRecoveredFile) {
      unreadable_ = true;
      return;
    }
  }
  // Expiring and sweeping would change the disk, which a read-only journal must not do.
  if (readOnly_) {
    return;
  }
  expireLocked(deps_.clock.Now());
  sweepOrphans();
}

std::unique_ptr<journal> openJournal(const fs::path& dir, int64_t days, journalDeps deps,
                                     bool readOnly) {
  auto j = std::make_unique<journal>(dir, retentionFor(days), deps, readOnly);
  j->openFiles();
  return j;
}

std::unique_ptr<journal> openHistoryWithDays(const fs::path& dir, int64_t days, journalDeps deps) {
  return openJournal(dir, days, deps, false);
}

std::unique_ptr<journal> openHistoryReadOnly(const fs::path& dir, int64_t days, journalDeps deps) {
  return openJournal(dir, days, deps, true);
}

// Caller holds mu_. On any failure entries_ and version_ stay as they were, so memory does not run
// ahead of the file.
Status journal::replaceLocked(std::vector<entry> list) {
  if (unreadable_ || readOnly_) {
    return Fail(errHistorySave);
  }
  std::string data = "null";
  if (!list.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& e : list) {
      arr.push_back(entryJson(e));
    }
    data = WriteJson(arr);
  }
  if (auto st = MkdirAll(dir_, 0700); !st) {
    return st;
  }
  fs::path tmp = path_.string() + ".tmp";
  if (auto st = replaceDurably(tmp, path_, AsBytes(data), false); !st) {
    return st;
  }
  // Reached only once the new file is in place. The version tells readers that the list changed,
  // and a successful save clears the earlier warning.
  entries_ = std::move(list);
  ++version_;
  warning_.clear();
  return Ok();
}

void journal::add(std::vector<entry> list) {
  if (list.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  // Works on a copy, so a refused save leaves the old list intact; the new entries are then
  // dropped and the warning tells of it.
  std::vector<entry> next = entries_;
  for (auto& e : list) {
    next.push_back(std::move(e));
  }
  if (auto st = replaceLocked(std::move(next)); !st) {
    warning_ = std::string(messages::kHistorySave);
    Logf("history: {}", st.error().message());
  }
}

void journal::sent(const transfer::View& view) {
  std::lock_guard lock(mu_);
  // Counting from 1 keeps 0 free to mean "no ordinal", which entryJson omits: index 0 is stored as
  // 1.
  const int64_t ordinal = view.Index + 1;
  for (const auto& e : entries_) {
    // The same item reported twice is recorded once. The lock spans this check and the append, so
    // two simultaneous reports cannot both pass.
    if (e.Sending && e.Batch == view.Batch && e.Ordinal == ordinal) {
      return;
    }
  }
  entry e;
  e.Sending = true;
  e.Ordinal = ordinal;
  e.Batch = view.Batch;
  e.Name = view.Name;
  e.Peer = view.Peer;
  e.Route = view.Route;
  e.Fallback = view.Fallback;
  e.Size = view.Size;
  e.At = deps_.clock.Now();
  appendLocked(view.Receipt.HistoryText, std::move(e));
}

void journal::received(const receiver::DeliveryEvent& event) {
  entry base;
  base.Batch = event.BatchID;
  base.Peer = event.FromDeviceName;
  base.Route = event.Mode;
  base.At = deps_.clock.Now();
  if (!event.HistoryText.empty()) {
    base.Name = std::string(messages::kClipboardTextName);
    // An entry has room for one path, so with several the text is recorded without any.
    if (event.Paths.size() == 1) {
      base.Path = event.Paths[0];
    }
    std::lock_guard lock(mu_);
    appendLocked(event.HistoryText, std::move(base));
    return;
  }
  std::vector<entry> list;
  if (!event.Paths.empty()) {
    for (const auto& p : event.Paths) {
      entry e = base;
      e.Name = fs::path(p).filename().string();
      e.Path = p;
      struct stat st {};
      // A file that can no longer be examined is still recorded, with size 0.
      e.Size = ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
      list.push_back(std::move(e));
    }
  } else {
    base.Name = std::string(messages::kClipboardTextName);
    list.push_back(std::move(base));
  }
  // No lock may be held here, because add() takes it itself.
  add(std::move(list));
}

// Decrypts at most once per entry after a success, keeping the text in e.preview, so the caller
// must hold mu_. A failed decryption returns an empty string and is tried again next time.
std::string journal::previewOf(entry& e) {
  if (!e.TextID.empty() && e.preview.empty() && !e.SealedPreview.empty()) {
    auto plain = draftCrypt(deps_.sealer, e.SealedPreview, false);
    if (plain) {
      e.preview.assign(plain->begin(), plain->end());
      zeroBytes(*plain);
    }
  }
  return e.preview;
}

journal::snapshotResult journal::snapshot() {
  std::lock_guard lock(mu_);
  WallTime now = deps_.clock.Now();
  expireLocked(now);
  snapshotResult out;
  out.version = version_;
  for (auto& e : entries_) {
    // Still needed after expireLocked: a read-only journal refuses the rewrite, so expired entries
    // can remain in entries_.
    if (expiredLocked(now, e)) {
      continue;
    }
    entry copy = e;
    // Called on the stored entry, not the copy, so that the decrypted text is kept for the next
    // snapshot. The copy carries it as its Name.
    if (std::string p = previewOf(e); !p.empty()) {
      copy.Name = p;
    }
    copy.SealedPreview.clear();
    copy.preview.clear();
    out.entries.push_back(std::move(copy));
  }
  return out;
}

std::pair<int64_t, std::string> journal::status() {
  std::lock_guard lock(mu_);
  // A warning takes precedence; the pending cleanup is reported only when there is none.
  if (!cleanupPending_ || !warning_.empty()) {
    return {version_, warning_};
  }
  return {version_, std::string(messages::kTextCleanupPending)};
}

// List and version come from a single snapshot, so they match even if another thread records an
// item meanwhile.
OrderedJson journal::history() {
  auto snap = snapshot();
  OrderedJson list = OrderedJson::array();
  for (const auto& e : snap.entries) {
    list.push_back(entryJson(e));
  }
  OrderedJson o = OrderedJson::object();
  o["list"] = std::move(list);
  o["version"] = snap.version;
  return o;
}

}  // namespace murvane::app
