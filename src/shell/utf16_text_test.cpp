// copyUTF16 and clipUTF16: cuts at the field sizes, a NUL, and a surrogate
// pair that would be split.
#include "shell/utf16_text.h"

#include <gtest/gtest.h>

#include <array>

namespace murvane::shell {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

TEST(Utf16Text, Clips) {
  struct clipCase {
    std::string text;
    size_t units;
    std::string shown;
  };
  const std::vector<clipCase> cases = {
      {std::string(70, 'a'), kTitleUnits, std::string(63, 'a')},
      {"abc", kTitleUnits, "abc"},
      {std::string("ab\0cd", 5), kTextUnits, ""},
      {"", kTooltipUnits, ""},
      {"设备 · 在线", kTitleUnits, "设备 · 在线"},
      // A pair cut in two: the dangling lead goes as well.
      {std::string(62, 'a') + kEmoji, kTitleUnits, std::string(62, 'a')},
      {std::string(126, 'a') + kEmoji, kTooltipUnits, std::string(126, 'a')},
      {std::string(254, 'a') + kEmoji, kTextUnits, std::string(254, 'a')},
      // A pair that fits stays whole.
      {std::string(61, 'a') + kEmoji, kTitleUnits, std::string(61, 'a') + kEmoji},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipUTF16(c.text, c.units), c.shown) << c.text.size() << " bytes in " << c.units;
  }
}

TEST(Utf16Text, CopyKeepsUnitsBehindTheText) {
  std::array<char16_t, 8> field;
  field.fill(u'x');
  copyUTF16(field, "ab");
  EXPECT_EQ(field[0], u'a');
  EXPECT_EQ(field[1], u'b');
  EXPECT_EQ(field[2], 0);
  EXPECT_EQ(field[3], u'x');
  copyUTF16(field, std::string("a\0b", 3));
  EXPECT_EQ(field[0], 0);
  EXPECT_EQ(field[1], u'b');               // only the first unit is written
  copyUTF16(std::span<char16_t>(), "ab");  // no room: nothing, no fault
}

}  // namespace
}  // namespace murvane::shell
