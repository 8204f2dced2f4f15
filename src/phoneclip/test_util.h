// Test-only helpers of the pull tests: answer headers, PNG bytes, a
// recording Stage function.
#pragma once

#include <stb/stb_image_write.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/direct_client.h"
#include "phoneclip/live.h"

namespace murvane::phoneclip::testing {

inline net::Headers H(std::vector<std::pair<std::string, std::string>> fields) {
  net::Headers h;
  for (auto& [k, v] : fields) {
    h.Add(k, v);
  }
  return h;
}

inline uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xffffffffU;
  for (char ch : data) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
    }
  }
  return c ^ 0xffffffffU;
}

inline void PutBE32(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

// A real w × h RGBA PNG.
inline std::string Png(int w, int h) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0x7f);
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
      },
      &out, w, h, 4, pixels.data(), w * 4);
  return out;
}

// A 1 × 1 PNG whose IHDR claims w × h (CRC fixed up), so the size check
// sees a big image without one being made.
inline std::string PngClaiming(uint32_t w, uint32_t h) {
  std::string png = Png(1, 1);
  PutBE32(png, 16, w);
  PutBE32(png, 20, h);
  PutBE32(png, 29, Crc32(std::string_view(png).substr(12, 17)));
  return png;
}

struct StagedFile {
  std::string name;
  int64_t size = 0;
  std::string data;
};

// Keeps every file in memory; reads as Stage must (exactly size bytes), or
// short by `shortBy` bytes.
struct Recorder {
  std::vector<StagedFile> files;
  int64_t shortBy = 0;
  StageFunc fn() {
    return [this](const std::string& name, int64_t size, Reader& r) -> Status {
      StagedFile f{name, size, {}};
      std::array<char, 4096> buf{};
      while (static_cast<int64_t>(f.data.size()) < size - shortBy) {
        size_t want = std::min(buf.size(), static_cast<size_t>(size - shortBy) - f.data.size());
        auto n = r.Read(std::span<char>(buf.data(), want));
        if (!n) {
          return Fail(n.error());
        }
        if (*n == 0) {
          break;
        }
        f.data.append(buf.data(), *n);
      }
      files.push_back(std::move(f));
      return Ok();
    };
  }
};

// A multipart/mixed body of the given (name, data) parts.
inline std::string Multipart(const std::string& boundary,
                             const std::vector<std::pair<std::string, std::string>>& parts,
                             bool close = true) {
  std::string out;
  for (const auto& [name, data] : parts) {
    out += "--" + boundary + "\r\nX-Murvane-Filename: " + name +
           "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data + "\r\n";
  }
  if (close) {
    out += "--" + boundary + "--\r\n";
  }
  return out;
}

}  // namespace murvane::phoneclip::testing
