// The quick-send drag gesture and the drag probe. The mouse hook follows
// the configured button over the whole desktop (raw X input that only
// observes) and reports a gesture drag once the button, held with exactly
// the configured modifiers, has moved more than 11 pixels; the probe then
// sits under the pointer for at most 12 ticks of 30 ms, and only a drag
// that carries a file list over it opens the drop zone, drag-driven. The
// button's release lets a drag-driven zone hide 220 ms later.
//
// UI thread only: the hook procedure runs there (the raw reader only
// posts), and so do the three tray actions it and the probe post.
//
//   dragGesture g({.loop = loop, .screen = screen, .post = post, .zone = [&] { return zone; }});
//   auto stop = g.initDragProbe(port.makeDragProbe);
//   g.lowLevelMouseProc({platform::RawMouseEvent::Kind::press, 1});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "config/hotkeys.h"
#include "platform/drag_probe.h"
#include "platform/raw_mouse.h"
#include "platform/ui_loop.h"
#include "platform/ui_pointer.h"

namespace murvane::shell {

class dropZoneOverlay;

inline constexpr int kDragThreshold = 11;
inline constexpr int kProbeTicks = 12;
inline constexpr std::chrono::milliseconds kProbePeriod{30};

struct mouseHookState {
  uint64_t hookHandle = 0;
  config::HotkeySpec spec;
  bool btnDown = false;
  platform::Point downPt;
  bool dragVisible = false;
};

// The held modifiers are exactly the spec's.
[[nodiscard]] bool modifiersMatch(const config::HotkeySpec& spec, platform::KeyModifiers held);
// The X button of a gesture spec: 1 for "MouseLeft", 3 for "MouseRight", else 0.
[[nodiscard]] int gestureButton(const config::HotkeySpec& spec);

struct gestureDeps {
  platform::UiLoop& loop;
  const platform::PointerScreen& screen;
  // Queues an action for the UI thread (postUI).
  std::function<void(std::function<void()>)> post;
  // The drop zone, or null.
  std::function<dropZoneOverlay*()> zone;
};

class dragGesture {
 public:
  explicit dragGesture(gestureDeps deps);
  ~dragGesture();
  dragGesture(const dragGesture&) = delete;
  dragGesture& operator=(const dragGesture&) = delete;

  // The hook procedure: one raw button or motion event.
  void lowLevelMouseProc(const platform::RawMouseEvent& ev);

  // The tray's handling of a gesture drag's start and end and of the
  // probe's report (files: the dragged data offers a file list).
  void onDragStart();
  void onDragEnd();
  void onProbeReport(bool files);

  // Makes the probe; the returned function takes it down again. Without a
  // probe a gesture drag opens the zone directly.
  [[nodiscard]] std::function<void()> initDragProbe(const platform::DragProbeFactory& make);
  void moveDragProbe();
  void stopDragProbe();

  mouseHookState mouseHook;
  // The gesture is in force.
  bool legacyHotkeyActive = false;

  [[nodiscard]] int ticksLeft() const { return ticks_; }
  [[nodiscard]] bool probeRegistered() const { return probe_ != nullptr; }
  [[nodiscard]] platform::DragProbe* probe() const { return probe_.get(); }

 private:
  gestureDeps deps_;
  std::unique_ptr<platform::DragProbe> probe_;
  int ticks_ = 0;
  platform::UiLoop::TimerId probeTimer_ = 0;  // 31
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace murvane::shell
