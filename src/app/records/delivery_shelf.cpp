/*
 * Keeps batches as sealed files, with a record for each batch and a journal beside it for item
 * changes, and mirrors them in index_. openDeliveryShelf reads the folder, drops what no longer
 * applies and takes in the journals. A batch is then claimed, changed through mark and its
 * siblings while the claim lasts, and ended by release or completeAction, which fold the journal
 * into the record. One mutex, mu_, guards all shared state, and methods ending in Locked need it
 * held. After holdForExit sets closing_, no new claim is granted. Breakpoints and feedback stay in
 * memory.
 */
#include "app/records/delivery_shelf.h"

#include "app/records/delivery_cards.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/errors.h"
#include "app/records/records_codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace murvane::app {

namespace fs = std::filesystem;

// An unsent item becomes cancelled. A pending one keeps its state, because its result still has to
// be checked, but loses its breakpoint and the right to resume.
void deliveryFile::stop() {
  Partial.reset();
  AllowPartial = false;
  if (State == kItemUnsent) {
    State = std::string(kItemCancelled);
  }
}

// The record must match the current receipt epoch, have the lowest Mask bit set, keep a valid
// scope and name a certificate. An empty Pin accepts that certificate as it is; otherwise the two
// must agree apart from ASCII case, as "AB12" and "ab12" do.
bool delivery::valid(const config::Config& c) const {
  if (Epoch != c.ReceiptEpoch || (Scope.Mask & 1) == 0 || !Scope.valid(c) || Certificate.empty()) {
    return false;
  }
  return Scope.Pin.empty() || EqualFoldAscii(Scope.Pin, Certificate);
}

bool delivery::has(std::string_view state) const {
  for (const auto& item : Items) {
    if (item.State == state) {
      return true;
    }
  }
  return false;
}

bool delivery::hasPartial() const {
  for (const auto& item : Items) {
    if (item.State == kItemPending && item.AllowPartial && item.Partial) {
      return true;
    }
  }
  return false;
}

// "b_" and 32 hex digits make the 34 characters. The folder scan uses this to pass over files
// whose names are not record IDs.
bool deliveryID(std::string_view id) {
  if (id.size() != 34 || !id.starts_with("b_")) {
    return false;
  }
  return HexDecode(id.substr(2)).has_value();
}

// Partial and Feedback are not written, so both are gone after a restart. Flags are written only
// when true, and ExitBytes only when not zero.
OrderedJson deliveryJson(const delivery& d) {
  OrderedJson o = OrderedJson::object();
  if (!d.NoticeID.empty()) {
    o["NoticeID"] = d.NoticeID;
  }
  o["ID"] = d.ID;
  o["DraftID"] = d.DraftID;
  o["Target"] = d.Target;
  o["Certificate"] = d.Certificate;
  o["Scope"] = sendDraftJson(d.Scope);
  o["Epoch"] = d.Epoch;
  if (d.ExitPaused) {
    o["ExitPaused"] = true;
  }
  if (d.BatchCancelled) {
    o["BatchCancelled"] = true;
  }
  if (d.RequireGap) {
    o["RequireGap"] = true;
  }
  if (d.Items.empty()) {
    o["Items"] = nullptr;
  } else {
    OrderedJson items = OrderedJson::array();
    for (const auto& item : d.Items) {
      OrderedJson i = OrderedJson::object();
      i["Path"] = item.Path;
      i["Identity"] = draftFileJson(item.Identity);
      i["State"] = item.State;
      if (item.ExitBytes != 0) {
        i["ExitBytes"] = item.ExitBytes;
      }
      if (item.AllowPartial) {
        i["AllowPartial"] = true;
      }
      items.push_back(std::move(i));
    }
    o["Items"] = std::move(items);
  }
  return o;
}

// Decoding stops at the first bad field and may leave out half filled, so a caller must discard it
// on failure.
Status decodeDelivery(const OrderedJson& v, delivery& out) {
  constexpr std::string_view rec = "delivery";
  if (!v.is_object()) {
    return Fail(JsonTypeError(v, rec, "object"));
  }
  if (auto st = ReadField(v, "NoticeID", out.NoticeID, rec); !st) return st;
  if (auto st = ReadField(v, "ID", out.ID, rec); !st) return st;
  if (auto st = ReadField(v, "DraftID", out.DraftID, rec); !st) return st;
  if (auto st = ReadField(v, "Target", out.Target, rec); !st) return st;
  if (auto st = ReadField(v, "Certificate", out.Certificate, rec); !st) return st;
  if (v.contains("Scope") && !v["Scope"].is_null()) {
    if (auto st = decodeSendDraft(v["Scope"], "delivery.Scope", out.Scope); !st) return st;
  }
  if (auto st = ReadField(v, "Epoch", out.Epoch, rec); !st) return st;
  if (auto st = ReadField(v, "ExitPaused", out.ExitPaused, rec); !st) return st;
  if (auto st = ReadField(v, "BatchCancelled", out.BatchCancelled, rec); !st) return st;
  if (auto st = ReadField(v, "RequireGap", out.RequireGap, rec); !st) return st;
  // Clearing first keeps the items of a reused out from mixing with the decoded ones.
  out.Items.clear();
  if (v.contains("Items") && !v["Items"].is_null()) {
    const auto& items = v["Items"];
    if (!items.is_array()) {
      return Fail(JsonTypeError(items, "delivery.Items", "array"));
    }
    for (const auto& i : items) {
      constexpr std::string_view irec = "delivery.Items";
      if (!i.is_object()) {
        return Fail(JsonTypeError(i, irec, "object"));
      }
      deliveryFile f;
      if (auto st = ReadField(i, "Path", f.Path, irec); !st) return st;
      if (i.contains("Identity")) {
        if (auto st = decodeDraftFile(i["Identity"], "delivery.Items.Identity", f.Identity); !st) {
          return st;
        }
      }
      if (auto st = ReadField(i, "State", f.State, irec); !st) return st;
      if (auto st = ReadField(i, "ExitBytes", f.ExitBytes, irec); !st) return st;
      if (auto st = ReadField(i, "AllowPartial", f.AllowPartial, irec); !st) return st;
      out.Items.push_back(std::move(f));
    }
  }
  return Ok();
}

deliveryShelf::deliveryShelf(fs::path dir, platform::Sealer& sealer)
    : dir_(std::move(dir)), sealer_(sealer) {}

fs::path deliveryShelf::path(const std::string& id) const {
  return dir_ / (id + std::string(kDeliverySuffix));
}

std::unique_ptr<deliveryShelf> openDeliveryShelf(const fs::path& dir, draftShelf* drafts,
                                                 const config::Config& network,
                                                 platform::Sealer& sealer) {
  auto shelf = std::make_unique<deliveryShelf>(dir, sealer);
  std::vector<std::string> journals;
  (void)scanRecordFolder(dir, [&](const fs::path& file) {
    std::string name = file.filename().string();
    // Journals are only noted during the scan. Whether their records exist is tested after it,
    // when removals are done.
    if (name.ends_with(kDeliveryJournalSuffix)) {
      std::string stem = name.substr(0, name.size() - kDeliveryJournalSuffix.size());
      if (deliveryID(stem)) {
        journals.push_back(std::move(stem));
      }
      return;
    }
    if (!name.ends_with(kDeliverySuffix)) {
      return;
    }
    std::string stem = name.substr(0, name.size() - kDeliverySuffix.size());
    if (!deliveryID(stem)) {
      return;
    }
    // Another user's or a damaged record is left in place, with its journal.
    journalTail tail;
    auto parsed = readRecordFile(sealer, file, 1u << 30, tail);
    delivery d;
    // The stored ID must equal the file name; otherwise a renamed or copied record would be
    // indexed under an ID that is not its own.
    if (!parsed || !decodeDelivery(*parsed, d) || d.ID != stem || d.Items.empty()) {
      return;
    }
    // A record also goes when its draft is still on the draft shelf. With drafts null only
    // validity counts.
    if (!d.valid(network) ||
        (drafts != nullptr && !d.DraftID.empty() && drafts->holds(d.DraftID))) {
      ::unlink(file.c_str());
      dropBatchJournal(dir, stem);
      return;
    }
    // An unreadable journal keeps the whole batch out of the index, with both files left in place.
    // A stale one belongs to an older record file, so it is dropped and the record counts alone.
    switch (readBatchJournal(sealer, dir, d, tail)) {
      case journalRead::unreadable:
        return;  // its items' states are not known
      case journalRead::stale:
        dropBatchJournal(dir, stem);
        break;
      case journalRead::none:
      case journalRead::applied:
        break;
    }
    // The tail is kept so that later item changes can go on in the same journal.
    shelf->journals_[stem] = std::move(tail);
    shelf->index_[stem] = std::move(d);
  });
  // A journal whose record is gone was left by a removal cut short.
  for (const auto& stem : journals) {
    struct stat st {};
    // Only ENOENT proves that the record is gone. On another error, or for a record skipped above
    // as damaged, the journal stays.
    if (::lstat(shelf->path(stem).c_str(), &st) != 0 && errno == ENOENT) {
      dropBatchJournal(dir, stem);
    }
  }
  return shelf;
}

// Seals the whole record, replaces its file, and only then updates the index. A failure therefore
// leaves index_ as it was, and callers that change a copy need no rollback.
Status deliveryShelf::writeLocked(const delivery& d) {
  auto sealed = sealJson(sealer_, WriteJson(deliveryJson(d)));
  if (!sealed) {
    return Fail(errLedgerWrite);
  }
  if (auto st = MkdirAll(dir_, 0700); !st) {
    Logf("delivery record: {}", st.error().message());
    return Fail(errLedgerWrite);
  }
  auto suffix = RandomHex(8);
  if (!suffix) {
    return Fail(errLedgerWrite);
  }
  // The temporary file lies in the record's own folder, so the replacement stays within one file
  // system.
  fs::path tmp = dir_ / (std::string(kDeliveryTempPrefix) + *suffix);
  auto known = journals_.find(d.ID);
  if (auto st = replaceDurably(tmp, path(d.ID), *sealed, true); !st) {
    Logf("delivery record: {}", st.error().message());
    if (known != journals_.end()) {
      // Which file is in force is not known: the next change rewrites it.
      known->second.Base.clear();
    }
    return Fail(errLedgerWrite);
  }
  // The record file is new, so a journal beside it follows an older one and
  // no longer counts.
  const bool journalLeft =
      known != journals_.end() && (known->second.Length > 0 || !known->second.usable());
  // journalLeft has to be worked out before this call, which changes the tail it was read from.
  // For a new record the entry is created here.
  journals_[d.ID].rebased(*sealed);
  // d can be the index entry itself, as writeItemLocked and compactLocked pass it; this is then a
  // self-assignment.
  index_[d.ID] = d;
  unwritten_.erase(d.ID);  // the whole record holds them now
  // The journal goes after the new record is in place. If the process ends between the two steps,
  // the next start finds a journal that follows an older record and drops it as stale.
  if (journalLeft) {
    dropBatchJournal(dir_, d.ID);
  }
  return Ok();
}

// record must be the index entry with the change already made, since changeOf reads the new value
// from it. Normally only a journal entry is appended; the whole record is written when the journal
// is missing, unusable or full.
Status deliveryShelf::writeItemLocked(delivery& record, size_t index) {
  auto tail = journals_.find(record.ID);
  if (tail == journals_.end() || !tail->second.usable() || tail->second.full()) {
    return writeLocked(record);
  }
  // Changes kept back for this one go first, in their order, in the same
  // write and flush.
  std::vector<itemChange> changes;
  // After markDeliveredWithNext for item 0 and mark to pending for item 1, the list is 0 then 1,
  // so one append stores both.
  if (auto held = unwritten_.find(record.ID); held != unwritten_.end()) {
    for (size_t i : held->second) {
      changes.push_back(changeOf(record, i));
    }
  }
  changes.push_back(changeOf(record, index));
  if (auto st = appendBatchChanges(sealer_, dir_, record.ID, tail->second, changes); !st) {
    Logf("delivery journal: {}", st.error().message());
    tail->second.Base.clear();   // what the journal holds now is not known
    return writeLocked(record);  // the whole record in its place
  }
  // Cleared only after the append succeeded. On a failure the whole record is written instead, and
  // writeLocked clears the list once that works.
  unwritten_.erase(record.ID);
  return Ok();
}

// Does nothing when the journal is usable and empty and no change is held back. Otherwise it
// rewrites the record, which is also how a last item marked by markDeliveredWithNext reaches the
// disk when no further item follows.
void deliveryShelf::compactLocked(const std::string& id) {
  auto tail = journals_.find(id);
  auto record = index_.find(id);
  if (tail == journals_.end() || record == index_.end() ||
      (tail->second.usable() && tail->second.Length == 0 && !unwritten_.contains(id))) {
    return;
  }
  // writeLocked logs a failure; the journal or the record still holds the state.
  (void)writeLocked(record->second);
}

// A record file that is already gone counts as removed. On any other error the function returns
// false with the journal and the index untouched.
bool deliveryShelf::unlinkLocked(const std::string& id) {
  // The record goes first: a journal without its record is removed at the
  // next start, while a record without its journal would show old states.
  if (::unlink(path(id).c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  dropBatchJournal(dir_, id);
  index_.erase(id);
  journals_.erase(id);
  unwritten_.erase(id);
  return true;
}

// held proves that the caller has locked this shelf: an unlocked guard, or one on another mutex,
// is refused. Neither a claim nor validity is tested here.
Status deliveryShelf::write(const delivery& d, const std::unique_lock<std::mutex>& held) {
  if (!held.owns_lock() || held.mutex() != &mu_) {
    return Fail(errLedgerWrite);
  }
  return writeLocked(d);
}

Status deliveryShelf::remove(const std::string& id, const std::unique_lock<std::mutex>& held) {
  if (!held.owns_lock() || held.mutex() != &mu_) {
    return Fail(errLedgerWrite);
  }
  if (!unlinkLocked(id)) {
    return Fail(errLedgerWrite);
  }
  return Ok();
}

void deliveryShelf::changed(const config::Config& c) {
  std::lock_guard lock(mu_);
  // The IDs are collected first because unlinkLocked erases from index_, which would break the
  // loop over it.
  std::vector<std::string> invalid;
  for (const auto& [id, d] : index_) {
    if (!d.valid(c)) {
      invalid.push_back(id);
    }
  }
  // Claims are not touched. Whoever works on a removed record finds claimedLocked false and still
  // has to end the claim.
  for (const auto& id : invalid) {
    if (!unlinkLocked(id)) {
      index_.erase(id);  // failures are ignored: the record goes from the index all the same
      journals_.erase(id);
      unwritten_.erase(id);
    }
  }
}

bool deliveryShelf::claim(const std::string& id) {
  std::lock_guard lock(mu_);
  if (closing_ || !index_.contains(id) || busy_.contains(id)) {
    return false;
  }
  busy_.insert(id);
  return true;
}

void deliveryShelf::release(const std::string& id) {
  std::lock_guard lock(mu_);
  // A second release finds no claim and writes nothing. If the record was removed meanwhile,
  // compactLocked returns at once.
  if (busy_.erase(id) > 0) {
    compactLocked(id);  // the batch's end
  }
}

// Both tests are needed, because changed can remove a record while it is claimed. The methods that
// use index_[id] rely on this check: without it, operator[] would create an empty record.
bool deliveryShelf::claimedLocked(const std::string& id) const {
  return index_.contains(id) && busy_.contains(id);
}

// Moves an item from unsent to pending, from pending to delivered, or to cancelled. Going back to
// unsent is refused.
Status deliveryShelf::mark(const std::string& id, size_t index, std::string_view state) {
  std::lock_guard lock(mu_);
  if (!claimedLocked(id) || index >= index_[id].Items.size()) {
    return Fail(errScopeChanged);
  }
  if (state != kItemPending && state != kItemDelivered && state != kItemCancelled) {
    return Fail(errLedgerWrite);
  }
  // The item changes in place (copying a batch of a thousand items for each
  // of its changes made a batch's cost grow with its square) and gets its
  // old value back when the change cannot be written.
  delivery& current = index_[id];
  deliveryFile& item = current.Items[index];
  // No further item may start once the shelf is closing or the batch is stopped, but a pending one
  // can still be marked delivered.
  if (state == kItemPending && (closing_ || current.BatchCancelled || item.State != kItemUnsent)) {
    return Fail(errCheckHome);
  }
  if (state == kItemDelivered && item.State != kItemPending) {
    return Fail(errCheckHome);
  }
  // Cancelling a delivered item, or a pending one that was already stopped, succeeds without a
  // change or a write.
  if (state == kItemCancelled &&
      !(item.State == kItemUnsent || (item.State == kItemPending && item.AllowPartial))) {
    return Ok();
  }
  // Copied before Partial is reset, so that a rollback also brings the breakpoint back.
  deliveryFile before = item;
  item.Partial.reset();
  if (state == kItemCancelled) {
    item.stop();
  } else {
    item.State = std::string(state);
  }
  auto st = writeItemLocked(current, index);
  if (!st && state != kItemCancelled) {  // a cancellation holds for the process
    current.Items[index] = std::move(before);
  }
  return st;
}

// Changes the item in memory and puts off the write, so that it shares one with the next item's
// change. If the process ends before that, the item is still pending on disk and has to be checked
// again.
Status deliveryShelf::markDeliveredWithNext(const std::string& id, size_t index) {
  std::lock_guard lock(mu_);
  if (!claimedLocked(id) || index >= index_[id].Items.size()) {
    return Fail(errScopeChanged);
  }
  deliveryFile& item = index_[id].Items[index];
  if (item.State != kItemPending) {
    return Fail(errCheckHome);
  }
  item.Partial.reset();
  item.State = std::string(kItemDelivered);
  unwritten_[id].push_back(index);
  return Ok();
}

Status deliveryShelf::requireGap(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!claimedLocked(id) || index_[id].BatchCancelled) {
    return Fail(errScopeChanged);
  }
  if (index_[id].RequireGap) {
    return Ok();
  }
  // The change is made on a copy, which writeLocked puts into the index only after the file is
  // written.
  delivery next = index_[id];
  next.RequireGap = true;
  return writeLocked(next);
}

Status deliveryShelf::cancelBatch(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!claimedLocked(id)) {
    return Fail(errScopeChanged);
  }
  if (index_[id].BatchCancelled) {
    return Ok();
  }
  delivery next = index_[id];
  next.BatchCancelled = true;
  for (auto& item : next.Items) {
    item.stop();
  }
  auto st = writeLocked(next);
  // The stopped state holds in memory even when it could not be written, so mark lets no further
  // item of this batch start in this process.
  if (!st) {
    index_[id] = std::move(next);
  }
  return st;
}

// Sets the breakpoint of a pending, resumable item in memory and writes nothing; an empty bytes
// clears it. Calls that do not fit are ignored without an error.
void deliveryShelf::partialHint(const std::string& id, size_t index, std::optional<int64_t> bytes) {
  std::lock_guard lock(mu_);
  if (!claimedLocked(id) || index >= index_[id].Items.size()) {
    return;
  }
  const auto& item = index_[id].Items[index];
  if (!item.AllowPartial || item.State != kItemPending) {
    return;
  }
  delivery next = index_[id];
  next.Items[index].Partial = bytes;
  index_[id] = std::move(next);
}

// Undoes what holdForExit stored, the pause flag and the progress of the items. It is refused
// while the shelf is closing or when the batch is stopped.
Status deliveryShelf::resumeAfterExit(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!claimedLocked(id) || closing_ || index_[id].BatchCancelled) {
    return Fail(errScopeChanged);
  }
  delivery next = index_[id];
  next.ExitPaused = false;
  for (auto& item : next.Items) {
    item.ExitBytes = 0;
  }
  return writeLocked(next);
}

// Marks the claimed batches that still have open items as paused and stores how far sending had
// come. closing_ is set only after all writes succeed: on a failure the shelf goes on granting
// claims, though batches written before it keep their pause mark.
Status deliveryShelf::holdForExit(const std::vector<transfer::View>& views) {
  std::lock_guard lock(mu_);
  for (const auto& id : busy_) {
    auto it = index_.find(id);
    if (it == index_.end() || it->second.BatchCancelled ||
        !(it->second.has(kItemUnsent) || it->second.has(kItemPending))) {
      continue;
    }
    delivery next = it->second;
    next.ExitPaused = true;
    for (const auto& v : views) {
      // A view counts only when it is sending and its batch and index point to an item of this
      // record.
      if (!v.Sending || v.Batch != id || v.Index < 0 ||
          static_cast<size_t>(v.Index) >= next.Items.size()) {
        continue;
      }
      auto& item = next.Items[static_cast<size_t>(v.Index)];
      // The sizes must agree and the count must lie within the file. For a file of 10000 bytes,
      // 4096 is stored, while 0 and 10001 are ignored.
      if (item.State == kItemPending && item.Identity.Size == v.Size && v.Bytes > 0 &&
          v.Bytes <= item.Identity.Size) {
        item.ExitBytes = v.Bytes;
      }
    }
    if (auto st = writeLocked(next); !st) {
      return st;
    }
  }
  closing_ = true;
  return Ok();
}

std::optional<delivery> deliveryShelf::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<delivery> deliveryShelf::records() {
  std::lock_guard lock(mu_);
  std::vector<delivery> out;
  for (const auto& [id, d] : index_) {
    out.push_back(d);
  }
  return out;
}

bool deliveryShelf::busy() {
  std::lock_guard lock(mu_);
  return !busy_.empty();
}

bool deliveryShelf::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

// Ends the claim in every case and returns the feedback text, or an empty one when there was no
// claimed record or the shelf is closing.
std::string deliveryShelf::completeAction(const std::string& id, bool continued,
                                          const std::optional<Error>& outcome) {
  std::lock_guard lock(mu_);
  // Read before the erase below, which would make the answer false.
  const bool claimed = claimedLocked(id);
  busy_.erase(id);
  if (claimed) {
    compactLocked(id);  // the action's end
  }
  if (!claimed || closing_) {
    return "";
  }
  delivery next = index_[id];
  // A success, a found breakpoint and errCheckHome keep the hints. Other errors clear them, and
  // this happens before recoveryFeedback so that the text fits the record as it will be stored.
  if (outcome && !outcome->Is(errBreakpointFound) && !outcome->Is(errCheckHome)) {
    for (auto& item : next.Items) {
      item.Partial.reset();
    }
  }
  next.Feedback = recoveryFeedback(continued, outcome, next);
  std::string text = next.Feedback;
  // Only the index takes the feedback; compactLocked has already done the disk work.
  index_[id] = std::move(next);
  return text;
}

// Without this shelf's lock the answer is true, so such a caller is told to stop and not to go on.
bool deliveryShelf::closingLocked(const std::unique_lock<std::mutex>& held) const {
  return !owns(held) || closing_;
}

bool deliveryShelf::claimedLocked(const std::string& id,
                                  const std::unique_lock<std::mutex>& held) const {
  return owns(held) && claimedLocked(id);
}

// Applies the tests of claim for a caller that already holds mu_. Calling claim there would lock
// the same std::mutex twice.
bool deliveryShelf::claimLocked(const std::string& id, const std::unique_lock<std::mutex>& held) {
  if (!owns(held) || closing_ || !index_.contains(id) || busy_.contains(id)) {
    return false;
  }
  busy_.insert(id);
  return true;
}

// An empty result can mean an unknown ID or a guard that does not hold this shelf's lock.
std::optional<delivery> deliveryShelf::getLocked(const std::string& id,
                                                 const std::unique_lock<std::mutex>& held) const {
  if (!owns(held)) {
    return std::nullopt;
  }
  auto it = index_.find(id);
  if (it == index_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<delivery> deliveryShelf::recordsLocked(const std::unique_lock<std::mutex>& held) const {
  std::vector<delivery> out;
  if (!owns(held)) {
    return out;
  }
  for (const auto& [id, d] : index_) {
    out.push_back(d);
  }
  return out;
}

// Returns a copy, so the caller can go on using it after unlocking, though it may then be out of
// date. Without the lock it is empty, which looks the same as no claims.
std::set<std::string> deliveryShelf::claimsLocked(const std::unique_lock<std::mutex>& held) const {
  return owns(held) ? busy_ : std::set<std::string>{};
}

}  // namespace murvane::app
