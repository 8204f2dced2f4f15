// trayApp: the desktop tray, app::App on GTK. One UI thread (the thread that
// calls Run) owns every native window: a hidden owner window "Murvane", the
// notification icon and its menu, the no-online notice and the dialogs.
// Other threads reach it only through postUI, which queues an action and
// wakes the loop; call() runs an action there and waits for its answer.
//
// Life: constructed (posts are dropped), window created in Run (posts
// queue), ready once the icon is added, quitting once Quit's body ran
// (posts are dropped again), stopped when Run has returned. A Quit that
// comes before Run has created the window makes Run return at once after
// its clean-ups.
//
//   auto tray = std::make_shared<shell::trayApp>(shell::gtkPort(dir), tooltip);
//   tray->cb = callbacks;
//   tray->Run();                       // on the main thread, until Quit
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup/tray_app.h"
#include "core/context.h"
#include "shell/drag_gesture.h"
#include "shell/drop_zone.h"
#include "shell/offline_notice.h"
#include "shell/selection_guard.h"
#include "shell/shortcut_grabs.h"
#include "shell/shortcut_keys.h"
#include "shell/tray_menu.h"
#include "shell/ui_call.h"
#include "shell/ui_port.h"

namespace murvane::shell {

inline constexpr const char* kTrayWindowClass = "MurvaneTrayWindowClass";

class trayApp final : public app::App, public std::enable_shared_from_this<trayApp> {
 public:
  trayApp(uiPort port, std::string tooltip);
  ~trayApp() override;

  [[nodiscard]] Status Run() override;
  void postUI(std::function<void()> action) override;
  void Quit() override;

  void ShowNotification(const std::string& title, const std::string& text) override;
  void ShowSendNotification(const std::string& title, const std::string& text, bool sound,
                            const std::string& key) override;
  void UpdateStatus(bool connected, const std::string& tooltip) override;
  void SetHotkeyConfig(bool enabled, const std::string& hotkey) override;
  void RefreshDropTheme() override;
  void ShowDropZone() override;
  [[nodiscard]] Status ApplyShortcuts(const config::Config& cfg,
                                      std::function<Status()> save) override;
  [[nodiscard]] Status SetShortcutCapture(bool on) override;
  void SetDesktopWindow(uint64_t window, int64_t pid) override;
  void PreviewDropZone(const std::string& edge, int percent, bool on) override;
  void ShowNoOnlineDevices(const std::string& title) override;
  void bindNoticeActivation(std::function<void(const std::string& key)> activate) override;

  // Runs start on the UI thread and waits for the reply it completes, or
  // for ctx to end. An error when called on the UI thread, when the action
  // is dropped or never answers.
  template <class T>
  [[nodiscard]] Result<T> call(const Context& ctx, std::function<void(uiReply<T>)> start) {
    if (port_.loop->onUiThread()) return Fail(errOnUIThread());
    auto state = std::make_shared<replyState<T>>();
    postUI([start = std::move(start), reply = uiReply<T>(state)] { start(reply); });
    if (WaitAny({&state->done, &ctx.Done()}) != 0) {
      return Fail(ctx.Err().value_or(errNoAnswer()));
    }
    std::lock_guard lock(state->mu);
    return std::move(*state->value);
  }

  // A message box through call; returns when the user closed it.
  [[nodiscard]] Status messageBox(const Context& ctx, const std::string& title,
                                  const std::string& text, bool error);
  // The file chooser through call; cancel gives no paths and no error.
  [[nodiscard]] Result<std::vector<std::string>> pickFiles(const Context& ctx,
                                                           const std::string& title);

  // UI thread: what the menu's command id does, for the item the user saw.
  void handleCommand(int id, const platform::MenuItem& item);
  // UI thread: builds the menu and pops it up (the status icon's form).
  void showContextMenu();

  // The UI thread's state, for tests (read on the UI thread or after Run).
  [[nodiscard]] uint64_t menuGroup() const { return menuGroup_; }
  [[nodiscard]] const std::vector<app::TargetOption>& menuTargets() const { return menuTargets_; }
  [[nodiscard]] const offlineNotice* notice() const { return offline_.get(); }
  [[nodiscard]] bool currentConnected() const { return currentConnected_; }
  [[nodiscard]] const std::string& currentTooltip() const { return currentTooltip_; }
  [[nodiscard]] uiPort& port() { return port_; }

  // UI thread: installs, keeps or removes the quick-send gesture (also
  // called when a shortcut capture ends).
  [[nodiscard]] Status applyHotkeyOnUIThread(bool enabled, const std::string& hotkey);
  // The gesture's platform operations, each replaceable (staged changes
  // can be rolled back; tests make them fail). install gives a handle.
  struct hookOps {
    std::function<Result<uint64_t>(const config::HotkeySpec&)> install;
    std::function<Status(uint64_t)> remove;
  };
  [[nodiscard]] hookOps& mouseHookOps() { return hookOps_; }
  // The drop zone (null without one) and the gesture (null without a
  // pointer screen), UI thread only.
  [[nodiscard]] dropZoneOverlay* dropZone() const { return dropZone_.get(); }
  [[nodiscard]] dragGesture* gesture() const { return gesture_.get(); }
  // The raw-event connection: its latest server time serves code that
  // must name a recent time to the X server.
  [[nodiscard]] platform::RawMouse* rawMouse() const { return port_.drop.rawMouse.get(); }
  // The progress panel (null before Run's step 16 and after the clean-up).
  [[nodiscard]] progressPanel* panel() const { return panel_.get(); }

  // The keyboard shortcuts (UI thread only), their grabs (null without a
  // keyboard in the port) and the file shortcut's guard.
  [[nodiscard]] shortcutKeys& shortcuts() { return shortcuts_; }
  [[nodiscard]] keyGrabTable* grabs() const { return grabs_.get(); }
  [[nodiscard]] selectionGuard* guard() const { return guard_.get(); }
  // Runs fn on the UI thread and waits for its error; an error of its own
  // when the tray window does not exist, the tray quit, or when called on
  // the UI thread (which would wait for itself).
  [[nodiscard]] Status shortcutOnUI(std::function<Status()> fn);
  // UI thread: capture mode on or off.
  [[nodiscard]] Status setShortcutCaptureOnUI(bool on);
  // UI thread: the local hook's grabs follow the active window.
  void followActiveWindow();
  // The desktop window's record holds window and is still valid.
  [[nodiscard]] bool isDesktopWindow(uint64_t window) const;

 private:
  void drainUIActions();
  void quitBody();
  void onWindowDestroyed();
  void cleanupWindowHooksOnUIThread();
  void createDropZone();
  void bindMouseHookOps();
  void setUpShortcuts();
  void bindShortcuts();
  void cleanupShortcutsOnUIThread();
  void fireShortcut(int action, uint64_t window, uint32_t time);
  void onActiveWindowChanged();
  void addNotifyIcon();
  void modifyNotifyIcon();
  void buildMenu();
  void refreshMenuIfChanged();
  void balloon(const std::string& title, const std::string& text);
  void start(const std::function<void()>& fn) const;
  void connectIconEvents();
  // The progress panel (tray_panel.cpp).
  void createProgressPanel();
  void destroyProgressPanel();
  void openTransfers();
  void setDesktopWindowOnUIThread(uint64_t window, int64_t pid);

  uiPort port_;
  std::mutex mu_;  // guards the three flags and pending_
  bool windowCreated_ = false;
  bool closed_ = false;
  bool quitRequested_ = false;
  std::vector<std::function<void()>> pending_;

  // UI thread only.
  std::unique_ptr<platform::Window> window_;
  platform::RgbaImage iconApp_;
  platform::RgbaImage iconConnected_;
  platform::RgbaImage iconDisconnected_;
  std::unique_ptr<offlineNotice> offline_;
  bool currentConnected_ = false;
  std::string currentTooltip_;
  uint64_t menuGroup_ = 0;
  std::vector<app::TargetOption> menuTargets_;
  std::vector<platform::MenuItem> shownMenu_;
  std::unique_ptr<dragGesture> gesture_;
  std::unique_ptr<dropZoneOverlay> dropZone_;
  std::function<void()> stopDragProbe_;
  hookOps hookOps_;
  uint64_t nextHookHandle_ = 0;

  // Shortcuts: changes from other threads run one at a time.
  std::mutex shortcutMu_;
  shortcutKeys shortcuts_;
  std::unique_ptr<keyGrabTable> grabs_;
  std::unique_ptr<selectionGuard> guard_;
  std::map<uint64_t, std::function<void()>> activeWatchers_;  // UI thread
  uint64_t nextWatcher_ = 0;
  bool keysStarted_ = false;
  mutable std::mutex desktopMu_;
  uint64_t desktopWindow_ = 0;
  int64_t desktopPid_ = 0;
  std::unique_ptr<desktopTaskbar> taskbar_;
  std::unique_ptr<progressPanel> panel_;
  platform::UiLoop::TimerId panelTimer_ = 0;
  std::function<void()> stopWmWatch_;
  // The desktop window as the panel knows it (UI thread).
  desktopWindowRef panelDesktopWindow_{};
};

// The tray whose Run is active, or null.
[[nodiscard]] std::shared_ptr<trayApp> runningTray();

// The notice of the running tray; nothing without one.
void ShowNoOnlineDevices(const std::string& title);

}  // namespace murvane::shell
