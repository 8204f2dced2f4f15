// GdkGlobalKeys on the test's X display: a keycode for every key a
// shortcut may name, grabs in every lock state whose keys arrive through
// the filter (typed by xdotool), a combination another client holds
// refused with the server's text, and the facts of a window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/global_keys.h"
#include "platform/gtk_session.h"
// Xlib last: its macros would hide names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status

namespace murvane::platform {
namespace {

using namespace std::chrono_literals;

bool haveXdotool() { return access("/usr/bin/xdotool", X_OK) == 0; }

void xdotool(const std::string& args) {
  const std::string cmd = "/usr/bin/xdotool " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Runs GLib's loop until pred holds or 2 s pass.
template <class Pred>
bool pump(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(GlobalKeys, EveryShortcutKeyHasAKeysymAndAKeycode) {
  if (!InitGtkX11()) GTEST_SKIP() << "no display";
  GdkGlobalKeys keys;
  // The codes the shortcut parser gives: letters, digits, F1 to F12, the
  // navigation keys, the numeric pad and the US layout's punctuation.
  std::vector<uint32_t> codes;
  for (uint32_t c = 'A'; c <= 'Z'; ++c) codes.push_back(c);
  for (uint32_t c = '0'; c <= '9'; ++c) codes.push_back(c);
  for (uint32_t c = 0x70; c <= 0x7B; ++c) codes.push_back(c);
  for (uint32_t c = 0x20; c <= 0x28; ++c) codes.push_back(c);
  for (uint32_t c = 0x60; c <= 0x6F; ++c) {
    if (c != 0x6C) codes.push_back(c);
  }
  for (uint32_t c : {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE}) {
    codes.push_back(c);
  }
  for (uint32_t c : codes) {
    EXPECT_NE(keysymForVK(c), 0U) << c;
    EXPECT_NE(keys.keycodeForVK(c), 0U) << c;
  }
  EXPECT_EQ(keysymForVK(0x07), 0U);
  EXPECT_EQ(keys.keycodeForVK(0x07), 0U);
}

TEST(GlobalKeys, GrabbedKeysArriveInEveryLockStateAndAHeldOneIsRefused) {
  if (!InitGtkX11() || !haveXdotool()) GTEST_SKIP() << "no display or xdotool";
  GdkGlobalKeys keys;
  std::vector<KeyEvent> seen;
  ASSERT_TRUE(keys.start([&](const KeyEvent& e) { seen.push_back(e); }, [] {}));
  const uint32_t k = keys.keycodeForVK('K');
  ASSERT_TRUE(keys.grab(k, kModCtrl | kModAlt));
  xdotool("key ctrl+alt+k");
  ASSERT_TRUE(pump([&] { return seen.size() >= 2; }));
  EXPECT_TRUE(seen[0].press);
  EXPECT_EQ(seen[0].keycode, k);
  EXPECT_EQ(seen[0].mods, kModCtrl | kModAlt);
  EXPECT_NE(seen[0].time, 0U);
  EXPECT_FALSE(seen[1].press);
  // With NumLock on the combination still arrives, without the lock bit.
  seen.clear();
  xdotool("key Num_Lock key ctrl+alt+k key Num_Lock");
  ASSERT_TRUE(pump([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].mods, kModCtrl | kModAlt);

  // Another client holds Ctrl+Shift+K: refused with the server's text, and
  // none of the four variants is left grabbed.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, static_cast<int>(k), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  Status refused = keys.grab(k, kModCtrl | kModShift);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "BadAccess (attempt to access private resource denied)");
  XCloseDisplay(other);
  EXPECT_TRUE(keys.ungrab(k, kModCtrl | kModAlt));
  seen.clear();
  xdotool("key ctrl+alt+k");
  std::this_thread::sleep_for(200ms);
  pump([] { return false; });
  EXPECT_TRUE(seen.empty());
  keys.stop();
}

TEST(GlobalKeys, WindowFactsAndTheActiveWindow) {
  if (!InitGtkX11()) GTEST_SKIP() << "no display";
  GdkGlobalKeys keys;
  int changes = 0;
  ASSERT_TRUE(keys.start([](const KeyEvent&) {}, [&] { ++changes; }));
  Display* d = gdk_x11_get_default_xdisplay();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XClassHint hint{const_cast<char*>("thunar"), const_cast<char*>("Thunar")};
  XSetClassHint(d, w, &hint);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&desktop), 1);
  const unsigned long active = w;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(d, False);
  EXPECT_TRUE(pump([&] { return changes > 0; }));
  EXPECT_EQ(keys.activeWindow(), w);
  const WindowFacts f = keys.windowFacts(w);
  EXPECT_TRUE(f.exists);
  EXPECT_TRUE(f.desktopType);
  EXPECT_EQ(f.wmClass, "Thunar");
  ASSERT_TRUE(f.pid);
  EXPECT_EQ(*f.pid, ::getpid());
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_FALSE(keys.windowFacts(w).exists);  // gone: nothing, no X error
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XSync(d, False);
  keys.stop();
}

}  // namespace
}  // namespace murvane::platform
