// DeliveryEvent and FormatNotification: how one delivered batch is told to
// the application (history, log, tray notice).
//
// An event says what the clipboard received for the batch ("text", "bitmap",
// "files" or "saved"), which files were involved, whether the batch was
// incomplete, and the clipboard write's error, if any. FormatNotification
// turns it into the title and body of the notice the user sees.
//
//   auto [title, body] = receiver::FormatNotification(event);
//   toasts.Show(title, body);
//   Logf("delivery batch={} mode={} count={} ok={}", event.BatchID, event.Mode, event.Count,
//   !event.Err);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace murvane::receiver {

inline constexpr std::string_view kWrittenText = "text";
inline constexpr std::string_view kWrittenBitmap = "bitmap";
inline constexpr std::string_view kWrittenFiles = "files";
inline constexpr std::string_view kWrittenSaved = "saved";
inline constexpr std::string_view kKindMixed = "mixed";

struct DeliveryEvent {
  std::string BatchID;
  std::vector<std::string> TransferIDs;  // in delivery order
  std::string FromDeviceID;
  std::string FromDeviceName;
  std::string Mode;        // "lan", "p2p", "offline", "stream", ...
  std::string SyncSource;  // "clipboard" or "share"
  int Count = 0;
  std::string Kind;       // common kind of the items, or "mixed"
  std::string WrittenAs;  // "text", "bitmap", "files" or "saved"
  bool Partial = false;
  std::vector<std::string> Paths;
  std::string TextPreview;
  // The whole text of a single shared text, for the history only: never
  // part of a serialised form of the event.
  std::string HistoryText;
  std::optional<Error> Err;  // the clipboard write's failure
};

// The notice's title and body for an event.
[[nodiscard]] std::pair<std::string, std::string> FormatNotification(const DeliveryEvent& event);

// One line of at most 60 characters (then "...") for a notice.
[[nodiscard]] std::string previewText(std::string_view text);

}  // namespace murvane::receiver
