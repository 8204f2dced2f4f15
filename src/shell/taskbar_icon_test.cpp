// Taskbar icon: exact pixels of the ring at clock positions, the three
// badges, the colour fallback, sample averaging, and the DIB read back.
#include "shell/taskbar_icon.h"

#include <gtest/gtest.h>

#include "shell/tray_icons.h"

namespace murvane::shell {
namespace {

platform::RgbaImage testBase() {
  platform::RgbaImage img;
  img.width = 24;
  img.height = 24;
  for (int i = 0; i < 24 * 24; ++i) img.pixels.insert(img.pixels.end(), {10, 20, 30, 255});
  return img;
}

uint32_t argb(const platform::RgbaImage& img, int x, int y) {
  const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  return (static_cast<uint32_t>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
}

struct Probe {
  int x, y;
  uint32_t argb;
};

TEST(TaskbarIcon, Probes) {
  constexpr uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF, kBase = 0xFF0A141E;
  constexpr uint32_t kGreen = 0xFF00C853, kOrange = 0xFFFF8A1F;
  struct Case {
    const char* name;
    int percent;
    const char* state;
    const char* color;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"25 %: coloured to three o'clock",
       25,
       "running",
       "#00C853",
       {{16, 2, kGreen},
        {22, 3, kGreen},       // 1 o'clock
        {27, 8, kGreen},       // 2 o'clock
        {29, 15, kGreen},      // just before 3 o'clock
        {29, 16, kBlack},      // just after
        {27, 22, kBlack},      // 4 o'clock
        {16, 29, kBlack},      // 6 o'clock
        {2, 16, kBlack},       // 9 o'clock
        {16, 16, kBase},       // the base image inside radius 11
        {16, 4, 0},            // the gap between base and ring
        {31, 25, 0},           // outside the ring, no badge
        {4, 4, 0x30000000}}},  // 3 of 16 samples on the black ring
      {"0 % running: the whole ring black",
       0,
       "running",
       "#00C853",
       {{16, 2, kBlack}, {22, 3, kBlack}, {27, 22, kBlack}, {2, 16, kBlack}, {15, 2, kBlack}}},
      {"100 %: partial coverage keeps the ring colour",
       100,
       "running",
       "#00C853",
       {{15, 2, kGreen}, {4, 4, 0x3000C853}}},
      {"paused: white rim, black disc, white bars",
       60,
       "paused",
       "#00C853",
       {{24, 24, kBlack}, {26, 25, kWhite}, {22, 25, kWhite}, {25, 18, kWhite}, {31, 25, kWhite}}},
      {"waiting: the clock hand, ring empty",
       80,
       "waiting",
       "#00C853",
       {{25, 23, kBlack}, {27, 25, kBlack}, {19, 25, kBlack}, {23, 27, kWhite}, {22, 3, kBlack}}},
      {"reconnecting: the slash and plugs",
       50,
       "reconnecting",
       "#00C853",
       {{24, 25, kWhite}, {21, 25, kWhite}, {22, 22, kBlack}, {25, 18, kWhite}}},
      {"invalid colour: the default orange", 25, "running", "#12345", {{22, 3, kOrange}}},
      {"non-hex colour: the default orange", 25, "running", "#12345G", {{22, 3, kOrange}}},
      {"percent past 100 is clamped", 150, "running", "#00C853", {{2, 16, kGreen}}},
  };
  const auto base = testBase();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = taskbarIconRGBA(base, c.percent, c.state, c.color);
    ASSERT_TRUE(img.valid());
    ASSERT_EQ(img.width, 32);
    for (const auto& p : c.probes) {
      EXPECT_EQ(argb(img, p.x, p.y), p.argb) << "at " << p.x << "," << p.y;
    }
  }
}

TEST(TaskbarIcon, BaseAlphaWeightsTheAverage) {
  // A half-transparent base keeps its colour and alpha exactly; the badge
  // corner of an unbadged state shows the base, not a badge.
  auto base = testBase();
  for (size_t i = 0; i < base.pixels.size(); i += 4) base.pixels[i + 3] = 128;
  const auto img = taskbarIconRGBA(base, 0, "running", "#00C853");
  EXPECT_EQ(argb(img, 16, 16), 0x800A141Eu);
  EXPECT_EQ(argb(img, 20, 20), 0x800A141Eu);
}

TEST(TaskbarIcon, BadgeOutsideItsDiscIsNothing) {
  for (const char* state : {"paused", "waiting", "reconnecting", "running", ""}) {
    SCOPED_TRACE(state);
    EXPECT_EQ(taskbarBadge(state, 5, 5)[3], 0);  // d² = 50
  }
  EXPECT_EQ(taskbarBadge("running", 0, 0)[3], 0);
  EXPECT_EQ(taskbarBadge("paused", 0, 7)[3], 255);  // on the disc's edge
}

TEST(TaskbarIcon, DIBReadsBackAsThirtyTwoPixels) {
  const auto dib = TaskbarIconDIB(25, "running", "#00C853");
  const auto img = createIconFromDIB(dib);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 32);
  EXPECT_EQ(img->height, 32);
  EXPECT_EQ(argb(*img, 22, 3), 0xFF00C853u);
  EXPECT_EQ(argb(*img, 2, 16), 0xFF000000u);
  EXPECT_EQ(argb(*img, 31, 25), 0u);
  EXPECT_EQ(TaskbarIconDIB(25, "running", "#00C853"), dib);
}

}  // namespace
}  // namespace murvane::shell
