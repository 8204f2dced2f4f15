// The tray as a user meets it: the real murvane under Xvfb (1920 x 1080 at
// Xft.dpi 144) with a private session bus holding a recording notification
// server and a panel stand-in that speaks StatusNotifierItem and dbusmenu,
// paired with a headless murvane B ("B&_x", its default target); and the
// XEmbed form docked in trayer, driven with xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "notify_server/notify_server.h"
#include "paired_murvane.h"
#include "shell/tray_icons.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "tray_host/tray_host.h"
#include "tray_x11.h"

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;
using traytest::XDisplay;

// googletest takes ownership of the environment and sets it up before the first test. The pointer
// exists only so that the registration runs during static initialisation, ahead of RUN_ALL_TESTS.
const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr const char* kTrayer = "/usr/bin/trayer";
constexpr const char* kXdotool = "/usr/bin/xdotool";

// xdotool on the test's display (the test's own environment has none).
std::string xdotool(const std::string& display, const std::string& args) {
  // The shell splits args into words, so one call can chain several xdotool commands, as in
  // "mousemove 100 16 click 1". Errors go to /dev/null, and a failed command shows only in its
  // missing effect or empty output.
  const std::string cmd = "DISPLAY=" + display + " " + kXdotool + " " + args + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// A desktop: the display, its Xft.dpi, the private bus, the notification
// server, and (when asked) the panel and the appearance portal.
struct desktop {
  // Members are destroyed in reverse order: the held connection first, then the portal, panel and
  // notification server, then the bus they use, and the display last. Keep this order when adding
  // a member.
  testing::Xvfb x{"1920x1080x24"};
  std::unique_ptr<notify::PrivateBus> bus;
  std::unique_ptr<notify::Server> notices;
  std::unique_ptr<trayhost::Host> host;
  std::unique_ptr<trayhost::Portal> portal;
  // Held for the whole test: the server resets (dropping its resources)
  // when its last client goes.
  std::unique_ptr<XDisplay> held;

  // Stops at the first part that fails and returns false; the destructor takes down what was
  // already started. Without panel, host stays null, so such a test must not use it.
  bool Start(bool panel, std::optional<unsigned> colorScheme = std::nullopt) {
    if (!x.ok()) return false;
    held = std::make_unique<XDisplay>(x.display());
    if (!held->ok()) return false;
    // 144 dpi is 1.5 times the usual 96, and the sizes the tests expect include that factor: a
    // notice 360 x 110 at 96 dpi is 540 x 165 here. It is set before murvane is launched.
    held->SetXftDpi(144);
    auto b = notify::PrivateBus::Start();
    if (!b) return false;
    bus = std::move(*b);
    auto n = notify::Server::Start(bus->address(), {});
    if (!n) return false;
    notices = std::move(*n);
    if (panel) {
      auto h = trayhost::Host::Start(bus->address());
      if (!h) return false;
      host = std::move(*h);
    }
    // No value means no portal on the bus at all, which is a different case from a portal that
    // answers "no preference".
    if (colorScheme) {
      auto p = trayhost::Portal::Start(bus->address(), *colorScheme);
      if (!p) return false;
      portal = std::move(*p);
    }
    return true;
  }
  // Needs a successful Start, because it dereferences bus.
  [[nodiscard]] std::vector<std::string> env() const {
    return {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
  }
  // Notify calls whose arguments hold text.
  [[nodiscard]] std::vector<std::string> notifiesWith(const std::string& text) const {
    // Searches every call recorded since the server started, so a step that waits for a balloon
    // needs a text that no earlier step produced.
    std::vector<std::string> out;
    for (const auto& c : notices->Calls()) {
      if (c.method == "Notify" && c.args.find(text) != std::string::npos) out.push_back(c.args);
    }
    return out;
  }
};

struct pair {
  // "&" and "_" are the characters that menus commonly use to mark access keys, so B's name shows
  // up wrong in a label if its escaping is wrong.
  PairedDevice a{"win-a0000001", "A"};
  PairedDevice b{"win-b0000002", "B&_x"};
  bool Prepare() {
    if (!a.Prepare() || !b.Prepare()) return false;
    a.RouteTo(b, 1, "B&_x");
    b.RouteTo(a, 1, "A");
    // This makes B the checked entry of A's target menu. Tests that need further settings add them
    // between Prepare and Launch.
    a.settings["default_target_id"] = b.id;
    return true;
  }
};

// Only answers the question: GTEST_SKIP returns from the function it stands in, so it has to be
// written in the test body itself.
bool skipWithoutTools() { return !testing::Xvfb::Installed() || !fs::exists(kXdotool); }

// Top level only, with "-" for a separator, so that one comparison covers texts, order and
// grouping. Submenus are checked on their own.
std::vector<std::string> labels(const trayhost::MenuNode& menu) {
  std::vector<std::string> out;
  for (const auto& c : menu.children) out.push_back(c.type == "separator" ? "-" : c.label);
  return out;
}

// One run of A goes through all the steps, so notifications, log lines and registrations add up.
// Later steps therefore compare with a count taken before them or look for a text of their own.
TEST(TrayE2E, IndicatorIconMenuAndBalloons) {
  if (skipWithoutTools()) GTEST_SKIP() << "Xvfb or xdotool missing";
  desktop desk;
  ASSERT_TRUE(desk.Start(/*panel=*/true));
  pair p;
  ASSERT_TRUE(p.Prepare());
  // B gets neither the display nor the bus of the desktop, so the notifications recorded there are
  // not B's.
  ASSERT_TRUE(p.b.Launch());
  ASSERT_TRUE(p.a.Launch(desk.env())) << p.a.proc.Log();

  auto item = desk.host->WaitForItem(20s);
  ASSERT_TRUE(item) << p.a.proc.Log();
  const std::regex title("Murvane · 纯局域网 · 发现 \\d+ 台其他设备");
  std::string shown;
  EXPECT_TRUE(Eventually(
      [&] {
        shown = desk.host->Property("Title").value_or("");
        // regex_match needs the whole title to fit, while the number of devices is left open. A
        // property that is not there yet reads as "" and is simply polled again.
        return std::regex_match(shown, title);
      },
      20s))
      << shown;
  EXPECT_EQ(desk.host->Property("Id"), "murvane");
  EXPECT_EQ(desk.host->Property("Status"), "Active");
  EXPECT_EQ(desk.host->Property("Category"), "ApplicationStatus");
  auto themePath = desk.host->Property("IconThemePath");
  ASSERT_TRUE(themePath);
  EXPECT_EQ(desk.host->Property("IconName"), "murvane-connected");
  auto icon = traytest::ReadPng(*themePath + "/hicolor/32x32/apps/murvane-connected.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  // Two samples from one row: the green status dot at x = 26 and the dark ground at x = 30. A dot
  // that is missing, or wide enough to reach x = 30, fails one of them.
  EXPECT_EQ(icon->at(26, 26), (std::array<int, 4>{16, 185, 129, 255}));
  EXPECT_EQ(icon->at(30, 26), (std::array<int, 4>{15, 23, 42, 255}));

  // The start-up balloon: a notification of "Murvane" without action.
  ASSERT_TRUE(Eventually([&] { return !desk.notifiesWith("已就绪").empty(); }, 20s));
  const std::string ready = desk.notifiesWith("已就绪")[0];
  // rfind with position 0 is a prefix test: the application name is the first argument of Notify.
  // The "@as []" below is the empty list of actions in GVariant text form.
  EXPECT_EQ(ready.rfind("('Murvane',", 0), 0u) << ready;
  EXPECT_NE(ready.find("@as []"), std::string::npos) << ready;

  // The menu, as the panel opens it.
  auto menu = desk.host->OpenMenu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(labels(*menu), (std::vector<std::string>{
                               "打开 Murvane", "-", "正在传输…", "选择文件发送…", "默认发送目标",
                               "-", "开机自动启动", "显示配对二维码", "配置服务器与密钥…",
                               "打开接收文件夹", "清理缓存", "-", "退出 Murvane"}));
  // The result points into menu, so it can be used only as long as that copy of the menu lives.
  const auto* targets = trayhost::FindLabel(*menu, "默认发送目标");
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->children.size(), 1u);  // one device: no "多台设备时询问"
  const auto& device = targets->children[0];
  EXPECT_EQ(device.label.rfind("1 · B&_x · ", 0), 0u) << device.label;
  EXPECT_EQ(device.label.find("&&"), std::string::npos);
  EXPECT_EQ(device.toggleType, "checkmark");
  EXPECT_EQ(device.toggleState, 1);

  // Opening again changes nothing.
  const size_t balloons = p.a.proc.LogCount("balloon: ");
  auto again = desk.host->OpenMenu();
  ASSERT_TRUE(again);
  EXPECT_EQ(labels(*again), labels(*menu));
  // That something does not happen cannot be polled for, so a late balloon gets a fixed half
  // second to appear.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.a.proc.LogCount("balloon: "), balloons);

  // Autostart on: the balloon and the entry; the entry deleted by hand is
  // unchecked at the next opening.
  const fs::path entry = p.a.proc.home() / ".config" / "autostart" / "Murvane.desktop";
  const auto* autostart = trayhost::FindLabel(*again, "开机自动启动");
  ASSERT_TRUE(autostart);
  EXPECT_EQ(autostart->toggleState, 0);
  ASSERT_TRUE(desk.host->Click(autostart->id));
  EXPECT_TRUE(Eventually([&] { return !desk.notifiesWith("Murvane 开机自启已开启").empty(); }));
  // Checked without waiting, so the entry has to be on disk by the time its balloon is shown.
  EXPECT_TRUE(fs::exists(entry));
  auto on = desk.host->OpenMenu();
  ASSERT_TRUE(on);
  EXPECT_EQ(trayhost::FindLabel(*on, "开机自动启动")->toggleState, 1);
  fs::remove(entry);
  // The state has to come from the file at each opening: a remembered "on" would still show 1
  // here.
  auto off = desk.host->OpenMenu();
  ASSERT_TRUE(off);
  EXPECT_EQ(trayhost::FindLabel(*off, "开机自动启动")->toggleState, 0);

  // The device: the current target's balloon.
  ASSERT_TRUE(desk.host->Click(trayhost::FindLabel(*off, "默认发送目标")->children[0].id));
  // B was already the default target, so choosing it again must still give the balloon, with its
  // name unescaped.
  EXPECT_TRUE(Eventually([&] { return !desk.notifiesWith("当前发送目标：B&_x").empty(); }));

  // The pairing code asks the desktop window for its "pair" page.
  ASSERT_TRUE(desk.host->Click(trayhost::FindLabel(*off, "显示配对二维码")->id));
  EXPECT_TRUE(p.a.proc.WaitForLogLine("page=pair")) << p.a.proc.Log();

  // The panel restarts: the icon comes back.
  const int registered = desk.host->Registrations();
  desk.host->Stop();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(desk.host->Restart());
  // Compared with the count from before the stop, since the first registration would otherwise
  // satisfy the wait.
  EXPECT_TRUE(Eventually([&] { return desk.host->Registrations() > registered; }, 20s));
  EXPECT_TRUE(desk.host->WaitForItem(5s));
  EXPECT_TRUE(std::regex_match(desk.host->Property("Title").value_or(""), title));
  EXPECT_EQ(p.a.proc.Stop(), 0);
}

TEST(TrayE2E, NoOnlineNoticeAtThePointer) {
  if (skipWithoutTools()) GTEST_SKIP() << "Xvfb or xdotool missing";
  struct themeCase {
    std::optional<unsigned> colorScheme;
    std::array<int, 3> fill;
  };
  // Without a portal the light fill is expected; colour scheme 1, which means "prefer dark", gives
  // the dark one.
  const themeCase cases[] = {{std::nullopt, {247, 248, 250}}, {1u, {41, 43, 48}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colorScheme ? "portal dark" : "no portal");
    desktop desk;
    ASSERT_TRUE(desk.Start(/*panel=*/true, c.colorScheme));
    pair p;
    ASSERT_TRUE(p.Prepare());
    ASSERT_TRUE(p.b.Launch());
    // B has run once and is gone before A starts, so A has a default target that is configured but
    // offline.
    ASSERT_EQ(p.b.proc.Stop(), 0);  // B stopped
    ASSERT_TRUE(p.a.Launch(desk.env())) << p.a.proc.Log();
    ASSERT_TRUE(desk.host->WaitForItem(20s));
    // Waits for the start-up balloon, so that the send meets an A that has finished starting.
    ASSERT_TRUE(p.a.proc.WaitForLogLine("balloon: ")) << p.a.proc.Log();
    xdotool(desk.x.display(), "mousemove 1900 1060");
    const fs::path file = p.a.proc.home() / "f.txt";
    ASSERT_TRUE(WriteFileAtomic(file, "hello", 0600));
    EXPECT_EQ(p.a.proc.Launch({"--send", file.string()}), 0);

    XDisplay d(desk.x.display());
    std::optional<traytest::windowInfo> notice;
    ASSERT_TRUE(Eventually(
        [&] { return (notice = d.Viewable("MurvaneNoOnlineDevices", "murvane")).has_value(); },
        20s))
        << p.a.proc.Log();
    const auto seen = std::chrono::steady_clock::now();
    EXPECT_EQ(notice->width, 540);
    EXPECT_EQ(notice->height, 165);
    // The notice is kept 18 pixels (12 at 1.5 times) from the screen edges although the pointer is
    // nearer the corner: 1920 - 18 - 540 = 1362 and 1080 - 18 - 165 = 897.
    EXPECT_EQ(notice->x, 1362);
    EXPECT_EQ(notice->y, 897);
    EXPECT_TRUE(notice->overrideRedirect);
    // Painted once mapped (the first draw follows the map).
    std::array<int, 3> fill{};
    // The sample at (1862, 1037) lies inside the notice, 40 pixels from its right edge and 25 from
    // its bottom. The wait is short because the notice soon closes by itself.
    EXPECT_TRUE(
        Eventually([&] { return (fill = d.Pixel(1362 + 500, 897 + 140)) == c.fill; }, 1500ms))
        << fill[0] << "," << fill[1] << "," << fill[2];
    EXPECT_TRUE(Eventually([&] { return !d.Viewable("MurvaneNoOnlineDevices", "murvane"); }, 5s));
    // This is the real limit on the notice's life; the 5 s above only bounds the polling.
    EXPECT_LT(std::chrono::steady_clock::now() - seen, 3s);
    EXPECT_EQ(p.a.proc.Stop(), 0);
  }
}

TEST(TrayE2E, OfflineIconAndQuitFromTheMenu) {
  if (skipWithoutTools()) GTEST_SKIP() << "Xvfb or xdotool missing";
  desktop desk;
  ASSERT_TRUE(desk.Start(/*panel=*/true));
  pair p;
  ASSERT_TRUE(p.Prepare());
  // A refused connection on the loopback keeps A in its reconnecting state without any outside
  // network. B is never launched, hence exactly 0 devices in the title.
  p.a.settings["server_url"] = "https://127.0.0.1:9";  // nothing listens there
  p.a.settings["send_lan_only"] = true;
  ASSERT_TRUE(p.a.Launch(desk.env())) << p.a.proc.Log();
  ASSERT_TRUE(desk.host->WaitForItem(20s));
  std::string shown;
  EXPECT_TRUE(Eventually(
      [&] {
        shown = desk.host->Property("Title").value_or("");
        return shown == "Murvane · 公网重连中 · 默认仅局域网 · 发现 0 台其他设备";
      },
      30s))
      << shown;
  EXPECT_EQ(desk.host->Property("IconName"), "murvane-disconnected");
  auto icon = traytest::ReadPng(desk.host->Property("IconThemePath").value_or("") +
                                "/hicolor/32x32/apps/murvane-disconnected.png");
  ASSERT_TRUE(icon);
  // The amber dot over the exact offline tint of the application icon.
  EXPECT_EQ(icon->at(26, 26), (std::array<int, 4>{245, 158, 11, 255}));
  // Compares every pixel with the renderer's own output, which a wrong colour in the renderer
  // would pass; the fixed amber value above catches that.
  EXPECT_EQ(icon->rgba, shell::renderTrayIconRGBA(32, false).pixels);

  auto menu = desk.host->OpenMenu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(desk.host->Click(trayhost::FindLabel(*menu, "退出 Murvane")->id));
  // The log is counted only after the exit, so a second shutdown message would be seen too.
  EXPECT_EQ(p.a.proc.WaitExit(20s), 0);
  EXPECT_EQ(p.a.proc.LogCount("Murvane shutting down..."), 1u);
}

TEST(TrayE2E, StatusIconDockedInTrayer) {
  if (skipWithoutTools() || !fs::exists(kTrayer)) GTEST_SKIP() << "Xvfb, xdotool or trayer missing";
  desktop desk;
  // With no panel on the bus, murvane has to fall back to the XEmbed icon.
  ASSERT_TRUE(desk.Start(/*panel=*/false));
  const std::string display = "DISPLAY=" + desk.x.display();
  pid_t trayer = -1;
  {
    std::vector<std::string> args = {kTrayer, "--edge",        "top",  "--align",
                                     "right", "--width",       "10",   "--height",
                                     "32",    "--SetDockType", "false"};
    // argv and envp hold pointers into the strings of args and env, so those vectors must not
    // change or go away before posix_spawn. Both arrays end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {display, "HOME=/tmp", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&trayer, kTrayer, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  XDisplay d(desk.x.display());
  // The tray has to be there before murvane starts looking for one.
  ASSERT_TRUE(Eventually([&] { return !d.ByClass("Trayer").empty(); }, 10s));
  pair p;
  ASSERT_TRUE(p.Prepare());
  ASSERT_TRUE(p.a.Launch(desk.env())) << p.a.proc.Log();

  // The icon docks: its window is mapped inside trayer, not on the root.
  std::optional<traytest::windowInfo> icon;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& w : d.ByClass("murvane", "murvane")) {
          // Leaves out 1-pixel helper windows and popups, which can carry the same class.
          if (w.viewable && w.width > 1 && !w.overrideRedirect) icon = w;
        }
        return icon.has_value();
      },
      20s))
      << p.a.proc.Log();

  // The centre of the icon in screen coordinates: one 32 pixels wide at x = 1880 is clicked at
  // 1896.
  const std::string at =
      std::to_string(icon->x + icon->width / 2) + " " + std::to_string(icon->y + icon->height / 2);
  xdotool(desk.x.display(), "mousemove " + at + " click 1");
  EXPECT_TRUE(p.a.proc.WaitForLogLine("page=home")) << p.a.proc.Log();
  xdotool(desk.x.display(), "mousemove " + at + " click 3");
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& w : d.ByClass("Murvane", "murvane")) {
          // The height keeps a small popup, such as a tooltip, from passing for the menu.
          if (w.viewable && w.overrideRedirect && w.height > 100) return true;  // the menu
        }
        return false;
      },
      10s));
  xdotool(desk.x.display(), "key Escape");

  // "--send" alone: a message box "Murvane" until Return.
  int second = -3;
  // Launch returns only when the second process ends, which needs the Return sent below, so it
  // runs on its own thread. Use EXPECT, not ASSERT, until the join: leaving the test with the
  // thread still joinable would call std::terminate.
  std::thread launch([&] { second = p.a.proc.Launch({"--send"}, 30s); });
  std::optional<traytest::windowInfo> box;
  // The home click above opened the desktop window (1040 wide) of the same
  // class; the message box is the narrow one.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& w : d.ByClass("Murvane", "murvane")) {
          if (w.viewable && !w.overrideRedirect && w.width < 1000) box = w;
        }
        return box.has_value();
      },
      15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second, -3);  // still waiting for the user
  if (box) {
    // --sync waits until the box has the focus, so that Return does not go to the desktop window.
    xdotool(desk.x.display(), "windowfocus --sync " + std::to_string(box->id) + " key Return");
  }
  launch.join();
  EXPECT_EQ(second, 0);
  EXPECT_NE(p.a.proc.Output().find("message box: Murvane: 请先选择文件"), std::string::npos);

  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(p.a.proc.Stop(), 0);
  // The desktop window is still open at this point, and it must not hold up the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  ::kill(trayer, SIGTERM);
  ::waitpid(trayer, nullptr, 0);
}

}  // namespace
}  // namespace murvane::e2e
