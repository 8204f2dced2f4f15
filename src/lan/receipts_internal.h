// Internals of the receipt book shared by its source files: receipts.cpp
// (the book, validation, cancel records, admission and receive cards),
// receipt_delivery.cpp (an item's route check, push, publication and
// confirmation), receipt_gaps.cpp (gaps between items and restart ids) and
// receipt_lookup.cpp (the receipt lookup and upload resume).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "lan/receipts.h"
#include "protocol/header_names.h"
#include "protocol/headers.h"
#include "protocol/records.h"
#include "transfer/task.h"

namespace murvane::lan {

// The receipt headers, in their order on the wire.
inline constexpr std::string_view kReceiptHeaders[] = {
    protocol::kHeaderReceipt,    protocol::kHeaderSHA256,  protocol::kHeaderFromId,
    protocol::kHeaderToId,       protocol::kHeaderBatchId, protocol::kHeaderBatchIndex,
    protocol::kHeaderBatchTotal, protocol::kHeaderSize,
};

inline bool once(const protocol::Headers& h, std::string_view name) {
  return h.Values(name).size() == 1;
}

inline bool hiddenPeer(const config::Config& cfg, const std::string& id) {
  return std::find(cfg.HiddenDeviceIDs.begin(), cfg.HiddenDeviceIDs.end(), id) !=
         cfg.HiddenDeviceIDs.end();
}

inline ReceiptAnswer jsonAnswer(int status, const Json& value) {
  return {status,
          {{"Content-Type", "application/json; charset=utf-8"}},
          WriteJson(value, {.indent = false, .final_newline = true})};
}

inline int64_t monoNanos(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Monotonic().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- gaps' record

struct receiptBook::receiptGap {
  std::shared_ptr<lanReceipt> item;
  protocol::TransferMeta meta;
  transfer::Task task;
  std::atomic<int64_t> until{0};  // monotonic nanoseconds
  std::shared_ptr<Timer> timer;
  bool released = false;

  [[nodiscard]] bool live(const Clock& c) const { return monoNanos(c) < until.load(); }
  void renew(const Clock& c) {
    until.store(monoNanos(c) +
                std::chrono::duration_cast<std::chrono::nanoseconds>(kGapLife).count());
  }
};

}  // namespace murvane::lan
