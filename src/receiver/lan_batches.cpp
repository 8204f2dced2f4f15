// LAN receipt batches: holding a paused batch open and ending it early.
#include <algorithm>
#include <shared_mutex>

#include "receiver/aggregator.h"
#include "receiver/aggregator_internal.h"

namespace murvane::receiver {

std::shared_ptr<pendingBatch> Aggregator::matchLANBatchLocked(const protocol::TransferMeta& meta,
                                                              batchKey& key) {
  if (closed_ || !meta.GroupGeneration) {
    return nullptr;
  }
  key = KeyOf(meta);
  auto it = batches_.find(key);
  if (it == batches_.end()) {
    return nullptr;
  }
  const auto& batch = it->second;
  if (!batch->lanOnly || batch->items.empty() || batch->total != meta.batch_total ||
      batch->items.back().meta.transfer_id != meta.transfer_id) {
    return nullptr;
  }
  return batch;
}

void Aggregator::HoldLANReceiptBatch(const protocol::TransferMeta& last) {
  std::lock_guard lock(mu_);
  if (lanBatchGap_ <= Duration::zero()) {
    return;
  }
  batchKey key;
  auto batch = matchLANBatchLocked(last, key);
  if (!batch) {
    return;
  }
  if (batch->timer) {
    batch->timer->Stop();
    batch->timer.reset();
  }
  armLocked(key, batch, lanBatchGap_);
}

void Aggregator::EndLANReceiptBatch(const protocol::TransferMeta& last) {
  batchKey key;
  std::vector<receivedItem> items;
  {
    std::lock_guard lock(mu_);
    auto batch = matchLANBatchLocked(last, key);
    if (!batch) {
      return;
    }
    if (batch->timer) {
      batch->timer->Stop();
      batch->timer.reset();
    }
    items = std::move(batch->items);
    batch->items.clear();
    // Counted while mu is held and the aggregator is open, so Close waits.
    if (!wg_->TryAdd()) {
      return;
    }
  }
  executor_.Go([self = shared_from_this(), key, items = std::move(items), last]() mutable {
    {
      std::shared_lock<config::RwLock> group;
      if (self->groupLock_ != nullptr) {
        group = std::shared_lock<config::RwLock>(*self->groupLock_);
      }
      config::Config cfg = self->getConfig_();
      if (self->onDelivered_ && cfg.GroupGeneration == key.generation) {
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
          return a.meta.batch_index < b.meta.batch_index;
        });
        DeliveryEvent ev;
        ev.BatchID = key.batch;
        ev.FromDeviceID = key.peer;
        ev.FromDeviceName = last.from_device_name;
        ev.SyncSource = last.sync_source;
        ev.Mode = "lan";
        ev.Count = static_cast<int>(items.size());
        ev.Kind = items.front().meta.kind;
        for (const receivedItem& item : items) {
          ev.TransferIDs.push_back(item.meta.transfer_id);
          ev.Paths.push_back(item.path);
          if (item.meta.kind != ev.Kind) {
            ev.Kind = std::string(kKindMixed);
          }
        }
        ev.WrittenAs = std::string(kWrittenSaved);
        ev.Partial = true;
        self->onDelivered_(ev);
      }
    }
    self->wg_->Done();
  });
}

}  // namespace murvane::receiver
