// WinClipboard: this program's only way to the system clipboard.
//
// It reads the clipboard in a fixed order of preference (a file list, then a
// bitmap as PNG, then text) and writes exactly one of those three formats,
// replacing whatever was there. Reads and writes of this process run one at a
// time; opening the clipboard is tried 10 times, 30 ms apart, before giving
// up. The conditional writes change the clipboard only when its change counter
// still has the value the caller saw, and otherwise fail with
// ErrClipboardChanged ("本机剪贴板已有新内容，未覆盖"). Items over 128 MiB are
// not read. Image and file-list encoding errors are returned before the
// clipboard is opened, so it is then left untouched.
//
//   WinClipboard clip(NewSystemClipboard());
//   uint32_t seen = clip.Sequence();
//   auto content = clip.Read();             // content->Kind == "text", ...
//   auto st = clip.WriteTextIfCurrent("hi", seen);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/result.h"
#include "platform/clipboard.h"

namespace murvane::clipboard {

using ContentKind = std::string;
inline constexpr std::string_view kKindFiles = "files";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindText = "text";

inline constexpr uint64_t kMaxClipboardItemBytes = 134'217'728;
inline constexpr int kOpenClipboardAttempts = 10;
inline constexpr std::chrono::milliseconds kOpenClipboardRetryDelay{30};

// The one error value of a conditional write that found newer content.
extern const Error ErrClipboardChanged;

// What Read found; only the fields of its kind are set.
struct Content {
  ContentKind Kind;                // "files", "image", "text" or empty
  std::string Text;                // kind "text"
  Bytes PNGBytes;                  // kind "image"
  std::vector<std::string> Files;  // kind "files", in clipboard order
  std::string Hash;                // HashFiles / pixel hash / HashText
};

// What the receive side needs of a clipboard.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Status WriteFiles(const std::vector<std::string>& paths) = 0;
  [[nodiscard]] virtual Status WriteImageDIB(std::span<const uint8_t> image_bytes) = 0;
  [[nodiscard]] virtual Status WriteText(std::string_view text) = 0;
};

// An optional further capability of a Writer: putting an image file on the
// clipboard by itself. WinClipboard does not offer it.
class ImageFileWriter {
 public:
  virtual ~ImageFileWriter() = default;
  [[nodiscard]] virtual Status WriteImageFile(const std::string& path) = 0;
};

class WinClipboard final : public Writer {
 public:
  // clock paces the open retries.
  explicit WinClipboard(std::shared_ptr<platform::Clipboard> system, Clock& clock = SystemClock());

  // The content in the order files, image, text; the error is set only when
  // the clipboard could not be opened.
  [[nodiscard]] Result<Content> Read();
  // The clipboard's change counter; takes no lock and opens nothing.
  [[nodiscard]] uint32_t Sequence() const;

  [[nodiscard]] Status WriteText(std::string_view text) override;
  [[nodiscard]] Status WriteImageDIB(std::span<const uint8_t> image_bytes) override;
  [[nodiscard]] Status WriteFiles(const std::vector<std::string>& paths) override;

  [[nodiscard]] Status WriteTextIfCurrent(std::string_view text, uint32_t expected);
  [[nodiscard]] Status WriteImageIfCurrent(std::span<const uint8_t> image_bytes, uint32_t expected);
  [[nodiscard]] Status WriteFilesIfCurrent(const std::vector<std::string>& paths,
                                           uint32_t expected);

 private:
  [[nodiscard]] Result<std::unique_ptr<platform::ClipboardSession>> OpenWithRetry();
  [[nodiscard]] Status SetBytesIfCurrent(uint32_t format, Bytes bytes,
                                         std::optional<uint32_t> expected);

  std::shared_ptr<platform::Clipboard> system_;
  Clock& clock_;
  std::mutex mu_;
};

// The clipboard of this machine: X11 when a display can be opened, else an
// in-memory clipboard (headless runs).
[[nodiscard]] std::shared_ptr<platform::Clipboard> NewSystemClipboard();

}  // namespace murvane::clipboard
