// trayApp's life on the UI thread: the posted-action queue and its drain,
// Run's steps in order with their clean-ups, and the quit body.
#include "shell/tray_app.h"

#include <shared_mutex>

#include "core/log.h"
#include "shell/appearance.h"
#include "shell/layout.h"
#include "shell/tray_icons.h"

namespace murvane::shell {

namespace {

std::shared_mutex runningMu;
std::weak_ptr<trayApp> running;
const trayApp* runningRaw = nullptr;

// Runs fn when the scope ends, on every path.
template <class F>
struct onReturn {
  F fn;
  ~onReturn() { fn(); }
};
template <class F>
onReturn(F) -> onReturn<F>;

}  // namespace

const Error& errNoAnswer() {
  static const Error e("ui call ended without an answer");
  return e;
}

const Error& errOnUIThread() {
  static const Error e("ui call made on the ui thread");
  return e;
}

std::shared_ptr<trayApp> runningTray() {
  std::shared_lock lock(runningMu);
  return running.lock();
}

void ShowNoOnlineDevices(const std::string& title) {
  if (auto tray = runningTray()) tray->ShowNoOnlineDevices(title);
}

trayApp::trayApp(uiPort port, std::string tooltip)
    : port_(std::move(port)), currentTooltip_(std::move(tooltip)) {
  port_.loop->setWakeHandler([this] { drainUIActions(); });
  bindMouseHookOps();
  bindShortcuts();
}

trayApp::~trayApp() {
  // The raw reader forwards into this tray: no more of that.
  if (auto* raw = rawMouse()) raw->stopForwarding();
  // Actions never run: their replies answer with an error now.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(pending_);
  }
}

void trayApp::postUI(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    if (!windowCreated_ || closed_) {
      return;  // before the window, or after the quit body: dropped
    }
    pending_.push_back(std::move(action));
  }
  port_.loop->wake();
}

void trayApp::drainUIActions() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
      batch.swap(pending_);
    }
    for (auto& action : batch) {
      action();
    }
  }
}

void trayApp::Quit() {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    quitRequested_ = true;
    post = windowCreated_ && !closed_;
  }
  // A quit before the window exists is kept in quitRequested_: Run sees it.
  if (post) postUI([this] { quitBody(); });
}

void trayApp::quitBody() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  port_.icon->remove();
  if (window_) window_->destroy();
}

// The hidden window's destruction: the loop ends.
void trayApp::onWindowDestroyed() {
  cleanupWindowHooksOnUIThread();
  port_.loop->quit();
}

void trayApp::cleanupWindowHooksOnUIThread() {
  // The hook goes directly, not through the replaceable operation.
  if (gesture_ && gesture_->mouseHook.hookHandle != 0) {
    if (auto* raw = rawMouse()) raw->stopForwarding();
    gesture_->mouseHook = {};
  }
  cleanupShortcutsOnUIThread();
  destroyProgressPanel();
  if (offline_) offline_->destroy();
  if (dropZone_) {
    dropZone_->destroy();
    dropZone_.reset();
  }
}

Status trayApp::Run() {
  // 1. stopped on every path (the last clean-up).
  onReturn setStopped{[this] { stopped().Fire(); }};
  // 2. X pixels are physical already.
  enableMonitorDPI();
  // 3. This thread is the UI thread.
  port_.loop->bindCurrentThread();
  // 4. The running tray, cleared on return.
  {
    std::unique_lock lock(runningMu);
    running = weak_from_this();
    runningRaw = this;
  }
  onReturn clearRunning{[this] {
    std::unique_lock lock(runningMu);
    if (runningRaw == this) {
      running.reset();
      runningRaw = nullptr;
    }
  }};
  // 7. The three images, each through its icon resource.
  iconApp_ = createIconFromDIB(BuildAppIconDIBResource()).value_or(fallbackTrayIcon(32));
  iconConnected_ = createIconFromDIB(BuildIconDIBResource(true)).value_or(fallbackTrayIcon(32));
  iconDisconnected_ = createIconFromDIB(BuildIconDIBResource(false)).value_or(fallbackTrayIcon(32));
  port_.icon->setImages(iconConnected_, iconDisconnected_);
  // Actions that never ran (queued while quitting) are dropped at the end,
  // which answers their calls.
  onReturn dropPending{[this] {
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(pending_);
    }
  }};
  // 8–9. The hidden owner window, never mapped.
  window_ = port_.makeWindow ? port_.makeWindow({.title = "Murvane",
                                                 .wmName = "murvane",
                                                 .wmClass = kTrayWindowClass,
                                                 .popup = false})
                             : nullptr;
  if (!window_) {
    return Fail("create tray window: no display window");
  }
  window_->setOnDestroy([this] { onWindowDestroyed(); });
  onReturn destroyWindow{[this] {
    if (window_) {
      window_->setOnDestroy(nullptr);
      window_->destroy();
    }
  }};
  // 10. From here on postUI queues; a quit that came first ends Run now.
  {
    std::lock_guard lock(mu_);
    windowCreated_ = true;
    if (quitRequested_) {
      closed_ = true;
      return Ok();
    }
  }
  offline_ = std::make_unique<offlineNotice>(noticeDeps{
      .loop = *port_.loop,
      .screen = *port_.screen,
      .makeWindow = port_.makeWindow,
      .clock = *port_.clock,
      .dark = [] { return DarkTheme("system"); },
      .icon = &iconApp_,
  });
  onReturn destroyNotice{[this] { offline_.reset(); }};
  // 11–12. The drop zone and the drag probe.
  createDropZone();
  onReturn stopProbe{[this] {
    if (stopDragProbe_) stopDragProbe_();
    dropZone_.reset();
    gesture_.reset();
  }};
  // 13. The first state.
  bool gesture = false;
  std::string gestureText = config::kDefaultQuickSendHotkey.data();
  if (cb.GetMenuState) {
    app::MenuState st = cb.GetMenuState();
    currentConnected_ = st.Connected;
    if (!st.Tooltip.empty()) currentTooltip_ = st.Tooltip;
    gesture = st.HotkeyEnabled;
    if (!st.QuickSendHotkey.empty()) gestureText = st.QuickSendHotkey;
  }
  // 14. The gesture.
  if (auto st = applyHotkeyOnUIThread(gesture, gestureText); !st) {
    postUI([this, text = st.error().message()] { balloon("拖拽快捷键未生效", text); });
  }
  // 15. The shortcuts.
  setUpShortcuts();
  // 16. The progress panel. The desktop theme, followed from now on.
  createProgressPanel();
  port_.theme->setOnChanged([this] {
    setSystemDark(port_.theme->dark());
    if (offline_) offline_->themeChanged();
    if (dropZone_) dropZone_->settingsChanged();
  });
  port_.theme->start();
  setSystemDark(port_.theme->dark());
  // 17. The icon.
  connectIconEvents();
  addNotifyIcon();
  // 18.
  ready().Fire();
  // 19.
  port_.loop->run();
  // 20.
  cleanupWindowHooksOnUIThread();
  port_.icon->remove();
  // A dialog still open has no tray to answer to: its caller gets an error.
  port_.dialogs->closeAll();
  return Ok();
}

}  // namespace murvane::shell
