// The progress panel in-process on a fake registry, clock, window and
// window manager: placing, the click map, confirmations, collapse rules,
// the painted display list, and the taskbar entry pair.
#include "shell/progress_panel.h"

#include <gtest/gtest.h>

#include "shell/appearance.h"

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;

struct fakeWindow final : panelWindow {
  // Held through a shared pointer because the panel owns the fakeWindow itself; the harness can
  // still read the state after the panel has dropped its window.
  struct state {
    platform::Rect placed{};
    std::string mode = "hidden";  // hidden, iconic, shown
    int invalidations = 0;
    int icons = 0;
    // Counted besides mode, since a second showMinimized leaves mode at "iconic" and would
    // otherwise go unnoticed.
    int minimisations = 0;
    platform::RgbaImage icon;
  };
  explicit fakeWindow(std::shared_ptr<state> s) : st(std::move(s)) {}
  void place(const platform::Rect& r) override { st->placed = r; }
  void showMinimized() override {
    st->mode = "iconic";
    ++st->minimisations;
  }
  void hide() override { st->mode = "hidden"; }
  void restore() override { st->mode = "shown"; }
  void invalidate() override { ++st->invalidations; }
  void setIcon(const platform::RgbaImage& icon) override {
    st->icon = icon;
    ++st->icons;
  }
  std::shared_ptr<state> st;
};

struct fakeTaskbar final : desktopTaskbar {
  std::map<uint64_t, int64_t> windows;  // window -> owner pid
  std::map<uint64_t, bool> skip;        // window -> off the taskbar
  bool wmRunning = true;
  // Counts attempts, refused ones included, which is what lets the retry test see how often the
  // panel tried.
  int calls = 0;
  std::vector<uint64_t> activated;
  // Both the id and the pid must match, so a window id held by another process is refused.
  bool valid(const desktopWindowRef& w) override {
    auto it = windows.find(w.window);
    return it != windows.end() && it->second == w.pid;
  }
  // The skip map changes only on success; a stopped window manager or a foreign window leaves it
  // as it was and returns false.
  bool setDetached(const desktopWindowRef& w, bool d) override {
    ++calls;
    if (!wmRunning || !valid(w)) return false;
    skip[w.window] = d;
    return true;
  }
  void activate(const desktopWindowRef& w) override { activated.push_back(w.window); }
  // The second rectangle starts at y = 30 and the first at 0, so a placement shows which of the
  // two the panel used.
  std::optional<platform::MonitorInfo> monitorOf(const desktopWindowRef&) override {
    return platform::MonitorInfo{{1920, 0, 3840, 1080}, {1920, 30, 3840, 1080}};
  }
};

// Bytes 40 of Size 100 make every such view 40% done. total is the batch's declared file count:
// the default 1 gives a plain row, and 2 gives a group row even when fewer views of that batch are
// listed.
transfer::View view(std::string id, std::string batch, std::string state, int64_t total = 1) {
  transfer::View v;
  v.ID = std::move(id);
  v.Batch = std::move(batch);
  v.Name = "f-" + v.ID;
  v.Peer = "Pixel";
  v.State = std::move(state);
  v.Total = total;
  v.Size = 100;
  v.Bytes = 40;
  return v;
}

// The port lambdas capture this, so a harness has to stay at one address for as long as its panel
// lives.
struct harness {
  FakeClock clock;
  platform::FixedScreen screen{platform::MonitorInfo{{0, 0, 1280, 700}, {0, 0, 1280, 700}}, 96};
  fakeTaskbar wm;
  std::shared_ptr<fakeWindow::state> win = std::make_shared<fakeWindow::state>();
  std::vector<transfer::View> views;
  struct applied {
    std::vector<std::string> ids;
    std::string state;
    bool whole;
  };
  std::vector<applied> applies;
  std::vector<std::function<void(bool)>> confirms;
  std::vector<int> confirmCounts;
  std::vector<std::function<void()>> posted;
  int transfersOpened = 0;
  app::TaskbarFrame frame{};
  // Declared last so that it is destroyed first, while the clock, screen and window manager it
  // points to still exist.
  std::unique_ptr<progressPanel> panel;

  // withOnTransfers decides the panel's role: with it the panel is a taskbar entry for the desktop
  // window, without it the panel opens its own list. windowOk = false leaves makeWindow empty.
  explicit harness(bool withOnTransfers, bool windowOk = true) {
    progressPanelPorts p;
    // The event callbacks are dropped here; tests call activated(), deactivated() and the others
    // on the panel themselves.
    if (windowOk) p.makeWindow = [this](panelEvents) { return std::make_unique<fakeWindow>(win); };
    p.screen = &screen;
    p.clock = &clock;
    p.taskbar = &wm;
    p.snapshot = [this] { return views; };
    p.apply = [this](const std::vector<std::string>& ids, const std::string& s, bool whole) {
      applies.push_back({ids, s, whole});
    };
    p.taskbarFrame = [this] { return std::pair{frame, true}; };
    if (withOnTransfers) p.onTransfers = [this] { ++transfersOpened; };
    p.confirm = [this](int n, std::function<void(bool)> answer) {
      confirmCounts.push_back(n);
      confirms.push_back(std::move(answer));
    };
    p.post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    panel = std::make_unique<progressPanel>(std::move(p));
    panel->init();
  }
  // The queue is moved out before running, so an action that posts another one appends to a fresh
  // vector instead of growing the one being iterated; the new action waits for the next call.
  void runPosted() {
    auto fns = std::move(posted);
    posted.clear();
    for (auto& fn : fns) fn();
  }
};

TEST(ProgressPanel, PlacedAtTheBottomCentreOfTheWorkArea) {
  struct Case {
    int workHeight, dpi, capacity;
    platform::Rect placed;
  };
  // The expected heights are 102 plus 86 per row: six rows give 618 (72 to 690) and one row gives
  // 188 (102 to 290). The width 464 is centred on 640, with 10 left below. At 192 dpi every length
  // doubles: 928 wide, 1236 high, 20 below.
  for (const auto& c : std::vector<Case>{{700, 96, 6, {408, 72, 872, 690}},
                                         {300, 96, 1, {408, 102, 872, 290}},
                                         {1400, 192, 6, {176, 144, 1104, 1380}}}) {
    harness h(false);
    h.screen.set(platform::MonitorInfo{{0, 0, 1280, c.workHeight}, {0, 0, 1280, c.workHeight}},
                 c.dpi);
    h.panel->open();
    EXPECT_EQ(h.panel->capacity(), c.capacity);
    EXPECT_EQ(h.win->placed, c.placed);
    EXPECT_EQ(h.win->mode, "shown");
  }
}

// With no window, neither open() nor a tick carrying a running frame may change the panel's state.
TEST(ProgressPanel, NoWindowNoPanel) {
  harness h(false, false);
  h.panel->open();
  h.frame = {"running", 10, "#00C853"};
  h.panel->tick();
  EXPECT_FALSE(h.panel->hasWindow());
  EXPECT_FALSE(h.panel->opened());
  EXPECT_FALSE(h.panel->active());
}

TEST(ProgressPanel, ClickMap) {
  // Rows: a group of two (b1), a single file (s), one paused by the peer
  // only (r: its local state stays "running").
  auto make = [] {
    // Built on the heap so that returning it from the lambda does not move the object its ports
    // point to.
    auto h = std::make_unique<harness>(false);
    h->views = {view("a1", "b1", "running", 2), view("a2", "b1", "running", 2),
                view("s1", "bs", "running"), view("r1", "br", "running")};
    h->views[3].RemotePaused = true;
    h->panel->open();
    return h;
  };
  struct Case {
    const char* name;
    int x, y;
    std::vector<std::string> ids;  // applied, empty: nothing applied
    std::string state;
    bool asks;
  };
  // Cards are 78 high and start every 86 pixels from y = 88, so y = 100, 190 and 280 fall on rows
  // one to three and y = 170 in the gap from 166 to 174. Row buttons start at x = 327 (pause) and
  // 392 (delete).
  const std::vector<Case> cases = {
      {"gap between cards", 200, 170, {}, "", false},
      {"group delete asks", 400, 100, {"a1", "a2"}, "cancelled", true},
      {"single delete asks nothing", 400, 190, {"s1"}, "cancelled", false},
      {"pause a running row", 350, 190, {"s1"}, "paused", false},
      {"remote-paused row has no pause button", 350, 280, {}, "", false},
      {"remote-paused row deletes", 400, 280, {"r1"}, "cancelled", false},
      {"toolbar with nothing selected", 260, 60, {}, "", false},
      {"between toolbar buttons", 150, 60, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = make();
    h->panel->click(c.x, c.y);
    EXPECT_EQ(!h->confirms.empty(), c.asks);
    // A group's deletion is applied only once the box is answered, so the answer has to come
    // before the checks on applies.
    if (c.asks) h->confirms[0](true);
    if (c.ids.empty()) {
      EXPECT_TRUE(h->applies.empty());
    } else {
      ASSERT_EQ(h->applies.size(), 1u);
      EXPECT_EQ(h->applies[0].ids, c.ids);
      EXPECT_EQ(h->applies[0].state, c.state);
      EXPECT_TRUE(h->applies[0].whole);
    }
  }
}

TEST(ProgressPanel, SelectionDetailAndConfirmation) {
  harness h(false);
  h.views = {view("a1", "b1", "running", 2), view("a2", "b1", "done", 2),
             view("s1", "bs", "paused")};
  h.panel->open();
  h.panel->click(30, 60);  // select all
  EXPECT_EQ(h.panel->selectedCount(), 2u);
  h.panel->click(30, 60);  // all selected: clear
  EXPECT_EQ(h.panel->selectedCount(), 0u);
  // y = 190 is the paused single file, since batch b1 takes just one row.
  h.panel->click(30, 190);  // toggle the second row
  h.panel->click(320, 60);  // resume the selection
  ASSERT_EQ(h.applies.size(), 1u);
  EXPECT_EQ(h.applies[0].ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(h.applies[0].state, "running");
  EXPECT_EQ(h.panel->selectedCount(), 0u);

  // Selects the group row. The box is asked about 1 transfer, not 2, because a2 is done and a
  // row's ids hold unfinished transfers only.
  h.panel->click(30, 100);
  h.panel->click(400, 60);  // delete the selection: asks, with the count
  ASSERT_EQ(h.confirmCounts, std::vector<int>{1});
  EXPECT_TRUE(h.panel->confirming());
  h.panel->deactivated();  // the box took the focus: no collapse
  EXPECT_TRUE(h.panel->opened());
  // Answering no ends the confirming state and applies nothing, so the count stays at the single
  // resume above.
  h.confirms[0](false);
  EXPECT_FALSE(h.panel->confirming());
  EXPECT_EQ(h.applies.size(), 1u);

  h.panel->click(200, 100);  // the group opens its detail view
  EXPECT_EQ(h.panel->detail(), "b1");
  ASSERT_EQ(h.panel->rows().size(), 1u);  // the finished file has no row
  // The same spot that asked for a group now deletes one file, a1, and passes whole = false so
  // that the action stays limited to the given id.
  h.panel->click(400, 100);               // a file in the detail view: no whole batch
  ASSERT_EQ(h.applies.size(), 2u);
  EXPECT_FALSE(h.applies[1].whole);
  h.panel->click(100, 20);  // the title leaves the detail view
  EXPECT_EQ(h.panel->detail(), "");
  h.panel->click(420, 20);  // "×"
  EXPECT_FALSE(h.panel->opened());
  EXPECT_EQ(h.win->mode, "hidden");
}

TEST(ProgressPanel, WithoutAConfirmationBoxAGroupIsNeverDeletedUnasked) {
  harness h(false);
  h.views = {view("a1", "b1", "running", 2), view("a2", "b1", "running", 2)};
  h.panel->open();
  h.panel->click(400, 100);
  EXPECT_EQ(h.confirms.size(), 1u);  // the harness has a box: it asks
  // Drops the pending answer unanswered, so nothing the first panel asked can reach applies and
  // the later emptiness check speaks for the bare panel alone.
  h.confirms.clear();
  progressPanelPorts p;
  p.makeWindow = [&h](panelEvents) { return std::make_unique<fakeWindow>(h.win); };
  p.screen = &h.screen;
  p.snapshot = [&h] { return h.views; };
  p.apply = [&h](const std::vector<std::string>& ids, const std::string& s, bool whole) {
    h.applies.push_back({ids, s, whole});
  };
  // Has no confirm port. Its lambdas refer to h, which is declared earlier and therefore outlives
  // it.
  progressPanel bare(std::move(p));
  bare.init();
  bare.open();
  bare.click(400, 100);
  EXPECT_TRUE(h.applies.empty());
  EXPECT_FALSE(bare.confirming());
}

TEST(ProgressPanel, ScrollStopsAtTheLastPageAndFollowsShrinking) {
  harness h(false);
  // Three rows need 102 + 3 * 86 = 360 pixels and fit into 400; four would need 446.
  h.screen.set(platform::MonitorInfo{{0, 0, 1280, 400}, {0, 0, 1280, 400}}, 96);  // capacity 3
  for (int i = 0; i < 5; ++i)
    h.views.push_back(view("t" + std::to_string(i), "b" + std::to_string(i), "running"));
  h.panel->open();
  ASSERT_EQ(h.panel->capacity(), 3);
  // Five steps are asked for, but the last page of 5 rows at capacity 3 starts at 5 - 3 = 2.
  for (int i = 0; i < 5; ++i) h.panel->scrolled(1);
  EXPECT_EQ(h.panel->scroll(), 2);
  // With 4 rows left the last page starts at 1, and the tick has to pull the old offset 2 back to
  // it.
  h.views.resize(4);
  h.panel->tick();
  EXPECT_EQ(h.panel->scroll(), 1);
  h.panel->scrolled(-1);
  h.panel->scrolled(-1);
  EXPECT_EQ(h.panel->scroll(), 0);
}

TEST(ProgressPanel, DisplayListOfOneRow) {
  harness h(false);
  h.views = {view("s1", "bs", "running")};
  h.panel->open();
  platform::RecordingCanvas rec;
  h.panel->paint(rec);
  const auto fonts = createFonts(96, 20, 21, 16);
  auto fill = [](platform::Rect r, const char* hex) {
    platform::DrawOp op;
    op.kind = platform::DrawOp::Kind::fillRect;
    op.rect = r;
    op.fill = hexColor(hex);
    return op;
  };
  // Text boxes are 30 high, and a text operation carries its colour in border, not in fill.
  auto text = [&](const char* s, int x, int y, int w, const char* hex, bool bold) {
    platform::DrawOp op;
    op.kind = platform::DrawOp::Kind::text;
    op.rect = {x, y, x + w, y + 30};
    op.text = s;
    op.font = bold ? fonts.title : fonts.sub;
    op.border = hexColor(hex);
    return op;
  };
  // Nine operations for background, title bar and toolbar, then eight for the row. The bar's track
  // runs from x = 58 to 313, 255 wide; 40% of that is 102, so the filled part ends at 160.
  const std::vector<platform::DrawOp> want = {
      fill({0, 0, 465, 619}, "#0F172A"),
      text("正在传输", 17, 10, 186, "#F4F7FF", true),
      text("×", 426, 10, 28, "#F4F7FF", true),
      text("总进度 40%", 262, 10, 145, "#5AA9FF", false),
      text("全选", 18, 50, 52, "#5AA9FF", false),
      text("已选 0", 76, 50, 110, "#B4C4D8", false),
      text("暂停", 242, 50, 56, "#FFB451", false),
      text("继续", 310, 50, 56, "#5AA9FF", false),
      text("删除", 384, 50, 56, "#FF747F", false),
      fill({12, 88, 452, 166}, "#1E293B"),
      text("□", 24, 107, 32, "#5AA9FF", true),
      text("f-s1", 58, 92, 260, "#F4F7FF", false),
      text("来自 Pixel · 40% · 0.0 MB/s", 58, 120, 267, "#B4C4D8", false),
      fill({58, 152, 313, 156}, "#48566B"),
      fill({58, 152, 160, 156}, "#5AA9FF"),
      text("暂停", 327, 107, 56, "#FFB451", false),
      text("删除", 392, 107, 52, "#FF747F", false),
  };
  ASSERT_EQ(rec.ops().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rec.ops()[i], want[i]) << "op " << i;
}

TEST(ProgressPanel, OpenedByActivationAnEmptyListShowsNoText) {
  harness h(false);
  // Without OnTransfers an activation opens the list, but only open() brings the text for an empty
  // list, hence nine operations here and ten after open().
  h.panel->activated();
  EXPECT_TRUE(h.panel->opened());
  platform::RecordingCanvas rec;
  h.panel->paint(rec);
  EXPECT_EQ(rec.ops().size(), 9u);  // background, title bar and toolbar only
  h.panel->open();
  rec.clear();
  h.panel->paint(rec);
  ASSERT_EQ(rec.ops().size(), 10u);
  EXPECT_EQ(rec.ops().back().text, "暂无传输任务");
}

TEST(TaskbarButton, RingEntryStandsInForTheDesktopWindow) {
  harness h(true);
  h.wm.windows[77] = 4242;
  h.panel->setDesktopWindow({77, 4242});
  h.frame = {"running", 25, "#00C853"};
  h.panel->tick();
  EXPECT_TRUE(h.panel->active());
  EXPECT_EQ(h.win->mode, "iconic");
  // One pixel at the corner of that monitor's work area: enough to give the entry a place without
  // covering anything.
  EXPECT_EQ(h.win->placed, (platform::Rect{1920, 30, 1921, 31}));  // the desktop window's monitor
  EXPECT_TRUE(h.wm.skip[77]);
  EXPECT_EQ(h.win->icons, 1);
  h.panel->tick();  // same frame: no new icon
  EXPECT_EQ(h.win->icons, 1);

  // The entry cannot come back at once: the ring stays until a later tick
  // succeeds, trying at most once a second.
  h.frame = {};
  h.wm.wmRunning = false;
  // Taken before the failing attempt. The tick at once adds one call; the tick 250 ms later adds
  // none because the retry is not yet due.
  const int before = h.wm.calls;
  h.panel->tick();
  h.clock.Advance(250ms);
  h.panel->tick();
  EXPECT_EQ(h.wm.calls, before + 1);
  EXPECT_TRUE(h.panel->active());
  EXPECT_EQ(h.win->mode, "iconic");
  h.wm.wmRunning = true;
  h.clock.Advance(1s);
  h.panel->tick();
  EXPECT_FALSE(h.wm.skip[77]);
  EXPECT_FALSE(h.panel->active());
  EXPECT_EQ(h.win->mode, "hidden");
}

TEST(TaskbarButton, AnIdleTickDrawsNoIconAndRepaintsNothing) {
  harness h(true);
  h.wm.windows[77] = 4242;
  h.panel->setDesktopWindow({77, 4242});
  h.frame = {"running", 25, "#00C853"};
  h.panel->tick();
  ASSERT_EQ(h.win->icons, 1);
  const int minimisations = h.win->minimisations;
  const int calls = h.wm.calls;
  // Ten seconds is well past the one-second retry interval, so an unchanged call count shows that
  // a successful detach is not repeated.
  for (int i = 0; i < 40; ++i) {  // ten seconds of ticks, the frame unchanged
    h.clock.Advance(250ms);
    h.panel->tick();
  }
  EXPECT_EQ(h.win->icons, 1);
  EXPECT_EQ(h.win->invalidations, 0);
  EXPECT_EQ(h.win->minimisations, minimisations);
  EXPECT_EQ(h.wm.calls, calls);
  // A new percent draws one new icon, and still paints nothing.
  h.frame.Percent = 26;
  h.panel->tick();
  h.panel->tick();
  EXPECT_EQ(h.win->icons, 2);
  EXPECT_EQ(h.win->invalidations, 0);
}

TEST(TaskbarButton, ActivationsAreDebouncedAndOpenTheTransferPage) {
  harness h(true);
  h.wm.windows[77] = 4242;
  h.panel->setDesktopWindow({77, 4242});
  h.frame = {"running", 25, "#00C853"};
  h.panel->tick();
  h.panel->activated();
  h.clock.Advance(150ms);
  // A single click can arrive both as an activation and as a restore request; 150 ms after the
  // first, the second is ignored.
  h.panel->restoreRequested();
  h.runPosted();
  EXPECT_EQ(h.transfersOpened, 1);
  EXPECT_EQ(h.wm.activated, std::vector<uint64_t>{77});
  EXPECT_EQ(h.win->mode, "iconic");
  EXPECT_FALSE(h.panel->opened());
  // Now 250 ms after the accepted click but only 100 ms after the ignored one, so this passes only
  // if ignored events do not restart the waiting period.
  h.clock.Advance(100ms);
  h.panel->activated();
  h.runPosted();
  EXPECT_EQ(h.transfersOpened, 2);
}

TEST(TaskbarButton, ForeignWindowNewWindowManagerAndNewDesktopWindow) {
  harness h(true);
  h.wm.windows[77] = 999;  // the id belongs to another process
  h.panel->setDesktopWindow({77, 4242});
  h.frame = {"running", 5, "#00C853"};
  h.panel->tick();
  EXPECT_FALSE(h.panel->detached());
  // Uses contains because reading through operator[] would insert the key being tested for.
  EXPECT_FALSE(h.wm.skip.contains(77));

  h.wm.windows[78] = 4243;
  // Detaches at once, without waiting for a tick, since a running frame is already present.
  h.panel->setDesktopWindow({78, 4243});
  EXPECT_TRUE(h.wm.skip[78]);

  // A new window manager forgets the state: the panel re-syncs.
  h.wm.skip.clear();
  h.panel->windowManagerChanged();
  EXPECT_TRUE(h.wm.skip[78]);
  EXPECT_EQ(h.win->mode, "iconic");

  // Another desktop window: the old one gets its entry back first.
  h.wm.windows[79] = 4244;
  h.panel->setDesktopWindow({79, 4244});
  EXPECT_FALSE(h.wm.skip[78]);
  EXPECT_TRUE(h.wm.skip[79]);

  // The desktop window must get its entry back when the panel goes, or it would stay off the
  // taskbar with nothing standing in for it.
  h.panel->destroy();
  EXPECT_FALSE(h.wm.skip[79]);
}

}  // namespace
}  // namespace murvane::shell
