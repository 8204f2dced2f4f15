// Window: a native top-level window of the UI thread. The shell uses two
// kinds: the hidden owner window of the tray ("Murvane", never mapped) and
// popups such as the no-online notice (override-redirect, never focused,
// shaped, painted from a Canvas). Every call is made on the UI thread.
//
// GtkNativeWindow is the GTK 3 / X11 form; RecordingWindow keeps what was
// asked of it and paints into a display list on demand.
//
//   auto w = port.makeWindow({.wmClass = "MurvaneNoOnlineDevices", .popup = true});
//   w->setPainter([&](platform::Canvas& c) { notice.paint(c); });
//   w->place({1362, 897, 1902, 1062}); w->setRoundShape(24); w->show();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/canvas.h"
#include "platform/ui_types.h"

typedef struct _GtkWidget GtkWidget;

namespace murvane::platform {

struct WindowOptions {
  std::string title{};
  // WM_CLASS: the instance name, then the class.
  std::string wmName = "murvane";
  std::string wmClass{};
  // An override-redirect popup that never takes the keyboard focus, above
  // other windows; else an ordinary (here never shown) top-level window.
  bool popup = false;
};

class Window {
 public:
  virtual ~Window() = default;
  // Position and size on the screen, in pixels.
  virtual void place(const Rect& screen) = 0;
  // The window's shape: a rectangle of the current size with corners of
  // the given ellipse size (0: plain).
  virtual void setRoundShape(int ellipse) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  [[nodiscard]] virtual bool visible() const = 0;
  // Asks for a repaint through the painter.
  virtual void invalidate() = 0;
  virtual void setPainter(std::function<void(Canvas&)> painter) = 0;
  // The X window id; 0 while there is none.
  [[nodiscard]] virtual uint64_t xid() const = 0;
  // Destroys the window now; the destroy handler runs once, then the
  // window is gone (every other call does nothing).
  virtual void destroy() = 0;
  virtual void setOnDestroy(std::function<void()> fn) = 0;
};

using WindowFactory = std::function<std::unique_ptr<Window>(const WindowOptions&)>;

class GtkNativeWindow final : public Window {
 public:
  explicit GtkNativeWindow(const WindowOptions& options);
  ~GtkNativeWindow() override;
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  void place(const Rect& screen) override;
  void setRoundShape(int ellipse) override;
  void show() override;
  void hide() override;
  [[nodiscard]] bool visible() const override;
  void invalidate() override;
  void setPainter(std::function<void(Canvas&)> painter) override;
  [[nodiscard]] uint64_t xid() const override;

  void destroy() override;
  void setOnDestroy(std::function<void()> fn) override { onDestroy_ = std::move(fn); }

  // The GTK window, as the owner (transient parent) of later windows.
  [[nodiscard]] GtkWidget* widget() const { return widget_; }

 private:
  void applyShape();
  GtkWidget* widget_ = nullptr;
  std::function<void(Canvas&)> painter_;
  std::function<void()> onDestroy_;
  Rect place_;
  int ellipse_ = 0;
  bool popup_ = false;
};

class RecordingWindow final : public Window {
 public:
  explicit RecordingWindow(WindowOptions options) : options_(std::move(options)) {}
  void place(const Rect& screen) override { placed_ = screen; }
  void setRoundShape(int ellipse) override { ellipse_ = ellipse; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  [[nodiscard]] bool visible() const override { return visible_; }
  void invalidate() override { ++invalidations_; }
  void setPainter(std::function<void(Canvas&)> painter) override { painter_ = std::move(painter); }
  [[nodiscard]] uint64_t xid() const override { return 0; }
  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    visible_ = false;
    if (auto fn = std::move(onDestroy_)) fn();
  }
  void setOnDestroy(std::function<void()> fn) override { onDestroy_ = std::move(fn); }

  [[nodiscard]] bool destroyed() const { return destroyed_; }
  [[nodiscard]] const WindowOptions& options() const { return options_; }
  [[nodiscard]] const Rect& placed() const { return placed_; }
  [[nodiscard]] int ellipse() const { return ellipse_; }
  [[nodiscard]] int invalidations() const { return invalidations_; }
  // What a paint draws now.
  void paint(Canvas& canvas) const {
    if (painter_) painter_(canvas);
  }

 private:
  WindowOptions options_;
  Rect placed_;
  int ellipse_ = 0;
  bool visible_ = false;
  int invalidations_ = 0;
  bool destroyed_ = false;
  std::function<void(Canvas&)> painter_;
  std::function<void()> onDestroy_;
};

}  // namespace murvane::platform
