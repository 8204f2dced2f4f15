// The history text store: one sealed file per clipboard text, named by its
// text ID, holding the ID followed by the text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/errors.h"
#include "app/messages.h"
#include "app/records/history_journal.h"
#include "app/records/records_codec.h"
#include "app/startup/startup_values.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace murvane::app {

namespace fs = std::filesystem;

// Takes the low five bits of each random byte: 91 & 31 is 27, which picks '3'. The result has
// upper-case letters and digits alone, so it can serve as a file name.
Result<std::string> newTextID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint8_t raw[kTextIDLength];
  if (auto st = SecureRandom(raw); !st) {
    return Fail(st.error());
  }
  std::string id(kTextIDLength, 'A');
  for (size_t i = 0; i < kTextIDLength; ++i) {
    id[i] = kAlphabet[raw[i] & 31];  // 256 is a multiple of 32: no bias
  }
  return id;
}

std::string textPreview(std::string_view text) {
  size_t pos = 0;
  for (size_t n = 0; n < kPreviewChars; ++n) {
    auto r = DecodeRune(text, pos);
    if (r.width == 0) {
      return std::string(text);
    }
    pos += r.width;
  }
  // Exactly 80 characters end here with pos at the end of the text and get no ellipsis.
  if (pos >= text.size()) {
    return std::string(text);
  }
  return std::string(text.substr(0, pos)) + "\u2026";
}

void journal::appendLocked(const std::string& text, entry e) {
  if (!text.empty()) {
    // Counted in bytes. textAction and deleteText compare the stored file against this size later.
    e.Size = static_cast<int64_t>(text.size());
    auto id = newTextID();
    if (!id) {
      warning_ = std::string(messages::kHistorySave);
      return;
    }
    e.TextID = *id;
    // The text goes to disk before the entry that names it; a crash in between leaves a file
    // without an entry, which sweepOrphans finds.
    if (auto st = putText(e, text); !st) {
      Logf("history text: {}", st.error().message());
      warning_ = std::string(messages::kHistorySave);
      return;
    }
  }
  std::vector<entry> next = entries_;
  next.push_back(e);
  if (auto st = replaceLocked(std::move(next)); !st) {
    Logf("history: {}", st.error().message());
    // No saved entry names this text now, so the file is taken back.
    if (!e.TextID.empty()) {
      deleteText(e);
    }
    warning_ = std::string(messages::kHistorySave);
  }
}

Status journal::putText(entry& e, const std::string& text) {
  // Invalid UTF-8 and NUL are refused here, before a folder or file is made.
  if (!isTextID(e.TextID) || !ValidUtf8(text) || text.find('\0') != std::string::npos) {
    return Fail(errHistorySave);
  }
  if (readOnly_ || unreadable_) {
    return Fail(errHistorySave);
  }
  fs::path dir = fs::path(path_.string() + std::string(kHistoryTextsSuffix));
  if (auto st = MkdirAll(dir, 0700); !st) {
    return st;
  }
  std::string preview = textPreview(text);
  auto sealedPreview = draftCrypt(deps_.sealer, AsBytes(preview), true);
  if (!sealedPreview) {
    return Fail(sealedPreview.error());
  }
  Bytes plain;
  // Reserved in full so that growing does not leave an unwiped copy of the text in freed memory.
  plain.reserve(e.TextID.size() + text.size());
  plain.insert(plain.end(), e.TextID.begin(), e.TextID.end());
  plain.insert(plain.end(), text.begin(), text.end());
  auto sealed = draftCrypt(deps_.sealer, plain, true);
  // Wiped before the result is checked, so the error path is covered too.
  zeroBytes(plain);
  if (!sealed) {
    return Fail(sealed.error());
  }
  // Written under a temporary name and linked to the ID only when complete,
  // so no crash leaves a partial file under an ID; link fails when the ID
  // is taken.
  auto suffix = RandomHex(8);
  if (!suffix) {
    return Fail(suffix.error());
  }
  fs::path tmp = dir / (".put-" + *suffix + ".tmp");
  fs::path final = dir / e.TextID;
  if (auto st = writeTempDurably(tmp, *sealed, 0600, true); !st) {
    return st;
  }
  if (auto st = linkDurably(tmp, final); !st) {
    return st;
  }
  // Filled in at the end, so a failed put leaves the caller's entry without a preview.
  e.SealedPreview = std::move(*sealedPreview);
  e.preview = std::move(preview);
  return Ok();
}

// Deletes just what it can recognise as the store's own: a regular file of plausible size that
// unseals and starts with its ID. A file ruled out by size or content is left alone silently,
// while one that cannot be examined or removed sets cleanupPending_ for a later sweep.
void journal::deleteText(const entry& e) {
  if (!isTextID(e.TextID) || readOnly_) {
    return;
  }
  fs::path file = fs::path(path_.string() + std::string(kHistoryTextsSuffix)) / e.TextID;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is seen as a link and fails the regular file
  // test.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      cleanupPending_ = true;
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    cleanupPending_ = true;
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kTextDeleteCap) {
    return;
  }
  // Orphans from the sweep have Size 0 and skip this bound, since their text length is unknown.
  if (e.Size > 0 && size > static_cast<uint64_t>(e.Size) + kTextDeleteSlack) {
    return;
  }
  auto plain = readSealedFile(deps_.sealer, file, kTextDeleteCap);
  if (!plain) {
    // One that does not unseal is not the store's own file; one that does
    // not read is tried again later.
    if (!plain.error().Is(errDraftSave)) {
      cleanupPending_ = true;
    }
    return;
  }
  bool own = plain->size() > e.TextID.size() &&
             std::equal(e.TextID.begin(), e.TextID.end(), plain->begin());
  zeroBytes(*plain);
  if (!own) {
    return;
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    cleanupPending_ = true;
  }
}

void journal::sweepOrphans() {
  if (readOnly_) {
    return;
  }
  fs::path dir = fs::path(path_.string() + std::string(kHistoryTextsSuffix));
  std::vector<std::string> names;
  folderScan scan = scanRecordFolder(
      dir, [&](const fs::path& file) { names.push_back(file.filename().string()); });
  if (scan.openError) {
    // A missing folder means there is nothing to clean; other errors are tried again later.
    cleanupPending_ = scan.openError != std::errc::no_such_file_or_directory;
    return;
  }
  // Starts the flag afresh; a scan that stopped early keeps it set, and the deletions below may
  // set it again.
  cleanupPending_ = scan.stopped;
  std::set<std::string> used;
  for (const auto& e : entries_) {
    used.insert(e.TextID);
  }
  for (const auto& name : names) {
    if (!used.contains(name)) {
      entry orphan;
      orphan.TextID = name;
      deleteText(orphan);
    }
  }
}

Status journal::textAction(const std::string& id, bool remove, const historyPull& pull) {
  std::lock_guard lock(mu_);
  const entry* found = nullptr;
  size_t at = 0;
  // Without this check an empty id would match the first file entry, whose TextID is empty.
  if (isTextID(id)) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].TextID == id) {
        found = &entries_[i];
        at = i;
        break;
      }
    }
  }
  if (found == nullptr || expiredLocked(deps_.clock.Now(), *found)) {
    return Fail(errTextGone);
  }
  if (remove) {
    // The pointer leads into entries_, which replaceLocked exchanges, so the entry is copied
    // first.
    entry gone = *found;
    std::vector<entry> next = entries_;
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
    if (auto st = replaceLocked(std::move(next)); !st) {
      Logf("history: {}", st.error().message());
      return Fail(errHistorySave);
    }
    deleteText(gone);
    if (cleanupPending_) {
      return Fail(errTextCleanupPending);
    }
    return Ok();
  }
  if (pull.writer == nullptr) {
    return Fail("clipboard unavailable");
  }
  const int64_t size = found->Size;
  // Read before the unsealing, so that WriteTextIfCurrent can notice a clipboard change made in
  // the meantime.
  const uint32_t seq = pull.writer->Sequence();
  fs::path file = fs::path(path_.string() + std::string(kHistoryTextsSuffix)) / id;
  auto plain = readSealedFile(deps_.sealer, file, kTextDeleteCap);
  if (!plain) {
    return Fail(errTextGone);
  }
  // Wipes the plain text on each way out of the function, including after the clipboard write.
  struct Zero {
    Bytes& b;
    ~Zero() { zeroBytes(b); }
  } zero{*plain};
  // The ID inside must match and the rest must have exactly the recorded size: a 26-byte ID and 6
  // bytes of text make 32.
  if (plain->size() <= id.size() || !std::equal(id.begin(), id.end(), plain->begin()) ||
      static_cast<int64_t>(plain->size() - id.size()) != size) {
    return Fail(errTextGone);
  }
  // Unsealing took time, and the entry may have expired since the first check.
  if (expiredLocked(deps_.clock.Now(), entries_[at])) {
    return Fail(errTextGone);
  }
  std::string_view text(reinterpret_cast<const char*>(plain->data()) + id.size(),
                        plain->size() - id.size());
  // Registered before the write, so the hash is already known when the clipboard changes.
  if (pull.guard != nullptr) {
    pull.guard->Suppress(clipboard::HashText(text));
  }
  return pull.writer->WriteTextIfCurrent(text, seq);
}

}  // namespace murvane::app
