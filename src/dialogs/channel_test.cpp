// The channel dialog: its model as a table, the button faces pixel by
// pixel, and the window on the recording UI port following a real send
// flow's pending send (the press rules, Esc, DPI changes, repaints, the
// end with the loop) and in pull mode.
#include <gtest/gtest.h>

#include <thread>

#include "app/errors.h"
#include "dialogs/channel_dialog.h"
#include "dialogs/dialogs_test_util.h"
#include "shell/appearance.h"

namespace murvane::dialogs {
namespace {

using namespace testing;
using platform::DrawOp;
using platform::Rect;
using Kind = platform::InputEvent::Kind;

// Its last six characters are the "hone01" of the hints used below.
constexpr const char* kPeer = "android-phone01";

// An offer with the given rights and a fixed id, target and detail. The target carries the " · …"
// mark, so the model must split it into "Pixel" and "…hone01" whatever the flags are.
app::sendOffer offerOf(bool canStore, bool canWAN, bool online, bool unknown, int mask) {
  app::sendOffer o;
  o.ID = "7";
  o.Target = "Pixel · …hone01";
  o.CanStore = canStore;
  o.CanWAN = canWAN;
  o.Online = online;
  o.Unknown = unknown;
  o.WANMask = mask;
  o.Detail = "2 个文件 · 1.0 MB";
  o.platform = "android";
  return o;
}

// The rows cover the order of the two branches, the texts for each mask and the two ways to end
// with choice 0: a mask without a route, which still sets a title, and an offer that matches
// neither branch, which leaves all four texts empty.
TEST(ChannelModel, Cases) {
  struct tc {
    const char* what;
    app::sendOffer offer;
    std::string title, route, explanation, action;
    int choice;
  } cases[] = {
      {"offline, storing and P2P allowed", offerOf(true, false, false, false, 6), "设备离线",
       "本批将暂存到服务器，等待设备领取。", "上线则直接送达（公网优先 P2P，可中转）。", "公网暂存",
       8},
      {"offline, relay only", offerOf(true, false, false, false, 4), "设备离线",
       "本批将暂存到服务器，等待设备领取。", "上传前设备上线则直接送达。", "公网暂存", 8},
      {"state unknown", offerOf(true, false, false, true, 4), "暂时查不到对方状态",
       "确认离线后才会暂存，核验失败不会上传。", "上传前设备上线则直接送达。", "公网暂存", 8},
      {"storing wins over the public send", offerOf(true, true, false, false, 4), "设备离线",
       "本批将暂存到服务器，等待设备领取。", "上传前设备上线则直接送达。", "公网暂存", 8},
      {"online, relay", offerOf(false, true, true, false, 4), "通过公网发送？", "仅在线中转",
       "只发送本批，设备离线时不会暂存。", "使用公网", 16},
      {"online, P2P", offerOf(false, true, true, false, 2), "通过公网发送？", "仅 P2P 直连",
       "只发送本批，设备离线时不会暂存。", "使用公网", 16},
      {"online, both", offerOf(false, true, true, false, 6), "通过公网发送？",
       "优先 P2P 直连，可在线中转", "只发送本批，设备离线时不会暂存。", "使用公网", 16},
      {"online, no public mask", offerOf(false, true, true, false, 0), "通过公网发送？", "",
       "只发送本批，设备离线时不会暂存。", "", 0},
      {"nothing to offer", offerOf(false, false, true, false, 4), "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto v = channelModel(c.offer);
    EXPECT_EQ(v.title, c.title) << c.what;
    EXPECT_EQ(v.route, c.route) << c.what;
    EXPECT_EQ(v.explanation, c.explanation) << c.what;
    EXPECT_EQ(v.action, c.action) << c.what;
    EXPECT_EQ(v.choice, c.choice) << c.what;
    EXPECT_EQ(v.id, "7") << c.what;
    EXPECT_EQ(v.peer, "Pixel") << c.what;
    EXPECT_EQ(v.hint, "…hone01") << c.what;
    EXPECT_EQ(v.platform, "android") << c.what;
  }
  auto plain = offerOf(true, false, false, false, 4);
  plain.Target = "Box · near · …x";  // the last " · …" splits
  EXPECT_EQ(channelModel(plain).peer, "Box · near");
  EXPECT_EQ(channelModel(plain).hint, "…x");
  // Without the mark the whole target is the peer and the hint stays empty.
  plain.Target = "Just A Name";
  EXPECT_EQ(channelModel(plain).peer, "Just A Name");
  EXPECT_EQ(channelModel(plain).hint, "");
  // Only invisible characters stand before the mark, so nothing of the name is left and
  // `channelName` falls back to "设备".
  plain.Target = "\u200b\u2060 · …abc";
  EXPECT_EQ(channelModel(plain).peer, "设备");
}

TEST(ChannelModel, Pull) {
  // The device's name is its own id here, which the model must not show as a name.
  protocol::DeviceInfo d = deviceOf(kPeer, kPeer, "android");
  auto v = pullChannelModelWithHint("…hone01", d);
  EXPECT_EQ(v.id, kPeer);
  EXPECT_EQ(v.peer, "设备");
  EXPECT_EQ(v.detail, "Android  ·  …hone01");
  EXPECT_EQ(v.title, "通过公网拉取剪贴板？");
  EXPECT_EQ(v.route, "仅本次在线中转，不会暂存。");
  EXPECT_EQ(v.explanation, "收到后将替换电脑剪贴板。");
  EXPECT_EQ(v.action, "使用公网拉取");
  // A pull has no choice to store; its answer is only whether the user approved, so the field
  // keeps its default.
  EXPECT_EQ(v.choice, 0);
  // Outer spaces and the zero-width space go, while the space inside the name stays.
  d.name = " Mi\u200b 11 ";
  EXPECT_EQ(pullChannelModelWithHint("h", d).peer, "Mi 11");
}

// ---- button faces ---------------------------------------------------------

platform::Rgb at(const platform::RgbaImage& img, int x, int y) {
  // Leaves out the fourth byte, the alpha, which `buttonFace` sets to 255 throughout.
  const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2]};
}

TEST(ChannelPaint, PaletteAndBlend) {
  // An unknown accent falls back to the palette's own, which differs between light and dark.
  EXPECT_EQ(channelPalette(false, "nope").accent, shell::hexColor("#465AA9"));
  EXPECT_EQ(channelPalette(true, "nope").accent, shell::hexColor("#B9C3FF"));
  EXPECT_EQ(channelPalette(true, "rose").accent, shell::hexColor("#FFB2BE"));
  EXPECT_EQ(channelPalette(false, "green").accent, shell::hexColor("#116D48"));
  EXPECT_EQ(channelPalette(true, "").onAccent, shell::hexColor("#1C2143"));
  // (a(256 − n) + b·n + 128) >> 8 with n = ⌊f·256⌋.
  EXPECT_EQ(blendColor({0, 100, 255}, {255, 0, 0}, 0.5), (platform::Rgb{128, 50, 128}));
  // n is ⌊255.74⌋ = 255, so one part of the first colour remains: (10 + 200 × 255 + 128) >> 8 =
  // 199, not 200.
  EXPECT_EQ(blendColor({10, 10, 10}, {200, 200, 200}, 0.999), (platform::Rgb{199, 199, 199}));
  EXPECT_EQ(blendColor({10, 10, 10}, {200, 200, 200}, 0.0), (platform::Rgb{10, 10, 10}));
}

// Samples the middle row, where the corner terms are 0 and pixel j has v = j + 0.5, so the ring,
// the gap and the face appear as whole pixels with no blending. The corners are then checked on a
// face without a ring.
TEST(ChannelPaint, ButtonFacePixels) {
  const auto c = channelPalette(false, "");
  const platform::Rgb face = c.accent;
  struct tc {
    int dpi;
    int ring, gap;
  } cases[] = {{96, 2, 1}, {144, 3, 2}};
  for (const auto& t : cases) {
    // Integer division truncates: 43 at 144 DPI is 64, not 64.5.
    const int w = 186 * t.dpi / 96, h = 43 * t.dpi / 96;
    auto img = buttonFace(w, h, t.dpi, c, face, true);
    ASSERT_TRUE(img.valid());
    const int mid = h / 2;
    for (int j = 0; j < t.ring; ++j) EXPECT_EQ(at(img, j, mid), c.accent) << t.dpi << " " << j;
    for (int j = t.ring; j < t.ring + t.gap; ++j) {
      EXPECT_EQ(at(img, j, mid), c.background) << t.dpi << " " << j;
    }
    // The face has the accent's colour too, so only the gap before this pixel tells it from the
    // ring.
    EXPECT_EQ(at(img, t.ring + t.gap, mid), face) << t.dpi;
    EXPECT_EQ(at(img, w - 1, mid), c.accent) << t.dpi;  // symmetric
    EXPECT_EQ(at(img, 0, 0), c.background) << t.dpi;    // outside the corner
  }
  // Radius 12 at 96 DPI: the corner pixel (3, 3) lies on the edge, blended
  // with n = ⌊(0.5 + 12 − √144.5) · 256⌋ = 122.
  const platform::Rgb cancel = c.button;
  auto plain = buttonFace(132, 43, 96, c, cancel, false);
  EXPECT_EQ(at(plain, 3, 3), blendColor(c.background, cancel, 0.5 + 12 - std::sqrt(144.5)));
  EXPECT_EQ(at(plain, 3, 3), (platform::Rgb{244, 248, 252}));
  EXPECT_EQ(at(plain, 0, 21), cancel);  // v = 0.5: inside
  EXPECT_EQ(at(plain, 66, 21), cancel);
  EXPECT_EQ(at(plain, 0, 0), c.background);
  // 18 at 144 DPI: the pixel (5, 5) lies on the edge.
  auto big = buttonFace(198, 64, 144, c, cancel, false);
  // Here v is 18 − √312.5 = 0.32, so the pixel is mostly face: n = ⌊0.822 · 256⌋ = 210.
  EXPECT_EQ(at(big, 5, 5), blendColor(c.background, cancel, 0.5 + 18 - std::sqrt(2 * 12.5 * 12.5)));
  // Nothing for a zero size or DPI, and nothing drawn.
  EXPECT_FALSE(buttonFace(0, 43, 96, c, face, true).valid());
  EXPECT_FALSE(buttonFace(10, -1, 96, c, face, true).valid());
  EXPECT_FALSE(buttonFace(10, 10, 0, c, face, true).valid());
  platform::RecordingCanvas rec;
  // Left equals right, so the width is 0; the next call has a real size but no DPI. Neither the
  // computed face nor the fallback may draw.
  drawButton(rec, 5, 5, 5, 40, 96, c, face, true);
  drawButton(rec, 5, 5, 40, 40, 0, c, face, true);
  EXPECT_TRUE(rec.ops().empty());
  drawButton(rec, 21, 196, 153, 239, 96, c, face, false);
  // One blit and no rectangles show that the computed face was used, not the fallback.
  ASSERT_EQ(rec.ops().size(), 1u);
  EXPECT_EQ(rec.ops()[0].kind, DrawOp::Kind::blit);
  EXPECT_EQ(rec.ops()[0].rect, (Rect{21, 196, 153, 239}));
}

// At 144 DPI the ring is 3 wide and the gap 2, so the rectangles are inset by 0, 3 and 5. Their
// order matters, as each is painted over the one before.
TEST(ChannelPaint, FallbackRoundedRectangles) {
  const auto c = channelPalette(false, "");
  platform::RecordingCanvas rec;
  drawButtonFallback(rec, 0, 0, 100, 40, 144, c, c.accent, true);
  ASSERT_EQ(rec.ops().size(), 3u);
  EXPECT_EQ(rec.ops()[0].rect, (Rect{0, 0, 100, 40}));
  EXPECT_EQ(rec.ops()[0].ellipse, 36);
  EXPECT_EQ(rec.ops()[1].rect, (Rect{3, 3, 97, 37}));
  EXPECT_EQ(rec.ops()[1].ellipse, 30);
  EXPECT_EQ(rec.ops()[1].fill, c.background);
  EXPECT_EQ(rec.ops()[2].rect, (Rect{5, 5, 95, 35}));
  EXPECT_EQ(rec.ops()[2].ellipse, 26);
  rec.clear();
  // Without a ring there is a single rectangle, its corner twice the radius of 12.
  drawButtonFallback(rec, 0, 0, 100, 40, 96, c, c.button, false);
  ASSERT_EQ(rec.ops().size(), 1u);
  EXPECT_EQ(rec.ops()[0].ellipse, 24);
}

// ---- the window over a send flow ------------------------------------------

struct sendRig {
  hostRig ui;
  storeRig cfg;
  app::windowsSends flow;
  app::sendSelection sel;
  Context ctx = Context::Background();
  CancelFunc cancelSend;
  std::optional<Error> cancelCause;
  Latch cancelled;

  sendRig() {
    flow.store = cfg.store.get();
    sel.auth = cfg.store->Network();
    sel.peer = kPeer;
    sel.promptDone = std::make_shared<Latch>();
    sel.closeOnce = std::make_shared<std::once_flag>();
    // Empty until the dialog answers; then 0 for cancelled or the number of the choice.
    sel.choice = std::make_shared<std::optional<int>>();
    std::tie(ctx, cancelSend) = WithCancel(Context::Background());
    std::lock_guard lock(flow.mu);
    flow.pending = &sel;
    // Online and relay only: the confirm button stands for choice 16.
    sel.offer = offerOf(false, true, true, false, 4);
    // The cancel function is found by the send's address. The case of the loop's end relies on it
    // to see `ctx` cancelled.
    flow.active[&sel] = cancelSend;
  }
  ~sendRig() {
    // A dialog still open holds itself until the tray's loop ends: end it
    // as the tray would, while the send it answers is still here.
    ui.stopped->Fire();
    // Taken only after `Fire` has returned, because ending the dialog takes this lock itself to
    // reach the send.
    std::lock_guard lock(flow.mu);
    flow.active.clear();
    flow.pending = nullptr;
  }
  // Changes the flow's side alone; the dialog goes on showing the old offer until its next tick.
  void setOffer(app::sendOffer o) {
    std::lock_guard lock(flow.mu);
    sel.offer = std::move(o);
  }
  // Builds the dialog directly, without `showSendChannel`, so that a test on the UI thread can
  // start it without a second thread and look into its state.
  std::shared_ptr<channelDialog> open() {
    channelDialog::config_ c;
    c.q = &flow;
    c.w = &sel;
    c.promptDone = sel.promptDone;
    // Holds the latch by its shared pointer, whereas `settings` below borrows the store from the
    // rig.
    c.done = [p = sel.promptDone] { return p->Fired(); };
    c.settings = [s = cfg.store.get()] { return s->Get(); };
    auto d = std::make_shared<channelDialog>(ui.host, std::move(c));
    EXPECT_TRUE(d->start());
    return d;
  }
  platform::RecordingDialogWindow& window() { return *ui.last(); }
  // Reads under the flow's lock. No value means that no answer was given, which differs from 0,
  // the answer of a cancel.
  std::optional<int> choice() {
    std::lock_guard lock(flow.mu);
    return *sel.choice;
  }
  // One period of the dialog's timer, so one refresh.
  void tick() { ui.tick(std::chrono::milliseconds(100)); }
  // The dpi must be the one the dialog is laid out for, or the point may miss the control.
  std::pair<int, int> centreOf(channelControl c, int dpi = 96) {
    Rect r = channelPlace(c, dpi);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
};

TEST(ChannelWindow, ShownCentredTitledAndLaidOut) {
  sendRig rig;
  auto d = rig.open();
  auto& w = rig.window();
  EXPECT_TRUE(w.options().taskbar);
  EXPECT_EQ(w.title(), "Murvane · 通过公网发送？");
  // 774 = (1920 − 372) ÷ 2 and 390 = (1040 − 260) ÷ 2: centred on a work area of 1920 × 1040, not
  // on the full height of the screen.
  EXPECT_EQ(w.frame(), (Rect{774, 390, 774 + 372, 390 + 260}));
  EXPECT_EQ(w.moves(), 2);
  EXPECT_EQ(w.ellipse(), 40);
  EXPECT_TRUE(w.visible());
  EXPECT_TRUE(w.presented());
  // The dialog shows a fuller sentence than the model's "仅在线中转", so the route line is checked
  // through `lineText` and not through the view.
  EXPECT_EQ(d->lineText(channelControl::route), "仅通过公网在线中转。");
  // The peer's hint is put before the offer's own detail.
  EXPECT_EQ(d->lineText(channelControl::detail), "…hone01  ·  2 个文件 · 1.0 MB");
  EXPECT_FALSE(d->confirmFocused());
  // An unchanged view's refresh repaints nothing.
  const int renders = d->renders(), invalidations = w.invalidations();
  rig.tick();
  rig.tick();
  EXPECT_EQ(d->renders(), renders);
  EXPECT_EQ(w.invalidations(), invalidations);
  // The display list: the route line as shown, in the route font.
  platform::RecordingCanvas rec;
  w.paint(rec);
  bool routeSeen = false;
  for (const auto& op : rec.ops()) {
    if (op.text == "仅通过公网在线中转。") {
      routeSeen = true;
      EXPECT_EQ(op.rect, (Rect{21, 126, 351, 148}));
      EXPECT_EQ(op.font, (platform::FontSpec{14, 400}));
    }
  }
  EXPECT_TRUE(routeSeen);
  EXPECT_EQ(rec.ops()[0].kind, DrawOp::Kind::fillRect);  // the stroke under the round face
  // The corner of the face is 38, two less than the window's 40.
  EXPECT_EQ(rec.ops()[1].ellipse, 38);
}

// Each row feeds raw input to a fresh dialog and names the answer expected in the flow. No value
// means that the press was dropped and the dialog is still open.
TEST(ChannelWindow, ClickAndItsPressRules) {
  struct tc {
    const char* what;
    std::function<void(sendRig&)> act;
    std::optional<int> chosen;
  } cases[] = {
      {"click on the confirm button",
       [](sendRig& r) {
         auto [x, y] = r.centreOf(channelControl::confirm);
         r.window().feed(mouse(Kind::buttonPress, x, y));
         r.window().feed(mouse(Kind::buttonRelease, x, y));
       },
       16},
      {"released outside the button",
       [](sendRig& r) {
         auto [x, y] = r.centreOf(channelControl::confirm);
         r.window().feed(mouse(Kind::buttonPress, x, y));
         // The same column but far above the buttons, so the release hits none.
         r.window().feed(mouse(Kind::buttonRelease, x, 10));
       },
       std::nullopt},
      {"pressed on one, released on the other",
       [](sendRig& r) {
         auto [x, y] = r.centreOf(channelControl::confirm);
         auto [cx, cy] = r.centreOf(channelControl::cancel);
         r.window().feed(mouse(Kind::buttonPress, x, y));
         r.window().feed(mouse(Kind::buttonRelease, cx, cy));
       },
       std::nullopt},
      {"the offer changed mid-press",
       [](sendRig& r) {
         auto [x, y] = r.centreOf(channelControl::confirm);
         r.window().feed(mouse(Kind::buttonPress, x, y));
         auto o = offerOf(false, true, true, false, 6);
         o.ID = "8";
         r.setOffer(o);
         // Without this tick the dialog would still show offer 7. The refresh brings in id 8, and
         // the release then no longer matches the view that was pressed.
         r.tick();
         r.window().feed(mouse(Kind::buttonRelease, x, y));
       },
       std::nullopt},
      {"focus lost during the press",
       [](sendRig& r) {
         auto [x, y] = r.centreOf(channelControl::confirm);
         r.window().feed(mouse(Kind::buttonPress, x, y));
         // The pointer never leaves the button; the loss of focus alone must drop the press.
         r.window().feed(plain(Kind::focusOut));
         r.window().feed(mouse(Kind::buttonRelease, x, y));
       },
       std::nullopt},
      {"Tab then Space on the confirm button",
       [](sendRig& r) {
         // Focus starts on 取消, so one Tab reaches the confirm button.
         r.window().feed(key(keys::kTab));
         r.window().feed(key(keys::kSpace, 0, 65));
         r.window().feed(keyUp(keys::kSpace, 0, 65));
       },
       16},
      {"Space down, Enter up",
       [](sendRig& r) {
         r.window().feed(key(keys::kTab));
         r.window().feed(key(keys::kSpace, 0, 65));
         // The release of another key must not complete the press, and it drops it as well: the
         // Space release that follows finds nothing armed.
         r.window().feed(keyUp(keys::kReturn, 0, 36));
         r.window().feed(keyUp(keys::kSpace, 0, 65));
       },
       std::nullopt},
      {"Space held then released: chosen once",
       [](sendRig& r) {
         r.window().feed(key(keys::kRight));
         // No release comes in between, so the last four presses are auto-repeat and must neither
         // arm again nor choose.
         for (int i = 0; i < 5; ++i) r.window().feed(key(keys::kSpace, 0, 65));
         r.window().feed(keyUp(keys::kSpace, 0, 65));
       },
       16},
      {"Tab during a press cancels it",
       [](sendRig& r) {
         r.window().feed(key(keys::kTab));
         r.window().feed(key(keys::kSpace, 0, 65));
         // Two Tabs bring the focus back to the confirm button. The release thus finds the same
         // button focused, and the press must still be gone.
         r.window().feed(key(keys::kTab));
         r.window().feed(key(keys::kTab));
         r.window().feed(keyUp(keys::kSpace, 0, 65));
       },
       std::nullopt},
      {"Enter on 取消",
       [](sendRig& r) {
         // No Tab before it: Enter acts on the button that has the focus at the start, and the
         // answer is 0.
         r.window().feed(key(keys::kReturn, 0, 36));
         r.window().feed(keyUp(keys::kReturn, 0, 36));
       },
       0},
      {"Esc", [](sendRig& r) { r.window().feed(key(keys::kEscape)); }, 0},
      {"the window manager's close does nothing",
       [](sendRig& r) { r.window().feed(plain(Kind::closeRequest)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    sendRig rig;
    auto d = rig.open();
    c.act(rig);
    // The three checks belong together: an answer in the flow, the end of the dialog and the
    // destruction of its window happen all or none.
    EXPECT_EQ(rig.choice(), c.chosen) << c.what;
    EXPECT_EQ(d->ended(), c.chosen.has_value()) << c.what;
    EXPECT_EQ(rig.window().destroyed(), c.chosen.has_value()) << c.what;
  }
}

TEST(ChannelWindow, KeyboardModeShowsTheRingAndClicksTurnItOff) {
  sendRig rig;
  auto d = rig.open();
  EXPECT_FALSE(d->keyboardMode());
  rig.window().feed(key(keys::kTab));
  EXPECT_TRUE(d->keyboardMode());
  EXPECT_TRUE(d->confirmFocused());
  auto [x, y] = rig.centreOf(channelControl::cancel);
  // A press anywhere in the window leaves keyboard mode, even where there is no button to press.
  rig.window().feed(mouse(Kind::buttonPress, x, 10));  // not on a button
  EXPECT_FALSE(d->keyboardMode());
  rig.window().feed(mouse(Kind::buttonRelease, x, 10));
  (void)y;
}

TEST(ChannelWindow, EscWhoseChoiceFailsKeepsTheDialog) {
  sendRig rig;
  auto d = rig.open();
  rig.setOffer(offerOf(false, true, true, false, 4));
  {
    std::lock_guard lock(rig.flow.mu);
    // No tick follows, so Esc answers for offer 7 while the flow already holds 99. The choice is
    // refused, and closing anyway would leave the send without an answer.
    rig.sel.offer.ID = "99";  // the dialog still shows offer 7
  }
  rig.window().feed(key(keys::kEscape));
  EXPECT_FALSE(d->ended());
  rig.tick();  // the new offer is shown; Esc now succeeds
  rig.window().feed(key(keys::kEscape));
  EXPECT_TRUE(d->ended());
  EXPECT_EQ(rig.choice(), 0);
}

TEST(ChannelWindow, DpiChangeRelaysOutWithinOneTick) {
  sendRig rig;
  auto d = rig.open();
  // Only the DPI changes, not the monitor, so the dialog has to compare the DPI on each tick and
  // cannot rely on a move.
  rig.ui.screen.set(platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, 144);
  rig.tick();
  EXPECT_EQ(d->dpi(), 144);
  // (372 × 144 + 48) ÷ 96 = 558.5, truncated to 558; likewise 260 becomes 390 and the corner's 40
  // becomes 60.
  EXPECT_EQ(rig.window().frame().width(), 558);
  EXPECT_EQ(rig.window().frame().height(), 390);
  EXPECT_EQ(rig.window().ellipse(), 60);
  EXPECT_EQ(channelFont(0, 144), (platform::FontSpec{24, 700}));
  EXPECT_EQ(channelFont(3, 144), (platform::FontSpec{21, 400}));
  // The 23 shows the rounding of s: s(15) = (2160 + 48) ÷ 96 = 23, where plain scaling gives 22.5.
  EXPECT_EQ(channelFont(4, 144), (platform::FontSpec{23, 700}));
  platform::RecordingCanvas rec;
  rig.window().paint(rec);
  for (const auto& op : rec.ops()) {
    if (op.text == "通过公网发送？") {
      EXPECT_EQ(op.font, (platform::FontSpec{27, 700}));
    }
  }
}

// Three ways to end without a button: the send is no longer pending, the loop stops with the
// dialog open, and the first refresh finds nothing to choose. They differ in what happens to the
// send.
TEST(ChannelWindow, EndsWhenTheSendIsNoLongerPendingAndAbortsAtTheLoopsEnd) {
  {
    sendRig rig;
    auto d = rig.open();
    {
      std::lock_guard lock(rig.flow.mu);
      rig.flow.pending = nullptr;  // the flow decided elsewhere
    }
    rig.tick();
    EXPECT_TRUE(d->ended());
    EXPECT_TRUE(rig.ctx.Alive());  // not pending: nothing to cancel
  }
  {
    sendRig rig;
    auto d = rig.open();
    // The send is still pending here, so no one else would answer it; the dialog cancels it, and
    // the cause tells a failed prompt from a cancel by the user.
    rig.ui.stopped->Fire();  // the tray's loop ended with the dialog open
    EXPECT_TRUE(d->ended());
    EXPECT_FALSE(rig.ctx.Alive());
    ASSERT_TRUE(rig.ctx.Cause());
    EXPECT_TRUE(rig.ctx.Cause()->Is(app::errPromptFailed));
  }
  {
    sendRig rig;
    rig.setOffer(offerOf(false, true, true, false, 0));  // nothing to choose
    channelDialog::config_ c;
    c.q = &rig.flow;
    c.w = &rig.sel;
    c.promptDone = rig.sel.promptDone;
    c.done = [p = rig.sel.promptDone] { return p->Fired(); };
    auto d = std::make_shared<channelDialog>(rig.ui.host, std::move(c));
    // Mask 0 gives choice 0, so `start` fails at a refresh. By then the hidden window exists, and
    // it must be destroyed on the way out.
    EXPECT_FALSE(d->start());
    EXPECT_TRUE(rig.window().destroyed());
  }
}

// `showSendChannel` posts to the UI thread and waits for the outcome, so it runs on a task of its
// own while the test's thread plays the UI thread and drains the posts. Calling it here directly
// would not show the dialog.
TEST(ChannelEntry, ShowSendChannelAnswersOnceShownOrFails) {
  sendRig rig;
  std::optional<Status> shown;
  std::thread task([&] { shown = showSendChannel(rig.ui.host, rig.flow, rig.sel); });
  ASSERT_TRUE(rig.ui.drainWhenPosted());
  // `shown` is written by the task without a lock; only the join makes it fit to read.
  task.join();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->has_value());
  EXPECT_TRUE(rig.window().visible());
  // The call has already returned, yet the dialog lives on and its answer still reaches the flow.
  rig.window().feed(key(keys::kEscape));
  EXPECT_EQ(rig.choice(), 0);

  sendRig failing;
  // Neither right is set, so the model has no choice and the dialog cannot start.
  failing.setOffer(offerOf(false, false, true, false, 4));
  std::thread t2([&] { shown = showSendChannel(failing.ui.host, failing.flow, failing.sel); });
  ASSERT_TRUE(failing.ui.drainWhenPosted());
  t2.join();
  ASSERT_FALSE(shown->has_value());
  EXPECT_EQ(shown->error().message(), "无法打开通道确认窗口，本次未发送");

  sendRig dropped;
  // The posted work never runs, so nothing is drained here; the call has to notice the drop by
  // itself, or the join would hang.
  dropped.ui.dropPosts = true;
  std::thread t3([&] { shown = showSendChannel(dropped.ui.host, dropped.flow, dropped.sel); });
  t3.join();
  EXPECT_FALSE(shown->has_value());
  // On the UI thread itself: refused without waiting.
  EXPECT_FALSE(showSendChannel(dropped.ui.host, dropped.flow, dropped.sel).has_value());
}

// Here the call returns only when the dialog ends, so each case acts between the drain, which
// shows the window, and the join. Every end but a completed press on the confirm button must read
// as not approved.
TEST(ChannelEntry, PullModeBlocksItsTaskUntilClosed) {
  struct tc {
    const char* what;
    std::function<void(platform::RecordingDialogWindow&, CancelFunc&, hostRig&)> act;
    bool approved;
  } cases[] = {
      {"confirm clicked",
       [](platform::RecordingDialogWindow& w, CancelFunc&, hostRig&) {
         auto r = channelPlace(channelControl::confirm, 96);
         // Four pixels in from the corner is enough to count: the button is hit by its rectangle,
         // not at its centre alone.
         w.feed(mouse(Kind::buttonPress, r.left + 4, r.top + 4));
         w.feed(mouse(Kind::buttonRelease, r.left + 4, r.top + 4));
       },
       true},
      {"cancel clicked",
       [](platform::RecordingDialogWindow& w, CancelFunc&, hostRig&) {
         auto r = channelPlace(channelControl::cancel, 96);
         w.feed(mouse(Kind::buttonPress, r.left + 4, r.top + 4));
         w.feed(mouse(Kind::buttonRelease, r.left + 4, r.top + 4));
       },
       false},
      {"Esc",
       [](platform::RecordingDialogWindow& w, CancelFunc&, hostRig&) {
         w.feed(key(keys::kEscape));
       },
       false},
      {"the request ends",
       [](platform::RecordingDialogWindow&, CancelFunc& cancel, hostRig& ui) {
         cancel();
         // Cancelling the context does not close the window at once; the dialog sees it on its
         // next tick.
         ui.tick(std::chrono::milliseconds(100));
       },
       false},
      {"the loop ends",
       [](platform::RecordingDialogWindow&, CancelFunc&, hostRig& ui) { ui.stopped->Fire(); },
       false},
  };
  for (const auto& c : cases) {
    hostRig ui;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::optional<bool> approved;
    // The init-capture gives the task its own copy of the structured binding; `cancel` still ends
    // it, as the case of the ended request shows.
    std::thread task([&, ctx = ctx] {
      approved = runPullChannel(ui.host, ctx, "…hone01", deviceOf(kPeer, "Pixel", "android"),
                                [] { return config::Config{}; });
    });
    ASSERT_TRUE(ui.drainWhenPosted()) << c.what;
    ASSERT_EQ(ui.windows.size(), 1u);
    EXPECT_EQ(ui.windows[0]->title(), "Murvane · 通过公网拉取剪贴板？");
    c.act(*ui.windows[0], cancel, ui);
    task.join();
    // `approved` is optional, so a call that never returned a value would not pass for a refusal.
    EXPECT_EQ(approved, c.approved) << c.what;
    EXPECT_TRUE(ui.windows[0]->destroyed()) << c.what;
  }
}

// Paints the dialog with a real canvas instead of the recording one and saves it for someone to
// look at. The only check is that the file could be written, not what it shows.
TEST(ChannelWindow, ThePngForPeople) {
  sendRig rig;
  auto d = rig.open();
  platform::OffscreenCanvas canvas(372, 260);
  rig.window().paint(canvas);
  EXPECT_TRUE(
      canvas.savePng(std::filesystem::temp_directory_path() / "murvane-channel.png").has_value());
}

}  // namespace
}  // namespace murvane::dialogs
