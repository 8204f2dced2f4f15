// Clipboard delivery of recorded batches and the notices that describe it.
#include "receiver/delivery.h"

#include <algorithm>

#include <fmt/format.h>

#include "clipboard/echo_guard.h"
#include "core/files.h"
#include "core/text.h"
#include "protocol/kinds.h"
#include "protocol/pairing.h"
#include "receiver/aggregator.h"
#include "receiver/aggregator_internal.h"
#include "receiver/messages.h"

namespace murvane::receiver {

namespace {

constexpr size_t kPreviewRunes = 60;
constexpr std::string_view kSingleImageBitmap = "bitmap";

std::string ChannelLabel(std::string_view mode) {
  if (mode == "lan") {
    return messages::kLabelLAN;
  }
  if (mode == "p2p") {
    return messages::kLabelP2P;
  }
  if (mode == "offline") {
    return messages::kLabelOffline;
  }
  return messages::kLabelRelay;
}

template <typename... Args>
std::string Format(const char* text, Args&&... args) {
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

std::optional<Error> ErrorOf(const Status& st) {
  if (st) {
    return std::nullopt;
  }
  return st.error();
}

}  // namespace

std::string previewText(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::string_view trimmed = TrimSpace(line);
  if (RuneCount(trimmed) <= kPreviewRunes) {
    return std::string(trimmed);
  }
  size_t pos = 0;
  for (size_t i = 0; i < kPreviewRunes; ++i) {
    pos += DecodeRune(trimmed, pos).width;
  }
  return std::string(trimmed.substr(0, pos)) + "...";
}

std::pair<std::string, std::string> FormatNotification(const DeliveryEvent& ev) {
  const std::string sender =
      ev.FromDeviceName.empty() ? messages::kUnknownSender : ev.FromDeviceName;
  const std::string label = ChannelLabel(ev.Mode);
  if (ev.Err) {
    return {messages::kTitleWriteFailed,
            Format(messages::kBodyWriteFailed, sender, label, ev.Err->message())};
  }
  if (ev.WrittenAs == kWrittenSaved) {
    if (ev.Partial) {
      return {messages::kTitleSavedPartial, Format(messages::kBodySaved, sender, ev.Count, label)};
    }
    if (static_cast<size_t>(ev.Count) != ev.Paths.size()) {
      return {messages::kTitleReceived, messages::kBodyCheckRecords};
    }
    return {messages::kTitleSaved, Format(messages::kBodySaved, sender, ev.Count, label)};
  }
  if (ev.WrittenAs == kWrittenText) {
    if (!ev.TextPreview.empty()) {
      return {messages::kTitleText,
              Format(messages::kBodyTextPreview, sender, label, ev.TextPreview)};
    }
    return {messages::kTitleText, Format(messages::kBodyText, sender, label)};
  }
  if (ev.Count == 1 && ev.Kind == protocol::kKindImage) {
    if (ev.WrittenAs == kWrittenBitmap) {
      return {messages::kTitleImage, Format(messages::kBodyImageBitmap, sender, label)};
    }
    return {messages::kTitleImageFile, Format(messages::kBodyImageFile, sender, label)};
  }
  const char* noun = ev.Kind == protocol::kKindImage   ? messages::kNounImages
                     : ev.Kind == protocol::kKindVideo ? messages::kNounVideos
                                                       : messages::kNounFiles;
  return {messages::kTitleClipboard, Format(messages::kBodyClipboard, sender, ev.Count, noun, label,
                                            ev.Partial ? messages::kSuffixPartial : "")};
}

void Aggregator::deliverItems(const std::string& batch_id, std::vector<receivedItem> items,
                              bool partial) {
  if (items.empty()) {
    return;
  }
  std::stable_sort(items.begin(), items.end(), [](const receivedItem& a, const receivedItem& b) {
    return a.meta.batch_index < b.meta.batch_index;
  });
  config::Config cfg = getConfig_();

  DeliveryEvent ev;
  const receivedItem& first = items.front();
  ev.BatchID = batch_id;
  ev.FromDeviceID = first.meta.from_device_id;
  ev.FromDeviceName = first.meta.from_device_name;
  ev.Mode = first.meta.mode;
  ev.SyncSource = first.meta.sync_source;
  ev.Count = static_cast<int>(items.size());
  ev.Kind = first.meta.kind;
  for (const receivedItem& item : items) {
    ev.TransferIDs.push_back(item.meta.transfer_id);
    if (item.meta.kind != first.meta.kind) {
      ev.Kind = std::string(kKindMixed);
    }
  }
  ev.Partial = partial;

  std::shared_ptr<clipboard::Writer> writer =
      clipboardForDelivery_ ? clipboardForDelivery_(ev) : clip_;
  const bool save_only = cfg.DisableClipboardWrite && !clipboardForDelivery_;
  auto suppress = [&](const std::string& hash) {
    if (echoGuard_ != nullptr) {
      echoGuard_->Suppress(hash);
    }
  };
  auto no_writer = [] { return Error("no clipboard writer"); };
  auto write_files = [&] {
    suppress(clipboard::HashFiles(ev.Paths));
    ev.Err = writer ? ErrorOf(writer->WriteFiles(ev.Paths)) : no_writer();
  };
  // Puts the image file on the clipboard as a picture; false when that failed.
  auto write_image = [&](const std::string& path) -> bool {
    if (!writer) {
      return false;
    }
    if (auto* by_file = dynamic_cast<clipboard::ImageFileWriter*>(writer.get())) {
      return by_file->WriteImageFile(path).has_value();
    }
    // Pictures over the clipboard's item limit go as a file instead.
    auto bytes = ReadFile(path, clipboard::kMaxClipboardItemBytes);
    if (!bytes) {
      return false;
    }
    std::span<const uint8_t> data = AsBytes(*bytes);
    suppress(clipboard::HashImageBytes(data));
    return writer->WriteImageDIB(data).has_value();
  };

  if (items.size() == 1 && first.meta.kind == protocol::kKindText) {
    ev.WrittenAs = std::string(kWrittenText);
    if (!protocol::ContainsPairingMaterial(first.text, cfg.Token)) {
      ev.TextPreview = previewText(first.text);
      if (ev.SyncSource == protocol::kSyncSourceShare) {
        ev.HistoryText = first.text;
      }
    }
    if (save_only) {
      ev.WrittenAs = std::string(kWrittenSaved);
      if (!first.path.empty()) {
        ev.Paths.push_back(first.path);
      }
    } else if (!first.path.empty() && cfg.DisableClipboardWrite) {
      ev.WrittenAs = std::string(kWrittenFiles);
      ev.Paths.push_back(first.path);
    } else {
      suppress(clipboard::HashText(first.text));
      ev.Err = writer ? ErrorOf(writer->WriteText(first.text)) : no_writer();
    }
  } else if (save_only) {
    ev.WrittenAs = std::string(kWrittenSaved);
    for (const receivedItem& item : items) {
      if (!item.path.empty()) {
        ev.Paths.push_back(item.path);
      }
    }
  } else if (items.size() == 1 && first.meta.kind == protocol::kKindImage &&
             cfg.SingleImageMode == kSingleImageBitmap) {
    ev.Paths.push_back(first.path);
    if (write_image(first.path)) {
      ev.WrittenAs = std::string(kWrittenBitmap);
    } else {
      ev.WrittenAs = std::string(kWrittenFiles);
      write_files();
    }
  } else {
    for (const receivedItem& item : items) {
      if (!item.path.empty()) {
        ev.Paths.push_back(item.path);
      } else if (item.meta.kind == protocol::kKindText) {
        // Left out when it cannot be saved; the others still go.
        if (auto saved = cache_->SaveBytes(batch_id, item.meta.filename, item.text)) {
          ev.Paths.push_back(*saved);
        }
      }
    }
    ev.WrittenAs = std::string(kWrittenFiles);
    write_files();
  }

  if (onDelivered_) {
    onDelivered_(ev);
  }
  if (cache_ != nullptr && !cache_->IsStaging()) {
    TriggerCleanup();
  }
}

}  // namespace murvane::receiver
