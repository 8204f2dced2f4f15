// The X11 clipboard: the CLIPBOARD selection, shaped like the Windows
// clipboard that the clipboard module expects.
//
// Mapping of the standard formats to selection targets:
//   CF_UNICODETEXT  UTF8_STRING and text/plain;charset=utf-8 (STRING read too)
//   CF_DIB          image/png (image/bmp, image/jpeg, image/webp read too);
//                   converted to and from a DIB at this interface
//   CF_HDROP        text/uri-list, and x-special/gnome-copied-files on write
// Registered (named) formats cannot exist here: X11 names every target.
//
// One thread of its own owns the display connection. While this program
// holds content it owns the selection and that thread serves every request,
// large ones incrementally (INCR). The change counter rises on every write of
// this process and on every owner change that XFixes reports. X11 has no
// "open": a session excludes the other sessions of this process, so a
// conditional write compares and writes atomically within the process, but
// another X client can still take the selection between the comparison and
// the write. That race is a limit of the platform.
//
//   auto x11 = X11Clipboard::Connect(codecs);        // fails without a display
//   if (x11) clip = std::make_shared<WinClipboard>(std::move(*x11));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"

namespace murvane::platform {

// Conversions between the standard formats' byte layouts and the values the
// selection targets carry; supplied by the clipboard module, which owns
// those encodings.
struct X11ClipboardCodecs {
  std::function<std::string(std::span<const uint8_t> utf16le)> text_from_utf16;
  std::function<Bytes(std::string_view utf8)> text_to_utf16;
  std::function<Result<Bytes>(std::span<const uint8_t> dib)> dib_to_png;
  // An image file (PNG, JPEG, BMP or WebP) as a DIB.
  std::function<Result<Bytes>(std::span<const uint8_t> image)> image_to_dib;
  // The size the DIB of an image file would have, from its header alone.
  std::function<Result<uint64_t>(std::span<const uint8_t> image)> image_dib_size;
  std::function<Result<std::vector<std::string>>(std::span<const uint8_t> drop)> drop_to_paths;
  std::function<Result<Bytes>(const std::vector<std::string>& paths)> paths_to_drop;
};

class X11Clipboard final : public Clipboard {
 public:
  // Connects to display_name (nullptr: $DISPLAY) and starts serving.
  [[nodiscard]] static Result<std::shared_ptr<X11Clipboard>> Connect(
      X11ClipboardCodecs codecs, const char* display_name = nullptr);
  // Stops the serving thread and closes the connection; content this
  // program owned leaves the clipboard with it.
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  [[nodiscard]] Result<std::unique_ptr<ClipboardSession>> Open() override;
  [[nodiscard]] uint32_t Sequence() const override;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-decoded local paths of the file:// URIs in a text/uri-list
// (comments and other schemes left out).
[[nodiscard]] std::vector<std::string> PathsFromUriList(std::string_view list);
// file:// URIs for absolute paths, each followed by CR LF.
[[nodiscard]] std::string UriListFromPaths(const std::vector<std::string>& paths);

}  // namespace murvane::platform
