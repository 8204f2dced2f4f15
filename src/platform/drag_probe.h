// DragProbe: a 64 x 64 popup kept under the pointer for a moment after a
// gesture drag starts. It takes nothing dropped on it; the first time a
// drag carries data over it, it reports whether that data offers a file
// list ("text/uri-list"), so that only a file drag opens the drop zone.
// Sizes and places are physical pixels.
//
// GtkDragProbe is the GTK 3 form: nearly transparent (alpha 1/255) under a
// compositing manager, else opaque while it is up; RecordingDragProbe keeps
// what was asked and lets a test report.
//
//   probe->setOnReport([&](bool files) { ... });
//   probe->moveTo(x - 32, y - 32);    // shown, topmost, never focused
//   probe->hide();
#pragma once

#include <functional>
#include <memory>

namespace murvane::platform {

class DragProbe {
 public:
  virtual ~DragProbe() = default;
  // Shows the probe with its top-left corner at (x, y).
  virtual void moveTo(int x, int y) = 0;
  virtual void hide() = 0;
  // Called on the UI thread at a drag's first motion over the probe.
  virtual void setOnReport(std::function<void(bool files)> fn) = 0;
};

using DragProbeFactory = std::function<std::unique_ptr<DragProbe>()>;

inline constexpr int kDragProbeSize = 64;

class GtkDragProbe final : public DragProbe {
 public:
  GtkDragProbe();
  ~GtkDragProbe() override;
  GtkDragProbe(const GtkDragProbe&) = delete;
  GtkDragProbe& operator=(const GtkDragProbe&) = delete;

  void moveTo(int x, int y) override;
  void hide() override;
  void setOnReport(std::function<void(bool files)> fn) override { report_ = std::move(fn); }

  struct handlers;

 private:
  void* widget_ = nullptr;  // GtkWidget
  bool translucent_ = false;
  const void* lastDrag_ = nullptr;
  std::function<void(bool)> report_;
};

class RecordingDragProbe final : public DragProbe {
 public:
  void moveTo(int x, int y) override {
    ++moves;
    shown = true;
    lastX = x;
    lastY = y;
  }
  void hide() override { shown = false; }
  void setOnReport(std::function<void(bool files)> fn) override { report_ = std::move(fn); }
  void report(bool files) {
    if (report_) report_(files);
  }
  int moves = 0;
  bool shown = false;
  int lastX = 0, lastY = 0;

 private:
  std::function<void(bool)> report_;
};

}  // namespace murvane::platform
