// The headless tray: the App of runs without a display.
//
// There is no icon, menu or drop zone. Run binds the calling thread as the
// UI thread, fires ready as it starts and runs posted actions in order
// until Quit; what a tray would show goes to the log instead: a balloon as
// "balloon: <title>" (never its text, which can preview received content),
// a status change as "tray status: <tooltip>". Send notices go to the
// desktop's notifications when a session bus is there, else to the log as
// a balloon; a click on one runs the bound notice activation. A Quit that
// comes before Run makes Run return at once.
//
//   auto tray = std::make_shared<app::headlessApp>(app::headlessOptions{});
//   cell.set(tray);
//   tray->Run();            // on the main thread, until tray->Quit()
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/startup/tray_app.h"
#include "platform/toasts.h"

namespace murvane::app {

struct headlessOptions {
  std::string tooltip;  // the first tooltip
  // The desktop notifications of send notices; null: logged as balloons.
  std::unique_ptr<platform::Toasts> toasts{};
};

class headlessApp final : public App {
 public:
  explicit headlessApp(headlessOptions options);
  ~headlessApp() override;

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

  // The state the UI thread keeps (read on the UI thread, or after Run).
  [[nodiscard]] std::string currentTooltip() const;
  [[nodiscard]] bool currentConnected() const;

 private:
  std::unique_ptr<platform::Toasts> toasts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool quit_ = false;
  std::string tooltip_;
  bool connected_ = false;
};

// A shown message box: "message box: <title>: <text>" in the log (on the
// standard error stream while no log file is open).
void ShowMessageBox(const std::string& title, const std::string& text, bool error);

// Whether a session bus can be reached: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus is a socket.
[[nodiscard]] bool sessionBusPresent();

}  // namespace murvane::app
