// The records of tracked LAN sends that callers outside the sender hold: the
// files of a batch, the caller's hooks, and what the receiver says it holds
// of one item.
//
// A tracked batch is a list of regular files, hashed by the caller when it
// prepared the batch, that go to one LAN peer strictly in index order; each
// item counts only once the receiver's receipt proves it delivered.
//
//   std::vector<sender::TrackedFile> files{{.Index = 0, .Path = p, .Info = info, .Digest = d}};
//   auto sent = s->SendTrackedLAN(ctx, peer, batch, 1, files, record);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "core/result.h"

namespace murvane::sender {

// One file of a tracked batch, in this order.
struct TrackedFile {
  int64_t Index = 0;  // position in the whole batch, from 0
  std::string Path{};
  // Size and mode when the batch was prepared; must be a regular file.
  std::optional<clipboard::FileStatus> Info{};
  std::string Digest{};  // SHA-256 of the content, 64 lower-case hex digits
  bool Resume = false;   // partly delivered before: continued, never sent whole
  // The item at Index - 1, which proves the batch so far before a tail goes.
  std::string PreviousDigest{};
  int64_t PreviousSize = 0;
};

// The caller's hooks of one tracked batch, in this order.
struct LANBatchHooks {
  // The batch may only go on through a negotiated gap.
  bool RequireGap = false;
  // Called once before the first item of a fresh whole batch that uses gaps.
  std::function<Status()> Negotiated{};
  // Told when the item at index stops (the user's cancel, or the
  // receiver's); whole: the whole batch stops.
  std::function<Status(int64_t index, bool whole)> Stop{};
};

// Told the state of the item at index: "pending", "delivered", "cancelled".
using LANRecordFunc = std::function<Status(int64_t index, const std::string& state)>;

inline constexpr std::string_view kTrackedPending = "pending";
inline constexpr std::string_view kTrackedDelivered = "delivered";
inline constexpr std::string_view kTrackedCancelled = "cancelled";

// What the receiver holds of an item it has in part, in this order.
struct LANPartial {
  int64_t ReceivedBytes = 0;   // summed from the bitmap
  std::string transferID{};    // the receiver's multipart transfer id
  std::string removalPause{};  // sent back with the resume request; may be empty
  int64_t chunkSize = 0;
  int64_t count = 0;
  // Bit i (bit i mod 8 of byte i / 8, least significant first): chunk i held.
  std::vector<uint8_t> bitmap{};

  [[nodiscard]] bool has(int64_t chunk) const;
};

// The answer of a receipt query. delivered may be true beside an error (a
// cancel the receiver could not confirm); cancelled is only set by
// LANReceiptStatus and never beside an error.
struct LANReceiptAnswer {
  bool delivered = false;
  std::optional<LANPartial> partial{};
  bool cancelled = false;
  std::optional<Error> err{};
};

}  // namespace murvane::sender
