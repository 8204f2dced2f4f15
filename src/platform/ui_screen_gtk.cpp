// GtkScreen: GDK's monitor at the pointer and GTK's Xft dpi.
#include <gtk/gtk.h>

#include "platform/ui_screen.h"

namespace murvane::platform {

namespace {
Rect toRect(const GdkRectangle& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }
}  // namespace

int DpiFromXftSetting(int gtkXftDpi) {
  // GTK uses -1 for an unset dpi.
  if (gtkXftDpi <= 0) {
    return 96;
  }
  // Whole dots only: 98304 gives 96 and 196608 gives 192. A positive value below 1024 divides to 0
  // and falls back to 96.
  int dpi = gtkXftDpi / 1024;
  return dpi > 0 ? dpi : 96;
}

std::optional<MonitorInfo> GtkScreen::pointerMonitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  // Without a seat or pointer device the point stays (0, 0), so the monitor at the origin, or one
  // near it, is used instead of failing.
  if (pointer != nullptr) {
    gdk_device_get_position(pointer, nullptr, &x, &y);
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  return MonitorInfo{toRect(geometry), toRect(work)};
}

int GtkScreen::dpi() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return 96;
  gint value = 0;
  // The property is a gint; value must have exactly that type, as g_object_get writes through an
  // untyped pointer.
  g_object_get(settings, "gtk-xft-dpi", &value, nullptr);
  return DpiFromXftSetting(value);
}

}  // namespace murvane::platform
