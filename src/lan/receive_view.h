// ReceiveView: the unfinished receipt-backed batches of this PC, shown as
// receive cards in the desktop window.
//
// The view is a list of batches, most recently admitted first, stored in
// "receive-view-v1.json" of the receipt folder. At load it is tested against
// the receipt files and cancel records, so a card never claims more than
// the receipts prove; only Batch, Peer, Total, Updated, Items and Dismissed
// are stored, the saved count and the cancel marker are recomputed. Every
// method but the counters on receiveBatch runs under the owner's gap lock.
//
//   ReceiveView view(dir, clock);
//   view.Load(cancelled);
//   auto cards = view.Cards(cfg, busy, nullptr);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace murvane::lan {

inline constexpr size_t kMaxViewBatches = 64;
inline constexpr size_t kMaxViewItems = 2048;
inline constexpr int64_t kMaxViewTotal = 2048;
inline constexpr size_t kMaxViewIndexBytes = 524'288;
inline constexpr size_t kMaxViewReceiptBytes = 128;
inline constexpr int64_t kViewRecentMillis = 604'800'000;  // 7 days
inline constexpr size_t kMaxReceiveSummaries = 20;

struct receiveItem {
  std::string Locator;
  std::string Fingerprint;
};

struct receiveBatch {
  std::string Batch;
  std::string Peer;
  int64_t Total = 0;
  int64_t Updated = 0;  // Unix milliseconds
  std::vector<receiveItem> Items;
  bool Dismissed = false;
  std::atomic<int32_t> saved{0};  // items whose receipt is delivered
  std::atomic<int32_t> stop{0};   // 1 cancelled, -1 cancel unconfirmed
  // The stored form of the first itemsCached items, so that a save writes
  // only the items listed since (under the owner's gap lock).
  mutable std::string itemsText;
  mutable size_t itemsCached = 0;
};

struct ReceiveSummary {
  std::string Key;
  int64_t Total = 0;
  int64_t Saved = 0;
  int64_t Pending = 0;
  bool Cancelled = false;
  bool Unconfirmed = false;
  friend bool operator==(const ReceiveSummary&, const ReceiveSummary&) = default;
};

struct ReceiveCard {
  std::string Key;
  int64_t Total = 0;
  int64_t Saved = 0;
  int64_t Pending = 0;
  bool Cancelled = false;
  bool Unconfirmed = false;
  std::string Revision;
  friend bool operator==(const ReceiveCard&, const ReceiveCard&) = default;
};

// JSON with the field names as keys, in field order.
[[nodiscard]] OrderedJson ToJson(const ReceiveSummary& s);
[[nodiscard]] OrderedJson ToJson(const ReceiveCard& c);

class ReceiveView {
 public:
  using CancelledFunc = std::function<Result<uint64_t>(const std::string& cancelPath)>;
  // Whether a batch (by view key) may not show a card now: an item of it is
  // admitted, or a live gap holds it.
  struct Busy {
    std::function<bool(const std::string& batch)> admitted;
    std::function<bool(const std::string& batch)> gapHeld;
  };

  ReceiveView(std::filesystem::path dir, const Clock& clock);

  // Replaces the view with the stored index, keeping only entries that the
  // receipt files back.
  void Load(const CancelledFunc& cancelled);
  // Records an admitted item; the entry it belongs to, or nullptr when the
  // batch cannot be shown (total out of range, or a stored entry disagrees).
  // With save false the caller stores the index itself (Text), in the same
  // commit as the item's receipt.
  std::shared_ptr<receiveBatch> Claim(const std::string& cancelPath, const std::string& peer,
                                      int64_t total, const std::string& locator,
                                      const std::string& fingerprint, bool save = true);
  // Takes back the item a Claim just added to entry, when the admission it
  // was made for is refused after all.
  void Unclaim(const std::shared_ptr<receiveBatch>& entry, const std::string& locator);
  // The index as stored; kMsgViewSaveFailed when it outgrows its bound.
  [[nodiscard]] Result<std::string> Text() const;
  [[nodiscard]] Status Save();
  // The current cards for the fresh configuration cfg; with out, also the
  // entries by revision.
  [[nodiscard]] std::vector<ReceiveCard> Cards(
      const config::Config& cfg, const Busy& busy,
      std::map<std::string, std::shared_ptr<receiveBatch>>* out) const;
  // Dismisses the given cards when they are current; refused is set by the
  // caller when the book can no longer change the view.
  [[nodiscard]] Status Dismiss(const std::vector<ReceiveCard>& given, bool one,
                               const config::Config& cfg, const Busy& busy, bool refused);

  [[nodiscard]] const std::vector<std::shared_ptr<receiveBatch>>& entries() const { return views_; }

 private:
  [[nodiscard]] bool recent(const receiveBatch& b) const;

  std::filesystem::path dir_;
  const Clock& clock_;
  std::vector<std::shared_ptr<receiveBatch>> views_;
};

}  // namespace murvane::lan
