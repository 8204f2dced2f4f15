// receiptBook: the book itself, the checks of receipt headers and of an
// item's LAN permission, the cancel records of batches, the admission of
// pushes and upload starts, and the receive cards.
#include "lan/receipts.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "lan/receipt_messages.h"
#include "lan/receipts_internal.h"
#include "protocol/header_names.h"
#include "receiver/ingestor.h"

namespace murvane::lan {

namespace fs = std::filesystem;
using protocol::Headers;
using protocol::TransferMeta;

// Sentinels, so that callers can tell a lost permission from a payload mismatch by comparing the
// error and not its text.
const Error errReceiptRevoked = Error::Sentinel("LAN receipt permission revoked");
const Error errReceiptMismatch = Error::Sentinel("LAN receipt payload mismatch");

namespace {

constexpr std::string_view kPushPath = "/api/v1/lan/push";

}  // namespace

ReceiptAnswer errorAnswer(int status, std::string_view code, std::string_view text) {
  protocol::ErrorResponse e;
  e.code = std::string(code);
  e.error = std::string(text);
  return {status,
          {{"Content-Type", "application/json; charset=utf-8"}},
          WriteJson(protocol::ToJson(e), {.indent = false, .final_newline = true})};
}

// Compares the raw headers with the meta parsed from them and with this device's config. It takes
// no lock, so begin runs it before taking gapMu_.
bool validReceipt(const Headers& h, const config::Config& cfg, const TransferMeta& meta) {
  if (!once(h, "Authorization")) {
    return false;
  }
  // A header given twice, left empty or padded with spaces is refused here, so the Value() lookups
  // further down have a single exact string to read.
  for (auto name : kReceiptHeaders) {
    auto values = h.Values(name);
    if (values.size() != 1 || values[0].empty() || TrimSpace(values[0]) != values[0]) {
      return false;
    }
  }
  if (h.Value(protocol::kHeaderReceipt) != "1" ||
      !IsLowerHex(h.Value(protocol::kHeaderSHA256), 64) || !IsReceiptBatchID(meta.batch_id)) {
    return false;
  }
  if (meta.kind == "text") {
    return false;
  }
  // The sender has to be another device and the target this one. A request that names this device
  // on both sides fails too.
  if (meta.from_device_id == cfg.DeviceID || meta.to_device_id != cfg.DeviceID) {
    return false;
  }
  for (const auto* id : {&meta.from_device_id, &meta.to_device_id}) {
    if (id->size() > kMaxReceiptPeerBytes || !ValidUtf8(*id)) {
      return false;
    }
  }
  if (meta.from_device_id.find('\0') != std::string::npos) {
    return false;
  }
  // Compared as text, so only the plain decimal form passes: for a size of 7 the header must be
  // "7", while "07" or "+7" is refused.
  return meta.size >= 0 && std::to_string(meta.size) == h.Value(protocol::kHeaderSize) &&
         std::to_string(meta.batch_total) == h.Value(protocol::kHeaderBatchTotal) &&
         std::to_string(meta.batch_index) == h.Value(protocol::kHeaderBatchIndex);
}

// Tells whether a permission granted under snapshot still holds under fresh. A changed device id,
// token, group generation, receipt epoch or peer version revokes it even if the peer would be
// allowed again under the new config; the remaining tests look at fresh alone.
Status lanPermission(const config::Config& snapshot, const config::Config& fresh,
                     const std::string& from) {
  // A peer without a route entry is not refused for that; only an existing route with a nonzero
  // Conflict is.
  auto route = fresh.Routes.find(from);
  if (fresh.DeviceID != snapshot.DeviceID || fresh.Token != snapshot.Token ||
      fresh.GroupGeneration != snapshot.GroupGeneration ||
      fresh.ReceiptEpoch != snapshot.ReceiptEpoch ||
      config::WindowsPeerVersion(fresh, from) != config::WindowsPeerVersion(snapshot, from) ||
      hiddenPeer(fresh, from) || (route != fresh.Routes.end() && route->second.Conflict != 0) ||
      (config::Allowed(fresh, from) & config::ChannelLAN) == 0) {
    return Fail(errReceiptRevoked);
  }
  return Ok();
}

// ---------------------------------------------------------------- the book

receiptBook::receiptBook(fs::path dir, BookHost host)
    : dir_(std::move(dir)), host_(std::move(host)), view_(dir_, *host_.clock) {}

// A gap entry may have no timer. Those that exist are stopped so that they do not outlive the
// book's gap table.
receiptBook::~receiptBook() {
  for (auto& [id, g] : gaps_) {
    if (g->timer) {
      g->timer->Stop();
    }
  }
}

// Creates the directory if needed and loads the view. The book has to be owned by a shared_ptr,
// since item and begin call shared_from_this.
Result<std::shared_ptr<receiptBook>> receiptBook::Make(const std::string& dir, BookHost host) {
  if (TrimSpace(dir).empty()) {
    return Fail("missing LAN receipt directory");
  }
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) {
    return Fail(Error("absolute " + dir + ": " + ec.message()));
  }
  if (auto st = MkdirAll(abs, 0700); !st) {
    return Fail(st.error());
  }
  // The defaults must be filled in before the constructor runs, because it dereferences host.clock
  // to build view_.
  if (host.clock == nullptr) {
    host.clock = &SystemClock();
  }
  if (host.executor == nullptr) {
    host.executor = &DefaultExecutor();
  }
  // Done before the book exists, so none of its own staged records can be in the directory yet.
  SweepRecordTemporaries(abs);
  std::shared_ptr<receiptBook> book(new receiptBook(abs, std::move(host)));
  if (auto st = SecureRandom(book->restartKey_); !st) {
    return Fail(st.error());
  }
  // Loaded before any request can reach the book, so none sees a half view.
  book->view_.Load([raw = book.get()](const std::string& path) { return raw->cancelled(path); });
  return book;
}

// An empty result means the batch has no cancel record to keep: cancelled then reports 0, and
// begin skips the negotiated record.
std::string receiptBook::cancelPath(const config::Config& cfg, const TransferMeta& meta) const {
  std::string name = CancelName(cfg, meta);
  return name.empty() ? std::string() : (dir_ / name).string();
}

// Fills a receipt from cfg and meta without writing anything. Group, epoch, generation and peer
// version are copied as they are now, so a later config change does not alter them. The book_
// pointer keeps the book alive as long as the receipt.
std::shared_ptr<lanReceipt> receiptBook::item(const std::string& digest, const config::Config& cfg,
                                              const TransferMeta& meta) {
  auto r = std::make_shared<lanReceipt>();
  std::string name = ReceiptName(cfg, meta);
  r->book_ = shared_from_this();
  r->path_ = (dir_ / name).string();
  r->fingerprint_ = ReceiptFingerprint(name, meta.batch_total, meta.size, digest);
  r->digest_ = digest;
  r->cancelPath_ = cancelPath(cfg, meta);
  r->group_ = GroupDigest(cfg);
  r->epoch_ = cfg.ReceiptEpoch;
  r->generation_ = cfg.GroupGeneration;
  r->from_ = meta.from_device_id;
  r->to_ = meta.to_device_id;
  r->version_ = config::WindowsPeerVersion(cfg, meta.from_device_id);
  return r;
}

// Takes no lock itself; begin and the card methods hold gapMu_ around it.
int receiptBook::activeCount(const std::string& path) const {
  auto it = active_.find(path);
  return it == active_.end() ? 0 : it->second.count;
}

// Does nothing when there is no ingestor or when it does not implement the batch end interface, as
// the cast then gives null.
void receiptBook::endBatch(const TransferMeta& last) {
  if (auto* ender = dynamic_cast<receiver::LANReceiptBatchEnder*>(host_.ingestor)) {
    ender->EndLANReceiptBatch(last);
  }
}

// ---------------------------------------------------------------- cancel records

Result<uint64_t> receiptBook::cancelled(const std::string& path) {
  // Three outcomes: 0 for a batch that is not cancelled, otherwise the batch total stored by
  // saveCancel, or an error when the state is not known.
  if (path.empty()) {
    return uint64_t{0};
  }
  std::lock_guard<std::mutex> lock(cancelMu_);
  // A cancellation that could not be saved leaves the disk without proof of it. The path therefore
  // stays unconfirmed in memory, without looking at the file, until saveCancel succeeds for it.
  if (cancelFailed_.count(path) != 0) {
    return Fail(errCancelUnconfirmed);
  }
  return readBatchRecord(path, kCancelPrefix);
}

// Returns nullopt only for a batch known not to be cancelled. An unknown state is refused as well,
// with 500 in place of 409.
std::optional<ReceiptAnswer> receiptBook::rejectCancelled(const std::string& path) {
  auto n = cancelled(path);
  if (!n) {
    return errorAnswer(500, "CANCEL_UNCONFIRMED", kMsgCancelUnconfirmed);
  }
  if (*n != 0) {
    return errorAnswer(409, "BATCH_CANCELLED");
  }
  return std::nullopt;
}

// Returns true for a cancelled batch and for an unknown state. The gap_cancelled flag needs the
// stored total to match: with 5 stored and a total of 5 it is set, with a total of 4 the result is
// still true but the flag is left out.
bool receiptBook::describeCancellation(const lanReceipt& r, int64_t total, Json& reply,
                                       bool* unconfirmed) {
  auto n = cancelled(r.cancelPath_);
  if (unconfirmed != nullptr) {
    *unconfirmed = !n.has_value();
  }
  if (!n) {
    reply["gap_cancel_unconfirmed"] = true;
    return true;
  }
  if (*n == static_cast<uint64_t>(total)) {
    reply["gap_cancelled"] = true;
  }
  return *n != 0;
}

// Safe to repeat: a record that already holds this total counts as saved without a rewrite. A new
// record needs a path and a total of at least 2, so a total of 1 with no matching record ends as
// unconfirmed. A later success clears the failed mark.
Status lanReceipt::saveCancel(const std::string& path, int64_t total) {
  auto& book = *book_;
  bool saved = false;
  {
    std::lock_guard<std::mutex> lock(book.cancelMu_);
    auto existing = readBatchRecord(path, kCancelPrefix);
    if (!path.empty() && existing && *existing == static_cast<uint64_t>(total)) {
      saved = true;
    } else if (!path.empty() && total >= 2 &&
               writeBatchRecord(path, kCancelPrefix, static_cast<uint64_t>(total))) {
      saved = true;
    }
    if (saved) {
      book.cancelFailed_.erase(path);
    } else if (book.cancelFailed_.insert(path).second) {
      // Logged when the batch becomes unconfirmed, not on every retry.
      Logf("{}", kMsgCancelNotSaved);
    }
  }
  // Set after cancelMu_ is released: 1 for a saved cancellation, -1 for one that could not be
  // confirmed.
  if (view_) {
    view_->stop.store(saved ? 1 : -1);
  }
  if (!saved) {
    return Fail(errCancelUnconfirmed);
  }
  return Ok();
}

// For callers that do not hold gapMu_. The mutex is not recursive, so code already under it has to
// use releaseLocked.
void fileAdmission::release() {
  if (book == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(book->gapMu_);
  releaseLocked();
}

// Clearing path makes a second release do nothing; otherwise it would take away another item's
// count. With two items in flight the count goes from 2 to 1, and the last release erases the
// entry together with its exclusive flag.
void fileAdmission::releaseLocked() {
  if (book == nullptr || path.empty()) {
    return;
  }
  auto it = book->active_.find(path);
  if (it != book->active_.end()) {
    if (it->second.count <= 1) {
      book->active_.erase(it);
    } else {
      it->second.count--;
    }
  }
  path.clear();
}

// ---------------------------------------------------------------- admission

AdmitResult receiptBook::begin(const ReceiptRequest& req, const config::Config& cfg,
                               TransferMeta meta) {
  // Header checks come first, without the lock. From there on gapMu_ is held to the end, so the
  // cancel state, the counts and the records written belong to one decision. A refusal carries an
  // answer and leaves admitted unset.
  const Headers& h = req.headers;
  AdmitResult out;
  auto refuse = [&out](ReceiptAnswer a) {
    out.answer = std::move(a);
    return std::move(out);
  };
  // Either header is enough. A request with just one of them has to pass the full receipt check,
  // where it fails, and cannot slip into the branch for plain uploads.
  const bool receiptBacked = h.Has(protocol::kHeaderReceipt) || h.Has(protocol::kHeaderSHA256);
  if (receiptBacked) {
    if (!validReceipt(h, cfg, meta)) {
      return refuse(errorAnswer(400, "INVALID_HEADERS"));
    }
    // Only for the push path, and only when the length is known; other paths are not compared with
    // meta.size.
    if (req.path == kPushPath && req.contentLength && *req.contentLength != meta.size) {
      return refuse(errorAnswer(400, "INVALID_HEADERS"));
    }
  }

  std::lock_guard<std::mutex> lock(gapMu_);
  if (closed_ || exiting()) {
    return refuse(errorAnswer(409, "ROUTE_DISABLED"));
  }
  // The cancel path is built from meta, and validReceipt demands this same target id, so plain and
  // receipt-backed items of a batch are looked up alike. meta is a copy, so the caller's stays
  // unchanged.
  if (!receiptBacked) {
    meta.to_device_id = cfg.DeviceID;
  }
  const std::string cp = cancelPath(cfg, meta);
  if (auto rejected = rejectCancelled(cp)) {
    return refuse(std::move(*rejected));
  }
  uint64_t negotiated = 0;
  // Holds the total of a batch that has entered gap mode, or 0. A read error is refused, since
  // taking it for 0 would skip the stricter checks below.
  if (!cp.empty()) {
    auto n = readBatchRecord(batchRecord(cp), kNegotiatedPrefix);
    if (!n) {
      return refuse(errorAnswer(500, "DELIVERY_UNCONFIRMED"));
    }
    negotiated = *n;
  }
  // While an exclusive item is in flight, no second item of its batch may enter.
  if (auto it = active_.find(cp); !cp.empty() && it != active_.end() && it->second.exclusive) {
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }
  const bool restart = h.Has(protocol::kHeaderRestartAfter);
  if (restart && (!receiptBacked || negotiated == 0)) {
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }
  // Once a batch is negotiated, its later items must keep to it. With 5 stored, item 3 of 5 that
  // names its previous gap goes on; a total of 4, index 0 or a plain upload is a conflict.
  if (negotiated != 0 &&
      (!receiptBacked || negotiated != static_cast<uint64_t>(meta.batch_total) ||
       meta.batch_index == 0 || (!restart && h.Value(protocol::kHeaderPreviousGap).empty()))) {
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }

  if (!receiptBacked) {
    if (!legacyAllowed(h, cfg, meta)) {
      return refuse(errorAnswer(409, "GAP_CONFLICT"));
    }
    // Keeps a plain upload from delivering an item that already has a receipt under the same name.
    if (IsReceiptBatchID(meta.batch_id) && !noClaim(dir_ / ReceiptName(cfg, meta))) {
      return refuse(errorAnswer(409, "RECEIPT_CONFLICT"));
    }
    out.admitted = true;
    if (!cp.empty()) {
      active_[cp].count++;
      auto adm = std::make_shared<fileAdmission>(fileAdmission{this, cp});
      // fileAdmission holds only a raw book pointer, so the callback carries a shared one to keep
      // the book alive until release.
      out.release = [adm, keep = shared_from_this()] { adm->release(); };
    }
    return out;
  }

  auto r = item(h.Value(protocol::kHeaderSHA256), cfg, meta);
  if (!r->check()) {
    return refuse(errorAnswer(409, "ROUTE_DISABLED"));
  }
  if (!r->admitGap(h, cfg, meta)) {
    // Asks again about cancellation, so that a cancelled batch is reported as such and not as a
    // gap conflict.
    if (auto rejected = rejectCancelled(cp)) {
      return refuse(std::move(*rejected));
    }
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }
  const bool gapMode = restart || !h.Value(protocol::kHeaderGapId).empty() ||
                       !h.Value(protocol::kHeaderPreviousGap).empty();
  // Counted before this item is added, so 0 means that nothing else of the batch is in flight.
  const int before = activeCount(cp);
  // The first gap item fixes the batch total on disk before its own receipt is written. It must be
  // index 0 and have no receipt yet.
  if (gapMode && negotiated == 0 && before == 0) {
    if (meta.batch_index != 0 || !noClaim(r->path_)) {
      return refuse(errorAnswer(409, "RECEIPT_CONFLICT"));
    }
    if (!writeBatchRecord(batchRecord(cp), kNegotiatedPrefix,
                          static_cast<uint64_t>(meta.batch_total))) {
      return refuse(errorAnswer(500, "DELIVERY_UNCONFIRMED"));
    }
  }
  auto held = active_.find(cp);
  // A gap item that enters an idle batch gets it alone; one that joins a running shared batch does
  // not. This has to be settled before commitAdmission, which picks the delivered state from it.
  r->exclusive_ = (gapMode && before == 0) || (held != active_.end() && held->second.exclusive);
  if (auto refused = commitAdmission(*r, cp, cfg, meta)) {
    return refuse(std::move(*refused));
  }
  // Touched only after the commit, so a refused item leaves no count behind that nobody would
  // release.
  auto& counter = active_[cp];
  counter.count = before + 1;
  counter.exclusive = r->exclusive_;
  r->admission_ = std::make_shared<fileAdmission>(fileAdmission{this, cp});
  out.entry = r;
  out.release = [r] { r->releaseFile(); };
  out.admitted = true;
  return out;
}

// Runs under gapMu_, held by begin. Records are staged and flushed under temporary names, then
// moved into place, and the directory is synced last. Returns nullopt on success.
std::optional<ReceiptAnswer> receiptBook::commitAdmission(lanReceipt& r, const std::string& cp,
                                                          const config::Config& cfg,
                                                          const TransferMeta& meta) {
  // A receipt that already exists is refused before anything is written.
  if (!noClaim(r.path_)) {
    // noClaim is false both for an existing receipt and for a failed lookup. The second lstat
    // separates them: an entry, even a dangling link, is a conflict, anything else is unconfirmed.
    struct stat st {};
    if (::lstat(r.path_.c_str(), &st) == 0) {
      return errorAnswer(409, "RECEIPT_CONFLICT");
    }
    Logf("lan receipt: {}", PathError("stat", r.path_, errno).message());
    return errorAnswer(500, "DELIVERY_UNCONFIRMED");
  }
  auto unconfirmed = [](const Error& e) {
    Logf("lan receipt: create pending receipt: {}", e.message());
    return errorAnswer(500, "DELIVERY_UNCONFIRMED");
  };
  // The view is staged first, so that it gets the spare file of the view it
  // replaced last time (of its size), and the receipts the small ones.
  const std::string locator = fs::path(r.path_).filename().string();
  r.view_ =
      view_.Claim(cp, receivePeer(r.from_, cfg), meta.batch_total, locator, r.fingerprint_, false);
  std::optional<StagedRecord> index;
  if (r.view_) {
    if (auto text = view_.Text()) {
      if (auto staged = StagedRecord::Write(dir_, ".receive-view-", *text, &spares_)) {
        index = std::move(*staged);
      }
    }
  }
  // Needed on every failure after the claim, or the view would go on showing an item that was
  // refused.
  auto takeBack = [&] {
    view_.Unclaim(r.view_, locator);
    r.view_.reset();
  };
  auto pending = StagedRecord::Write(dir_, ".pending-",
                                     std::string(kReceiptStatePending) + r.fingerprint_, &spares_);
  if (!pending) {
    takeBack();
    return unconfirmed(pending.error());
  }
  // The delivered record is known now already; written beside the pending
  // one it shares that flush, and confirm only has to move it into place.
  std::string delivered =
      std::string(r.exclusive_ ? kReceiptStateDeliveredGap : kReceiptStateDelivered) +
      r.fingerprint_;
  auto confirmed = StagedRecord::Write(dir_, ".confirm-", delivered, &spares_);
  // The pending receipt is the one record that admission depends on, so its failure refuses the
  // item.
  if (auto st = pending->Flush(); !st) {
    takeBack();
    return unconfirmed(st.error());
  }
  // The view and the prepared delivered record are extras: when they fail
  // the item is admitted all the same (the view is saved with a later item,
  // confirm writes its record itself).
  if (confirmed && !confirmed->Flush()) {
    confirmed = Fail("not flushed");
  }
  if (index && !index->Flush()) {
    index.reset();
  }
  // RENAME_NOREPLACE makes the check and the move one step: if a receipt appeared under this name
  // since the check above, it is kept and the rename fails with EEXIST.
  int renameErr = 0;
  if (auto st = pending->MoveTo(r.path_, RENAME_NOREPLACE, &renameErr); !st) {
    takeBack();
    if (renameErr == EEXIST) {
      return errorAnswer(409, "RECEIPT_CONFLICT");
    }
    return unconfirmed(st.error());
  }
  if (index) {
    // After the pending receipt, so that the view never names a receipt
    // that is not there yet.
    (void)index->MoveTo(dir_ / kReceiveViewFile, 0, nullptr, &spares_);
  }
  // Flushing a file does not make its new name durable; the directory needs its own sync. One sync
  // covers both moves.
  if (auto st = SyncDirectory(dir_); !st) {
    takeBack();
    return unconfirmed(st.error());
  }
  // Handed to the receipt only now, when no refusal can follow.
  if (confirmed) {
    r.prepared_ = std::move(*confirmed);
    r.preparedText_ = std::move(delivered);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- receive cards

ReceiveView::Busy receiptBook::busyLocked() {
  // The held set is a copy, but admitted reads active_ when called. The result must therefore be
  // used while gapMu_ is still held and the book alive.
  std::set<std::string> held;
  for (auto& [id, g] : gaps_) {
    if (g->live(*host_.clock) && !g->released) {
      held.insert(receiveBatchID(g->item->cancelPath_));
    }
  }
  return {
      .admitted =
          [this](const std::string& batch) {
            // Rebuilds the cancel path from the batch id, because active_ is keyed by that path.
            return activeCount((dir_ / (std::string(kCancelFilePrefix) + batch)).string()) != 0;
          },
      .gapHeld = [held](const std::string& batch) { return held.count(batch) != 0; },
  };
}

std::vector<ReceiveCard> receiptBook::ReceiveCards() {
  std::lock_guard<std::mutex> lock(gapMu_);
  return view_.Cards(host_.getConfig(), busyLocked(), nullptr);
}

// The closing state is read under the same lock as the busy state, so Dismiss decides on one
// consistent picture.
Status receiptBook::DismissReceiveCards(const std::vector<ReceiveCard>& cards, bool one) {
  std::lock_guard<std::mutex> lock(gapMu_);
  return view_.Dismiss(cards, one, host_.getConfig(), busyLocked(), closed_ || exiting());
}

}  // namespace murvane::lan
