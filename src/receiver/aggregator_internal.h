// The aggregator's records (internal to the module).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "protocol/records.h"
#include "receiver/aggregator.h"

namespace murvane::receiver {

// One recorded item.
struct receivedItem {
  protocol::TransferMeta meta;
  std::string path;  // staged file; after recording, the published file
  std::string text;  // body of a text item
  int64_t bytes = 0;
  CheckFunc check;  // dropped once recorded
  Sha256Digest digest{};
  bool lanReceipt = false;
};

// The fingerprint that tells a repeat from a conflicting item.
struct receipt {
  Sha256Digest digest{};
  std::string kind;
  friend bool operator==(const receipt&, const receipt&) = default;
};

struct pendingBatch {
  int64_t total = 0;
  std::map<int64_t, receipt> seen;  // every index ever recorded; survives deliveries
  std::vector<receivedItem> items;  // waiting for delivery
  bool lanOnly = true;
  std::shared_ptr<Timer> timer;  // the armed flush timer
  uint64_t timerID = 0;          // identity of timer, checked by its flush task
  WallTime expires{};
};

// Counts running tasks; once closed, no new task is counted.
struct Aggregator::WaitGroup {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool closed = false;

  bool TryAdd() {
    std::lock_guard lock(mu);
    if (closed) {
      return false;
    }
    ++count;
    return true;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--count == 0) {
      cv.notify_all();
    }
  }
  void CloseAndWait() {
    std::unique_lock lock(mu);
    closed = true;
    cv.wait(lock, [this] { return count == 0; });
  }
};

// The key of the item's batch (the item must carry its generation).
inline batchKey KeyOf(const protocol::TransferMeta& meta) {
  return batchKey{meta.GroupGeneration.value_or(0), meta.from_device_id, meta.batch_id};
}

}  // namespace murvane::receiver
