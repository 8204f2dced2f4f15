// Batch assembly: commit, record, flush timers, expiry and group changes.
#include <unistd.h>

#include <algorithm>
#include <shared_mutex>

#include "receiver/aggregator.h"
#include "receiver/aggregator_internal.h"
#include "receiver/messages.h"
#include "receiver/publish.h"

namespace murvane::receiver {

namespace {
// Counted from the last newly recorded item of a batch; repeats do not extend it.
constexpr auto kBatchMemory = std::chrono::hours(24);
constexpr std::string_view kBatchModeImmediate = "immediate";
}  // namespace

// The shared group lock is held from the generation check to the end of delivery, so a holder of
// the exclusive lock cannot change the group in between. On failure the staged file is left where
// it is.
Status Aggregator::commit(receivedItem item) {
  std::shared_lock<config::RwLock> group;
  if (groupLock_ != nullptr) {
    group = std::shared_lock<config::RwLock>(*groupLock_);
  }
  config::Config cfg = getConfig_();
  if (!item.meta.GroupGeneration || *item.meta.GroupGeneration != cfg.GroupGeneration) {
    return Fail(ErrGroupChanged);
  }
  auto recorded = record(item, cfg);
  if (!recorded) {
    return Fail(recorded.error());
  }
  // A repeat is a success to the sender; only its staged copy has to go.
  if (recorded->repeat) {
    if (!item.path.empty()) {
      ::unlink(item.path.c_str());
    }
    if (onDuplicate_) {
      onDuplicate_(item.meta);
    }
    return Ok();
  }
  // record() has released mu_ by now and item.path names the published file.
  if (onPublished_) {
    onPublished_(item.meta, item.path, item.text);
  }
  if (!recorded->deliver.empty()) {
    deliverItems(item.meta.batch_id, std::move(recorded->deliver), false);
  }
  return Ok();
}

Status Aggregator::publishInDir(receivedItem& item, const std::filesystem::path& dir) {
  auto published = PublishFile(item.path, dir, item.meta.filename, item.check);
  if (!published) {
    return Fail(published.error());
  }
  // Changed only on success, so a failed item still names its staged file.
  item.path = *published;
  return Ok();
}

// Everything that can refuse the item comes before the first change to batches_, so a failed item
// leaves no record. mu_ stays held while publishing, or two copies of one item could both pass the
// repeat test and create two files.
Result<Aggregator::Recorded> Aggregator::record(receivedItem& item, const config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return Fail(ErrClosed);
  }
  // Runs under mu_, so the check must not call a method that locks it.
  if (item.check) {
    if (auto st = item.check(); !st) {
      return Fail(st.error());
    }
  }
  const batchKey key = KeyOf(item.meta);
  const int64_t index = item.meta.batch_index;
  const receipt fingerprint{item.digest, item.meta.kind};
  std::shared_ptr<pendingBatch> batch;
  if (auto it = batches_.find(key); it != batches_.end()) {
    batch = it->second;
    if (batch->total != item.meta.batch_total) {
      return Fail(messages::kBatchTotalMismatch);
    }
    if (auto seen = batch->seen.find(index); seen != batch->seen.end()) {
      if (seen->second == fingerprint) {
        return Recorded{true, {}};
      }
      return Fail(messages::kBatchItemConflict);
    }
  }
  // An empty path means a text held in memory. The folder comes from the prepare hook if there is
  // one, then from ReceiveDir, then from a per-batch folder under the cache root.
  if (!item.path.empty()) {
    std::filesystem::path dir;
    if (auto prepare = cache_->PrepareReceiveDir()) {
      auto prepared = prepare(cfg.ReceiveDir);
      if (!prepared) {
        return Fail(prepared.error());
      }
      dir = *prepared;
    } else if (!cfg.ReceiveDir.empty()) {
      dir = cfg.ReceiveDir;
    } else {
      dir = cache_->Root() / SanitizeBatchID(item.meta.batch_id, clock_.Now());
    }
    if (auto st = publishInDir(item, dir); !st) {
      return Fail(st.error());
    }
  }
  // Dropped before the item is copied, so a waiting batch does not keep alive what the callback
  // captured.
  item.check = nullptr;
  if (!batch) {
    batch = std::make_shared<pendingBatch>();
    batch->total = item.meta.batch_total;
    batches_[key] = batch;
  }
  if (!item.lanReceipt) {
    batch->lanOnly = false;
  }
  batch->seen[index] = fingerprint;
  batch->expires = clock_.Now() + kBatchMemory;

  Recorded out;
  if (cfg.BatchMode == kBatchModeImmediate || batch->total == 1) {
    out.deliver.push_back(item);
    return out;
  }
  batch->items.push_back(item);
  if (batch->timer) {
    batch->timer->Stop();
    batch->timer.reset();
  }
  // Waiting items count here, not seen ones: after items 0 and 2 of 3 were flushed, a late item 1
  // gives 1 < 3 and waits for the timer.
  if (static_cast<int64_t>(batch->items.size()) < batch->total) {
    Duration timeout = inactivityTimeout_;
    // A batch that only ever came through LAN receipts may be paused by its
    // sender; give it the LAN gap until something of it was delivered.
    if (batch->lanOnly && batch->seen.size() == batch->items.size()) {
      // With 15 s and 120 s this gives 120 s; a gap of zero leaves 15 s.
      timeout = std::max(timeout, lanBatchGap_);
    }
    armLocked(key, batch, timeout);
    return out;
  }
  out.deliver = std::move(batch->items);
  batch->items.clear();
  return out;
}

// Call with mu_ held. The fresh id exposes a flush whose timer fired just before Stop(). Weak
// pointers keep the timer from owning the batch that owns it.
void Aggregator::armLocked(const batchKey& key, const std::shared_ptr<pendingBatch>& batch,
                           Duration timeout) {
  const uint64_t id = nextTimerID_++;
  batch->timerID = id;
  std::weak_ptr<Aggregator> weak = weak_from_this();
  std::weak_ptr<pendingBatch> weak_batch = batch;
  // The timer thread only hands the flush to the executor: a flush waits
  // for the group lock and writes the clipboard.
  batch->timer = clock_.AfterFunc(timeout, [weak, weak_batch, key, id, timeout] {
    auto self = weak.lock();
    auto target = weak_batch.lock();
    // Counted before the hand-over, so that closing the wait group also waits for flushes still
    // queued.
    if (!self || !target || !self->wg_->TryAdd()) {
      return;
    }
    self->executor_.Go([self, target, key, id, timeout] {
      self->flushTask(key, target, id, timeout);
      self->wg_->Done();
    });
  });
}

void Aggregator::flushTask(const batchKey& key, const std::shared_ptr<pendingBatch>& batch,
                           uint64_t timer_id, Duration timeout) {
  std::shared_lock<config::RwLock> group;
  if (groupLock_ != nullptr) {
    group = std::shared_lock<config::RwLock>(*groupLock_);
  }
  config::Config cfg = getConfig_();
  const bool same_group = cfg.GroupGeneration == key.generation;
  // Asked before mu_ is taken, so the callback may use methods that lock it.
  const bool busy = same_group && batchActive_ && batchActive_(key.peer, key.batch);
  std::vector<receivedItem> items;
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(key);
    // If timer 5 fires while a new item arms timer 6, task 5 finds id 6 here and leaves the batch
    // alone.
    if (closed_ || it == batches_.end() || it->second != batch || !batch->timer ||
        batch->timerID != timer_id) {
      return;
    }
    if (!same_group) {
      batches_.erase(it);
      return;
    }
    auto receiving = active_.find(key);
    if ((receiving != active_.end() && receiving->second > 0) || busy) {
      armLocked(key, batch, timeout);
      return;
    }
    items = std::move(batch->items);
    batch->items.clear();
    // The batch itself stays in batches_, so that later repeats are still recognised.
    batch->timer.reset();
  }
  deliverItems(key.batch, std::move(items), true);
}

void Aggregator::expireReceipts(WallTime now) {
  std::lock_guard lock(mu_);
  for (auto it = batches_.begin(); it != batches_.end();) {
    const pendingBatch& b = *it->second;
    // Batches with waiting items or an open receive stay, however old. A record expires at the
    // exact moment, not after it.
    if (b.items.empty() && !active_.contains(it->first) && !(b.expires > now)) {
      it = batches_.erase(it);
    } else {
      ++it;
    }
  }
}

// The generation only rises; an equal or older configuration is ignored. Batches already recorded
// under the new generation stay.
void Aggregator::GroupChanged(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (cfg.GroupGeneration <= generation_) {
    return;
  }
  generation_ = cfg.GroupGeneration;
  for (auto it = batches_.begin(); it != batches_.end();) {
    if (it->first.generation < generation_) {
      // A flush already queued cannot be stopped here, but it finds its key gone and returns.
      if (it->second->timer) {
        it->second->timer->Stop();
        it->second->timer.reset();
      }
      it = batches_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace murvane::receiver
