// Screen: the monitor under the pointer and the display's dots per inch,
// read on the UI thread. X pixels are physical pixels, so one dpi serves
// every monitor: Xft.dpi (GTK's gtk-xft-dpi divided by 1024) when it is
// positive, else 96.
//
//   auto m = screen.pointerMonitor();   // nullopt: no monitor to be had
//   if (m) place(m->workArea, screen.dpi());
#pragma once

#include <optional>

#include "platform/ui_types.h"

namespace murvane::platform {

struct MonitorInfo {
  Rect geometry;
  Rect workArea;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

class Screen {
 public:
  virtual ~Screen() = default;
  [[nodiscard]] virtual std::optional<MonitorInfo> pointerMonitor() const = 0;
  [[nodiscard]] virtual int dpi() const = 0;
};

// GDK's monitors: the one at the pointer (gdk_display_get_monitor_at_point)
// and its work area.
class GtkScreen final : public Screen {
 public:
  [[nodiscard]] std::optional<MonitorInfo> pointerMonitor() const override;
  [[nodiscard]] int dpi() const override;
};

// Xft.dpi from gtk-xft-dpi (1024 units per dot); 0 or less gives 96.
[[nodiscard]] int DpiFromXftSetting(int gtkXftDpi);

class FixedScreen final : public Screen {
 public:
  FixedScreen(std::optional<MonitorInfo> monitor, int dpi) : monitor_(monitor), dpi_(dpi) {}
  [[nodiscard]] std::optional<MonitorInfo> pointerMonitor() const override { return monitor_; }
  [[nodiscard]] int dpi() const override { return dpi_; }
  void set(std::optional<MonitorInfo> monitor, int dpi) {
    monitor_ = monitor;
    dpi_ = dpi;
  }

 private:
  std::optional<MonitorInfo> monitor_;
  int dpi_;
};

}  // namespace murvane::platform
