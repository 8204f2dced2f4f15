// The file shortcut's guard and reader over a scripted selection source, a
// manual UI loop on a fake clock, and real files: what is sent, when the
// one notice shows, and when a request ends in silence.
#include "shell/selection_guard.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace murvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kWin = 0x1'0000'0042, kView = 7, kFocus = 8;

struct scriptedSource {
  std::map<uint64_t, selectionWindow> tree;  // the focus's way up
  std::vector<shellItem> items{{kWin, 1}};
  std::optional<shellItem> desktopItem;
  std::vector<std::optional<std::string>> selected;
  uint64_t front = kWin;
  std::map<uint64_t, std::function<void()>> watchers;
  uint64_t nextWatch = 0;
  int reads = 0;
  std::function<void()> onRead;  // after each read (a test moves something)

  shellSelection seam(bool desktop = false) {
    shellSelection s;
    s.focusedOrigin = [this, desktop](uint64_t w) {
      selectionOrigin o{w, 0, kFocus, 77, 1, desktop};
      return bindSelectionView(o, [this](uint64_t h) {
        auto it = tree.find(h);
        return it == tree.end() ? selectionWindow{} : it->second;
      });
    };
    s.windows = [this] { return std::optional(items); };
    s.desktop = [this] { return desktopItem; };
    s.visibleView = [](const shellItem&) { return kView; };
    s.selectedItems = [this](const shellItem&) {
      ++reads;
      auto out = std::optional(selected);
      if (onRead) onRead();
      return out;
    };
    s.foreground = [this] { return front; };
    s.watch = [this](uint32_t, std::function<void()> fn) {
      watchers[++nextWatch] = std::move(fn);
      return nextWatch;
    };
    s.unwatch = [this](uint64_t h) { return watchers.erase(h) == 1; };
    return s;
  }
};

struct guardRig {
  FakeClock clock;
  platform::ManualUiLoop loop{clock};
  scriptedSource src;
  shellSelection seam;
  std::deque<std::function<void()>> posted, tasks;
  uint32_t latestInput = 1000;
  int notices = 0;
  std::vector<std::vector<std::string>> sent;
  std::function<void()> foregroundWatch;
  std::unique_ptr<selectionGuard> guard;
  fs::path dir;

  explicit guardRig(bool desktop = false) {
    dir = fs::temp_directory_path() / ("murvane-guard-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    src.tree[kFocus] = {kView, 77, "DirectUIHWND", true};
    src.tree[kView] = {kWin, 77, "SHELLDLL_DefView", true};
    src.selected = {file("a.txt"), file("b.txt")};
    seam = src.seam(desktop);
    loop.bindCurrentThread();
    guard = std::make_unique<selectionGuard>(guardDeps{
        .loop = loop,
        .clock = clock,
        .post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
        .go = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); },
        .source = &seam,
        .lastInputAtMost = [this](uint32_t t) { return inputAtMost(latestInput, t); },
        .isShell = [](uint64_t w) { return w == kWin; },
        .capture = [] { return false; },
        .watchForeground =
            [this](std::function<void()> fn) {
              foregroundWatch = std::move(fn);
              return uint64_t{1};
            },
        .unwatchForeground =
            [this](uint64_t) {
              foregroundWatch = nullptr;
              return true;
            },
        .send = [this](std::vector<std::string> p) { sent.push_back(std::move(p)); },
        .notice = [this] { ++notices; },
    });
  }
  ~guardRig() {
    guard.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string file(const std::string& name) {
    std::ofstream(dir / name) << name;
    return (dir / name).string();
  }
  // Runs posted steps and tasks until both queues are empty.
  void settle() {
    while (!posted.empty() || !tasks.empty()) {
      while (!posted.empty()) {
        auto fn = std::move(posted.front());
        posted.pop_front();
        fn();
      }
      if (!tasks.empty()) {
        auto fn = std::move(tasks.front());
        tasks.pop_front();
        fn();
      }
    }
  }
  void runPosted() {
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
};

TEST(SelectionGuard, AStableSelectionIsSentWholeAndInOrder) {
  guardRig r;
  r.guard->begin(kWin, 1000);
  r.settle();
  ASSERT_EQ(r.sent.size(), 1U);
  EXPECT_EQ(r.sent[0],
            (std::vector<std::string>{(r.dir / "a.txt").string(), (r.dir / "b.txt").string()}));
  EXPECT_EQ(r.notices, 0);
  EXPECT_EQ(r.src.reads, 2);  // read twice, compared
  EXPECT_FALSE(r.guard->pending());
  EXPECT_TRUE(r.src.watchers.empty());
  EXPECT_EQ(r.loop.activeTimers(), 0U);
}

TEST(SelectionGuard, EveryDoubtEndsInOneNotice) {
  struct tc {
    const char* name;
    std::function<void(guardRig&)> arrange;  // before the press
    std::function<void(guardRig&)> meddle;   // after the hooks are set, before the read
  } cases[] = {
      {"focus in a text box",
       [](guardRig& r) {
         r.src.tree[kFocus] = {kView, 77, "Edit", true};
       },
       nullptr},
      {"no file view on the way up",
       [](guardRig& r) {
         r.src.tree[kView] = {kWin, 77, "DirectUIHWND", true};
       },
       nullptr},
      {"a hidden window on the way", [](guardRig& r) { r.src.tree[kFocus].visible = false; },
       nullptr},
      {"input after the key", [](guardRig& r) { r.latestInput = 1001; }, nullptr},
      {"input during the wait", nullptr, [](guardRig& r) { r.latestInput = 1005; }},
      {"the active window changed", nullptr, [](guardRig& r) { r.foregroundWatch(); }},
      {"the selection changed", nullptr, [](guardRig& r) { r.src.watchers.begin()->second(); }},
      {"a virtual item", [](guardRig& r) { r.src.selected.push_back(std::nullopt); }, nullptr},
      {"a relative path", [](guardRig& r) { r.src.selected.push_back("rel/x.txt"); }, nullptr},
      {"a vanished path", nullptr, [](guardRig& r) { fs::remove(r.dir / "b.txt"); }},
      {"an empty selection", [](guardRig& r) { r.src.selected.clear(); }, nullptr},
      {"the front window changed during the read", nullptr, [](guardRig& r) { r.src.front = 99; }},
      {"the selection differs between the two reads", nullptr,
       [](guardRig& r) { r.src.onRead = [&r] { r.src.selected.pop_back(); }; }},
      {"two windows with the same low 32 bits",
       [](guardRig& r) {
         r.src.items.push_back({0x2'0000'0042, 2});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    guardRig r;
    if (c.arrange) c.arrange(r);
    r.guard->begin(kWin, 1000);
    r.runPosted();  // the next step: hooks, then the read task
    if (c.meddle) c.meddle(r);
    r.settle();
    EXPECT_EQ(r.notices, 1) << c.name;
    EXPECT_TRUE(r.sent.empty()) << c.name;
    EXPECT_FALSE(r.guard->pending()) << c.name;
  }
}

TEST(SelectionGuard, ASecondPressDuringAReadStopsTheFirstSilentlyAndIsRefused) {
  guardRig r;
  r.guard->begin(kWin, 1000);
  r.runPosted();
  ASSERT_TRUE(r.guard->reading());
  r.guard->begin(kWin, 1000);
  EXPECT_EQ(r.notices, 1);  // the second
  r.settle();               // the first's result finds it stopped
  EXPECT_EQ(r.notices, 1);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_FALSE(r.guard->reading());
}

TEST(SelectionGuard, ASlowReadIsAnsweredByTheTimerAndItsLateResultIgnored) {
  guardRig r;
  r.guard->begin(kWin, 1000);
  r.runPosted();
  ASSERT_EQ(r.tasks.size(), 1U);
  r.clock.Advance(4500ms);
  r.loop.runPending();  // the 4 s timer fires
  r.runPosted();
  EXPECT_EQ(r.notices, 1);
  r.settle();  // the read comes back late
  EXPECT_EQ(r.notices, 1);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.loop.activeTimers(), 0U);
}

TEST(SelectionGuard, AStopFromOutsideEndsTheRequestInSilence) {
  guardRig r;
  r.guard->begin(kWin, 1000);
  EXPECT_TRUE(r.guard->stop());  // before its next step
  r.settle();
  r.guard->begin(kWin, 1000);
  r.runPosted();
  EXPECT_TRUE(r.guard->stop());  // during the read
  r.settle();
  EXPECT_EQ(r.notices, 0);
  EXPECT_TRUE(r.sent.empty());
}

TEST(SelectionReader, TheDesktopIsFoundThroughItsOwnItemNotTheWindows) {
  guardRig r(true);
  r.src.items.clear();  // no folder window lists the desktop
  r.src.desktopItem = shellItem{kWin, 9};
  r.guard->begin(kWin, 1000);
  r.settle();
  ASSERT_EQ(r.sent.size(), 1U);
  EXPECT_EQ(r.sent[0].size(), 2U);
}

TEST(SelectionReader, TheLatestInputComparesAsASigned32BitDifference) {
  EXPECT_TRUE(inputAtMost(1000, 1000));
  EXPECT_TRUE(inputAtMost(999, 1000));
  EXPECT_FALSE(inputAtMost(1001, 1000));
  EXPECT_FALSE(inputAtMost(5, 0xFFFF'FFF0U));  // after the server time wrapped
  EXPECT_TRUE(inputAtMost(0xFFFF'FFF0U, 5));
}

TEST(SelectionGuard, WithoutASourceThePressIsRefusedAtOnce) {
  FakeClock clock;
  platform::ManualUiLoop loop{clock};
  int notices = 0;
  int posts = 0;
  selectionGuard g(guardDeps{
      .loop = loop,
      .clock = clock,
      .post = [&](std::function<void()>) { ++posts; },
      .go = [](std::function<void()>) {},
      .source = nullptr,
      .lastInputAtMost = [](uint32_t) { return true; },
      .isShell = [](uint64_t) { return true; },
      .capture = [] { return false; },
      .watchForeground = nullptr,
      .unwatchForeground = nullptr,
      .send = nullptr,
      .notice = [&] { ++notices; },
  });
  g.begin(kWin, 1);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(posts, 0);
}

}  // namespace
}  // namespace murvane::shell
