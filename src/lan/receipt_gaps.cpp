// receiptBook and lanReceipt: the gaps that keep a tracked batch open
// between its items (admission through a gap, the gap timers, the gap
// control requests, the gap state of a lookup) and the restart ids that let
// a sender continue a batch whose gap was lost.
#include <memory>
#include <utility>

#include "core/crypto.h"
#include "core/executor.h"
#include "lan/receipt_messages.h"
#include "lan/receipts.h"
#include "lan/receipts_internal.h"
#include "protocol/header_names.h"
#include "receiver/ingestor.h"
#include "transfer/lan_control.h"

namespace murvane::lan {

using protocol::Headers;
using protocol::TransferMeta;

namespace {

constexpr std::string_view kGapTaskPrefix = "gap:";

}  // namespace

// ---------------------------------------------------------------- gaps

std::shared_ptr<receiptBook::receiptGap> receiptBook::sameBatchGap(const config::Config& cfg,
                                                                   const TransferMeta& meta) {
  // Scans gaps_ without locking, so the caller must hold gapMu_, as publish does for openGap.
  // Index and total are not compared: any open gap of the same batch, sender and config epoch
  // matches.
  for (auto& [id, g] : gaps_) {
    const lanReceipt& it = *g->item;
    if (it.generation_ == cfg.GroupGeneration && it.epoch_ == cfg.ReceiptEpoch &&
        it.to_ == cfg.DeviceID && it.from_ == meta.from_device_id &&
        g->meta.batch_id == meta.batch_id) {
      return g;
    }
  }
  return nullptr;
}

// A request without gap headers passes only while its batch has no open gap, so it cannot slip
// past a gap that is waiting for its successor.
bool receiptBook::legacyAllowed(const Headers& h, const config::Config& cfg,
                                const TransferMeta& meta) {
  return !h.Has(protocol::kHeaderRestartAfter) && !h.Has(protocol::kHeaderGapId) &&
         !h.Has(protocol::kHeaderPreviousGap) && sameBatchGap(cfg, meta) == nullptr;
}

// Decides whether an item may enter its batch, and takes over the previous gap if there is one. In
// a batch of 3, item 0 brings only a gap id, item 1 a previous gap and a gap id, and item 2 only a
// previous gap. After a lost gap, the restart header stands in for the previous one.
bool lanReceipt::admitGap(const Headers& h, const config::Config& cfg, const TransferMeta& meta) {
  auto& book = *book_;
  const bool restart = h.Has(protocol::kHeaderRestartAfter);
  // The first item has no predecessor to restart after, and a request may name its predecessor in
  // one way only.
  if (restart && (h.Has(protocol::kHeaderPreviousGap) || meta.batch_index == 0)) {
    return false;
  }
  const std::string_view prevName =
      restart ? protocol::kHeaderRestartAfter : protocol::kHeaderPreviousGap;
  const bool hasPrev = h.Has(prevName);
  const bool hasGap = h.Has(protocol::kHeaderGapId);
  if (!hasPrev && !hasGap) {
    return book.legacyAllowed(h, cfg, meta);
  }
  const std::string prev = h.Value(prevName);
  const std::string gapID = h.Value(protocol::kHeaderGapId);
  if (meta.batch_total <= 1 || (hasPrev && hasGap && prev == gapID)) {
    return false;
  }
  // A needed header must pass both once and IsGapID; one that is not needed must be absent, not
  // merely empty.
  auto required = [&h](std::string_view name, bool needed) {
    if (!needed) {
      return !h.Has(name);
    }
    return once(h, name) && IsGapID(h.Value(name));
  };
  if (!required(prevName, meta.batch_index > 0) ||
      !required(protocol::kHeaderGapId, meta.batch_index < meta.batch_total - 1)) {
    return false;
  }
  auto found = book.sameBatchGap(cfg, meta);
  // The new id must be free, because gaps_ is keyed by it and openGap would refuse it after
  // delivery.
  if (book.exiting() || !checkRoute() || (hasGap && book.gaps_.count(gapID) != 0)) {
    return false;
  }
  if (restart) {
    // A restart is only for a lost gap. While the gap is still open, the sender has to continue it
    // by its id.
    if (found || !verifyRestart(prev, cfg, meta)) {
      return false;
    }
  } else if (hasPrev) {
    auto named = book.gaps_.find(prev);
    // The named gap must be the very one open for this batch, and the index must follow on: after
    // item 1 only item 2 is taken, with the same total. CloseLANGap changes state, so it stands
    // last and runs only when every other test has passed.
    if (!found || named == book.gaps_.end() || named->second != found ||
        meta.batch_index != found->meta.batch_index + 1 ||
        meta.batch_total != found->meta.batch_total || !found->live(*book.host_.clock) ||
        !found->task.CloseLANGap(true)) {
      return false;
    }
    if (found->timer) {
      found->timer->Stop();
    }
    // The gap is erased without closeGap, so endBatch is not called: the batch goes on in this
    // item. Keeping the gap's meta lets releaseFile end the batch if it is cancelled now.
    lastPublished_ = found->meta;
    book.gaps_.erase(named);
  } else if (found) {
    return false;
  }
  // Empty for the last item, which makes publish skip openGap.
  nextGap_ = hasGap ? gapID : std::string();
  return true;
}

// Expects gapMu_ to be held, as it is in publish. The receipt is already saved, so giving up here
// is silent: the item stays delivered, and a later lookup may offer a restart id instead of the
// gap.
void lanReceipt::openGap(const TransferMeta& meta) {
  auto& book = *book_;
  if (book.closed_ || book.exiting() || !checkRoute() || book.gaps_.count(nextGap_) != 0 ||
      !exclusive_ || book.sameBatchGap(book.host_.getConfig(), meta) != nullptr) {
    return;
  }
  auto g = std::make_shared<receiptBook::receiptGap>();
  g->item = shared_from_this();
  g->meta = meta;
  // Renewed before the task exists, because the task's check fails on a gap that is not live.
  g->renew(*book.host_.clock);
  // The gap owns its task and the task owns these callbacks, so a strong pointer to the gap would
  // form a cycle and never free it.
  std::weak_ptr<receiptBook::receiptGap> weakGap = g;
  std::weak_ptr<lanReceipt> weakSelf = weak_from_this();
  const int64_t total = meta.batch_total;
  g->task = book.host_.registry->NewLANGap(
      nextGap_,
      [weakGap]() -> Status {
        auto gap = weakGap.lock();
        if (!gap || !gap->live(*gap->item->book_->host_.clock) || gap->item->book_->exiting()) {
          return Fail(errReceiptRevoked);
        }
        return gap->item->checkRoute();
      },
      [weakSelf, total]() -> Status {
        auto self = weakSelf.lock();
        if (!self) {
          return Fail(errCancelUnconfirmed);
        }
        return self->saveCancel(self->cancelPath_, total);
      },
      meta);
  // Without a task there is no gap, and the item keeps its admission until releaseFile.
  if (!g->task) {
    return;
  }
  // From now on the gap holds the batch instead of this item.
  if (admission_) {
    admission_->releaseLocked();
  }
  book.gaps_[nextGap_] = g;
  book.armGap(nextGap_, g);
}

// Schedules one tick; gapTick arms the next. The weak pointers let a pending timer outlive both
// book and gap without holding them.
void receiptBook::armGap(const std::string& id, const std::shared_ptr<receiptGap>& g) {
  std::weak_ptr<receiptBook> weakBook = weak_from_this();
  std::weak_ptr<receiptGap> weakGap = g;
  Executor* executor = host_.executor;
  g->timer = host_.clock->AfterFunc(kGapTick, [weakBook, weakGap, id, executor] {
    // Timer callbacks only hand work on; the tick takes the gap lock.
    executor->Go([weakBook, weakGap, id] {
      auto book = weakBook.lock();
      auto gap = weakGap.lock();
      if (book && gap) {
        book->gapTick(id, gap);
      }
    });
  });
}

void receiptBook::gapTick(const std::string& id, const std::shared_ptr<receiptGap>& g) {
  std::lock_guard<std::mutex> lock(gapMu_);
  // A tick may already be queued when admitGap erases the gap, since stopping the timer does not
  // recall it. The id may also belong to a newer gap by then, hence the pointer comparison.
  auto it = gaps_.find(id);
  if (it == gaps_.end() || it->second != g) {
    return;
  }
  if (!g->live(*host_.clock) || exiting() || !g->item->checkRoute()) {
    closeGap(g, true);
    return;
  }
  // A cancelled gap gives up its batch but stays in the map and keeps ticking, so the sender's
  // polls can still find it until it lapses.
  if (g->task.State() == transfer::kCancelled) {
    closeGap(g, false);
  }
  armGap(id, g);
}

// With remove set, the gap is stopped, erased and its task closed; without it, only the batch is
// ended. The released flag keeps endBatch to one call: a cancelled gap comes here on each tick,
// then once more with remove when it lapses. Callers hold gapMu_.
void receiptBook::closeGap(const std::shared_ptr<receiptGap>& g, bool remove) {
  if (remove) {
    if (g->timer) {
      g->timer->Stop();
    }
    auto it = gaps_.find(g->item->nextGap_);
    if (it != gaps_.end() && it->second == g) {
      gaps_.erase(it);
    }
    (void)g->task.CloseLANGap(false);
  }
  if (!g->released) {
    g->released = true;
    endBatch(g->meta);
  }
}

void receiptBook::shutdownGaps() {
  std::lock_guard<std::mutex> lock(gapMu_);
  // Set under the same lock openGap runs under, so no gap can be added after this loop.
  closed_ = true;
  // closeGap erases from gaps_, so the loop walks a copy.
  auto open = gaps_;
  for (auto& [id, g] : open) {
    closeGap(g, true);
  }
}

size_t receiptBook::OpenGapsForTesting() {
  std::lock_guard<std::mutex> lock(gapMu_);
  return gaps_.size();
}

// Answers a sender's poll on an open gap: 400 for a malformed request, 404 for a gap that is not
// the sender's, 409 for one that has lapsed or lost its route, and otherwise what the gap's task
// returns.
ReceiptAnswer receiptBook::controlGap(const ReceiptRequest& req, const config::Config& cfg) {
  const Headers& h = req.headers;
  const std::string taskHeader = h.Value(protocol::kHeaderTask);
  if (!taskHeader.starts_with(kGapTaskPrefix) ||
      !IsGapID(std::string_view(taskHeader).substr(kGapTaskPrefix.size())) ||
      !once(h, "Authorization") || h.Value(protocol::kHeaderToId) != cfg.DeviceID) {
    return {400, {}, ""};
  }
  const std::string id = taskHeader.substr(kGapTaskPrefix.size());
  const bool gapEnd = h.Has(protocol::kHeaderGapEnd);
  const std::string state = h.Value(protocol::kHeaderState);
  // An end request must carry the value 1 exactly once, and cannot be combined with a pause or a
  // resume id, which would ask for the batch to go on.
  if (gapEnd) {
    auto values = h.Values(protocol::kHeaderGapEnd);
    if (values.size() != 1 || values[0] != "1" || state == transfer::kPaused ||
        h.Has(protocol::kHeaderResumeId)) {
      return {400, {}, ""};
    }
  }
  // Filled under the lock and turned into an answer after it is released.
  std::pair<OrderedJson, int> polled;
  {
    std::lock_guard<std::mutex> lock(gapMu_);
    auto it = gaps_.find(id);
    // Another device's gap gets the same 404 as an unknown id, so the answer does not reveal that
    // it exists.
    if (it == gaps_.end() || it->second->item->from_ != h.Value(protocol::kHeaderFromId) ||
        it->second->item->to_ != cfg.DeviceID) {
      return {404, {}, ""};
    }
    auto g = it->second;
    if (!g->live(*host_.clock) || exiting() || !g->item->checkRoute()) {
      closeGap(g, true);
      return {409, {}, ""};
    }
    if (!cancelled(g->item->cancelPath_) && !(gapEnd && state == transfer::kCancelled)) {
      return errorAnswer(500, "CANCEL_UNCONFIRMED", kMsgCancelUnconfirmed);
    }
    transfer::ControlRequest control{
        .method = req.method,
        .path = req.path,
        .headers = req.headers,
        .contentLength = req.transferEncoding ? std::optional<int64_t>(-1) : req.contentLength,
        .ctx = req.ctx,
    };
    polled = g->task.PollLANGap(control, gapEnd);
    if (polled.second == 200) {
      // Tested before gapEnd, so a cancelled gap stays findable even when the same request ends
      // it. An ordinary successful poll renews the gap, which is how a sender keeps it open
      // between items.
      if (g->task.State() == transfer::kCancelled) {
        closeGap(g, false);
      } else if (gapEnd) {
        closeGap(g, true);
      } else {
        g->renew(*host_.clock);
        if (auto* holder = dynamic_cast<receiver::LANReceiptBatchHolder*>(host_.ingestor)) {
          holder->HoldLANReceiptBatch(g->meta);
        }
      }
    }
  }
  if (polled.second == 200) {
    return {200,
            {{"Content-Type", "application/json; charset=utf-8"}},
            WriteJson(polled.first, {.indent = false, .final_newline = true})};
  }
  if (polled.second == 500) {
    return errorAnswer(500, "CANCEL_UNCONFIRMED", kMsgCancelUnconfirmed);
  }
  return {polled.second, {}, ""};
}

// Adds the gap part to the reply for a delivered item. An open gap is matched by the item's
// fingerprint, and its id is given so the sender can continue; if none is open, a restart id may
// be offered, but not for a cancelled batch.
void receiptBook::describeGap(lanReceipt& r, bool deliveredGap, Json& reply,
                              const config::Config& cfg, const TransferMeta& meta) {
  std::lock_guard<std::mutex> lock(gapMu_);
  bool unconfirmed = false;
  bool stopped = describeCancellation(r, meta.batch_total, reply, &unconfirmed);
  // The cancel state could not be established, so neither a gap nor a restart is offered on top of
  // it.
  if (unconfirmed) {
    return;
  }
  for (auto& [id, g] : gaps_) {
    if (g->item->fingerprint_ == r.fingerprint_ && !exiting() && g->item->checkRoute() &&
        g->live(*host_.clock)) {
      reply["gap_id"] = id;
      if (!stopped) {
        reply["gap_cancelled"] = false;
      }
      return;
    }
  }
  if (deliveredGap && !stopped) {
    r.offerRestart(reply, cfg, meta);
  }
}

// ---------------------------------------------------------------- restart ids

void lanReceipt::offerRestart(Json& reply, const config::Config& cfg, const TransferMeta& meta) {
  auto& book = *book_;
  if (book.closed_ || book.exiting() || !checkRoute()) {
    return;
  }
  // The last item has no successor: in a batch of 3, index 2 gets no restart id, while index 1
  // gets one for item 2. A batch with active items is not restarted either.
  if (meta.batch_index >= meta.batch_total - 1 || book.activeCount(cancelPath_) != 0) {
    return;
  }
  if (book.sameBatchGap(cfg, meta) != nullptr) {
    return;
  }
  // The total recorded for the batch must be readable and equal to the one in the request.
  auto n = readBatchRecord(batchRecord(cancelPath_), kNegotiatedPrefix);
  if (!n || *n != static_cast<uint64_t>(meta.batch_total)) {
    return;
  }
  // If the next item already has a claim, the batch has moved on and this restart point is stale.
  TransferMeta next = meta;
  next.batch_index++;
  if (!noClaim(book.dir_ / ReceiptName(cfg, next))) {
    return;
  }
  // Computed from the restart key and the item's data and not stored here; verifyRestart derives
  // it again from the saved receipt.
  reply["restart_id"] = restartID(book.restartKey_, fingerprint_, cfg, meta);
}

// Checks a restart id sent with item n by recomputing it for item n-1. For index 2, the receipt of
// index 1 is read and must be in the delivered-gap state.
bool lanReceipt::verifyRestart(const std::string& value, const config::Config& cfg,
                               const TransferMeta& meta) {
  auto& book = *book_;
  // The arriving item itself must still be unclaimed, so a restart cannot repeat an item that has
  // already begun.
  if (meta.batch_index <= 0 || book.activeCount(cancelPath_) != 0 || !noClaim(path_)) {
    return false;
  }
  TransferMeta prev = meta;
  prev.batch_index--;
  Result<std::string> content;
  {
    std::shared_lock<std::shared_mutex> lock(book.mu_);
    content = ReadReceipt(book.dir_ / ReceiptName(cfg, prev));
  }
  if (!content || !content->starts_with(kReceiptStateDeliveredGap)) {
    return false;
  }
  // What follows the state prefix is the predecessor's fingerprint, the same value offerRestart
  // used. It must be 64 lowercase hex digits before it goes into the computation.
  std::string recorded = content->substr(kReceiptStateDeliveredGap.size());
  if (!IsLowerHex(recorded, 64) || book.exiting() || !checkRoute()) {
    return false;
  }
  std::string want = restartID(book.restartKey_, recorded, book.host_.getConfig(), prev);
  return ConstantTimeEquals(value, want);
}
}  // namespace murvane::lan
