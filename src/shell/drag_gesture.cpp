// The hook procedure, the tray's three gesture actions and the probe.
#include "shell/drag_gesture.h"

#include <cstdlib>

#include "shell/drop_zone.h"

namespace murvane::shell {

using platform::RawMouseEvent;

bool modifiersMatch(const config::HotkeySpec& spec, platform::KeyModifiers held) {
  return held.ctrl == spec.Ctrl && held.shift == spec.Shift && held.alt == spec.Alt;
}

int gestureButton(const config::HotkeySpec& spec) {
  if (spec.MouseButton == config::kMouseLeft) return 1;
  if (spec.MouseButton == config::kMouseRight) return 3;
  return 0;
}

dragGesture::dragGesture(gestureDeps deps) : deps_(std::move(deps)) {}

dragGesture::~dragGesture() {
  if (probeTimer_ != 0) deps_.loop.stopTimer(probeTimer_);
}

void dragGesture::lowLevelMouseProc(const RawMouseEvent& ev) {
  if (mouseHook.hookHandle == 0) return;
  const int button = gestureButton(mouseHook.spec);
  std::weak_ptr<int> life = life_;
  switch (ev.kind) {
    case RawMouseEvent::Kind::press:
      if (ev.button != button || button == 0) return;
      mouseHook.btnDown = true;
      mouseHook.downPt = deps_.screen.pointer().value_or(platform::Point{});
      mouseHook.dragVisible = false;
      return;
    case RawMouseEvent::Kind::motion: {
      if (!mouseHook.btnDown || mouseHook.dragVisible) return;
      if (!modifiersMatch(mouseHook.spec, deps_.screen.modifiers())) return;
      auto p = deps_.screen.pointer();
      if (!p) return;
      if (std::abs(p->x - mouseHook.downPt.x) > kDragThreshold ||
          std::abs(p->y - mouseHook.downPt.y) > kDragThreshold) {
        mouseHook.dragVisible = true;
        deps_.post([this, life] {
          if (life.lock()) onDragStart();
        });
      }
      return;
    }
    case RawMouseEvent::Kind::release:
      if (ev.button != button || button == 0) return;
      if (mouseHook.dragVisible) {
        mouseHook.dragVisible = false;
        deps_.post([this, life] {
          if (life.lock()) onDragEnd();
        });
      }
      mouseHook.btnDown = false;
      return;
  }
}

void dragGesture::onDragStart() {
  dropZoneOverlay* zone = deps_.zone ? deps_.zone() : nullptr;
  if (zone != nullptr && zone->previewing()) return;
  if (!legacyHotkeyActive || !mouseHook.btnDown) return;
  if (probe_) {
    ticks_ = kProbeTicks;
    moveDragProbe();
    if (probeTimer_ == 0) {
      probeTimer_ = deps_.loop.startTimer(kProbePeriod, [this] { moveDragProbe(); });
    }
    return;
  }
  if (zone != nullptr && zone->exists() && !zone->previewing()) zone->showPanel(true);
}

void dragGesture::onProbeReport(bool files) {
  const bool due = legacyHotkeyActive && ticks_ > 0 && mouseHook.btnDown && files;
  stopDragProbe();
  dropZoneOverlay* zone = deps_.zone ? deps_.zone() : nullptr;
  if (due && zone != nullptr && zone->exists() && !zone->previewing()) zone->showPanel(true);
}

void dragGesture::onDragEnd() {
  stopDragProbe();
  dropZoneOverlay* zone = deps_.zone ? deps_.zone() : nullptr;
  if (zone != nullptr && zone->visible() && zone->dragDriven())
    zone->scheduleAutoHide(kDragEndHideMs);
}

std::function<void()> dragGesture::initDragProbe(const platform::DragProbeFactory& make) {
  probe_ = make ? make() : nullptr;
  if (!probe_) return [] {};
  std::weak_ptr<int> life = life_;
  // The report comes inside the drag loop; it only posts, as a message would.
  probe_->setOnReport([this, life](bool files) {
    deps_.post([this, life, files] {
      if (life.lock()) onProbeReport(files);
    });
  });
  return [this, life] {
    if (!life.lock()) return;
    stopDragProbe();
    probe_.reset();
  };
}

void dragGesture::moveDragProbe() {
  if (!mouseHook.btnDown || ticks_ <= 0 || !probe_) {
    stopDragProbe();
    return;
  }
  --ticks_;
  auto p = deps_.screen.pointer();
  if (!p) return;
  probe_->moveTo(p->x - platform::kDragProbeSize / 2, p->y - platform::kDragProbeSize / 2);
}

void dragGesture::stopDragProbe() {
  if (probeTimer_ != 0) {
    deps_.loop.stopTimer(probeTimer_);
    probeTimer_ = 0;
  }
  ticks_ = 0;
  if (probe_) probe_->hide();
}

}  // namespace murvane::shell
