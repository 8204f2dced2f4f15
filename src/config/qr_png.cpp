#include "config/qr_png.h"

#include <qrencode.h>
#include <stb/stb_image_write.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace murvane::config {
namespace {

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeDeleter>;

constexpr size_t kMaxQRInput = 8192;

Error EncodeError(std::string cause) {
  return Error::Wrap("encode qr png", Error(std::move(cause)));
}

std::string EncoderFailure(int err) {
  switch (err) {
    case EINVAL:
      return "invalid input";
    case ERANGE:
      return "input too long for a qr code";
    case ENOMEM:
      return "out of memory";
    default:
      return std::strerror(err);
  }
}

Result<QRcodePtr> EncodeSymbol(std::string_view content) {
  if (content.empty()) return Fail(EncodeError("no data to encode"));
  errno = 0;
  QRcode* code = nullptr;
  if (content.find('\0') == std::string_view::npos) {
    // The string form lets the encoder pick numeric and alphanumeric runs,
    // which gives a smaller symbol than eight-bit mode throughout. Eight-bit
    // as the hint keeps it from reading the bytes as Kanji.
    const std::string text(content);
    code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    code =
        QRcode_encodeData(static_cast<int>(content.size()),
                          reinterpret_cast<const unsigned char*>(content.data()), 0, QR_ECLEVEL_M);
  }
  if (code == nullptr) return Fail(EncodeError(EncoderFailure(errno != 0 ? errno : EINVAL)));
  return QRcodePtr(code);
}

// One grey byte per pixel: 0 for a dark module, 255 for everything else.
Bytes Render(const QRcode& code, int size) {
  const int modules = code.width + 2 * kQRQuietZone;
  const int scale = size / modules;
  const int origin = (size - code.width * scale) / 2;
  const auto side = static_cast<size_t>(size);
  Bytes pixels(side * side, 255);
  for (int my = 0; my < code.width; ++my) {
    for (int mx = 0; mx < code.width; ++mx) {
      // Bit 0 of each module byte is its colour (1 = dark).
      if ((code.data[my * code.width + mx] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        const size_t row = static_cast<size_t>(origin + my * scale + dy) * side;
        const size_t col = static_cast<size_t>(origin + mx * scale);
        std::memset(pixels.data() + row + col, 0, static_cast<size_t>(scale));
      }
    }
  }
  return pixels;
}

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

Result<Bytes> EncodePNG(std::string_view content, int size) {
  if (size <= 0) size = kDefaultQRSize;
  if (size > kMaxQRSize) {
    return Fail(EncodeError(fmt::format("size {} exceeds the limit of {}", size, kMaxQRSize)));
  }
  // The largest symbol holds under 3 KB; refusing far longer input here also
  // keeps its length within the encoder's int.
  if (content.size() > kMaxQRInput) return Fail(EncodeError(EncoderFailure(ERANGE)));
  auto code = EncodeSymbol(content);
  if (!code) return Fail(code.error());
  const int modules = (*code)->width + 2 * kQRQuietZone;
  if (size < modules) {
    return Fail(EncodeError(fmt::format(
        "size {} is smaller than the {} modules of the symbol and its quiet zone", size, modules)));
  }
  const Bytes pixels = Render(**code, size);
  Bytes png;
  if (stbi_write_png_to_func(AppendBytes, &png, size, size, 1, pixels.data(), size) == 0) {
    return Fail(EncodeError("png writer failed"));
  }
  return png;
}

}  // namespace murvane::config
