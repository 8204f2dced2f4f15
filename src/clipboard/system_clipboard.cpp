/*
 * Picks the clipboard backend for this process and supplies the format conversions the X11 one
 * needs. NewSystemClipboard tries X11 when a display is named and otherwise, or when connecting
 * fails, returns an in-memory board. The converters capture nothing and keep no state.
 */
#include <cstdlib>

#include "clipboard/encodings.h"
#include "clipboard/win_clipboard.h"
#include "core/log.h"
#include "platform/clipboard_memory.h"
#include "platform/clipboard_x11.h"

namespace murvane::clipboard {
namespace {

// The X11 clipboard speaks PNG, URIs and UTF-8; these turn them into the
// standard formats' layouts and back.
platform::X11ClipboardCodecs Codecs() {
  platform::X11ClipboardCodecs c;
  c.text_from_utf16 = [](std::span<const uint8_t> data) { return DecodeUTF16LE(data); };
  c.text_to_utf16 = [](std::string_view text) { return EncodeUTF16LE(text); };
  // The return type is spelled out because the two returns differ: a failure and the moved PNG
  // bytes. The pixel hash is not needed here.
  c.dib_to_png = [](std::span<const uint8_t> dib) -> Result<Bytes> {
    auto png = DecodeDIBToPNGWithHash(dib);
    if (!png) {
      return Fail(png.error());
    }
    return std::move(png->png);
  };
  c.image_to_dib = [](std::span<const uint8_t> image) { return EncodeDIB(image); };
  c.image_dib_size = [](std::span<const uint8_t> image) -> Result<uint64_t> {
    auto size = ReadImageSize(image);
    if (!size) {
      return Fail(size.error());
    }
    // Refused before the casts below, since a negative size would turn into a huge unsigned one.
    if (size->width <= 0 || size->height <= 0) {
      return Fail("invalid image dimensions");
    }
    // Widened before multiplying: 40000 by 40000 pixels need 6,400,000,040 bytes, more than 32
    // bits hold.
    return 40 + static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height) * 4;
  };
  c.drop_to_paths = [](std::span<const uint8_t> drop) { return DecodeDropFiles(drop); };
  c.paths_to_drop = [](const std::vector<std::string>& paths) { return EncodeDropFiles(paths); };
  return c;
}

}  // namespace

std::shared_ptr<platform::Clipboard> NewSystemClipboard() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    auto x11 = platform::X11Clipboard::Connect(Codecs());
    if (x11) {
      return *x11;
    }
    Logf("clipboard: {}; using the in-memory clipboard", x11.error().message());
  }
  return std::make_shared<platform::MemoryClipboard>();
}

}  // namespace murvane::clipboard
