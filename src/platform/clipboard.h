// The operating system's clipboard, as the clipboard module uses it.
//
// The shape is that of the Windows clipboard, so that a Win32 implementation
// drops in: numbered standard formats, an explicit open (which fails while
// another program holds the clipboard open), a change counter that rises on
// every change, and writes that first empty the clipboard and take ownership.
// A session is the clipboard held open; destroying it closes the clipboard.
// Only the three standard formats below are used; registered (named) formats
// are not part of this interface.
//
//   auto session = clipboard.Open();
//   if (!session) return Fail(session.error());
//   auto item = (*session)->GetData(CF_UNICODETEXT, 128 << 20);
#pragma once

#include <cstdint>
#include <memory>

#include "core/encoding.h"
#include "core/result.h"

namespace murvane::platform {

// Standard Windows clipboard format numbers.
inline constexpr uint32_t CF_DIB = 8;
inline constexpr uint32_t CF_UNICODETEXT = 13;
inline constexpr uint32_t CF_HDROP = 15;

struct ClipboardItem {
  // The item's bytes; empty when it is empty or larger than the limit asked.
  Bytes bytes;
  // The item's size in bytes. Where the size is only known by transferring
  // the item (X11), an item over the limit reports how much had arrived when
  // the limit was passed.
  uint64_t size = 0;
};

// The clipboard, held open by this program.
class ClipboardSession {
 public:
  virtual ~ClipboardSession() = default;

  [[nodiscard]] virtual bool IsFormatAvailable(uint32_t format) = 0;
  // The item of format. When it is larger than max_bytes only its size is
  // returned, so a huge item never takes that much memory.
  [[nodiscard]] virtual Result<ClipboardItem> GetData(uint32_t format, uint64_t max_bytes) = 0;
  // Clears the clipboard and makes this program its owner.
  [[nodiscard]] virtual Status Empty() = 0;
  // Adds data under format to the (emptied) clipboard.
  [[nodiscard]] virtual Status SetData(uint32_t format, Bytes data) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // One attempt to open the clipboard (callers retry); fails while another
  // program holds it open.
  [[nodiscard]] virtual Result<std::unique_ptr<ClipboardSession>> Open() = 0;
  // Rises on every change of the clipboard's content; neither opens the
  // clipboard nor waits for a session.
  [[nodiscard]] virtual uint32_t Sequence() const = 0;
};

}  // namespace murvane::platform
