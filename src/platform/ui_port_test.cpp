// The UI port's GTK pieces for real: the loop's wakes and timers, a popup
// window as X sees it, PNG bytes, the file filters, and the theme read from
// an appearance portal stand-in on a private bus.
#include <glib.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "notify_server/notify_server.h"
#include "platform/canvas.h"
#include "platform/gtk_session.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_loop.h"
#include "platform/ui_theme.h"
#include "platform/ui_window.h"
#include "tray_host/tray_host.h"

// Xlib last: its macros (None, Status) would hide names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace murvane::platform {
namespace {

using namespace std::chrono_literals;

// Iterates the default main context until pred holds or limit passes.
template <class Pred>
bool spinUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
  // pred is tested before the deadline, so a condition that already holds succeeds even with a
  // zero limit. The iteration does not block, which lets the limit end the wait when no source is
  // ever ready; the sleep keeps the polling from using a whole core.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(GtkUiLoop, WakesRunTheHandlerOnTheLoopThreadMerged) {
  GtkUiLoop loop;
  std::atomic<int> handled{0};
  std::thread::id where;
  loop.setWakeHandler([&] {
    where = std::this_thread::get_id();
    // The handler runs inside run(), where depth_ is 1, so this quit() ends the running loop
    // instead of being kept for the next run().
    if (++handled == 1) loop.quit();
  });
  loop.bindCurrentThread();
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) loop.wake();
  });
  // Joining before run() makes the count exact: the first wake attaches the idle source, and the
  // other 999 find it pending and return.
  poster.join();
  EXPECT_TRUE(loop.onUiThread());
  loop.run();
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(handled.load(), 1);  // a thousand wakes while one was pending
}

TEST(GtkUiLoop, TimersRepeatUntilStoppedAndQuitBeforeRunReturns) {
  GtkUiLoop loop;
  int fired = 0;
  UiLoop::TimerId id = 0;
  // id is captured by reference because it gets its value only after startTimer returns. The timer
  // cannot fire before that, since nothing iterates the context until run().
  id = loop.startTimer(5ms, [&] {
    if (++fired == 3) {
      // This frees the timer whose callback is running. The loop calls a copy of the function, so
      // the captured references are still there for the quit() that follows.
      loop.stopTimer(id);
      loop.quit();
    }
  });
  EXPECT_NE(id, 0u);
  loop.run();
  EXPECT_EQ(fired, 3);
  GtkUiLoop early;
  // With no run() active, quit() only sets quitting_, and run() checks that before it creates a
  // GMainLoop.
  early.quit();
  early.run();  // returns at once
}

TEST(Png, BytesAreThePixelsExactly) {
  // The second pixel is translucent to catch premultiplied output: 15 at alpha 77 would be stored
  // as 4 or 5 and come back as about 13 or 17.
  RgbaImage img{2, 1, {16, 185, 129, 255, 15, 23, 42, 77}};
  auto png = EncodePng(img);
  ASSERT_TRUE(png);
  int w = 0, h = 0, n = 0;
  unsigned char* back = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()),
                                              static_cast<int>(png->size()), &w, &h, &n, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8), img.pixels);
  stbi_image_free(back);
  // 2 x 2 RGBA pixels need 16 bytes, so three must be refused.
  EXPECT_FALSE(EncodePng(RgbaImage{2, 2, {1, 2, 3}}));
}

TEST(FileFilters, Match) {
  const FileFilter all{"所有文件 (*.*)", {}};
  const FileFilter media{"图片与视频", {"png", "webm"}};
  // An empty extension list matches every name, even one without an extension.
  EXPECT_TRUE(FileFilterMatches(all, "Makefile"));
  EXPECT_TRUE(FileFilterMatches(media, "a.PNG"));
  EXPECT_TRUE(FileFilterMatches(media, "clip.x.WebM"));
  // A bare "png" has no dot and so no extension; in the next case only the last extension, txt,
  // counts.
  EXPECT_FALSE(FileFilterMatches(media, "png"));
  EXPECT_FALSE(FileFilterMatches(media, "a.png.txt"));
}

TEST(GtkNativeWindow, PopupAsXSeesIt) {
  if (!InitGtkX11()) GTEST_SKIP() << "no display";
  GtkNativeWindow w(
      {.title = "", .wmName = "murvane", .wmClass = "MurvaneNoOnlineDevices", .popup = true});
  int paints = 0;
  w.setPainter([&](Canvas& c) {
    ++paints;
    c.fillRect({0, 0, 540, 165}, {247, 248, 250});
  });
  // Left, top, right, bottom: 640 - 100 and 215 - 50 give the 540 x 165 checked below.
  w.place({100, 50, 640, 215});
  w.setRoundShape(24);
  w.show();
  ASSERT_NE(w.xid(), 0u);
  EXPECT_TRUE(spinUntil([&] { return paints > 0; }));
  // A second connection reads what the X server holds, independent of GDK's own state. The wait
  // for a paint above comes first, so the window has been created and shown by then.
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
  XClassHint hint{};
  ASSERT_NE(XGetClassHint(d, w.xid(), &hint), 0);
  EXPECT_STREQ(hint.res_name, "murvane");
  EXPECT_STREQ(hint.res_class, "MurvaneNoOnlineDevices");
  // XGetClassHint allocates both strings, and the caller frees them.
  XFree(hint.res_name);
  XFree(hint.res_class);
  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(d, w.xid(), &a), 0);
  // Override-redirect keeps the window manager from placing or decorating the popup.
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.width, 540);
  EXPECT_EQ(a.height, 165);
  XCloseDisplay(d);
  bool destroyed = false;
  w.setOnDestroy([&] { destroyed = true; });
  w.hide();
  EXPECT_FALSE(w.visible());
  w.destroy();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(w.xid(), 0u);
}

TEST(PortalTheme, FollowsThePortalElseGtk) {
  if (!InitGtkX11()) GTEST_SKIP() << "no display";
  auto bus = notify::PrivateBus::Start();
  ASSERT_TRUE(bus);
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because setenv may invalidate the pointer getenv returned; before is used later only
  // for its null test.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  {
    // No portal on the bus: GTK's preference, light here.
    PortalTheme none;
    none.start();
    // There is no event to wait for when nothing should change, so the test gives the bus time and
    // then iterates the context for 500 ms with a predicate that never holds.
    std::this_thread::sleep_for(200ms);
    spinUntil([] { return false; }, 500ms);
    EXPECT_FALSE(none.dark());
  }
  auto portal = trayhost::Portal::Start((*bus)->address(), 1);
  ASSERT_TRUE(portal);
  PortalTheme theme;
  int changes = 0;
  theme.setOnChanged([&] { ++changes; });
  theme.start();
  EXPECT_TRUE(spinUntil([&] { return theme.dark(); }));
  // start() stores the GTK preference without a callback, so the one change counted is the
  // portal's answer turning light to dark.
  EXPECT_EQ(changes, 1);
  if (before != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace murvane::platform
