// Content hashes and the echo guard.
//
// The hashes give clipboard content a stable identity: SHA-256 in 64
// lower-case hex digits over a prefix that names the kind ("text:", "img:",
// "imgraw:", "files:") and the content, so equal bytes of different kinds
// never collide. Image hashes cover the pixels only, so a picture hashes the
// same as PNG, BMP or clipboard bitmap.
//
// EchoGuard remembers for a short while (6 s by default) the hashes of what
// this program itself just put on the clipboard, so that the change it causes
// is not taken for something the user copied. At most 64 hashes are kept; the
// one expiring first makes room.
//
//   guard.Suppress(HashText(text));
//   clipboard.WriteText(text);
//   ... later, on a clipboard change: if (guard.IsSuppressed(content.Hash)) ignore
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/image.h"
#include "core/clock.h"

namespace murvane::clipboard {

// "text:" + the UTF-8 text with every CR LF turned into LF.
[[nodiscard]] std::string HashText(std::string_view text);
// "img:" + width and height (u32 little-endian) + RGB of each pixel, rows top
// to bottom; a pixel with alpha 0 counts as white.
[[nodiscard]] std::string HashImage(const Image& image);
// HashImage of the decoded picture for PNG, JPEG, BMP or WebP bytes, else
// "imgraw:" + the bytes; empty for no bytes.
[[nodiscard]] std::string HashImageBytes(std::span<const uint8_t> data);
// "files:" + for each non-blank path (trimmed, made absolute, lower-cased)
// its bytes and one zero byte.
[[nodiscard]] std::string HashFiles(const std::vector<std::string>& paths);

class EchoGuard {
 public:
  static constexpr Duration kDefaultTTL = std::chrono::seconds(6);
  static constexpr size_t kMaxEntries = 64;

  explicit EchoGuard(Duration ttl = kDefaultTTL, Clock& clock = SystemClock());

  // Records hash until now + ttl (an empty hash is ignored).
  void Suppress(const std::string& hash);
  // True while hash was recorded less than ttl ago (false for "").
  [[nodiscard]] bool IsSuppressed(const std::string& hash);

 private:
  void PruneLocked(MonoTime now);

  std::mutex mu_;
  Duration ttl_;
  Clock& clock_;
  std::map<std::string, MonoTime> entries_;
};

}  // namespace murvane::clipboard
