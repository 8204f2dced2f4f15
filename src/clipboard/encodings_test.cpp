/*
 * Pins the clipboard encoders byte for byte and the decoders value by value, mostly through tables
 * of input and expected result. Bitmap and file-drop inputs are built from a small header helper
 * plus literal bytes, so each case varies just the fields it is about. Error cases compare message
 * text and sit close to the limits, which also fixes the order in which the checks run. Round
 * trips then join encoder and decoder, and the PNG test ties the result to the content hash.
 */
#include "clipboard/encodings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "clipboard/echo_guard.h"
#include "clipboard/image_testing.h"

namespace murvane::clipboard {
namespace {

using testing::Concat;
using testing::DibHeader;
using testing::DibSpec;
using ::testing::ElementsAre;
using testing::MakeImage;
using testing::PngOf;
using testing::PutLE;

// Relative paths are resolved against this directory, so expected values are built from it at run
// time.
std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf);
}

// The bytes ED A0 80 would spell a surrogate, which UTF-8 forbids; each is rejected singly, giving
// three U+FFFD units. The literal "\xFF" "A" is split because a hex escape would otherwise take
// the A as another digit.
TEST(UTF16LE, EncodeIsByteExact) {
  struct Case {
    std::string text;
    Bytes want;
  } cases[] = {
      {"", {0x00, 0x00}},
      {"A", {0x41, 0x00, 0x00, 0x00}},
      {"é中", {0xE9, 0x00, 0x2D, 0x4E, 0x00, 0x00}},
      {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}},  // U+1F600 as a pair
      {"\xFF"
       "A",
       {0xFD, 0xFF, 0x41, 0x00, 0x00, 0x00}},                              // bad byte
      {"\xED\xA0\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0x00, 0x00}},  // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUTF16LE(c.text), c.want) << c.text;
  }
}

// The repair cases cover a high unit followed by a letter, which must survive, a low unit alone,
// and a high unit at the end of the data, where looking ahead would leave the buffer.
TEST(UTF16LE, DecodeStopsAtNulAndRepairsSurrogates) {
  struct Case {
    Bytes data;
    std::string want;
  } cases[] = {
      {{0x41, 0x00, 0x42, 0x00, 0x00, 0x00, 0x43, 0x00}, "AB"},
      {{0x41}, ""},
      {{}, ""},
      {{0x41, 0x00, 0x42}, "A"},  // odd last byte ignored
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
      {{0x3D, 0xD8, 0x41, 0x00},
       "\xEF\xBF\xBD"
       "A"},                           // high surrogate alone
      {{0x00, 0xDE}, "\xEF\xBF\xBD"},  // low surrogate alone
      {{0x3D, 0xD8}, "\xEF\xBF\xBD"},  // pair cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeUTF16LE(c.data), c.want);
  }
  // Mixes characters of one, three and four UTF-8 bytes, so the round trip passes through both the
  // single-unit and the pair branch.
  std::string mixed = "中文 text \xF0\x9F\x98\x80";
  EXPECT_EQ(DecodeUTF16LE(EncodeUTF16LE(mixed)), mixed);
}

Bytes HeaderBytes(uint32_t w, uint32_t h) {
  Bytes b = DibHeader({.width = static_cast<int32_t>(w), .height = static_cast<int32_t>(h)});
  // EncodeDIB fills in the image size at offset 20, so the expected header has to carry it too.
  PutLE(b, 20, w * h * 4, 4);
  return b;
}

TEST(EncodeDIB, WritesBottomUpBGRAWithTransparentWhite) {
  // The colour 10, 20, 30 under alpha 0 must not reach the output.
  Image transparent = MakeImage(1, 1, {10, 20, 30, 0});
  EXPECT_EQ(EncodeDIB(PngOf(transparent)).value(),
            Concat(HeaderBytes(1, 1), {0xFF, 0xFF, 0xFF, 0x00}));

  // Four different pixels reveal a wrong row order as well as a wrong channel order. Alphas 128
  // and 1 must come through with their colours unscaled.
  Image two = MakeImage(2, 2,
                        {1, 2, 3, 255, 4, 5, 6, 128,  //
                         7, 8, 9, 255, 10, 11, 12, 1});
  EXPECT_EQ(EncodeDIB(PngOf(two)).value(),
            Concat(HeaderBytes(2, 2), {9, 8, 7, 255, 12, 11, 10, 1,  // bottom row first
                                       3, 2, 1, 255, 6, 5, 4, 128}));
}

TEST(EncodeDIB, AcceptsEveryImageFormat) {
  Image img = MakeImage(2, 1, {200, 100, 50, 255, 0, 0, 0, 255});
  for (const Bytes& file : {PngOf(img), testing::BmpOf(img, 3), testing::BmpOf(img, 4),
                            testing::LosslessWebpOf(img), testing::JpegOf(img)}) {
    auto dib = EncodeDIB(file);
    ASSERT_TRUE(dib) << dib.error().message();
    // Only the length is compared, since JPEG is lossy and would not give exact pixels: 40 bytes
    // of header and 2 * 1 * 4 of pixels.
    EXPECT_EQ(dib->size(), 40u + 8u);
  }
}

TEST(EncodeDIB, Errors) {
  // The width 10001 gives 100,010,000 pixels, just past the limit. The files with oversized
  // dimensions hold no pixel data, so getting the limit message shows that the size is judged
  // before decoding.
  struct Case {
    Bytes data;
    std::string want;
  } cases[] = {
      {{}, "empty image data"},
      {{'h', 'e', 'l', 'l', 'o'}, "decode image: image: unknown format"},
      // TGA and GIF are known to the decoder library but not accepted here.
      {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, "decode image: image: unknown format"},
      {testing::PngHeaderOnly(20000, 10000), "image dimensions 20000x10000 exceed DIB limit"},
      {testing::PngHeaderOnly(10001, 10000), "image dimensions 10001x10000 exceed DIB limit"},
  };
  for (const auto& c : cases) {
    auto r = EncodeDIB(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A header within the limit but no pixel data behind it.
  auto cut = EncodeDIB(testing::PngHeaderOnly(4, 4));
  ASSERT_FALSE(cut);
  // Only the start is compared; the rest of the message is left open.
  EXPECT_THAT(cut.error().message(), ::testing::StartsWith("decode image: png: "));
}

TEST(DecodeDIB, Errors) {
  // Pads with zeros or cuts the record to an exact length, so a case can stop one byte short of
  // what the decoder needs.
  auto with = [](DibSpec s, size_t total) {
    Bytes b = DibHeader(s);
    b.resize(total, 0);
    return b;
  };
  Bytes short_header = DibHeader({});
  // One less than the smallest header accepted, in a record that is itself long enough to pass the
  // length check.
  PutLE(short_header, 0, 39, 4);
  // The needed sizes follow from the layout. A 2x2 bitmap of 24 bits takes 40 + 2 * 8 = 56 bytes,
  // because 6-byte rows are padded to 8. With masks behind the header, one pixel ends at 52 + 4 =
  // 56. The largest colour count gives 4294967295 * 4 + 40 + 4 = 17179869224, which would wrap in
  // 32 bits.
  struct Case {
    Bytes data;
    std::string want;
  } cases[] = {
      {Bytes(39, 0), "DIB payload too short: 39 bytes"},
      {short_header, "unsupported DIB header size: 39"},
      {with({.header_size = 100}, 60), "unsupported DIB header size: 100"},
      {with({.width = 0}, 44), "invalid DIB dimensions 0x1"},
      {with({.width = -3}, 44), "invalid DIB dimensions -3x1"},
      {with({.height = 0}, 44), "invalid DIB dimensions 1x0"},
      {with({.height = INT32_MIN}, 44), "DIB dimensions 1x2147483648 exceed limit"},
      {with({.width = INT32_MAX, .height = INT32_MIN}, 44),
       "DIB dimensions 2147483647x2147483648 exceed limit"},
      {with({.width = 10001, .height = -10000}, 44), "DIB dimensions 10001x10000 exceed limit"},
      // Exactly at the limit passes the dimension check.
      {with({.width = 10000, .height = -10000}, 44),
       "DIB pixel data truncated: have 44 bytes, need 400000040"},
      {with({.bits = 16}, 44), "unsupported DIB bit depth: 16"},
      {with({.bits = 8}, 44), "unsupported DIB bit depth: 8"},
      {with({.bits = 24, .compression = 3}, 60),
       "BI_BITFIELDS only supported for 32-bit DIB, got 24-bit"},
      {with({.compression = 3}, 51), "truncated BI_BITFIELDS masks"},
      {with({.header_size = 44, .compression = 3}, 60), "unexpected BI_BITFIELDS header size: 44"},
      {with({.compression = 1}, 44), "unsupported DIB compression: 1"},
      {with({.compression = 4}, 44), "unsupported DIB compression: 4"},
      {with({}, 43), "DIB pixel data truncated: have 43 bytes, need 44"},
      {with({.width = 2, .height = 2, .bits = 24}, 55),
       "DIB pixel data truncated: have 55 bytes, need 56"},
      {with({.compression = 3}, 55), "DIB pixel data truncated: have 55 bytes, need 56"},
      // An absurd colour table only makes the record too short.
      {with({.colors_used = 0xFFFFFFFF}, 44),
       "DIB pixel data truncated: have 44 bytes, need 17179869224"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDIB(c.data);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The name is printed on failure, because the byte arrays alone would not tell which layout went
// wrong.
struct PixelCase {
  const char* name;
  Bytes dib;
  Image want;
};

TEST(DecodeDIB, Pixels) {
  // The masks are 0x7C00, 0x03E0 and 0x001F. The pixel 0x7E00 used with them has all five red bits
  // set and only the top green bit, hence 31 and 16.
  Bytes masks_5bit =
      Concat(DibHeader({.compression = 3}), {0x00, 0x7C, 0, 0, 0xE0, 0x03, 0, 0, 0x1F, 0x00, 0, 0});
  // This header is long enough to hold the masks itself, alpha at offset 52 included, so its
  // pixels start at 108 and not after an extra 12 bytes.
  Bytes v4 = DibHeader({.header_size = 108, .compression = 3});
  PutLE(v4, 40, 0x00FF0000, 4);
  PutLE(v4, 44, 0x0000FF00, 4);
  PutLE(v4, 48, 0x000000FF, 4);
  PutLE(v4, 52, 0xFF000000, 4);
  // The masks end exactly with the header. The four bytes at offset 52 are already the pixel and
  // must not be read as an alpha mask.
  Bytes header52 = DibHeader({.header_size = 52, .compression = 3});
  PutLE(header52, 40, 0x00FF0000, 4);
  PutLE(header52, 44, 0x0000FF00, 4);
  PutLE(header52, 48, 0x000000FF, 4);
  // Red takes all 32 bits, so scaling computes 4294967295 * 255, which needs 64-bit arithmetic.
  // The zero green and blue masks must yield 0 and not divide by zero.
  Bytes wide_mask =
      Concat(DibHeader({.compression = 3}), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});

  PixelCase cases[] = {
      {"24-bit bottom-up, width 1 rows padded to 4",
       Concat(DibHeader({.height = 2, .bits = 24}), {1, 2, 3, 0, 4, 5, 6, 0}),
       MakeImage(1, 2, {6, 5, 4, 255, 3, 2, 1, 255})},
      {"24-bit top-down keeps the order",
       Concat(DibHeader({.height = -2, .bits = 24}), {1, 2, 3, 0, 4, 5, 6, 0}),
       MakeImage(1, 2, {3, 2, 1, 255, 6, 5, 4, 255})},
      {"24-bit width 2 rows padded to 8",
       Concat(DibHeader({.width = 2, .height = -1, .bits = 24}), {1, 2, 3, 4, 5, 6, 0, 0}),
       MakeImage(2, 1, {3, 2, 1, 255, 6, 5, 4, 255})},
      {"32-bit all alpha 0 is opaque", Concat(DibHeader({.width = 2}), {1, 2, 3, 0, 4, 5, 6, 0}),
       MakeImage(2, 1, {3, 2, 1, 255, 6, 5, 4, 255})},
      {"32-bit one alpha 1 keeps every alpha",
       Concat(DibHeader({.width = 2}), {1, 2, 3, 0, 4, 5, 6, 1}),
       MakeImage(2, 1, {3, 2, 1, 0, 6, 5, 4, 1})},
      {"colour table passed over",
       Concat(DibHeader({.colors_used = 2}), {9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 3, 200}),
       MakeImage(1, 1, {3, 2, 1, 200})},
      {"bitfields, 8-bit masks after a 40-byte header",
       Concat(DibHeader({.compression = 3}),
              {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0x33, 0x22, 0x11, 0x80}),
       MakeImage(1, 1, {0x11, 0x22, 0x33, 255})},
      {"bitfields, 5-bit masks scale 31 to 255 and 16 to 131",
       Concat(masks_5bit, {0x00, 0x7E, 0, 0}),  // r=31 g=16 b=0
       MakeImage(1, 1, {255, 131, 0, 255})},
      {"bitfields V4 header with alpha mask", Concat(v4, {0x33, 0x22, 0x11, 0x80}),
       MakeImage(1, 1, {0x11, 0x22, 0x33, 0x80})},
      {"bitfields 52-byte header has no alpha mask", Concat(header52, {0x33, 0x22, 0x11, 0x80}),
       MakeImage(1, 1, {0x11, 0x22, 0x33, 255})},
      {"bitfields 32-bit mask scales without overflow", Concat(wide_mask, {0xFF, 0xFF, 0xFF, 0xFF}),
       MakeImage(1, 1, {255, 0, 0, 255})},
  };
  for (const auto& c : cases) {
    auto img = DecodeDIB(c.dib);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    // The bounds are compared separately, since a 1x2 and a 2x1 image can hold the same bytes.
    EXPECT_EQ(img->width, c.want.width) << c.name;
    EXPECT_EQ(img->height, c.want.height) << c.name;
    EXPECT_EQ(img->rgba, c.want.rgba) << c.name;
  }
}

TEST(DecodeDIB, RoundTripsEncodeDIB) {
  // The other pixels have non-zero alpha, so the decoder does not apply its opaque rule and the
  // single alpha 0 survives the trip.
  Image img = MakeImage(3, 2, {1,  2,  3,  255, 4,  5,  6,  7, 8,  9,  10, 255,  //
                               11, 12, 13, 255, 14, 15, 16, 0, 17, 18, 19, 99});
  auto back = DecodeDIB(EncodeDIB(PngOf(img)).value());
  ASSERT_TRUE(back);
  // The transparent pixel comes back as transparent white.
  EXPECT_EQ(back->rgba,
            std::vector<uint8_t>({1,  2,  3,  255, 4,   5,   6,   7, 8,  9,  10, 255,  //
                                  11, 12, 13, 255, 255, 255, 255, 0, 17, 18, 19, 99}));
}

TEST(DecodeDIBToPNGWithHash, HashesPixelsAndPNGDecodesToThem) {
  Bytes dib = Concat(DibHeader({.width = 2, .height = 1}), {1, 2, 3, 255, 4, 5, 6, 255});
  auto r = DecodeDIBToPNGWithHash(dib);
  ASSERT_TRUE(r);
  auto png = DecodeImage(r->png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->rgba, std::vector<uint8_t>({3, 2, 1, 255, 6, 5, 4, 255}));
  EXPECT_EQ(r->hash, HashImage(*png));
  // Hashing the returned PNG file must give the same value, so content is recognised whether it is
  // seen as bitmap or as PNG.
  EXPECT_EQ(r->hash, HashImageBytes(r->png));

  auto bad = DecodeDIBToPNGWithHash(Bytes(10, 0));
  ASSERT_FALSE(bad);
  // The decoder's message arrives without a prefix.
  EXPECT_EQ(bad.error().message(), "DIB payload too short: 10 bytes");
}

// Sets only the offset of the names and the wide flag; the bytes between them stay zero, as
// EncodeDropFiles writes them.
Bytes DropHeader(uint32_t offset, uint32_t wide) {
  Bytes b(20, 0);
  PutLE(b, 0, offset, 4);
  PutLE(b, 16, wide, 4);
  return b;
}

TEST(EncodeDropFiles, IsByteExactAndMakesPathsAbsolute) {
  // The second path loses its outer spaces and the "." step. The four closing zeros are the end of
  // the last name and the end of the list.
  EXPECT_EQ(EncodeDropFiles({"/a", " /b/./c "}).value(),
            Concat(DropHeader(20, 1),
                   {'/', 0, 'a', 0, 0, 0, '/', 0, 'b', 0, '/', 0, 'c', 0, 0, 0, 0, 0}));
  // The blank entry vanishes without leaving an empty name, which would otherwise end the list
  // before "x/../y" is reached.
  auto relative = DecodeDropFiles(EncodeDropFiles({"docs/a.txt", "  ", "x/../y"}).value());
  ASSERT_TRUE(relative);
  EXPECT_THAT(*relative, ElementsAre(Cwd() + "/docs/a.txt", Cwd() + "/y"));

  // An empty list and a list of nothing but blanks are told apart by message. The ideographic
  // space U+3000 counts as blank too, so trimming is not limited to ASCII.
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } errors[] = {
      {{}, "no file paths provided"},
      {{"", " ", "\t\u3000"}, "no valid file paths provided"},
  };
  for (const auto& c : errors) {
    auto r = EncodeDropFiles(c.paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(DecodeDropFiles, Cases) {
  // A name of spaces is skipped and reading goes on, while an empty name ends the list, even at
  // its very start. Under the wide flag a lone byte at the end cannot form a unit and is ignored.
  // The offset case puts four filler bytes behind the header, which must not show up in a name.
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> want;
  } cases[] = {
      {"list starts with a NUL", Concat(DropHeader(20, 1), {0, 0, 'a', 0, 0, 0}), {}},
      {"header only", DropHeader(20, 1), {}},
      {"wide names", Concat(DropHeader(20, 1), {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), {"a", "b"}},
      {"8-bit names taken byte for byte",
       Concat(DropHeader(20, 0), {'a', 0xE9, 0, 'c', 0, 0}),
       {"a\xE9", "c"}},
      {"last name without NUL dropped", Concat(DropHeader(20, 1), {'a', 0, 0, 0, 'b', 0}), {"a"}},
      {"odd trailing byte ignored", Concat(DropHeader(20, 1), {'a', 0, 0, 0, 'b'}), {"a"}},
      {"blank names left out, list goes on",
       Concat(DropHeader(20, 1), {' ', 0, 0, 0, ' ', 0, 'z', 0, ' ', 0, 0, 0, 0, 0}),
       {"z"}},
      {"unpaired surrogate", Concat(DropHeader(20, 1), {0x00, 0xD8, 0, 0, 0, 0}), {"\xEF\xBF\xBD"}},
      {"names start at the given offset",
       Concat(DropHeader(24, 1), {'x', 'x', 'x', 'x', 'q', 0, 0, 0, 0, 0}),
       {"q"}},
  };
  for (const auto& c : cases) {
    auto r = DecodeDropFiles(c.data);
    // None of these irregular lists is an error; what could be read is returned, possibly nothing.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }

  // Offset 19 would begin inside the header and 25 lies one past the 24 bytes present. The largest
  // 32-bit offset must be refused by comparison alone, before it is used as an index.
  struct Error {
    Bytes data;
    std::string want;
  } errors[] = {
      {Bytes(19, 0), "DROPFILES payload too short: 19 bytes"},
      {Concat(DropHeader(19, 1), {0, 0, 0, 0}), "invalid DROPFILES pFiles offset: 19 (len=24)"},
      {Concat(DropHeader(25, 1), {0, 0, 0, 0}), "invalid DROPFILES pFiles offset: 25 (len=24)"},
      {DropHeader(0xFFFFFFFF, 1), "invalid DROPFILES pFiles offset: 4294967295 (len=20)"},
  };
  for (const auto& c : errors) {
    auto r = DecodeDropFiles(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace murvane::clipboard
