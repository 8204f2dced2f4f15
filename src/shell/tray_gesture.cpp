// trayApp's drop zone and quick-send gesture: making the zone and the
// probe at start-up, the gesture's install and remove operations over the
// raw mouse, applyHotkeyOnUIThread, and the zone's entry points, which
// only post.
#include "core/executor.h"
#include "core/log.h"
#include "shell/tray_app.h"

namespace murvane::shell {

void trayApp::createDropZone() {
  platform::PointerScreen* pointer = port_.drop.pointer.get();
  if (pointer == nullptr) return;  // no screen to place or follow anything on
  auto post = [this](std::function<void()> fn) { postUI(std::move(fn)); };
  gesture_ = std::make_unique<dragGesture>(gestureDeps{
      .loop = *port_.loop,
      .screen = *pointer,
      .post = post,
      .zone = [this] { return dropZone_.get(); },
  });
  auto zone = newDropZoneOverlay(
      dropZoneDeps{
          .loop = *port_.loop,
          .screen = *pointer,
          .cb = cb,
          .post = post,
          .go = [](std::function<void()> fn) { DefaultExecutor().Go(std::move(fn)); },
          .stopProbe =
              [this] {
                if (gesture_) gesture_->stopDragProbe();
              },
      },
      port_.drop.makeDropWindow);
  // Without a window the tray goes on without a zone, and says nothing.
  if (zone) dropZone_ = std::move(*zone);
  stopDragProbe_ = gesture_->initDragProbe(port_.drop.makeDragProbe);
  pointer->setOnChanged([this] {
    if (dropZone_) dropZone_->settingsChanged();
  });
}

void trayApp::bindMouseHookOps() {
  hookOps_.install = [this](const config::HotkeySpec& spec) -> Result<uint64_t> {
    platform::RawMouse* raw = rawMouse();
    if (raw == nullptr || !gesture_) return Fail("raw mouse events not available");
    if (auto st = raw->open(); !st) return Fail(st.error());
    raw->forward([this](std::function<void()> fn) { postUI(std::move(fn)); },
                 [this](platform::RawMouseEvent ev) {
                   if (gesture_) gesture_->lowLevelMouseProc(ev);
                 },
                 gestureButton(spec));
    return ++nextHookHandle_;
  };
  hookOps_.remove = [this](uint64_t) -> Status {
    if (auto* raw = rawMouse()) raw->stopForwarding();
    return Ok();
  };
}

Status trayApp::applyHotkeyOnUIThread(bool enabled, const std::string& hotkey) {
  // 1.
  if (!window_) return Fail("托盘尚未就绪");
  // 2. A shortcut capture has suspended the gesture; its end applies the
  // latest state.
  if (shortcuts_.st.capture) return Ok();
  if (!gesture_) {
    if (!enabled) return Ok();
    return Fail(Error("安装拖拽监听失败: raw mouse events not available"));
  }
  mouseHookState& hook = gesture_->mouseHook;
  // 3. Unchanged: the same canonical text is kept.
  if (enabled && gesture_->legacyHotkeyActive && hook.hookHandle != 0 &&
      hook.spec.IsDragTrigger() && hook.spec.Canonical() == hotkey) {
    return Ok();
  }
  // 4.
  gesture_->legacyHotkeyActive = false;
  if (hook.hookHandle != 0) {
    hook.spec = {};
    hook.btnDown = false;
  }
  // 5.
  if (hook.hookHandle != 0) {
    Status removed = hookOps_.remove ? hookOps_.remove(hook.hookHandle) : Ok();
    if (!removed) return Fail(Error::Wrap("卸载旧拖拽监听失败", removed.error()));
    hook = {};
  }
  // 6.
  if (dropZone_ && dropZone_->visible() && dropZone_->dragDriven()) dropZone_->hide();
  // 7.
  if (!enabled) return Ok();
  // 8. A text that does not parse silently means the default.
  auto spec = config::ParseHotkey(hotkey);
  if (!spec) spec = config::ParseHotkey(config::kDefaultQuickSendHotkey);
  if (!spec) return Fail(Error::Wrap("安装拖拽监听失败", spec.error()));
  // 9.
  Result<uint64_t> handle =
      hookOps_.install ? hookOps_.install(*spec) : Result<uint64_t>(Fail("no install operation"));
  if (!handle) return Fail(Error::Wrap("安装拖拽监听失败", handle.error()));
  hook = {};
  hook.hookHandle = *handle;
  hook.spec = *spec;
  gesture_->legacyHotkeyActive = true;
  return Ok();
}

void trayApp::ShowDropZone() {
  postUI([this] {
    if (dropZone_) dropZone_->show(false);
  });
}

void trayApp::PreviewDropZone(const std::string& edge, int percent, bool on) {
  postUI([this, edge, percent, on] {
    if (dropZone_) dropZone_->preview(edge, percent, on);
  });
}

void trayApp::RefreshDropTheme() {
  postUI([this] {
    if (!dropZone_ || !dropZone_->visible()) return;
    dropZone_->syncDropSettings(false);
    if (auto* w = dropZone_->window()) w->invalidate();
  });
}

}  // namespace murvane::shell
