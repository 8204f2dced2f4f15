// GtkPointerScreen: the pointer and the keymap from the X server over GDK's
// own connection (the UI thread's), GDK's monitors, and GDK's change signals.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would hide the Status of our result types.
#undef Status

#include "platform/ui_pointer.h"

namespace murvane::platform {

namespace {

// Null without a default display, or when GDK runs on a backend other than X11, where the cast
// below would be invalid. pointer() then answers nullopt and modifiers() reports nothing held.
Display* xdisplay() {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return gdk_x11_display_get_xdisplay(d);
}

// right and bottom lie one past the last pixel: x 100 with width 540 gives right 640.
Rect toRect(const GdkRectangle& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

// XQueryKeymap fills 256 bits, one per keycode: code 37 is bit 5 of keys[4]. XKeysymToKeycode
// gives 0 for a keysym that no key carries, which counts as not held.
bool keyDown(Display* d, const char keys[32], KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

}  // namespace

GtkPointerScreen::GtkPointerScreen() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen != nullptr) {
    // The swapped form passes this as the first argument, so one onChange(void*) serves signals
    // whose own parameters differ.
    g_signal_connect_swapped(screen, "monitors-changed", G_CALLBACK(&GtkPointerScreen::onChange),
                             this);
    g_signal_connect_swapped(screen, "size-changed", G_CALLBACK(&GtkPointerScreen::onChange), this);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect_swapped(settings, "notify::gtk-xft-dpi",
                             G_CALLBACK(&GtkPointerScreen::onChange), this);
  }
}

GtkPointerScreen::~GtkPointerScreen() {
  // The handlers hold a plain this, while the screen and the settings belong to GDK and GTK and
  // live on. Left connected, a later change would call into a destroyed object.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_handlers_disconnect_by_data(screen, this);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_handlers_disconnect_by_data(settings, this);
  }
}

void GtkPointerScreen::onChange(void* self) {
  auto* s = static_cast<GtkPointerScreen*>(self);
  if (s->changed_) s->changed_();
}

std::optional<Point> GtkPointerScreen::pointer() const {
  Display* d = xdisplay();
  if (d == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) == 0) {
    return std::nullopt;  // the pointer is on another screen
  }
  return Point{rx, ry};
}

KeyModifiers GtkPointerScreen::modifiers() const {
  Display* d = xdisplay();
  if (d == nullptr) return {};
  char keys[32] = {};
  // One snapshot serves all the lookups below, so the three flags describe the same moment.
  XQueryKeymap(d, keys);
  return {
      .ctrl = keyDown(d, keys, XK_Control_L) || keyDown(d, keys, XK_Control_R),
      .shift = keyDown(d, keys, XK_Shift_L) || keyDown(d, keys, XK_Shift_R),
      .alt = keyDown(d, keys, XK_Alt_L) || keyDown(d, keys, XK_Alt_R),
  };
}

std::optional<MonitorInfo> GtkPointerScreen::monitorAt(Point p) const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  // For a point outside every monitor GDK gives a nearby one.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, p.x, p.y);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  // An empty work area is answered as no monitor, so a returned workArea has positive width and
  // height.
  if (work.width <= 0 || work.height <= 0) return std::nullopt;
  return MonitorInfo{toRect(geometry), toRect(work)};
}

int GtkPointerScreen::dpi() const { return GtkScreen().dpi(); }

}  // namespace murvane::platform
