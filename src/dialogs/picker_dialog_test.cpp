// The picker dialog on the recording UI port: its geometry, the display
// list of its painting, the key and mouse rules, the refresh timer, the
// check box, the task-side entry with its lock, and the end with the loop.
#include "dialogs/picker_dialog.h"

#include <gtest/gtest.h>

#include <thread>

#include "dialogs/dialogs_test_util.h"
#include "shell/appearance.h"

namespace murvane::dialogs {
namespace {

using namespace testing;
using platform::DrawOp;
using platform::FontSpec;
using platform::Rect;
using Kind = platform::InputEvent::Kind;

app::pickerRow row(const std::string& id, const std::string& label, int number, bool online = true,
                   const std::string& platform = "windows") {
  app::pickerRow r;
  r.ID = id;
  r.Label = label;
  r.Number = number;
  r.Online = online;
  r.Platform = platform;
  return r;
}

std::vector<app::pickerRow> rowsOf(int n) {
  std::vector<app::pickerRow> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back(row("device-" + std::to_string(100 + i), "Device " + std::to_string(i), i));
  }
  return rows;
}

struct pickerRig {
  hostRig ui;
  std::optional<pickResult> answer;
  std::shared_ptr<pickerDialog> dialog;

  // A dialog still open holds itself until the tray's loop ends: end it as
  // the tray would, while what its answer reaches is still here.
  ~pickerRig() { ui.stopped->Fire(); }

  void open(std::vector<app::pickerRow> rows, bool allowDefault = true,
            const std::string& title = "选择接收设备") {
    dialog = std::make_shared<pickerDialog>(ui.host, title, std::move(rows), allowDefault,
                                            [this](pickResult r) { answer = std::move(r); });
    ASSERT_TRUE(dialog->open());
  }
  platform::RecordingDialogWindow& window() { return *ui.last(); }
  bool feed(const InputEvent& e) { return window().feed(e); }
  // Press and release of button 1 at (x, y) to (x2, y2).
  void click(int x, int y, int x2, int y2) {
    feed(mouse(Kind::buttonPress, x, y));
    feed(mouse(Kind::buttonRelease, x2, y2));
  }
  // The middle of visible row k.
  std::pair<int, int> rowPoint(int k) {
    const auto& g = dialog->layout();
    return {g.list.left + 50, g.list.top + k * g.itemHeight + g.itemHeight / 2};
  }
};

TEST(PickerGeometry, DialogUnitsToPixels) {
  auto two = pickerGeometry(2, 96);
  EXPECT_EQ(two.width, 436);
  EXPECT_EQ(two.height, 232);
  EXPECT_EQ(two.list, (Rect{12, 62, 12 + 411, 62 + 96}));
  EXPECT_EQ(two.check, (Rect{23, 186, 23 + 294, 186 + 28}));
  EXPECT_EQ(two.close, (Rect{383, 14, 383 + 39, 14 + 32}));
  EXPECT_EQ(two.itemHeight, 48);
  auto twelve = pickerGeometry(12, 96);
  EXPECT_EQ(twelve.visibleRows, 9);
  EXPECT_EQ(twelve.itemHeight, 48);
  EXPECT_EQ(twelve.height, (9 * 24 + 68) * 2);
  auto big = pickerGeometry(2, 144);
  EXPECT_EQ(big.width, 654);
  EXPECT_EQ(big.height, 348);
  EXPECT_EQ(big.itemHeight, 72);
}

TEST(PickerWindow, CreatedCentredWithTitleCheckAndAccessibleLines) {
  pickerRig rig;
  auto rows = rowsOf(2);
  rig.open(rows, true, std::string("选择\0接收设备", 19));
  auto& w = rig.window();
  EXPECT_EQ(w.title(), "选择 接收设备");
  EXPECT_EQ(w.frame(), (Rect{742, 404, 742 + 436, 404 + 232}));
  EXPECT_EQ(w.ellipse(), 32);
  EXPECT_TRUE(w.visible());
  EXPECT_TRUE(w.presented());
  EXPECT_TRUE(w.hasCheck());
  EXPECT_EQ(w.checkText(), "本次选择设置为默认设备");
  EXPECT_EQ(w.checkPlace(), (Rect{23, 186, 317, 214}));
  EXPECT_EQ(w.checkFont(), (FontSpec{13, 400}));
  EXPECT_EQ(w.checkInk(), shell::hexColor("#B6B9CB"));  // muted (dark by default)
  EXPECT_EQ(w.items(), (std::vector<std::string>{"  Ctrl+1     在线     Device 1",
                                                 "  Ctrl+2     在线     Device 2"}));
  EXPECT_EQ(rig.ui.loop.activeTimers(), 1u);

  pickerRig pull;
  pull.open(rowsOf(1), true, "选择拉取来源");
  EXPECT_EQ(pull.window().checkText(), "本次选择设置为默认拉取来源");
  pickerRig none;
  none.open(rowsOf(1), false);
  EXPECT_FALSE(none.window().hasCheck());
}

TEST(PickerKeys, ShortcutRules) {
  struct tc {
    const char* what;
    std::vector<InputEvent> events;
    std::optional<std::string> chosen;  // nullopt: still open
  } cases[] = {
      {"Ctrl+2", {key('2', mods::kCtrl)}, "device-102"},
      {"Ctrl+keypad 2", {key(keys::kKp1 + 1, mods::kCtrl)}, "device-102"},
      {"Ctrl+keypad 2 without NumLock", {key(keys::kKpNoLock[1], mods::kCtrl)}, "device-102"},
      {"Ctrl+Shift+2", {key('2', mods::kCtrl | mods::kShift)}, std::nullopt},
      {"Ctrl+Alt+2", {key('2', mods::kCtrl | mods::kAlt)}, std::nullopt},
      {"Ctrl+Super+2", {key('2', mods::kCtrl | mods::kSuper)}, std::nullopt},
      {"2 alone", {key('2')}, std::nullopt},
      {"Ctrl+0", {key('0', mods::kCtrl)}, std::nullopt},
      {"Ctrl+9 without a row", {key('9', mods::kCtrl)}, std::nullopt},
      {"Ctrl+2 while button 1 is held", {key('2', mods::kCtrl | mods::kButton1)}, std::nullopt},
      {"an auto-repeat of a key held before Ctrl",
       {key('2', 0, 11), key('2', mods::kCtrl, 11), key('2', mods::kCtrl, 11)},
       std::nullopt},
      {"released then pressed again counts",
       {key('2', 0, 11), keyUp('2', 0, 11), key('2', mods::kCtrl, 11)},
       "device-102"},
      {"Esc", {key(keys::kEscape)}, ""},
      {"Enter does nothing", {key(keys::kReturn)}, std::nullopt},
      {"the window manager's close", {plain(Kind::closeRequest)}, ""},
  };
  for (const auto& c : cases) {
    pickerRig rig;
    rig.open(rowsOf(3));
    for (const auto& e : c.events) rig.feed(e);
    if (c.chosen) {
      ASSERT_TRUE(rig.answer) << c.what;
      EXPECT_EQ(rig.answer->first, *c.chosen) << c.what;
      EXPECT_FALSE(rig.answer->second) << c.what;
      EXPECT_TRUE(rig.window().destroyed()) << c.what;
      EXPECT_EQ(rig.ui.loop.activeTimers(), 0u) << c.what;
    } else {
      EXPECT_FALSE(rig.answer) << c.what;
      EXPECT_TRUE(rig.window().visible()) << c.what;
    }
  }
}

TEST(PickerKeys, SharedAndDisabledNumbersSelectNothing) {
  auto rows = rowsOf(3);
  rows[1].Number = 1;  // 1, 1, 3
  rows[2].disabled = true;
  pickerRig rig;
  rig.open(rows);
  rig.feed(key('1', mods::kCtrl));
  rig.feed(key('3', mods::kCtrl));
  EXPECT_FALSE(rig.answer);
  EXPECT_EQ(rig.dialog->state().snap.line(0), "  1     在线     Device 1");
}

TEST(PickerMouse, PressAndReleaseOnTheSameAvailableRow) {
  pickerRig rig;
  auto rows = rowsOf(3);
  rows[2].disabled = true;
  rig.open(rows);
  auto [x0, y0] = rig.rowPoint(0);
  auto [x1, y1] = rig.rowPoint(1);
  auto [x2, y2] = rig.rowPoint(2);
  rig.click(x0, y0, x1, y1);  // pressed on one, released on another
  EXPECT_FALSE(rig.answer);
  rig.click(x2, y2, x2, y2);  // disabled
  EXPECT_FALSE(rig.answer);
  rig.click(x0, y0, x0, y0 - rig.dialog->layout().itemHeight);  // released above the list
  EXPECT_FALSE(rig.answer);
  rig.window().setChecked(true);
  rig.click(x1, y1, x1, y1);
  ASSERT_TRUE(rig.answer);
  EXPECT_EQ(*rig.answer, (pickResult{"device-102", true}));
}

TEST(PickerMouse, CloseButtonAndItsPressRule) {
  pickerRig rig;
  rig.open(rowsOf(2));
  const Rect close = rig.dialog->layout().close;
  rig.click(close.left + 5, close.top + 5, 5, 5);  // released elsewhere
  EXPECT_FALSE(rig.answer);
  rig.click(close.left + 5, close.top + 5, close.left + 6, close.top + 6);
  ASSERT_TRUE(rig.answer);
  EXPECT_EQ(*rig.answer, (pickResult{"", false}));
}

TEST(PickerMouse, TwelveRowsScrollFromAnywhereAndHover) {
  pickerRig rig;
  rig.open(rowsOf(12));
  const auto& g = rig.dialog->layout();
  EXPECT_EQ(g.visibleRows, 9);
  rig.feed(mouse(Kind::motion, rig.rowPoint(1).first, rig.rowPoint(1).second));
  EXPECT_EQ(rig.dialog->view().hover, 1);
  InputEvent wheel = plain(Kind::scroll);
  wheel.dy = 1;
  wheel.x = 30;
  wheel.y = 10;  // over the header
  rig.feed(wheel);
  EXPECT_EQ(rig.dialog->topIndex(), 3);
  EXPECT_EQ(rig.dialog->view().hover, -1);
  rig.feed(wheel);
  EXPECT_EQ(rig.dialog->topIndex(), 3);  // the last page
  rig.feed(plain(Kind::leave));
  auto [x, y] = rig.rowPoint(8);
  rig.click(x, y, x, y);
  ASSERT_TRUE(rig.answer);
  EXPECT_EQ(rig.answer->first, "device-112");
}

TEST(PickerKeys, FocusOrderArrowsAndSpaceOnClose) {
  pickerRig rig;
  rig.open(rowsOf(3));
  EXPECT_EQ(rig.dialog->focus(), 0);
  rig.feed(key(keys::kDown));
  rig.feed(key(keys::kDown));
  EXPECT_EQ(rig.dialog->selection(), 1);
  rig.feed(key(keys::kTab));
  EXPECT_EQ(rig.dialog->focus(), 1);
  EXPECT_TRUE(rig.window().checkFocused());
  // Space on the check box is the check box's own.
  EXPECT_FALSE(rig.feed(key(keys::kSpace)));
  rig.feed(keyUp(keys::kSpace));
  EXPECT_TRUE(rig.window().checked());
  rig.feed(key(keys::kTab));
  EXPECT_EQ(rig.dialog->focus(), 2);
  EXPECT_FALSE(rig.window().checkFocused());
  rig.feed(key(keys::kLeftTab, mods::kShift));
  EXPECT_EQ(rig.dialog->focus(), 1);
  rig.feed(key(keys::kTab));
  rig.feed(key(keys::kTab));
  EXPECT_EQ(rig.dialog->focus(), 0);
  rig.feed(key(keys::kTab));
  rig.feed(key(keys::kTab));
  rig.feed(key(keys::kSpace));
  EXPECT_FALSE(rig.answer);
  rig.feed(keyUp(keys::kSpace));
  ASSERT_TRUE(rig.answer);
  EXPECT_EQ(rig.answer->first, "");
}

TEST(PickerRefresh, TimerFollowsPresenceAndEndsOnCancel) {
  pickerRig rig;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto rows = rowsOf(2);
  bool online = true;
  app::presenceFunc presence = [&] {
    app::pickerPresence first, second;
    first.online = online;
    first.platform = second.platform = "windows";
    second.online = true;
    return std::map<std::string, app::pickerPresence>{{"device-101", first},
                                                      {"device-102", second}};
  };
  for (auto& r : rows) {
    r.ctx = ctx;
    r.presence = presence;
  }
  rig.open(rows);
  const int before = rig.window().invalidations();
  online = false;
  rig.ui.tick(std::chrono::milliseconds(349));
  EXPECT_TRUE(rig.dialog->state().snap.rows[0].Online);
  rig.ui.tick(std::chrono::milliseconds(1));
  EXPECT_FALSE(rig.dialog->state().snap.rows[0].Online);
  EXPECT_GT(rig.window().invalidations(), before);
  EXPECT_EQ(rig.window().items()[0], "  Ctrl+1     离线     Device 1");
  cancel();
  rig.ui.tick(std::chrono::milliseconds(350));
  ASSERT_TRUE(rig.answer);
  EXPECT_EQ(rig.answer->first, "");
  EXPECT_TRUE(rig.window().destroyed());
}

TEST(PickerEnd, TheLoopsEndClosesAnOpenPicker) {
  pickerRig rig;
  rig.open(rowsOf(2));
  EXPECT_EQ(rig.ui.host->openDialogs(), 1u);
  rig.ui.stopped->Fire();
  ASSERT_TRUE(rig.answer);
  EXPECT_EQ(*rig.answer, (pickResult{"", false}));
  EXPECT_TRUE(rig.window().destroyed());
  EXPECT_EQ(rig.ui.host->openDialogs(), 0u);
}

TEST(PickerEntry, OneAtATimeNeverOnTheUIThreadAndDroppedPosts) {
  hostRig ui;
  // On the UI thread itself: no choice at once, nothing posted.
  EXPECT_EQ(showPeerPicker(ui.host, "选择接收设备", rowsOf(2), true), (pickResult{"", false}));
  EXPECT_FALSE(ui.drain());
  EXPECT_EQ(showPeerPicker(ui.host, "选择接收设备", {}, true), (pickResult{"", false}));

  std::optional<pickResult> first;
  std::thread task([&] { first = showPeerPicker(ui.host, "选择接收设备", rowsOf(2), true); });
  ASSERT_TRUE(ui.drainWhenPosted());
  ASSERT_EQ(ui.windows.size(), 1u);
  // A second request meanwhile: no choice at once, the first undisturbed.
  std::optional<pickResult> second;
  std::thread other([&] { second = showPeerPicker(ui.host, "选择接收设备", rowsOf(2), true); });
  other.join();
  EXPECT_EQ(second, (pickResult{"", false}));
  EXPECT_FALSE(ui.drain());
  EXPECT_TRUE(ui.windows[0]->visible());
  ui.windows[0]->feed(key('2', mods::kCtrl));
  task.join();
  EXPECT_EQ(first, (pickResult{"device-102", false}));

  // A post the tray drops gives no choice.
  ui.dropPosts = true;
  std::optional<pickResult> dropped;
  std::thread late([&] { dropped = showPeerPicker(ui.host, "选择接收设备", rowsOf(2), true); });
  late.join();
  EXPECT_EQ(dropped, (pickResult{"", false}));
}

// ---- painting -------------------------------------------------------------

std::vector<DrawOp> paintRow(const pickerView& v, int index, const Rect& r, bool selected) {
  platform::RecordingCanvas c;
  v.drawRow(c, index, r, selected);
  return c.ops();
}

DrawOp box(Rect r, int e, platform::Rgb fill, platform::Rgb border) {
  return {.kind = DrawOp::Kind::roundRect, .rect = r, .ellipse = e, .fill = fill, .border = border};
}
DrawOp txt(std::string s, Rect r, FontSpec f, platform::Rgb c, bool centre = false,
           bool right = false, bool wrap = false) {
  return {.kind = DrawOp::Kind::text,
          .rect = r,
          .border = c,
          .text = std::move(s),
          .font = f,
          .centre = centre,
          .right = right,
          .wrap = wrap};
}

config::Config themed(std::string theme, std::string accent) {
  config::Config c;
  c.Theme = std::move(theme);
  c.Accent = std::move(accent);
  return c;
}

TEST(PickerPaint, PaletteAccents) {
  struct tc {
    std::string theme, accent, want;
  } cases[] = {
      {"light", "rose", "#A92A47"},    {"dark", "rose", "#FFB2BE"},
      {"light", "unknown", "#465AA9"}, {"dark", "unknown", "#B1B6FA"},
      {"light", "teal", "#006B61"},    {"Light", "amber", "#FFB86B"},  // "Light" is dark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickerPalette(themed(c.theme, c.accent)).accent, shell::hexColor(c.want))
        << c.theme << " " << c.accent;
  }
}

TEST(PickerPaint, OnlineRowExactly) {
  auto snap = app::newPickerSnapshot({row("f91a2b3c", "Office PC windows · …1a2b3c", 1)}, true);
  pickerView v{.panel = &snap, .width = 436, .height = 164};
  ASSERT_TRUE(v.theme(false, themed("light", "rose")));
  const auto& k = v.colors;
  const Rect r{12, 62, 423, 110};
  const FontSpec small{13, 400}, name{15, 600};
  std::vector<DrawOp> want = {
      box(r, 1, k.bg, k.bg),
      box({23, 73, 81, 99}, 10, k.bg, k.key),
      txt("Ctrl + 1", {23, 73, 81, 99}, small, k.ink, true),
      box({96, 76, 118, 92}, 4, k.accent, k.accent),
      box({98, 78, 116, 90}, 4, k.bg, k.bg),
      box({106, 91, 108, 95}, 4, k.accent, k.accent),
      box({101, 94, 113, 96}, 4, k.accent, k.accent),
      box({335, 83, 341, 89}, 6, k.online, k.online),
      txt("在线", {348, 62, 394, 110}, small, k.online),
      txt("→", {392, 62, 415, 110}, name, k.muted, true),
      txt("Office PC", {131, 62, 323, 110}, name, k.ink),
  };
  EXPECT_EQ(paintRow(v, 0, r, false), want);
  EXPECT_EQ(k.accent, shell::hexColor("#A92A47"));
  // The same theme again changes nothing; the offline flag does.
  EXPECT_FALSE(v.theme(false, themed("light", "rose")));
  EXPECT_TRUE(v.theme(true, themed("light", "rose")));
}

TEST(PickerPaint, DoubleWidthDoublesEveryLength) {
  auto snap = app::newPickerSnapshot({row("f91a2b3c", "Office PC", 1)}, true);
  pickerView one{.panel = &snap, .width = 436, .height = 164};
  pickerView two{.panel = &snap, .width = 872, .height = 328};
  one.theme(false, themed("dark", ""));
  two.theme(false, themed("dark", ""));
  auto a = paintRow(one, 0, {12, 62, 423, 110}, false);
  auto b = paintRow(two, 0, {24, 124, 846, 220}, false);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i].rect, (Rect{a[i].rect.left * 2, a[i].rect.top * 2, a[i].rect.right * 2,
                               a[i].rect.bottom * 2}))
        << i;
    EXPECT_EQ(b[i].font.pixelSize, a[i].font.pixelSize * 2) << i;
  }
}

TEST(PickerPaint, DisabledOfflineHintedAndHighlightedRows) {
  auto rows = std::vector<app::pickerRow>{row("ab12cd34ef", "Pixel", 1, false, ""),
                                          row("zz12cd34ef", "pixel", 2, true, "android"),
                                          row("id-3", "Gone", 3, true)};
  rows[2].disabled = true;
  auto snap = app::newPickerSnapshot(rows, true);
  pickerView v{.panel = &snap, .width = 436, .height = 212};
  v.theme(false, themed("light", ""));
  const auto& k = v.colors;
  const Rect r{12, 62, 423, 110};
  // Offline, empty platform: the tablet glyph muted, a warning dot, a hint.
  auto offline = paintRow(v, 0, r, false);
  EXPECT_EQ(offline[3], box({98, 76, 116, 96}, 4, k.muted, k.muted));  // tablet 9 × 10
  EXPECT_EQ(offline[6], box({335, 83, 341, 89}, 6, k.warn, k.warn));
  EXPECT_EQ(offline[7], txt("离线", {348, 62, 394, 110}, {13, 400}, k.warn));
  EXPECT_EQ(offline[9], txt("· b12cd3", {247, 62, 323, 110}, {13, 400}, k.muted));
  EXPECT_EQ(offline[10], txt("Pixel", {131, 62, 243, 110}, {15, 600}, k.muted));
  // Disabled: no highlight even when hovered, muted chip text, "已失效", no arrow.
  v.hover = 2;
  auto disabled = paintRow(v, 2, r, true);
  EXPECT_EQ(disabled[1].ellipse, 10);  // the chip, no highlight before it
  EXPECT_EQ(disabled[2].border, k.muted);
  EXPECT_EQ(disabled[8], txt("已失效", {348, 62, 394, 110}, {13, 400}, k.muted));
  for (const auto& op : disabled) EXPECT_NE(op.text, "→");
  // Hover wins over the keyboard selection.
  v.hover = 1;
  EXPECT_EQ(paintRow(v, 1, r, false)[1], box({12, 65, 423, 107}, 18, k.selected, k.selected));
  EXPECT_EQ(paintRow(v, 0, r, true)[1].ellipse, 10);  // selected but not hovered
  v.hover = -1;
  EXPECT_EQ(paintRow(v, 0, r, true)[1], box({12, 65, 423, 107}, 18, k.selected, k.selected));
  // A disabled row with a reason: wrapped on the right in the status colour.
  snap.rows[2].reason = "通道已变化";
  auto reasoned = paintRow(v, 2, r, false);
  EXPECT_EQ(reasoned[7],
            txt("通道已变化", {272, 67, 415, 110}, {13, 400}, k.muted, false, true, true));
  EXPECT_EQ(reasoned.back(), txt("Gone", {131, 62, 266, 110}, {15, 600}, k.muted));
  // An empty list's -1 only clears.
  EXPECT_EQ(paintRow(v, -1, r, false).size(), 1u);
}

TEST(PickerPaint, FrameHeaderFooterAndNineRowSeparators) {
  auto snap = app::newPickerSnapshot(rowsOf(12), true);
  const int H = (9 * 24 + 68) * 2;  // 568
  pickerView v{.panel = &snap, .width = 436, .height = H};
  v.theme(false, themed("light", ""));
  const auto& k = v.colors;
  platform::RecordingCanvas c;
  v.paintFrame(c);
  const int D = 9 * 24 + 68;
  std::vector<DrawOp> want = {
      box({0, 0, 436, H}, 32, k.bg, k.key),
      box({22, H * 27 / D, 414, H * 27 / D + 1}, 1, k.key, k.key),
      box({22, H - H * 34 / D, 414, H - H * 34 / D + 1}, 1, k.key, k.key),
      txt("发送到", {22, 4, 100, 56}, {19, 700}, k.ink),
      txt("点击设备或按 Ctrl + 1–9", {110, 4, 380, 56}, {13, 400}, k.muted),
      txt("Esc 取消", {330, H - H * 23 / D, 410, H - H * 9 / D}, {13, 400}, k.muted, false, true),
  };
  EXPECT_EQ(c.ops(), want);
  // The default away, on a pull picker.
  snap.rows[0].source = true;
  v.theme(true, themed("light", ""));
  c.clear();
  v.paintFrame(c);
  EXPECT_EQ(c.ops()[3].text, "拉取自");
  EXPECT_EQ(c.ops()[4], txt("默认拉取来源已离线", {110, 4, 380, 56}, {13, 400}, k.warn));
  // The close button and its selected fill.
  c.clear();
  v.drawClose(c, {383, 14, 422, 46}, true);
  EXPECT_EQ(c.ops()[0], box({383, 14, 422, 46}, 12, k.selected, k.selected));
  EXPECT_EQ(c.ops()[1], txt("×", {383, 14, 422, 46}, {19, 700}, k.muted, true));
}

TEST(PickerPaint, ThePngForPeople) {
  pickerRig rig;
  auto rows = rowsOf(3);
  rows[1].Online = false;
  rows[2].disabled = true;
  rig.open(rows);
  platform::OffscreenCanvas canvas(436, pickerGeometry(3, 96).height);
  rig.window().paint(canvas);
  const auto out = std::filesystem::temp_directory_path() / "murvane-picker.png";
  EXPECT_TRUE(canvas.savePng(out).has_value());
}

}  // namespace
}  // namespace murvane::dialogs
