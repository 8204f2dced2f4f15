/*
 * Converts between in-memory values and the little-endian records of the clipboard's text, bitmap
 * and file-drop formats. The small read and put helpers do no bounds checks, so each decoder first
 * proves that the bytes it is about to read exist. Text conversion is shared: file-drop names go
 * through the same UTF-16 routines as plain text. Bitmaps pass through an RGBA Image in both
 * directions, and that image also supplies the hash returned next to a PNG.
 */
#include "clipboard/encodings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "clipboard/echo_guard.h"
#include "clipboard/paths.h"
#include "core/text.h"

namespace murvane::clipboard {
namespace {

constexpr size_t kDibHeaderSize = 40;
constexpr size_t kDibMasksEnd = 52;
constexpr uint32_t kBiRGB = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr size_t kDropFilesHeaderSize = 20;

// The caller must make sure that at + 1 is inside d; ReadU32 likewise needs at + 3.
uint16_t ReadU16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

uint32_t ReadU32(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

int32_t ReadI32(std::span<const uint8_t> d, size_t at) {
  return static_cast<int32_t>(ReadU32(d, at));
}

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
  }
}

// Appends the UTF-16 form of r (no terminator).
void PutUTF16(Bytes& out, char32_t r) {
  // Surrogate values and values past the Unicode range have no UTF-16 form of their own, so they
  // are replaced before the split below.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    r = kRuneError;
  }
  if (r >= 0x10000) {
    // For U+1F600, v is 0xF600: the upper ten bits 0x3D give 0xD83D and the lower ten bits 0x200
    // give 0xDE00.
    char32_t v = r - 0x10000;
    PutU16(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
    PutU16(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
  } else {
    PutU16(out, static_cast<uint16_t>(r));
  }
}

// UTF-16 units to UTF-8, unpaired surrogates as U+FFFD.
std::string UnitsToUTF8(const std::vector<uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // A pair needs a high unit with a low unit right behind it. The bounds test comes first, so a
    // high unit at the very end falls through to the replacement branch.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half is already used; without this step it would be seen again and add a stray
      // U+FFFD.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendRune(out, kRuneError);
    } else {
      AppendRune(out, u);
    }
  }
  return out;
}

// Scales a masked channel to 0..255 (mask 0 gives 0). All arithmetic is
// 64-bit: a wide mask times 255 does not fit 32 bits.
uint8_t MaskedChannel(uint32_t value, uint32_t mask) {
  if (mask == 0) {
    return 0;
  }
  // The count of trailing zeros is undefined for 0, which is why a zero mask returns earlier.
  int shift = __builtin_ctz(mask);
  uint64_t shifted_mask = mask >> shift;
  uint64_t v = (value & mask) >> shift;
  if (shifted_mask == 255) {
    return static_cast<uint8_t>(v);
  }
  // Mask 0x03E0 shifts by 5 and leaves 31; a channel value of 16 becomes 16 * 255 / 31 = 131,
  // rounded down. The masked value cannot exceed the shifted mask, so the result stays within 255.
  return static_cast<uint8_t>(v * 255 / shifted_mask);
}

}  // namespace

Bytes EncodeUTF16LE(std::string_view text) {
  Bytes out;
  // A UTF-8 byte needs at most one UTF-16 unit, and a four-byte sequence needs two, so twice the
  // length plus the closing unit is enough.
  out.reserve(text.size() * 2 + 2);
  size_t pos = 0;
  while (pos < text.size()) {
    DecodedRune r = DecodeRune(text, pos);
    PutUTF16(out, r.rune);
    pos += r.width;
  }
  PutU16(out, 0);
  return out;
}

std::string DecodeUTF16LE(std::span<const uint8_t> data) {
  std::vector<uint16_t> units;
  // Testing i + 1 leaves out an odd last byte and keeps ReadU16 inside the data.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    uint16_t u = ReadU16(data, i);
    if (u == 0) {
      break;
    }
    units.push_back(u);
  }
  return UnitsToUTF8(units);
}

Result<Bytes> EncodeDIB(std::span<const uint8_t> image_bytes) {
  if (image_bytes.empty()) {
    return Fail("empty image data");
  }
  // The header gives the size first, so an oversized picture is refused
  // before any pixel memory is taken.
  auto size = ReadImageSize(image_bytes);
  if (!size) {
    return Fail(Error::Wrap("decode image", size.error()));
  }
  if (size->width <= 0 || size->height <= 0) {
    return Fail(fmt::format("invalid image dimensions {}x{}", size->width, size->height));
  }
  // Both sides are widened to 64 bits before multiplying, and the sign check above keeps a
  // negative size from turning into a huge one.
  if (static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height) > kMaxImagePixels) {
    return Fail(fmt::format("image dimensions {}x{} exceed DIB limit", size->width, size->height));
  }
  auto image = DecodeImage(image_bytes, kMaxImagePixels);
  if (!image) {
    return Fail(Error::Wrap("decode image", image.error()));
  }
  const size_t w = image->width;
  const size_t h = image->height;
  Bytes out;
  out.reserve(kDibHeaderSize + w * h * 4);
  PutU32(out, kDibHeaderSize);
  PutU32(out, static_cast<uint32_t>(w));
  // A positive height marks the rows as bottom-up, which the copying loop below must match.
  PutU32(out, static_cast<uint32_t>(h));
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, kBiRGB);
  // At the pixel limit this is 400,000,000, which fits the 32-bit field.
  PutU32(out, static_cast<uint32_t>(w * h * 4));
  // Resolution and colour counts stay zero. These 16 bytes bring the header to the 40 announced in
  // its first field; the pixels must start right after them.
  for (int i = 0; i < 4; ++i) {
    PutU32(out, 0);
  }
  // Counts from h - 1 down to 0. The test runs before the decrement takes effect in the body, so
  // the unsigned index is never used after wrapping.
  for (size_t row = h; row-- > 0;) {
    const uint8_t* src = image->rgba.data() + row * w * 4;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* px = src + x * 4;
      if (px[3] == 0) {
        out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0x00});
      } else {
        // The image holds RGBA while the record wants BGRA, so red and blue swap places.
        out.insert(out.end(), {px[2], px[1], px[0], px[3]});
      }
    }
  }
  return out;
}

Result<Image> DecodeDIB(std::span<const uint8_t> dib) {
  if (dib.size() < kDibHeaderSize) {
    return Fail(fmt::format("DIB payload too short: {} bytes", dib.size()));
  }
  const uint32_t header_size = ReadU32(dib, 0);
  // A header longer than the payload is refused here, so later reads at offsets below header_size
  // stay in bounds.
  if (header_size < kDibHeaderSize || header_size > dib.size()) {
    return Fail(fmt::format("unsupported DIB header size: {}", header_size));
  }
  const int32_t width = ReadI32(dib, 4);
  const int32_t height = ReadI32(dib, 8);
  if (width <= 0 || height == 0) {
    return Fail(fmt::format("invalid DIB dimensions {}x{}", width, height));
  }
  // A negative height means that the first stored row is the top one.
  const bool top_down = height < 0;
  // 64-bit so that INT32_MIN gives 2147483648 rows rather than overflowing.
  const int64_t rows = std::llabs(static_cast<int64_t>(height));
  if (static_cast<int64_t>(width) * rows > static_cast<int64_t>(kMaxImagePixels)) {
    return Fail(fmt::format("DIB dimensions {}x{} exceed limit", width, rows));
  }
  const uint16_t bits = ReadU16(dib, 14);
  if (bits != 24 && bits != 32) {
    return Fail(fmt::format("unsupported DIB bit depth: {}", bits));
  }
  const uint32_t compression = ReadU32(dib, 16);
  const uint32_t colors_used = ReadU32(dib, 32);

  uint64_t pixel_base = header_size;
  uint32_t red_mask = 0;
  uint32_t green_mask = 0;
  uint32_t blue_mask = 0;
  uint32_t alpha_mask = 0;
  if (compression == kBiBitfields) {
    if (bits != 32) {
      return Fail(fmt::format("BI_BITFIELDS only supported for 32-bit DIB, got {}-bit", bits));
    }
    if (header_size == kDibHeaderSize) {
      // The three masks follow a plain 40-byte header.
      if (dib.size() < kDibMasksEnd) {
        return Fail("truncated BI_BITFIELDS masks");
      }
      // With a plain header the masks sit between header and pixels, so the pixels start 12 bytes
      // later. A larger header already contains the masks and needs no shift.
      pixel_base = kDibMasksEnd;
    } else if (header_size < kDibMasksEnd) {
      return Fail(fmt::format("unexpected BI_BITFIELDS header size: {}", header_size));
    }
    // The masks lie at offset 40 in both layouts, whether inside the header or behind it.
    red_mask = ReadU32(dib, 40);
    green_mask = ReadU32(dib, 44);
    blue_mask = ReadU32(dib, 48);
    // Only a header this long covers bytes 52 to 55. With a shorter one those bytes are colour
    // table or pixels, so the alpha mask stays 0 and the image ends up opaque.
    if (header_size >= 56) {
      alpha_mask = ReadU32(dib, 52);
    }
  } else if (compression != kBiRGB) {
    return Fail(fmt::format("unsupported DIB compression: {}", compression));
  }

  // Bounded above: width * rows <= 1e8, so a row is below 2^31 bytes and
  // all rows below 2^29 * 4; the colour table adds at most 2^34.
  const uint64_t row_length = bits == 24 ? (static_cast<uint64_t>(width) * 3 + 3) / 4 * 4
                                         : static_cast<uint64_t>(width) * 4;
  uint64_t start = 0;
  uint64_t pixel_bytes = 0;
  uint64_t need = 0;
  bool overflow = __builtin_mul_overflow(static_cast<uint64_t>(colors_used), 4u, &start) ||
                  __builtin_add_overflow(start, pixel_base, &start) ||
                  __builtin_mul_overflow(static_cast<uint64_t>(rows), row_length, &pixel_bytes) ||
                  __builtin_add_overflow(start, pixel_bytes, &need);
  // This one check covers the pixel reads below, which do no checks of their own. It also comes
  // before the resize, so a short record cannot cause a large allocation: the RGBA buffer is at
  // most a third larger than the pixel data present.
  if (overflow || need > dib.size()) {
    return Fail(fmt::format("DIB pixel data truncated: have {} bytes, need {}", dib.size(),
                            overflow ? std::numeric_limits<uint64_t>::max() : need));
  }

  Image image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(rows);
  const size_t w = image.width;
  image.rgba.resize(w * image.height * 4);
  bool any_alpha = false;
  for (size_t i = 0; i < image.height; ++i) {
    // start skips header, masks and colour table: two colours after a 40-byte header give 48.
    // row_length includes the padding, so a 24-bit row of width 2 advances by 8 bytes and not 6.
    const uint8_t* src = dib.data() + start + i * row_length;
    // For a bottom-up bitmap of height 2, stored row 0 goes to image row 1 and stored row 1 to
    // image row 0.
    size_t target_row = top_down ? i : image.height - 1 - i;
    uint8_t* dst = image.rgba.data() + target_row * w * 4;
    for (size_t x = 0; x < w; ++x) {
      uint8_t* px = dst + x * 4;
      if (bits == 24) {
        const uint8_t* s = src + x * 3;
        px[0] = s[2];
        px[1] = s[1];
        px[2] = s[0];
        px[3] = 255;
      } else if (compression == kBiRGB) {
        const uint8_t* s = src + x * 4;
        px[0] = s[2];
        px[1] = s[1];
        px[2] = s[0];
        px[3] = s[3];
      } else {
        uint32_t v = ReadU32(std::span<const uint8_t>(src + x * 4, 4), 0);
        px[0] = MaskedChannel(v, red_mask);
        px[1] = MaskedChannel(v, green_mask);
        px[2] = MaskedChannel(v, blue_mask);
        px[3] = MaskedChannel(v, alpha_mask);
      }
      // Collected over the whole bitmap: a single non-zero alpha keeps every alpha value as
      // stored, including the zeros.
      any_alpha = any_alpha || px[3] != 0;
    }
  }
  // Many programs leave the fourth byte zero: a bitmap without any alpha is
  // meant to be opaque.
  if (bits == 32 && !any_alpha) {
    for (size_t i = 3; i < image.rgba.size(); i += 4) {
      image.rgba[i] = 255;
    }
  }
  return image;
}

Result<PNGWithHash> DecodeDIBToPNGWithHash(std::span<const uint8_t> dib) {
  auto image = DecodeDIB(dib);
  if (!image) {
    // The decoder's message is passed on unchanged, while a PNG failure gets a prefix naming the
    // step.
    return Fail(image.error());
  }
  auto png = EncodePNG(*image);
  if (!png) {
    return Fail(Error::Wrap("encode PNG", png.error()));
  }
  return PNGWithHash{std::move(*png), HashImage(*image)};
}

Result<Bytes> EncodeDropFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return Fail("no file paths provided");
  }
  Bytes out;
  // The first field is the offset of the names, directly behind this 20-byte header. The last one,
  // 1, marks them as UTF-16; the three between are the drop point and its flag, left at zero.
  PutU32(out, kDropFilesHeaderSize);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 1);
  bool kept = false;
  for (const auto& path : paths) {
    std::string_view trimmed = TrimSpace(path);
    if (trimmed.empty()) {
      continue;
    }
    // The result already ends in a zero unit, which serves as the separator between names.
    Bytes name = EncodeUTF16LE(internal::AbsPath(trimmed));
    out.insert(out.end(), name.begin(), name.end());
    kept = true;
  }
  if (!kept) {
    return Fail("no valid file paths provided");
  }
  // A second zero unit after the last name's own one is an empty name, which ends the list.
  PutU16(out, 0);
  return out;
}

Result<std::vector<std::string>> DecodeDropFiles(std::span<const uint8_t> data) {
  if (data.size() < kDropFilesHeaderSize) {
    return Fail(fmt::format("DROPFILES payload too short: {} bytes", data.size()));
  }
  const uint32_t offset = ReadU32(data, 0);
  // An offset equal to the size is accepted and gives an empty list.
  if (offset < kDropFilesHeaderSize || offset > data.size()) {
    return Fail(fmt::format("invalid DROPFILES pFiles offset: {} (len={})", offset, data.size()));
  }
  const bool wide = ReadU32(data, 16) != 0;
  std::vector<std::string> names;
  // Blank names are dropped here without ending the list; only a name of no characters at all ends
  // it.
  auto keep = [&names](std::string name) {
    std::string_view trimmed = TrimSpace(name);
    if (!trimmed.empty()) {
      names.emplace_back(trimmed);
    }
  };
  if (wide) {
    std::vector<uint16_t> units;
    for (size_t i = offset; i + 1 < data.size(); i += 2) {
      uint16_t u = ReadU16(data, i);
      if (u != 0) {
        units.push_back(u);
        continue;
      }
      if (units.empty()) {
        break;
      }
      // A name is kept only when its zero unit arrives, so units left over at the end of the data
      // are discarded.
      keep(UnitsToUTF8(units));
      units.clear();
    }
  } else {
    std::string name;
    for (size_t i = offset; i < data.size(); ++i) {
      if (data[i] != 0) {
        // Bytes are taken as they are, without conversion from a code page, so the name need not
        // be valid UTF-8.
        name.push_back(static_cast<char>(data[i]));
        continue;
      }
      if (name.empty()) {
        break;
      }
      keep(std::move(name));
      // A moved-from string has an unspecified value; clearing it makes the emptiness test above
      // dependable for the next name.
      name.clear();
    }
  }
  return names;
}

}  // namespace murvane::clipboard
