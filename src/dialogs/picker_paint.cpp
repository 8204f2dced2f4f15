// The picker's palette and drawing steps.
#include "dialogs/picker_paint.h"

#include <algorithm>

#include "core/text.h"
#include "shell/appearance.h"

namespace murvane::dialogs {

namespace {

using platform::TextAlign;

struct accentRow {
  std::string_view name, light, dark;
};
constexpr accentRow kAccents[] = {
    {"violet", "#6648B9", "#CEBDFF"}, {"teal", "#006B61", "#80D5C9"},
    {"green", "#116D48", "#83D9AA"},  {"rose", "#A92A47", "#FFB2BE"},
    {"amber", "#8C5000", "#FFB86B"},
};

Rgb hex(std::string_view h) { return shell::hexColor(h); }

// The drawing steps' three primitives, as their names in the design.
void box(platform::Canvas& c, int l, int t, int r, int b, int corner, Rgb fill, Rgb outline) {
  c.roundRect({l, t, r, b}, corner, fill, outline);
}
// Text without room is dropped. In a narrow row the status and hint can push the right edge past
// the left one.
void write(platform::Canvas& c, std::string_view text, int l, int t, int r, int b,
           const platform::FontSpec& font, Rgb color, TextAlign align, bool wrap = false) {
  if (text.empty() || l >= r) return;
  c.textBox(text, {l, t, r, b}, font, color, align, wrap);
}

}  // namespace

// Colours are given by position, so both lists must keep the member order of pickerColors. An
// accent name not in the table leaves the theme's own accent in place.
pickerColors pickerPalette(const config::Config& cfg) {
  const bool dark = shell::DarkTheme(cfg.Theme);
  pickerColors p =
      dark ? pickerColors{hex("#1B1C23"), hex("#F2F3FA"), hex("#B6B9CB"), hex("#444552"),
                          hex("#B1B6FA"), hex("#64DBBD"), hex("#FF8588"), hex("#30334C")}
           : pickerColors{hex("#FFFFFF"), hex("#1C1B21"), hex("#666B72"), hex("#EFF3F8"),
                          hex("#465AA9"), hex("#147850"), hex("#BD2330"), hex("#E6ECFF")};
  for (const auto& a : kAccents) {
    if (a.name == cfg.Accent) p.accent = hex(dark ? a.dark : a.light);
  }
  return p;
}

// True means the window needs repainting. The first call returns true whatever the colours,
// because painted is still false; after that only a changed palette or offline state does.
bool pickerView::theme(bool offlineNow, const config::Config& cfg) {
  const pickerColors next = pickerPalette(cfg);
  if (painted && next == colors && offlineNow == offline) return false;
  colors = next;
  offline = offlineNow;
  painted = true;
  return true;
}

void pickerView::paintFrame(platform::Canvas& c) const {
  const int W = width, H = height;
  const size_t n = panel != nullptr ? panel->rows.size() : 0;
  const int R = static_cast<int>(std::min<size_t>(n, 9));
  // The design height for up to nine rows; heights below scale as y * H / D. Three rows give D =
  // 140, so with H = 280 the rules start at 54 and 212. The constant 68 keeps D above zero with no
  // rows.
  const int D = R * 24 + 68;
  box(c, 0, 0, W, H, px(32), colors.bg, colors.key);
  const int t = px(1) >= 2 ? px(1) : 1;
  for (int y : {H * 27 / D, H - H * 34 / D}) {
    box(c, px(22), y, W - px(22), y + t, 1, colors.key, colors.key);
  }
  // The first row decides the wording for the whole window; without rows it reads as sending.
  const bool source = n > 0 && panel->rows.front().source;
  write(c, source ? "拉取自" : "发送到", px(22), H * 2 / D, px(100), H * 28 / D, titleFont(),
        colors.ink, TextAlign::left);
  if (offline) {
    write(c, source ? "默认拉取来源已离线" : "默认设备已离线", px(110), H * 2 / D, W - px(56),
          H * 28 / D, smallFont(), colors.warn, TextAlign::left);
  } else {
    write(c, "点击设备或按 Ctrl + 1–9", px(110), H * 2 / D, W - px(56), H * 28 / D, smallFont(),
          colors.muted, TextAlign::left);
  }
  write(c, "Esc 取消", W - px(106), H - H * 23 / D, W - px(26), H - H * 9 / D, smallFont(),
        colors.muted, TextAlign::right);
}

void pickerView::drawClose(platform::Canvas& c, const Rect& r, bool selected) const {
  const Rgb fill = selected ? colors.selected : colors.bg;
  box(c, r.left, r.top, r.right, r.bottom, px(12), fill, fill);
  write(c, "×", r.left, r.top, r.right, r.bottom, titleFont(), colors.muted, TextAlign::centre);
}

void pickerView::drawRow(platform::Canvas& c, int index, const Rect& rect, bool selected) const {
  const int l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
  const int cy = (t + b) / 2;
  // Clears the row before the index check, so an index without a row leaves a blank strip and not
  // old content.
  box(c, l, t, r, b, 1, colors.bg, colors.bg);
  if (panel == nullptr || index < 0 || static_cast<size_t>(index) >= panel->rows.size()) return;
  const app::pickerRow& row = panel->rows[static_cast<size_t>(index)];
  const bool live = !row.disabled && row.Online;
  const Rgb nameColor = live ? colors.ink : colors.muted;
  const Rgb glyph = live ? colors.accent : colors.muted;
  const Rgb statusColor = row.disabled || row.checking ? colors.muted
                          : row.Online                 ? colors.online
                                                       : colors.warn;
  // The pointer wins over the selection: with hover 2 and row 0 selected only row 2 is lit. With
  // the pointer on a disabled row none is.
  const bool highlighted = !row.disabled && (hover == index || (hover == -1 && selected));
  if (highlighted) {
    box(c, l, t + px(3), r, b - px(3), px(18), colors.selected, colors.selected);
  }
  // Passed to the icon as its cut colour, so it must be the colour actually behind it.
  const Rgb rowBg = highlighted ? colors.selected : colors.bg;
  box(c, l + px(11), cy - px(13), l + px(69), cy + px(13), px(10), colors.bg, colors.key);
  write(c, panel->keyLabel(static_cast<size_t>(index), " + "), l + px(11), cy - px(13), l + px(69),
        cy + px(13), smallFont(), row.disabled ? colors.muted : colors.ink, TextAlign::centre);
  deviceIcon(c, row.Platform, l + px(95), cy, glyph, rowBg);
  // The right edge left for the name; it moves left as the status and hint columns are placed, so
  // the name is drawn last.
  int m = 0;
  if (row.disabled && !row.reason.empty()) {
    // Lowers the wrapped reason in a tall row. At a scale of 1, a height of 60 gives (60 - 38) / 2
    // = 11; a row too short for that starts at its top.
    const int offset = (b - t - px(38)) / 2;
    const int top = offset >= 1 ? t + offset : t;
    write(c, row.reason, r + px(6) - px(157), top, r - px(8), b, smallFont(), statusColor,
          TextAlign::right, true);
    m = r - px(157);
  } else {
    m = r - px(100);
    // Makes room for the longer label of an offline default, under the same conditions as
    // defaultOffline.
    if (row.isDefault && !row.Online && !row.checking && !row.disabled) m -= px(14);
    const int x = m + px(15);
    box(c, x - px(3), cy - px(3), x + px(3), cy + px(3), px(6), statusColor, statusColor);
    write(c, app::status(row), x + px(10), t, r - px(29), b, smallFont(), statusColor,
          TextAlign::left);
    if (!row.disabled) {
      write(c, "→", r - px(31), t, r - px(8), b, nameFont(), colors.muted, TextAlign::centre);
    }
  }
  // The hint takes 76 units and m moves by 80, leaving a gap of 4 before the name.
  if (!row.hint.empty()) {
    write(c, "· " + row.hint, m - px(76), t, m, b, smallFont(), colors.muted, TextAlign::left);
    m -= px(80);
  }
  write(c, row.name, l + px(119), t, m, b, nameFont(), nameColor, TextAlign::left);
}

// Builds the icon from stacked boxes, so their order matters: a filled body, a smaller box in the
// background colour that leaves an outline, then the details. For a phone, half-widths 6 and 4
// leave a border of 2.
void pickerView::deviceIcon(platform::Canvas& c, std::string_view platform, int cx, int cy,
                            Rgb glyph, Rgb cut) const {
  // hw and hh are half sizes in design units, scaled in the loop below; y is already in pixels.
  struct part {
    int hw, hh, y;
    Rgb color;
  };
  const std::string p = ToLower(platform);
  std::vector<part> parts;
  if (p == "ios" || p == "iphone" || p == "android") {
    parts = {{6, 10, cy, glyph}, {4, 8, cy, cut}, {2, 1, cy + px(6), glyph}};
  } else if (p == "mac" || p == "macos" || p == "darwin" || p == "linux" || p == "windows") {
    parts = {{11, 8, cy - px(2), glyph},
             {9, 6, cy - px(2), cut},
             {1, 2, cy + px(7), glyph},
             {6, 1, cy + px(9), glyph}};
  } else {
    // Any other platform, an empty one included, gets a wider device outline.
    parts = {{9, 10, cy, glyph}, {7, 8, cy, cut}, {2, 1, cy + px(6), glyph}};
  }
  for (const auto& s : parts) {
    box(c, cx - px(s.hw), s.y - px(s.hh), cx + px(s.hw), s.y + px(s.hh), px(4), s.color, s.color);
  }
}

}  // namespace murvane::dialogs
