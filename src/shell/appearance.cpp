// Theme, palette, platform labels, device shapes and the drawing helpers.
#include "shell/appearance.h"

#include <atomic>
#include <vector>

#include "core/text.h"
#include "shell/layout.h"

namespace murvane::shell {

namespace {

std::atomic<bool> systemDarkCache{false};

struct accentEntry {
  std::string_view name;
  std::string_view light;
  std::string_view dark;
};
constexpr accentEntry kAccents[] = {
    {"indigo", "#465AA9", "#B9C3FF"}, {"violet", "#6648B9", "#CEBDFF"},
    {"teal", "#006B61", "#80D5C9"},   {"green", "#116D48", "#83D9AA"},
    {"rose", "#A92A47", "#FFB2BE"},   {"amber", "#8C5000", "#FFB86B"},
};

constexpr std::string_view kLight[12] = {"#FBFDFF", "#FFFFFF", "#0C1A32", "#DAE3EE",
                                         "#59647A", "#EDF2F8", "#E9EFFC", "#EBECEE",
                                         "#F1F6FF", "#155EDE", "#FFFFFF", "#904900"};
constexpr std::string_view kDark[12] = {"#121318", "#201F25", "#E4E2EB", "#434659",
                                        "#A3A5B4", "#27262C", "#303346", "#1C1B21",
                                        "#222530", "#B9C3FF", "#121631", "#FFB64A"};

struct iconRect {
  int w, h, dy, corner;
  bool ink;
};
const std::vector<iconRect> kPhone = {
    {16, 26, -13, 6, true}, {12, 22, -11, 4, false}, {6, 2, 7, 2, true}};
const std::vector<iconRect> kMonitor = {
    {26, 18, -11, 5, true}, {22, 14, -9, 3, false}, {4, 4, 6, 1, true}, {14, 2, 9, 2, true}};
const std::vector<iconRect> kTablet = {
    {22, 26, -13, 5, true}, {18, 22, -11, 3, false}, {3, 3, 6, 3, true}};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A signed offset scaled by its size, its sign kept.
int scaled(int v, int dpi) { return v < 0 ? -px(-v, dpi) : px(v, dpi); }

}  // namespace

bool DarkTheme(std::string_view theme, bool systemDarkValue) {
  if (theme == "light") return false;
  if (theme == "system") return systemDarkValue;
  return true;
}

bool DarkTheme(std::string_view theme) { return DarkTheme(theme, systemDarkCache.load()); }

void setSystemDark(bool dark) { systemDarkCache.store(dark); }
bool systemDark() { return systemDarkCache.load(); }

Rgb hexColor(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return {};
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hexDigit(hex[i + 1]);
    if (v[i] < 0) return {};
  }
  return {static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
          static_cast<uint8_t>(v[4] * 16 + v[5])};
}

std::array<Rgb, 12> dropColors(bool dark, std::string_view accent) {
  std::array<Rgb, 12> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = hexColor(dark ? kDark[i] : kLight[i]);
  for (const auto& a : kAccents) {
    if (a.name == accent) out[colorAccent] = hexColor(dark ? a.dark : a.light);
  }
  return out;
}

std::string DevicePlatform(std::string_view platform) {
  const std::string p = ToLower(TrimSpace(platform));
  if (p == "ios" || p == "iphone") return "iOS";
  if (p == "ipad" || p == "ipados") return "iPadOS";
  if (p == "mac" || p == "macos" || p == "darwin") return "macOS";
  if (p == "linux") return "Linux";
  if (p == "android" || p == "android-tablet") return "Android";
  if (p == "windows") return "Windows";
  if (p == "tablet") return "平板";
  return "设备";
}

std::string deviceShape(std::string_view platform, std::string_view name) {
  const std::string label = DevicePlatform(platform);
  const std::string trimmed(TrimSpace(platform));
  if (label != "Android" && label != "iOS" && label != "设备") return trimmed;
  const std::string n = " " + ToLower(name);
  const bool tabletWord =
      n.find("平板") != std::string::npos || n.find("ipad") != std::string::npos ||
      n.find(" pad") != std::string::npos || n.find(" tab") != std::string::npos ||
      n.find("matepad") != std::string::npos;
  if (EqualFoldAscii(platform, "android-tablet") || tabletWord) return "tablet";
  return trimmed;
}

void deviceIcon(platform::Canvas& canvas, int dpi, std::string_view shape, int cx, int cy, Rgb ink,
                Rgb cut) {
  const std::string s = ToLower(shape);
  const std::vector<iconRect>* drawing = &kTablet;
  if (s == "ios" || s == "iphone" || s == "android") {
    drawing = &kPhone;
  } else if (s == "mac" || s == "macos" || s == "darwin" || s == "linux" || s == "windows") {
    drawing = &kMonitor;
  }
  for (const auto& r : *drawing) {
    const int w = px(r.w, dpi);
    const int top = cy + scaled(r.dy, dpi);
    const int left = cx - w / 2;
    const int right = cx + w - w / 2;
    const int bottom = top + px(r.h, dpi);
    const Rgb c = r.ink ? ink : cut;
    dropRound(canvas, left, top, right, bottom, px(r.corner, dpi), c, c);
  }
}

void DrawDeviceIcon(platform::Canvas& canvas, int dpi, std::string_view platform,
                    std::string_view name, int cx, int cy, Rgb ink, Rgb cut) {
  deviceIcon(canvas, dpi, deviceShape(platform, name), cx, cy, ink, cut);
}

void dropRound(platform::Canvas& canvas, int left, int top, int right, int bottom, int ellipse,
               Rgb fill, Rgb border) {
  canvas.roundRect({left, top, right, bottom}, ellipse, fill, border);
}

void drawWinText(platform::Canvas& canvas, std::string_view text, const platform::Rect& r,
                 const platform::FontSpec& font, Rgb color, bool centre) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return;
  canvas.text(text, r, font, color, centre);
}

void dropText(platform::Canvas& canvas, std::string_view text, int left, int top, int right,
              int bottom, const platform::FontSpec& font, Rgb color, bool centre) {
  drawWinText(canvas, text, {left, top, right, bottom}, font, color, centre);
}

}  // namespace murvane::shell
