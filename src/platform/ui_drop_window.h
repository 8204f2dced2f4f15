// DropWindow: a popup Window that also takes dropped files and reports a
// click or the Esc key, for the drop zone. Files come as the drag's
// "text/uri-list" text with the drop point in window pixels; the window
// finishes every drag itself once the handler returned, never asking the
// source to delete what it dragged.
//
// GtkDropWindow is the GTK 3 form (a GTK drag destination on a
// GTK_WINDOW_POPUP); RecordingDropWindow lets a test drop by hand.
//
//   auto w = makeDropWindow({.title = "发送至 Murvane", .wmClass = "...", .popup = true});
//   w->setDropEvents({.drop = [&](int x, int y, std::optional<std::string> uris) { ... }});
//   w->acceptFiles(true);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui_window.h"

namespace murvane::platform {

struct DropEvents {
  // A drop at (x, y); the uri list, or nullopt when none could be read.
  std::function<void(int x, int y, std::optional<std::string> uriList)> drop;
  // A mouse button went down on the window.
  std::function<void()> buttonPress;
  // Esc was pressed while the window had the keyboard.
  std::function<void()> escape;
};

class DropWindow : public Window {
 public:
  virtual void setDropEvents(DropEvents events) = 0;
  // Whether the window is a drop target at all.
  virtual void acceptFiles(bool on) = 0;
};

using DropWindowFactory = std::function<std::unique_ptr<DropWindow>(const WindowOptions&)>;

class GtkDropWindow final : public DropWindow {
 public:
  explicit GtkDropWindow(const WindowOptions& options);
  ~GtkDropWindow() override;
  GtkDropWindow(const GtkDropWindow&) = delete;
  GtkDropWindow& operator=(const GtkDropWindow&) = delete;

  void place(const Rect& screen) override { inner_.place(screen); }
  void setRoundShape(int ellipse) override { inner_.setRoundShape(ellipse); }
  void show() override { inner_.show(); }
  void hide() override { inner_.hide(); }
  [[nodiscard]] bool visible() const override { return inner_.visible(); }
  void invalidate() override { inner_.invalidate(); }
  void setPainter(std::function<void(Canvas&)> painter) override {
    inner_.setPainter(std::move(painter));
  }
  [[nodiscard]] uint64_t xid() const override { return inner_.xid(); }
  void destroy() override { inner_.destroy(); }
  void setOnDestroy(std::function<void()> fn) override { inner_.setOnDestroy(std::move(fn)); }

  void setDropEvents(DropEvents events) override { events_ = std::move(events); }
  void acceptFiles(bool on) override;

  struct handlers;

 private:
  GtkNativeWindow inner_;
  DropEvents events_;
  bool accepting_ = false;
  int dropX_ = 0;
  int dropY_ = 0;
};

class RecordingDropWindow final : public DropWindow {
 public:
  explicit RecordingDropWindow(WindowOptions options) : inner_(std::move(options)) {}
  void place(const Rect& screen) override { inner_.place(screen); }
  void setRoundShape(int ellipse) override { inner_.setRoundShape(ellipse); }
  void show() override { inner_.show(); }
  void hide() override { inner_.hide(); }
  [[nodiscard]] bool visible() const override { return inner_.visible(); }
  void invalidate() override { inner_.invalidate(); }
  void setPainter(std::function<void(Canvas&)> painter) override {
    inner_.setPainter(std::move(painter));
  }
  [[nodiscard]] uint64_t xid() const override { return 0; }
  void destroy() override { inner_.destroy(); }
  void setOnDestroy(std::function<void()> fn) override { inner_.setOnDestroy(std::move(fn)); }
  void setDropEvents(DropEvents events) override { events_ = std::move(events); }
  void acceptFiles(bool on) override { accepting_ = on; }

  // A drop as the window would deliver it; false when the window takes no
  // drops now (nothing is delivered then).
  bool drop(int x, int y, std::optional<std::string> uris) {
    if (!accepting_ || !events_.drop) return false;
    events_.drop(x, y, std::move(uris));
    return true;
  }
  void press() {
    if (events_.buttonPress) events_.buttonPress();
  }
  void escape() {
    if (events_.escape) events_.escape();
  }
  [[nodiscard]] bool accepting() const { return accepting_; }
  [[nodiscard]] const RecordingWindow& inner() const { return inner_; }

 private:
  RecordingWindow inner_;
  DropEvents events_;
  bool accepting_ = false;
};

}  // namespace murvane::platform
