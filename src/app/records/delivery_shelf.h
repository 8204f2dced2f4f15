// The delivery shelf: sealed records of tracked LAN batches, one file
// "b_<32 hex>.lan" per record in "lan-outbox", with the state of every item.
// An item's change is appended to the record's journal beside it
// (batch_journal.h), and the record file is rewritten only when the journal
// has grown to its size, when the claim on it ends, and for changes of the
// whole record, so a batch's writes grow with its changes, not their square.
//
// The rule it serves: no item whose arrival is unknown is ever sent again in
// whole. Items move only forward ("unsent" -> "pending" -> "delivered", or
// "unsent" -> "cancelled"), only through mark and cancelBatch, and only on
// a record that one operation has claimed.
//
//   auto shelf = openDeliveryShelf(app_dir / "lan-outbox", drafts, store.Network(), sealer);
//   { auto lock = shelf->lock(); shelf->write(record, lock); }
//   shelf->claim(record.ID);
//   shelf->mark(record.ID, 0, "pending");
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/records/batch_journal.h"
#include "app/records/draft_shelf.h"
#include "config/config.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/sealer.h"
#include "transfer/task.h"

namespace murvane::app {

inline constexpr std::string_view kDeliveryFolder = "lan-outbox";
inline constexpr std::string_view kDeliverySuffix = ".lan";
inline constexpr std::string_view kDeliveryTempPrefix = ".delivery-";

inline constexpr std::string_view kItemUnsent = "unsent";
inline constexpr std::string_view kItemPending = "pending";
inline constexpr std::string_view kItemDelivered = "delivered";
inline constexpr std::string_view kItemCancelled = "cancelled";

struct deliveryFile {
  std::string Path;
  draftFile Identity;
  std::string State;
  int64_t ExitBytes = 0;           // omitted when 0
  bool AllowPartial = false;       // omitted when false
  std::optional<int64_t> Partial;  // memory only: the receiver's breakpoint

  // Clears the breakpoint and its permission; "unsent" becomes "cancelled".
  void stop();
};

struct delivery {
  std::string NoticeID;  // omitted when empty
  std::string ID;
  std::string DraftID;
  std::string Target;
  std::string Certificate;
  sendDraft Scope;  // only the settings fields are filled
  uint64_t Epoch = 0;
  bool ExitPaused = false;      // omitted when false
  bool BatchCancelled = false;  // omitted when false
  bool RequireGap = false;      // omitted when false
  std::vector<deliveryFile> Items;
  std::string Feedback;  // memory only

  [[nodiscard]] bool valid(const config::Config& c) const;
  [[nodiscard]] bool has(std::string_view state) const;
  [[nodiscard]] bool hasPartial() const;
};

[[nodiscard]] OrderedJson deliveryJson(const delivery& d);
[[nodiscard]] Status decodeDelivery(const OrderedJson& v, delivery& out);
// A record ID: "b_" and 32 hex digits (either case).
[[nodiscard]] bool deliveryID(std::string_view id);

class deliveryShelf {
 public:
  deliveryShelf(std::filesystem::path dir, platform::Sealer& sealer);
  deliveryShelf(const deliveryShelf&) = delete;
  deliveryShelf& operator=(const deliveryShelf&) = delete;

  // The shelf mutex, for write and remove, which expect it held.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  [[nodiscard]] Status write(const delivery& d, const std::unique_lock<std::mutex>& held);
  [[nodiscard]] Status remove(const std::string& id, const std::unique_lock<std::mutex>& held);

  void changed(const config::Config& c);
  // Claims an indexed, unclaimed record (the tracked send, a user action);
  // false when it is missing, claimed already or the shelf is closing.
  [[nodiscard]] bool claim(const std::string& id);
  void release(const std::string& id);

  [[nodiscard]] Status mark(const std::string& id, size_t index, std::string_view state);
  // As mark(id, index, "delivered") for an item the receiver has confirmed
  // durably, but the change is written with the record's next one (the next
  // item's "pending", so the two share one flush), at the end of the claim,
  // or never when the record is removed first. A crash before then leaves
  // the item "pending" on disk, the state before, which the receipt lookup
  // settles from the receiver's delivered receipt.
  [[nodiscard]] Status markDeliveredWithNext(const std::string& id, size_t index);
  [[nodiscard]] Status requireGap(const std::string& id);
  [[nodiscard]] Status cancelBatch(const std::string& id);
  void partialHint(const std::string& id, size_t index, std::optional<int64_t> bytes);
  [[nodiscard]] Status resumeAfterExit(const std::string& id);
  // Pause-and-exit: pauses every claimed, unfinished record with the bytes
  // of its item in flight, then closes the shelf.
  [[nodiscard]] Status holdForExit(const std::vector<transfer::View>& views);

  // Copies by value: later changes never reach them.
  [[nodiscard]] std::optional<delivery> get(const std::string& id);
  [[nodiscard]] std::vector<delivery> records();
  [[nodiscard]] bool busy();
  [[nodiscard]] bool closing();

  [[nodiscard]] std::filesystem::path path(const std::string& id) const;

  // The end of a user action on a claimed record: drops the claim and gives
  // the feedback it leaves on the card (empty when the record is gone, was
  // not claimed or the shelf is closing). An error other than a breakpoint
  // found or items left to check clears the breakpoints first.
  [[nodiscard]] std::string completeAction(const std::string& id, bool continued,
                                           const std::optional<Error>& outcome);

  // For callers that hold lock() across several steps (the tracked send's
  // start, the user's actions, the cards): the same tests, the claim, and
  // copies of the records.
  [[nodiscard]] bool closingLocked(const std::unique_lock<std::mutex>& held) const;
  [[nodiscard]] bool claimedLocked(const std::string& id,
                                   const std::unique_lock<std::mutex>& held) const;
  [[nodiscard]] bool claimLocked(const std::string& id, const std::unique_lock<std::mutex>& held);
  [[nodiscard]] std::optional<delivery> getLocked(const std::string& id,
                                                  const std::unique_lock<std::mutex>& held) const;
  [[nodiscard]] std::vector<delivery> recordsLocked(const std::unique_lock<std::mutex>& held) const;
  [[nodiscard]] std::set<std::string> claimsLocked(const std::unique_lock<std::mutex>& held) const;

 private:
  friend std::unique_ptr<deliveryShelf> openDeliveryShelf(const std::filesystem::path&, draftShelf*,
                                                          const config::Config&, platform::Sealer&);
  [[nodiscard]] Status writeLocked(const delivery& d);
  // Stores the change of one item of record (the index's own entry, already
  // changed): appended to the journal, or the whole record rewritten when
  // the journal is full or cannot be used. On failure the caller puts the
  // item back.
  [[nodiscard]] Status writeItemLocked(delivery& record, size_t index);
  // Folds the journal of id into its record file; failures are logged
  // (record and journal still hold the state).
  void compactLocked(const std::string& id);
  // Deletes the record file and its journal; false when the record file
  // could not be deleted.
  [[nodiscard]] bool unlinkLocked(const std::string& id);
  [[nodiscard]] bool claimedLocked(const std::string& id) const;
  [[nodiscard]] bool owns(const std::unique_lock<std::mutex>& held) const {
    return held.owns_lock() && held.mutex() == &mu_;
  }

  std::filesystem::path dir_;
  platform::Sealer& sealer_;
  std::mutex mu_;
  std::map<std::string, delivery> index_;
  std::map<std::string, journalTail> journals_;  // one per record in index_
  // Items whose state in index_ is ahead of the files, by record, in the
  // order of their changes (markDeliveredWithNext).
  std::map<std::string, std::vector<size_t>> unwritten_;
  bool closing_ = false;
  std::set<std::string> busy_;
};

// Never fails: a missing or unreadable folder gives an empty shelf.
[[nodiscard]] std::unique_ptr<deliveryShelf> openDeliveryShelf(const std::filesystem::path& dir,
                                                               draftShelf* drafts,
                                                               const config::Config& network,
                                                               platform::Sealer& sealer);

}  // namespace murvane::app
