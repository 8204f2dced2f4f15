// Decoding of pull answers: the headers and body of a 200 answer whose
// identities were already checked become a clipboard snapshot, or the error
// whose text the user sees.
//
// decode takes the plain kinds (text, image, empty, error), reading the
// body whole but never more than 25 MiB + 1 byte. decodeLive (live.h) adds
// files and the queued note for LAN answers of a live pull. A PNG is
// checked by its signature and IHDR size before any pixel is decoded, so an
// oversized image costs no decode at all; the stored body is the PNG as
// received.
//
//   LimitedReader limited(body, phoneclip::kMaxClipboardBody + 1);
//   auto snap = phoneclip::decode(resp.headers, limited);   // snap->Kind == "text"
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "net/direct_client.h"
#include "phoneclip/reader.h"
#include "protocol/records.h"

namespace murvane::phoneclip {

inline constexpr uint64_t kMaxClipboardBody = 26'214'400;  // 25 MiB
inline constexpr uint64_t kMaxImagePixels = 33'554'432;    // 32 Mi
inline constexpr uint64_t kMaxSingleFile = 26'214'400;
inline constexpr int64_t kMaxFiles = 1000;
inline constexpr size_t kMaxBoundary = 70;

[[nodiscard]] Result<protocol::ClipboardSnapshot> decode(const net::Headers& headers, Reader& body);

// The PNG's size from its signature and IHDR chunk (CRC checked), without
// decoding any pixel; nullopt when they are not a valid PNG header.
struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
[[nodiscard]] std::optional<PngSize> PngHeaderSize(std::string_view data);

}  // namespace murvane::phoneclip
