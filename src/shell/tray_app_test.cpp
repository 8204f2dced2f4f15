// trayApp on the recording port: the posted-action queue, Run's life
// (before, during and after), call and its errors, the icon's clicks and
// menu, balloons and the notice.
#include "shell/tray_app.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/signals.h"

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;

struct trayRig {
  platform::RecordingTrayIcon* icon = nullptr;
  platform::RecordingDialogs* dialogs = nullptr;
  platform::RecordingToasts* toasts = nullptr;
  std::shared_ptr<std::vector<platform::RecordingWindow*>> windows =
      std::make_shared<std::vector<platform::RecordingWindow*>>();
  std::shared_ptr<trayApp> tray;
  std::thread ui;
  Status result = Ok();

  explicit trayRig(bool indicator = false) {
    uiPort port;
    port.loop = std::make_unique<platform::ManualUiLoop>();
    auto i = std::make_unique<platform::RecordingTrayIcon>();
    i->indicator = indicator;
    icon = i.get();
    port.icon = std::move(i);
    port.makeWindow = [w = windows](const platform::WindowOptions& o) {
      auto win = std::make_unique<platform::RecordingWindow>(o);
      w->push_back(win.get());
      return win;
    };
    port.screen = std::make_unique<platform::FixedScreen>(
        platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, 96);
    port.theme = std::make_unique<platform::FixedTheme>(false);
    auto d = std::make_unique<platform::RecordingDialogs>();
    dialogs = d.get();
    port.dialogs = std::move(d);
    auto t = std::make_unique<platform::RecordingToasts>();
    toasts = t.get();
    port.toasts = std::move(t);
    tray = std::make_shared<trayApp>(std::move(port), "Murvane · 启动中");
  }
  ~trayRig() { stop(); }

  void start() {
    ui = std::thread([this] { result = tray->Run(); });
    ASSERT_TRUE(tray->ready().WaitFor(5s));
  }
  void stop() {
    tray->Quit();
    if (ui.joinable()) ui.join();
  }
  // Runs fn on the UI thread and waits for it.
  void onUI(std::function<void()> fn) {
    Latch done;
    tray->postUI([&] {
      fn();
      done.Fire();
    });
    ASSERT_TRUE(done.WaitFor(5s));
  }
};

TEST(TrayApp, PostsFromManyThreadsRunOnceInOrder) {
  trayRig rig;
  rig.start();
  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::vector<int>> seen(kThreads);  // UI thread only
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) rig.tray->postUI([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& p : posters) p.join();
  rig.onUI([] {});
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(TrayApp, BeforeRunPostsAreDroppedAndAQuitEndsRunAtOnce) {
  trayRig rig;
  bool ran = false;
  rig.tray->postUI([&] { ran = true; });
  rig.tray->ShowNotification("t", "x");
  rig.tray->Quit();
  EXPECT_TRUE(rig.tray->Run().has_value());
  EXPECT_TRUE(rig.tray->stopped().Fired());
  EXPECT_FALSE(rig.tray->ready().Fired());
  EXPECT_FALSE(ran);
  EXPECT_EQ(rig.icon->shows, 0);
  EXPECT_TRUE(rig.toasts->all().empty());
}

TEST(TrayApp, RunMakesTheHiddenWindowAndTheIcon) {
  trayRig rig;
  rig.tray->cb.GetMenuState = [] {
    app::MenuState st;
    st.Connected = true;
    st.Tooltip = "Murvane · 纯局域网 · 发现 1 台其他设备";
    return st;
  };
  rig.start();
  rig.onUI([&] {
    ASSERT_FALSE(rig.windows->empty());
    auto* w = (*rig.windows)[0];
    EXPECT_EQ(w->options().title, "Murvane");
    EXPECT_EQ(w->options().wmClass, "MurvaneTrayWindowClass");
    EXPECT_FALSE(w->visible());
    EXPECT_TRUE(rig.icon->shown);
    EXPECT_TRUE(rig.icon->connected);
    EXPECT_EQ(rig.icon->tooltip, "Murvane · 纯局域网 · 发现 1 台其他设备");
    EXPECT_EQ(rig.icon->connectedImage.width, 32);
    EXPECT_EQ(rig.icon->menu.size(), 11u);
  });
  rig.stop();
  EXPECT_TRUE(rig.result.has_value());
  EXPECT_FALSE(rig.icon->shown);
  EXPECT_TRUE((*rig.windows)[0]->destroyed());
  EXPECT_TRUE(rig.tray->stopped().Fired());
  // After the quit body a post is dropped again.
  bool late = false;
  rig.tray->postUI([&] { late = true; });
  EXPECT_FALSE(late);
}

TEST(TrayApp, Calls) {
  trayRig rig;
  // No tray running yet: the action is dropped and the call answers.
  auto early = rig.tray->messageBox(Context::Background(), "t", "x", true);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(errNoAnswer()));

  rig.start();
  rig.onUI([&] {
    auto onUi = rig.tray->messageBox(Context::Background(), "t", "x", true);
    ASSERT_FALSE(onUi.has_value());
    EXPECT_TRUE(onUi.error().Is(errOnUIThread()));
    rig.dialogs->answerAtOnce = true;
    rig.dialogs->chosen = {"/tmp/a", "/tmp/b"};
  });
  EXPECT_TRUE(rig.tray->messageBox(Context::Background(), "Murvane", "请先选择文件", true));
  auto paths = rig.tray->pickFiles(Context::Background(), "  ");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  rig.onUI([&] {
    ASSERT_EQ(rig.dialogs->picks.size(), 1u);
    EXPECT_EQ(rig.dialogs->picks[0].title, "选择要发送的文件");
    ASSERT_EQ(rig.dialogs->picks[0].filters.size(), 2u);
    EXPECT_EQ(rig.dialogs->picks[0].filters[0].name, "所有文件 (*.*)");
    EXPECT_TRUE(platform::FileFilterMatches(rig.dialogs->picks[0].filters[0], "Makefile"));
    EXPECT_TRUE(platform::FileFilterMatches(rig.dialogs->picks[0].filters[1], "A.JPEG"));
    EXPECT_FALSE(platform::FileFilterMatches(rig.dialogs->picks[0].filters[1], "a.txt"));
    rig.dialogs->answerAtOnce = false;
  });
  // A dialog still open when the tray quits: the caller gets an error.
  std::optional<Result<std::vector<std::string>>> open;
  std::thread caller([&] { open = rig.tray->pickFiles(Context::Background(), "t"); });
  for (bool asked = false; !asked;) {
    rig.onUI([&] { asked = rig.dialogs->picks.size() == 2; });
  }
  rig.stop();
  caller.join();
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->has_value());
}

TEST(TrayApp, ClicksAndCommands) {
  trayRig rig;
  Latch home, selected;
  std::tuple<uint64_t, uint64_t, std::string> choice;
  rig.tray->cb.GetMenuState = [] {
    app::MenuState st;
    st.GroupGeneration = 9;
    app::TargetOption a, b;
    a.PeerVersion = 3, a.Number = 1, a.DeviceID = "b1", a.Name = "B&_x";
    b.PeerVersion = 4, b.Number = 2, b.DeviceID = "c2", b.Name = "C";
    st.Targets = {a, b};
    return st;
  };
  rig.tray->cb.OnSelectTarget = [&](uint64_t g, uint64_t v, const std::string& id) {
    choice = {g, v, id};
    selected.Fire();
  };
  rig.start();
  // Left click with OnHome unbound: the menu.
  rig.onUI([&] { rig.icon->events().activate(); });
  rig.onUI([&] { EXPECT_EQ(rig.icon->popups, 1); });
  rig.onUI([&] {
    const auto& device = rig.icon->menu[2].children[3];  // 1014, sep, b1, c2
    EXPECT_EQ(device.deviceId, "c2");
    rig.icon->events().command(device);
  });
  ASSERT_TRUE(selected.WaitFor(5s));
  EXPECT_EQ(choice, std::make_tuple(uint64_t{9}, uint64_t{4}, std::string("c2")));
  selected.Fire();
  Latch asked;
  rig.tray->cb.OnSelectTarget = [&](uint64_t g, uint64_t v, const std::string& id) {
    choice = {g, v, id};
    asked.Fire();
  };
  rig.onUI([&] { rig.icon->events().command(rig.icon->menu[2].children[0]); });
  ASSERT_TRUE(asked.WaitFor(5s));
  EXPECT_EQ(choice, std::make_tuple(uint64_t{9}, uint64_t{0}, std::string()));
  // Quit with OnQuit unbound: the icon goes and Run ends.
  rig.tray->postUI([&] { rig.icon->events().command({.id = kCmdQuit}); });
  rig.ui.join();
  EXPECT_FALSE(rig.icon->shown);
  EXPECT_TRUE(rig.tray->stopped().Fired());
}

TEST(TrayApp, IndicatorMenuOpensWithHomeAndIsBuiltWhenOpened) {
  trayRig rig(/*indicator=*/true);
  Latch home;
  int states = 0;
  rig.tray->cb.OnHome = [&] { home.Fire(); };
  rig.tray->cb.GetMenuState = [&] {
    ++states;
    app::MenuState st;
    st.GroupGeneration = static_cast<uint64_t>(states);
    return st;
  };
  rig.start();
  rig.onUI([&] {
    EXPECT_EQ(rig.icon->menu[0].text, "打开 Murvane");
    const int sets = rig.icon->menuSets;
    rig.icon->events().opening();
    EXPECT_EQ(rig.icon->menuSets, sets + 1);
    EXPECT_EQ(rig.tray->menuGroup(), static_cast<uint64_t>(states));
    rig.icon->events().command(rig.icon->menu[0]);
  });
  EXPECT_TRUE(home.WaitFor(5s));
}

TEST(TrayApp, StatusBalloonsAndNotice) {
  trayRig rig;
  rig.start();
  rig.tray->UpdateStatus(false, std::string(200, 't'));
  rig.tray->ShowNotification(std::string(70, 'T'), "");
  rig.tray->ShowNoOnlineDevices("Murvane 发送失败");
  rig.onUI([&] {
    EXPECT_FALSE(rig.icon->connected);
    EXPECT_EQ(rig.icon->tooltip, std::string(127, 't'));
    auto shown = rig.toasts->all();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].balloon);
    EXPECT_EQ(shown[0].title, std::string(63, 'T'));
    EXPECT_EQ(shown[0].text, "");
    ASSERT_EQ(rig.windows->size(), 2u);
    auto* notice = (*rig.windows)[1];
    EXPECT_EQ(notice->options().wmClass, "MurvaneNoOnlineDevices");
    EXPECT_TRUE(notice->visible());
    EXPECT_EQ(notice->placed(), (platform::Rect{1548, 918, 1908, 1028}));
  });
}

// Send notices go to the port, which decides their form, and leave the
// icon alone; a click reaches what start-up bound.
TEST(TrayApp, SendNoticesGoToThePortAndTheirClicksToTheBoundActivation) {
  trayRig rig;
  rig.start();
  const std::string key(32, 'a');
  EXPECT_FALSE(rig.toasts->Click(key)) << "nothing bound yet";
  std::vector<std::string> clicked;
  rig.tray->bindNoticeActivation([&](const std::string& k) { clicked.push_back(k); });
  const int shows = rig.icon->shows;
  rig.tray->ShowSendNotification("已送达", "Bee · 文件 1 项", false, key);
  rig.tray->ShowSendNotification("已送达", "", true, key);                      // empty body
  rig.tray->ShowSendNotification("已送达", std::string("a\0b", 3), true, key);  // a NUL
  rig.onUI([&] {
    auto shown = rig.toasts->all();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].balloon);
    EXPECT_EQ(shown[0].token, key);
    EXPECT_EQ(rig.icon->shows, shows) << "icon and tooltip untouched";
  });
  ASSERT_TRUE(rig.toasts->Click(key));
  EXPECT_EQ(clicked, std::vector<std::string>{key});
}

TEST(TrayApp, RunningTrayIsKnownWhileRunning) {
  trayRig rig;
  EXPECT_EQ(runningTray(), nullptr);
  rig.start();
  EXPECT_EQ(runningTray(), rig.tray);
  rig.stop();
  EXPECT_EQ(runningTray(), nullptr);
}

}  // namespace
}  // namespace murvane::shell
