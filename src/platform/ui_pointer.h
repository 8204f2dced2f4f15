// PointerScreen: what the drop zone and the drag gesture read of the
// pointer and the monitors on the UI thread: where the pointer is (also
// under another client's grab, such as a drag source's), which modifier
// keys are down, the monitor at a point with its work area, the display's
// dpi, and a signal when the monitors, the screen size or the dpi setting
// change.
//
// GtkPointerScreen asks the X server through GDK's own connection
// (XQueryPointer, XQueryKeymap) and GDK's monitors; ScriptedPointerScreen
// answers what a test set.
//
//   auto p = screen.pointer();                 // nullopt: no pointer to be had
//   auto m = p ? screen.monitorAt(*p) : std::nullopt;
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/ui_screen.h"
#include "platform/ui_types.h"

namespace murvane::platform {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Which of the three modifiers are held now (either side counts).
struct KeyModifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

class PointerScreen {
 public:
  virtual ~PointerScreen() = default;
  [[nodiscard]] virtual std::optional<Point> pointer() const = 0;
  [[nodiscard]] virtual KeyModifiers modifiers() const = 0;
  [[nodiscard]] virtual std::optional<MonitorInfo> monitorAt(Point p) const = 0;
  // Xft.dpi, or 96 without it.
  [[nodiscard]] virtual int dpi() const = 0;
  // Monitors, screen size or the dpi setting changed (UI thread).
  virtual void setOnChanged(std::function<void()> fn) = 0;
};

class GtkPointerScreen final : public PointerScreen {
 public:
  GtkPointerScreen();
  ~GtkPointerScreen() override;
  GtkPointerScreen(const GtkPointerScreen&) = delete;
  GtkPointerScreen& operator=(const GtkPointerScreen&) = delete;

  [[nodiscard]] std::optional<Point> pointer() const override;
  [[nodiscard]] KeyModifiers modifiers() const override;
  [[nodiscard]] std::optional<MonitorInfo> monitorAt(Point p) const override;
  [[nodiscard]] int dpi() const override;
  void setOnChanged(std::function<void()> fn) override { changed_ = std::move(fn); }

 private:
  static void onChange(void* self);
  std::function<void()> changed_;
};

// A test's screen: one or more monitors, a pointer and modifiers it sets.
class ScriptedPointerScreen final : public PointerScreen {
 public:
  [[nodiscard]] std::optional<Point> pointer() const override { return pointer_; }
  [[nodiscard]] KeyModifiers modifiers() const override { return mods_; }
  [[nodiscard]] std::optional<MonitorInfo> monitorAt(Point p) const override {
    if (!readable_) return std::nullopt;
    for (const auto& m : monitors_) {
      if (p.x >= m.geometry.left && p.x < m.geometry.right && p.y >= m.geometry.top &&
          p.y < m.geometry.bottom) {
        return m;
      }
    }
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
  }
  [[nodiscard]] int dpi() const override { return dpi_; }
  void setOnChanged(std::function<void()> fn) override { changed_ = std::move(fn); }

  std::vector<MonitorInfo> monitors_;
  std::optional<Point> pointer_;
  KeyModifiers mods_;
  int dpi_ = 96;
  bool readable_ = true;
  std::function<void()> changed_;
};

}  // namespace murvane::platform
