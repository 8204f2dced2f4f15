// The desktop window's taskbar entry through EWMH on GDK's X connection.
// The window belongs to another process and may vanish at any moment, so
// every read or change of it runs inside an X error trap: a BadWindow is
// then just "not valid" instead of ending the tray.
#include "shell/progress_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace murvane::shell {
namespace {

constexpr long kSourcePager = 2;  // source indication: a pager or taskbar
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;

// Reads one CARDINAL or WINDOW value; nullopt when absent or on an error.
std::optional<unsigned long> readLong(Display* dpy, ::Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc =
      XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &count, &after, &data);
  std::optional<unsigned long> out;
  if (rc == Success && actual == type && format == 32 && count == 1 && data != nullptr) {
    out = *reinterpret_cast<unsigned long*>(static_cast<void*>(data));
  }
  if (data != nullptr) XFree(data);
  return out;
}

class trap {
 public:
  explicit trap(GdkDisplay* d) : display_(d) { gdk_x11_display_error_trap_push(display_); }
  ~trap() {
    if (!popped_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  trap(const trap&) = delete;
  trap& operator=(const trap&) = delete;
  // True when an X error came since the trap was set.
  bool failed() {
    popped_ = true;
    return gdk_x11_display_error_trap_pop(display_) != 0;
  }

 private:
  GdkDisplay* display_;
  bool popped_ = false;
};

class x11DesktopTaskbar final : public desktopTaskbar {
 public:
  explicit x11DesktopTaskbar(GdkDisplay* display)
      : display_(display), dpy_(gdk_x11_display_get_xdisplay(display)) {}

  bool valid(const desktopWindowRef& w) override {
    if (w.window == 0 || w.pid == 0) return false;
    trap t(display_);
    auto pid = readLong(dpy_, static_cast<::Window>(w.window), atom("_NET_WM_PID"), XA_CARDINAL);
    XSync(dpy_, False);
    if (t.failed()) return false;
    return pid && static_cast<int64_t>(*pid) == w.pid;
  }

  bool setDetached(const desktopWindowRef& w, bool detached) override {
    if (!windowManagerRunning()) return false;
    trap t(display_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<::Window>(w.window);
    ev.xclient.message_type = atom("_NET_WM_STATE");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = detached ? kStateAdd : kStateRemove;
    ev.xclient.data.l[1] = static_cast<long>(atom("_NET_WM_STATE_SKIP_TASKBAR"));
    ev.xclient.data.l[2] = 0;
    ev.xclient.data.l[3] = kSourcePager;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    // The window must still exist: a message about a gone window is lost.
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy_, static_cast<::Window>(w.window), &attrs);
    XSync(dpy_, False);
    return !t.failed();
  }

  void activate(const desktopWindowRef& w) override {
    trap t(display_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<::Window>(w.window);
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = kSourcePager;
    ev.xclient.data.l[1] = static_cast<long>(gtk_get_current_event_time());
    ev.xclient.data.l[2] = 0;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(dpy_, False);
    (void)t.failed();
  }

  std::optional<platform::MonitorInfo> monitorOf(const desktopWindowRef& w) override {
    int x = 0;
    int y = 0;
    {
      trap t(display_);
      ::Window child = 0;
      XWindowAttributes attrs{};
      const bool ok =
          XGetWindowAttributes(dpy_, static_cast<::Window>(w.window), &attrs) != 0 &&
          XTranslateCoordinates(dpy_, static_cast<::Window>(w.window), DefaultRootWindow(dpy_),
                                attrs.width / 2, attrs.height / 2, &x, &y, &child) != 0;
      XSync(dpy_, False);
      if (t.failed() || !ok) return std::nullopt;
    }
    GdkMonitor* m = gdk_display_get_monitor_at_point(display_, x, y);
    if (m == nullptr) return std::nullopt;
    GdkRectangle g;
    GdkRectangle wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    return platform::MonitorInfo{{g.x, g.y, g.x + g.width, g.y + g.height},
                                 {wa.x, wa.y, wa.x + wa.width, wa.y + wa.height}};
  }

 private:
  Atom atom(const char* name) { return gdk_x11_get_xatom_by_name_for_display(display_, name); }

  // An EWMH window manager names its check window on the root, and the
  // check window names itself.
  bool windowManagerRunning() {
    trap t(display_);
    const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
    auto w = readLong(dpy_, DefaultRootWindow(dpy_), check, XA_WINDOW);
    std::optional<unsigned long> self;
    if (w) self = readLong(dpy_, static_cast<::Window>(*w), check, XA_WINDOW);
    XSync(dpy_, False);
    if (t.failed()) return false;
    return w && self && *w == *self;
  }

  GdkDisplay* display_;
  Display* dpy_;
};

struct wmWatch {
  std::function<void()> changed;
  Atom check = None;
};

GdkFilterReturn rootFilter(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* watch = static_cast<wmWatch*>(data);
  auto* ev = static_cast<XEvent*>(xev);
  if (ev->type == PropertyNotify && ev->xproperty.atom == watch->check && watch->changed) {
    watch->changed();
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

std::unique_ptr<desktopTaskbar> makeX11DesktopTaskbar() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_unique<x11DesktopTaskbar>(display);
}

std::function<void()> watchWindowManager(std::function<void()> changed) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return [] {};
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  auto* watch = new wmWatch{std::move(changed), gdk_x11_get_xatom_by_name_for_display(
                                                    display, "_NET_SUPPORTING_WM_CHECK")};
  gdk_window_add_filter(root, rootFilter, watch);
  return [root, watch] {
    gdk_window_remove_filter(root, rootFilter, watch);
    delete watch;
  };
}

}  // namespace murvane::shell
