// Theme rule, palette, platform labels and shapes, the device icon as a
// display list, and the two drawing helpers on a real surface.
#include "shell/appearance.h"

#include <gtest/gtest.h>

namespace murvane::shell {
namespace {

TEST(Appearance, DarkTheme) {
  const std::tuple<const char*, bool, bool> cases[] = {
      {"light", true, false}, {"dark", false, true},    {"", false, true},
      {"Light", false, true}, {"system", false, false}, {"system", true, true},
      {"sepia", false, true},
  };
  for (const auto& [theme, system, dark] : cases) {
    EXPECT_EQ(DarkTheme(theme, system), dark) << theme << " " << system;
  }
  setSystemDark(true);
  EXPECT_TRUE(DarkTheme("system"));
  setSystemDark(false);
  EXPECT_FALSE(DarkTheme("system"));
}

TEST(Appearance, Palette) {
  EXPECT_EQ(dropColors(true, "amber")[colorAccent], hexColor("#FFB86B"));
  EXPECT_EQ(dropColors(false, "amber")[colorAccent], hexColor("#8C5000"));
  EXPECT_EQ(dropColors(false, "mauve")[colorAccent], hexColor("#155EDE"));
  EXPECT_EQ(dropColors(true, "mauve")[colorAccent], hexColor("#B9C3FF"));
  EXPECT_EQ(dropColors(false, "indigo")[colorPanel], (Rgb{0xFB, 0xFD, 0xFF}));
  EXPECT_EQ(dropColors(true, "indigo")[colorOffline], (Rgb{0xFF, 0xB6, 0x4A}));
  EXPECT_EQ(hexColor("#12345"), Rgb{});
}

TEST(Appearance, PlatformLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {" MacOS ", "macOS"}, {"Android-Tablet", "Android"}, {"iphone", "iOS"},  {"IPADOS", "iPadOS"},
      {"linux", "Linux"},   {"windows", "Windows"},        {"tablet", "平板"}, {"beos", "设备"},
      {"", "设备"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DevicePlatform(in), out) << in;
}

TEST(Appearance, Shapes) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"android", "My Tab 8", "tablet"},
      {"android", "Pixel 8", "android"},
      {"windows", "Surface Tab", "windows"},
      {"ANDROID-TABLET", "X", "tablet"},
      {"", "Tablet of mine", "tablet"},
      {"ios", "小米平板", "tablet"},
      {" ios ", "iPhone", "ios"},
      {"android", "MatePad", "tablet"},
  };
  for (const auto& [platform, name, shape] : cases) {
    EXPECT_EQ(deviceShape(platform, name), shape) << platform << "/" << name;
  }
}

TEST(Appearance, DeviceIconDisplayList) {
  platform::RecordingCanvas rec;
  const Rgb ink{1, 2, 3}, cut{9, 9, 9};
  DrawDeviceIcon(rec, 96, "android", "Pixel", 50, 50, ink, cut);
  const std::vector<platform::DrawOp> phone = {
      {.kind = platform::DrawOp::Kind::roundRect,
       .rect = {42, 37, 58, 63},
       .ellipse = 6,
       .fill = ink,
       .border = ink},
      {.kind = platform::DrawOp::Kind::roundRect,
       .rect = {44, 39, 56, 61},
       .ellipse = 4,
       .fill = cut,
       .border = cut},
      {.kind = platform::DrawOp::Kind::roundRect,
       .rect = {47, 57, 53, 59},
       .ellipse = 2,
       .fill = ink,
       .border = ink},
  };
  EXPECT_EQ(rec.ops(), phone);
  rec.clear();
  DrawDeviceIcon(rec, 144, "windows", "", 50, 50, ink, cut);
  ASSERT_EQ(rec.ops().size(), 4u);  // the monitor
  EXPECT_EQ(rec.ops()[0].rect, (platform::Rect{31, 33, 70, 60}));
}

TEST(Appearance, TextHelpers) {
  platform::RecordingCanvas rec;
  drawWinText(rec, "", {0, 0, 10, 10}, {13, 400}, {}, false);
  drawWinText(rec, std::string("a\0b", 3), {0, 0, 10, 10}, {13, 400}, {}, false);
  EXPECT_TRUE(rec.ops().empty());
  dropText(rec, "A&B_c", 1, 2, 30, 40, {13, 600}, {5, 6, 7}, true);
  ASSERT_EQ(rec.ops().size(), 1u);
  EXPECT_EQ(rec.ops()[0].text, "A&B_c");
  EXPECT_EQ(rec.ops()[0].rect, (platform::Rect{1, 2, 30, 40}));
  EXPECT_TRUE(rec.ops()[0].centre);
}

TEST(Appearance, RoundRectOnASurface) {
  platform::OffscreenCanvas canvas(40, 30);
  dropRound(canvas, 0, 0, 40, 30, 16, {247, 248, 250}, {218, 220, 225});
  auto img = canvas.snapshot();
  auto at = [&](int x, int y) {
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * 40 + x) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(20, 15), (std::array<uint8_t, 4>{247, 248, 250, 255}));
  EXPECT_EQ(at(20, 0), (std::array<uint8_t, 4>{218, 220, 225, 255}));  // the 1-px border
  EXPECT_EQ(at(0, 0)[3], 0);                                           // outside the corner
}

TEST(Appearance, TextOnASurfaceInkingTheRectOnly) {
  platform::OffscreenCanvas canvas(200, 40);
  drawWinText(canvas, "无在线设备 Murvane", {10, 5, 190, 35}, {16, 700}, {190, 28, 38}, false);
  auto img = canvas.snapshot();
  int inked = 0, outside = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (img.pixels[(static_cast<size_t>(y) * 200 + x) * 4 + 3] == 0) continue;
      (x >= 10 && x < 190 && y >= 5 && y < 35) ? ++inked : ++outside;
    }
  }
  EXPECT_GT(inked, 50);
  EXPECT_EQ(outside, 0);
}

}  // namespace
}  // namespace murvane::shell
