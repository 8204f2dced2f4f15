// InitGtkX11: GDK's X11 backend only (a Wayland session still has its
// XWayland DISPLAY), gtk_init_check so that an unreachable display is an
// answer rather than the end of the process.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/gtk_session.h"

namespace murvane::platform {

namespace {
std::once_flag once;
std::atomic<bool> initialised{false};
std::atomic<std::thread::id> gtkThread{};
}  // namespace

bool InitGtkX11() {
  std::call_once(once, [] {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
      return;
    }
    ::setenv("GDK_BACKEND", "x11", 1);
    initialised = gtk_init_check(nullptr, nullptr) != FALSE;
    gtkThread = std::this_thread::get_id();
  });
  return initialised.load();
}

bool GtkInitialised() { return initialised.load(); }

bool OnGtkThread() { return initialised.load() && gtkThread.load() == std::this_thread::get_id(); }

}  // namespace murvane::platform
