// The QR image of a text (the pairing link), as a square PNG.
//
// EncodePNG encodes the text at error-correction level M and draws it,
// with a quiet zone of four modules, on a white square of exactly the asked
// size (320 pixels for a size of 0 or less). Modules are whole pixels, so the
// symbol stays sharp; the pixels left over by the integer scale are shared out
// as extra white border. Failures read "encode qr png: <cause>".
//
//   auto png = config::EncodePNG(config::BuildPairURI(lan, fp, net), 0);
//   if (!png) return Fail(png.error());
//   response.body = std::string(png->begin(), png->end());
#pragma once

#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

namespace murvane::config {

inline constexpr int kDefaultQRSize = 320;
// Larger requests are refused: the pixels are held in memory at once and the
// PNG writer counts them in an int.
inline constexpr int kMaxQRSize = 4096;
// Modules of white border on each side of the symbol.
inline constexpr int kQRQuietZone = 4;

[[nodiscard]] Result<Bytes> EncodePNG(std::string_view content, int size);

}  // namespace murvane::config
