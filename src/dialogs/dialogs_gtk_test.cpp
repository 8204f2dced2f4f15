// The real dialogs under the virtual display: a GTK tray runs its loop on
// this process's main thread (the GTK thread) while a task asks for the
// picker or the channel dialog; the windows are found by their
// _NET_WM_NAME and driven with xdotool as a user would (keys, clicks).
// Skipped without Xvfb or xdotool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "dialogs/channel_dialog.h"
#include "dialogs/dialogs_test_util.h"
#include "dialogs/picker_dialog.h"
#include "platform/gtk_session.h"
#include "shell/tray_app.h"
#include "tests/support/shell.h"
#include "tests/support/xvfb.h"

namespace murvane::dialogs {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXdotool = "/usr/bin/xdotool";

std::string run(const std::string& args) {
  return murvane::testing::Shell(std::string(kXdotool) + " " + args + " 2>/dev/null");
}

// The first visible dialog window whose _NET_WM_NAME is exactly name,
// waited for up to 10 s (read with xprop, whatever the locales).
std::string findWindow(const std::string& name) {
  const std::string want = "_NET_WM_NAME(UTF8_STRING) = \"" + name + "\"";
  for (int i = 0; i < 200; ++i) {
    for (const char* cls : {"MurvanePicker", "MurvaneChannel"}) {
      const std::string ids = run(std::string("search --onlyvisible --class ") + cls);
      for (size_t at = 0; at < ids.size();) {
        const size_t nl = std::min(ids.find('\n', at), ids.size());
        const std::string id = ids.substr(at, nl - at);
        at = nl + 1;
        if (id.empty()) continue;
        const std::string prop = murvane::testing::Shell("LANG=C.UTF-8 /usr/bin/xprop -id " + id +
                                                         " _NET_WM_NAME 2>/dev/null");
        if (prop.rfind(want, 0) == 0) return id;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

std::pair<int, int> sizeOf(const std::string& id) {
  const std::string out = run("getwindowgeometry " + id);
  int w = 0, h = 0;
  if (auto at = out.find("Geometry: "); at != std::string::npos) {
    std::sscanf(out.c_str() + at + 10, "%dx%d", &w, &h);
  }
  return {w, h};
}

// A virtual display of this process's own, so that tests running beside
// it never take its keyboard focus; it lives as long as the process, as
// GTK's connection to it does.
bool usable() {
  if (!murvane::testing::Xvfb::Installed() || !std::filesystem::exists(kXdotool)) return false;
  // Servers starting at once may race for a display number: try again.
  static std::unique_ptr<murvane::testing::Xvfb> server = [] {
    std::unique_ptr<murvane::testing::Xvfb> s;
    for (int i = 0; i < 5 && (!s || !s->ok()); ++i) {
      s = std::make_unique<murvane::testing::Xvfb>("1280x1024x24");
    }
    return s;
  }();
  static const bool set = server->ok() && ::setenv("DISPLAY", server->display().c_str(), 1) == 0;
  return set && platform::InitGtkX11();
}

// A GTK tray on this thread with recording icon, theme and toasts.
struct gtkTray {
  std::shared_ptr<shell::trayApp> tray;
  std::shared_ptr<dialogHost> host;
  gtkTray() {
    shell::uiPort port;
    port.loop = std::make_unique<platform::GtkUiLoop>();
    port.icon = std::make_unique<platform::RecordingTrayIcon>();
    port.makeWindow = [](const platform::WindowOptions& o) {
      return std::make_unique<platform::GtkNativeWindow>(o);
    };
    port.screen = std::make_unique<platform::GtkScreen>();
    port.theme = std::make_unique<platform::FixedTheme>(false);
    port.dialogs = std::make_unique<platform::GtkDialogs>();
    tray = std::make_shared<shell::trayApp>(std::move(port), "Murvane");
    host = hostOf(tray);
  }
  // Runs the tray here while user acts on another thread, then quits it.
  void runWith(const std::function<void()>& user) {
    std::thread t([&] {
      if (tray->ready().WaitFor(10s)) user();
      tray->Quit();
    });
    EXPECT_TRUE(tray->Run().has_value());
    t.join();
  }
};

std::vector<app::pickerRow> threeRows() {
  std::vector<app::pickerRow> rows;
  for (int i = 1; i <= 3; ++i) {
    app::pickerRow r;
    r.ID = "device-10" + std::to_string(i);
    r.Label = "Device " + std::to_string(i);
    r.Number = i;
    r.Online = true;
    r.Platform = i == 2 ? "android" : "windows";
    rows.push_back(r);
  }
  return rows;
}

TEST(DialogsOnGtk, PickerShortcutClickAndEscape) {
  if (!usable()) GTEST_SKIP() << "no display or xdotool";
  gtkTray g;
  g.runWith([&] {
    struct tc {
      const char* what;
      std::function<void(const std::string& id)> act;
      pickResult want;
    } cases[] = {
        {"Ctrl+2", [](const std::string&) { run("key ctrl+2"); }, {"device-102", false}},
        {"Escape", [](const std::string&) { run("key Escape"); }, {"", false}},
        {"Tab, Space on the check box, Ctrl+3",
         [](const std::string&) {
           run("key Tab");
           run("key space");
           std::this_thread::sleep_for(200ms);
           run("key ctrl+3");
         },
         {"device-103", true}},
        {"a click on the first row",
         [](const std::string& id) {
           run("mousemove --window " + id + " 150 86");
           run("click 1");
         },
         {"device-101", false}},
    };
    for (const auto& c : cases) {
      std::optional<pickResult> got;
      std::thread task([&] { got = showPeerPicker(g.host, "选择接收设备", threeRows(), true); });
      const std::string id = findWindow("选择接收设备");
      ASSERT_FALSE(id.empty()) << c.what;
      const int rowsHeight = 3 * 24;
      EXPECT_EQ(sizeOf(id), (std::pair<int, int>{436, (rowsHeight + 68) * 2})) << c.what;
      run("windowfocus --sync " + id);
      c.act(id);
      task.join();
      EXPECT_EQ(got, c.want) << c.what;
    }
  });
}

TEST(DialogsOnGtk, OpenPickerIsAnsweredWhenTheTrayEnds) {
  if (!usable()) GTEST_SKIP() << "no display or xdotool";
  gtkTray g;
  std::optional<pickResult> got;
  std::thread task;
  g.runWith([&] {
    task = std::thread([&] { got = showPeerPicker(g.host, "选择接收设备", threeRows(), true); });
    EXPECT_FALSE(findWindow("选择接收设备").empty());
  });
  task.join();  // released by the loop's end, not left waiting
  EXPECT_EQ(got, (pickResult{"", false}));
}

TEST(DialogsOnGtk, ChannelDialogTabSpaceChoosesThePublicRoute) {
  if (!usable()) GTEST_SKIP() << "no display or xdotool";
  testing::storeRig cfg;
  app::windowsSends flow;
  flow.store = cfg.store.get();
  app::sendSelection sel;
  sel.auth = cfg.store->Network();
  sel.peer = "android-phone01";
  sel.promptDone = std::make_shared<Latch>();
  sel.closeOnce = std::make_shared<std::once_flag>();
  sel.choice = std::make_shared<std::optional<int>>();
  {
    std::lock_guard lock(flow.mu);
    sel.offer.ID = "3";
    sel.offer.Target = "Pixel · …hone01";
    sel.offer.CanWAN = true;
    sel.offer.Online = true;
    sel.offer.WANMask = 4;
    sel.offer.platform = "android";
    flow.pending = &sel;
  }
  gtkTray g;
  g.runWith([&] {
    ASSERT_TRUE(showSendChannel(g.host, flow, sel).has_value());
    const std::string id = findWindow("Murvane · 通过公网发送？");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(sizeOf(id), (std::pair<int, int>{372, 260}));
    run("windowfocus --sync " + id);
    run("key Tab");
    run("key space");
    EXPECT_TRUE(sel.promptDone->WaitFor(5s));
  });
  std::lock_guard lock(flow.mu);
  EXPECT_EQ(*sel.choice, 16);
  EXPECT_EQ(flow.pending, nullptr);
}

}  // namespace
}  // namespace murvane::dialogs
