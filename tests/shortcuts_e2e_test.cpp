// The keyboard shortcuts as a user meets them: the real murvane A under
// Xvfb with a private session bus and a recording notification server
// (balloons arrive as notifications), paired with a headless B (A's
// default target); keys are pressed with xdotool, another program's grabs
// and the active window are played by the test's own X connection.
#include <gtest/gtest.h>

#include <thread>

#include "notify_server/notify_server.h"
#include "paired_murvane.h"
#include "support/eventually.h"
#include "support/xvfb.h"
// Xlib last: its macros would hide names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kXclip = "/usr/bin/xclip";
constexpr const char* kFired = "shortcut fired: action ";

std::string sh(const std::string& display, const std::string& cmd) {
  const std::string full = "DISPLAY=" + display + " " + cmd + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

int lastXError = 0;
int recordXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

// The test's own client: another program's grabs and a plain window that
// it makes the active one.
struct otherClient {
  Display* d = nullptr;
  Window plain = 0;
  explicit otherClient(const std::string& display) {
    d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    XSetErrorHandler(recordXError);
    plain = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    XClassHint hint{const_cast<char*>("plain"), const_cast<char*>("Plain")};
    XSetClassHint(d, plain, &hint);
    XMapWindow(d, plain);
    XSync(d, False);
  }
  ~otherClient() {
    if (d != nullptr) XCloseDisplay(d);
  }
  KeyCode code(KeySym sym) const { return XKeysymToKeycode(d, sym); }
  // True when this client could grab the combination (it is let go again).
  bool canGrab(KeySym sym, unsigned mods) {
    lastXError = 0;
    XGrabKey(d, code(sym), mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    const bool ok = lastXError == 0;
    XUngrabKey(d, code(sym), mods, DefaultRootWindow(d));
    XSync(d, False);
    return ok;
  }
  bool hold(KeySym sym, unsigned mods) {
    lastXError = 0;
    XGrabKey(d, code(sym), mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    return lastXError == 0;
  }
  // Plays the window manager: the root's _NET_ACTIVE_WINDOW.
  void activate(Window w) {
    const unsigned long v = w;
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&v), 1);
    XSync(d, False);
  }
};

class ShortcutsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Xvfb::Installed() || !fs::exists(kXdotool) || !fs::exists(kXclip)) {
      GTEST_SKIP() << "Xvfb, xdotool or xclip";
    }
    ASSERT_TRUE(x_.ok());
    other_ = std::make_unique<otherClient>(x_.display());
    ASSERT_NE(other_->d, nullptr);
    auto b = notify::PrivateBus::Start();
    ASSERT_TRUE(b);
    bus_ = std::move(*b);
    auto n = notify::Server::Start(bus_->address(), {});
    ASSERT_TRUE(n);
    notices_ = std::move(*n);
    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    a_.RouteTo(b_, 1, "B");
    b_.RouteTo(a_, 1, "A");
    a_.settings["default_target_id"] = b_.id;
  }
  void TearDown() override {
    if (!IsSkipped()) sh(x_.display(), std::string(kXdotool) + " keyup ctrl keyup alt keyup c");
  }
  void Keys(const std::string& files, const std::string& clip, const std::string& pull,
            bool global) {
    a_.settings["files_key"] = files;
    a_.settings["clipboard_key"] = clip;
    a_.settings["pull_key"] = pull;
    a_.settings["hotkeys_global"] = global;
  }
  bool LaunchA() {
    return a_.Launch({"DISPLAY=" + x_.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
  }
  bool Ready() {
    return Eventually([&] { return !notifiesWith("已就绪").empty(); }, 30s);
  }
  std::vector<std::string> notifiesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& c : notices_->Calls()) {
      if (c.method == "Notify" && c.args.find(text) != std::string::npos) out.push_back(c.args);
    }
    return out;
  }
  void xdotool(const std::string& args) { sh(x_.display(), std::string(kXdotool) + " " + args); }
  void SetClipboard(const std::string& text) {
    // xclip stays to serve the selection until the display goes.
    const std::string cmd = "printf '%s' '" + text + "' | DISPLAY=" + x_.display() + " " + kXclip +
                            " -selection clipboard >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }

  testing::Xvfb x_{"1280x1024x24"};
  std::unique_ptr<otherClient> other_;
  std::unique_ptr<notify::PrivateBus> bus_;
  std::unique_ptr<notify::Server> notices_;
  PairedDevice a_{"win-a0000001", "A"};
  PairedDevice b_{"win-b0000002", "B"};
};

TEST_F(ShortcutsE2E, GlobalKeysAreGrabbedAndReachTheirActionsOncePerPress) {
  Keys("Ctrl+Alt+K", "Ctrl+Alt+C", "Ctrl+Alt+V", true);
  ASSERT_TRUE(b_.Launch());
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  ASSERT_TRUE(Ready()) << a_.proc.Log();
  EXPECT_EQ(a_.proc.LogCount("file selection reader not available on this desktop"), 1U);
  // The grabs are A's: another program cannot take them.
  for (KeySym k : {XK_k, XK_c, XK_v}) EXPECT_FALSE(other_->canGrab(k, ControlMask | Mod1Mask));
  EXPECT_TRUE(other_->canGrab(XK_c, ControlMask));

  other_->activate(other_->plain);
  SetClipboard("words from A");
  ASSERT_TRUE(Eventually(
      [&] {
        return sh(x_.display(), std::string(kXclip) + " -o -selection clipboard") == "words from A";
      },
      5s));
  xdotool("keydown ctrl keydown alt keydown c sleep 1.2 keyup c keyup alt keyup ctrl");
  ASSERT_TRUE(a_.proc.WaitForLogLine(std::string(kFired) + "1")) << a_.proc.Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a_.proc.LogCount(std::string(kFired) + "1"), 1U) << a_.proc.Log();
  // B has the text once, though the key was held past its repeat delay.
  EXPECT_TRUE(b_.proc.WaitForLogLine("delivery batch=")) << a_.proc.Log() << b_.proc.Log();
  EXPECT_TRUE(Eventually([&] { return !notifiesWith("B · 文本 1 项").empty(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b_.proc.LogCount("delivery batch="), 1U) << b_.proc.Log();

  xdotool("key ctrl+alt+v");
  EXPECT_TRUE(a_.proc.WaitForLogLine(std::string(kFired) + "2")) << a_.proc.Log();
  // The file key in a plain window: nothing at all.
  xdotool("key ctrl+alt+k");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a_.proc.LogCount(std::string(kFired) + "0"), 0U) << a_.proc.Log();
  EXPECT_TRUE(notifiesWith("未发送文件").empty());
  EXPECT_EQ(a_.proc.Stop(), 0);
}

TEST_F(ShortcutsE2E, LocalKeysAreGrabbedOnlyInAShellOrDesktopWindow) {
  Keys("Ctrl+Alt+K", "Ctrl+Alt+C", "", false);
  ASSERT_TRUE(b_.Launch());
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  ASSERT_TRUE(Ready()) << a_.proc.Log();
  other_->activate(other_->plain);
  std::this_thread::sleep_for(500ms);
  // A plain window in front: A holds nothing, the key goes to the window.
  EXPECT_TRUE(other_->canGrab(XK_c, ControlMask | Mod1Mask));
  SetClipboard("words from A");
  xdotool("key ctrl+alt+c");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a_.proc.LogCount(kFired), 0U) << a_.proc.Log();
  EXPECT_EQ(b_.proc.LogCount("delivery batch="), 0U) << b_.proc.Log();
  EXPECT_EQ(a_.proc.Stop(), 0);
}

TEST_F(ShortcutsE2E, StartUpReportsBadKeysAndKeepsTheGoodOne) {
  Keys("Ctrl+Alt+K", "Ctrl+C", "Ctrl+Alt+K", true);
  ASSERT_TRUE(b_.Launch());
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  ASSERT_TRUE(Eventually([&] { return !notifiesWith("快捷键未生效").empty(); }, 30s))
      << a_.proc.Log();
  const std::string shown = notifiesWith("快捷键未生效")[0];
  EXPECT_NE(shown.find("快捷键 \"Ctrl+C\": 不能占用常用编辑快捷键；快捷键 \"Ctrl+Alt+K\" "
                       "重复；请在设置中修改"),
            std::string::npos)
      << shown;
  EXPECT_FALSE(other_->canGrab(XK_k, ControlMask | Mod1Mask));
  EXPECT_EQ(a_.proc.Stop(), 0);
}

TEST_F(ShortcutsE2E, AKeyHeldByAnotherProgramLeavesNoneRegistered) {
  ASSERT_TRUE(other_->hold(XK_k, ControlMask | Mod1Mask));
  Keys("Ctrl+Alt+K", "Ctrl+Alt+C", "", true);
  ASSERT_TRUE(b_.Launch());
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  ASSERT_TRUE(Eventually([&] { return !notifiesWith("快捷键未生效").empty(); }, 30s))
      << a_.proc.Log();
  const std::string shown = notifiesWith("快捷键未生效")[0];
  EXPECT_NE(shown.find("快捷键已被占用或无法注册: BadAccess"), std::string::npos) << shown;
  EXPECT_NE(shown.find("；请在设置中修改"), std::string::npos) << shown;
  EXPECT_TRUE(other_->canGrab(XK_c, ControlMask | Mod1Mask));
  EXPECT_EQ(a_.proc.Stop(), 0);
}

}  // namespace
}  // namespace murvane::e2e
