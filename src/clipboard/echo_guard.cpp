/*
 * Turns clipboard content into SHA-256 hex strings and keeps a mutex-guarded map from such strings
 * to expiry times. Picture bytes are decoded first so that the pixel hash is used, with the raw
 * bytes as fallback. Recording and asking both drop expired entries under the lock before they
 * look at the map.
 */
#include "clipboard/echo_guard.h"

#include <algorithm>

#include "clipboard/paths.h"
#include "core/crypto.h"
#include "core/text.h"

namespace murvane::clipboard {
namespace {

std::string HexDigest(Sha256Hasher& hasher) {
  Sha256Digest digest = hasher.Finish();
  return HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

}  // namespace

std::string HashText(std::string_view text) {
  std::string normalised = "text:";
  normalised.reserve(text.size() + 5);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CR directly before an LF is dropped: "a\r\r\nb" keeps its first CR and becomes
    // "a\r\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    normalised.push_back(text[i]);
  }
  return Sha256Hex(normalised);
}

std::string HashImage(const Image& image) {
  // An image whose buffer does not match its bounds counts as absent.
  if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    // Suppress and IsSuppressed both ignore an empty hash, so such an image can never match.
    return "";
  }
  Sha256Hasher hasher;
  std::string prefix = "img:";
  AppendU32(prefix, image.width);
  AppendU32(prefix, image.height);
  hasher.Update(prefix);
  const size_t width = image.width;
  std::vector<uint8_t> row(width * 3);
  for (size_t y = 0; y < image.height; ++y) {
    const uint8_t* src = image.rgba.data() + y * width * 4;
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* px = src + x * 4;
      uint8_t* dst = row.data() + x * 3;
      // EncodeDIB also writes these pixels as white, so the hash survives a trip through a
      // clipboard bitmap.
      if (px[3] == 0) {
        dst[0] = dst[1] = dst[2] = 255;
      } else {
        dst[0] = px[0];
        dst[1] = px[1];
        dst[2] = px[2];
      }
    }
    hasher.Update(row);
  }
  return HexDigest(hasher);
}

std::string HashImageBytes(std::span<const uint8_t> data) {
  if (data.empty()) {
    return "";
  }
  if (auto image = DecodeImage(data)) {
    return HashImage(*image);
  }
  Sha256Hasher hasher;
  hasher.Update(std::string_view("imgraw:"));
  hasher.Update(data);
  return HexDigest(hasher);
}

std::string HashFiles(const std::vector<std::string>& paths) {
  Sha256Hasher hasher;
  hasher.Update(std::string_view("files:"));
  for (const auto& path : paths) {
    std::string_view trimmed = TrimSpace(path);
    if (trimmed.empty()) {
      continue;
    }
    std::string normal = ToLower(internal::AbsPath(trimmed));
    // The zero byte marks where a path ends; without it {"/a", "/b"} and {"/a/b"} would hash
    // alike.
    normal.push_back('\0');
    hasher.Update(normal);
  }
  return HexDigest(hasher);
}

EchoGuard::EchoGuard(Duration ttl, Clock& clock) : ttl_(ttl), clock_(clock) {}

// The caller must hold mu_. An entry whose expiry equals now is already gone.
void EchoGuard::PruneLocked(MonoTime now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second <= now; });
}

void EchoGuard::Suppress(const std::string& hash) {
  if (hash.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  MonoTime now = clock_.Monotonic();
  PruneLocked(now);
  // Expired entries have just been pruned, so a live one is given up only when the table is really
  // full.
  if (entries_.size() >= kMaxEntries) {
    auto earliest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    entries_.erase(earliest);
  }
  // Recording a known hash again overwrites its expiry, which restarts the full ttl.
  entries_[hash] = now + ttl_;
}

bool EchoGuard::IsSuppressed(const std::string& hash) {
  if (hash.empty()) {
    return false;
  }
  std::lock_guard lock(mu_);
  MonoTime now = clock_.Monotonic();
  PruneLocked(now);
  auto it = entries_.find(hash);
  return it != entries_.end() && now < it->second;
}

}  // namespace murvane::clipboard
