// The tray application as the rest of the program sees it: the `App`
// interface (the notification icon, its menu, the drop zone, balloons and
// the UI thread they all run on), the nineteen `Callbacks` the tray calls,
// the menu's contents (`MenuState`, `TargetOption`), the taskbar button's
// progress frame (`TaskbarFrame`, `TaskbarProgress`) and `appCell`, the
// slot through which handlers built before the tray reach it.
//
// Every `App` method may be called from any thread: each posts its work to
// the UI thread. A handler reads the slot once and does nothing that needs
// the tray while the slot is empty.
//
//   app::appCell cell;                       // empty until the tray exists
//   if (auto a = cell.get()) a->ShowNotification("Murvane", "ready");
//   app::ShowNoOnlineDevices(cell, "Murvane 拉取失败");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/records/outbox.h"
#include "config/config.h"
#include "core/result.h"
#include "core/signals.h"
#include "transfer/task.h"

namespace murvane::app {

// What the taskbar button shows: State "" (nothing), "waiting", "running",
// "paused" or "reconnecting"; Percent 0..100; Color "#RRGGBB".
struct TaskbarFrame {
  std::string State;
  int Percent = 0;
  std::string Color;
  friend bool operator==(const TaskbarFrame&, const TaskbarFrame&) = default;
};

inline constexpr const char* kDefaultTaskbarColor = "#FF8A1F";

// The frame for the running, paused and done task samples. waiting: a send
// is still being set up. An unknown scope or a malformed colour falls back
// to "all" and the default colour together.
[[nodiscard]] TaskbarFrame TaskbarProgress(const std::vector<transfer::TaskbarSample>& samples,
                                           bool waiting, const std::string& scope,
                                           const std::string& color);

// One device of the tray menu's target list.
struct TargetOption {
  uint64_t PeerVersion = 0;
  int Number = 0;
  std::string DeviceID;
  std::string Name;
  std::string Platform;
  bool Online = false;
  bool LANFound = false;
  std::string Presence;
  bool Active = false;
  int Allowed = 0;
};

// What the tray menu shows; GroupGeneration and each PeerVersion come back
// with a choice so that a choice made on a stale menu can be refused.
struct MenuState {
  uint64_t GroupGeneration = 0;
  bool Connected = false;
  std::string Tooltip;
  std::string DefaultID;
  int DefaultAllowed = 0;
  std::vector<TargetOption> Targets;
  bool HotkeyEnabled = false;
  std::string QuickSendHotkey;
  bool AutoStart = false;
};

// The tray's callbacks. The tray starts each menu command (Quit included) on
// a task of its own; the queries (GetMenuState, GetKeys, TaskbarFrame,
// Outgoing) are called where the tray needs the answer.
struct Callbacks {
  std::function<Result<std::vector<PendingFile>>(const std::string& server)> Outgoing;
  std::function<void()> DiscoverLAN;
  std::function<MenuState()> GetMenuState;
  std::function<void()> OnPushClipboard;
  std::function<void()> OnPullClipboard;
  std::function<config::Config()> GetKeys;
  std::function<void()> OnPickFiles;
  std::function<void(uint64_t groupGeneration, uint64_t peerVersion, const std::string& id,
                     const std::vector<std::string>& paths)>
      OnDropFiles;
  std::function<void(const std::vector<std::string>& paths)> OnSendSelection;
  std::function<void(uint64_t groupGeneration, uint64_t peerVersion, const std::string& id)>
      OnSelectTarget;
  std::function<void()> OnShowQR;
  std::function<void()> OnHome;
  std::function<void()> OnTransfers;
  // false: no frame could be worked out now; the tray asks again later.
  std::function<std::pair<app::TaskbarFrame, bool>()> TaskbarFrame;
  std::function<void()> OnOpenConfig;
  std::function<void()> OnToggleAuto;
  std::function<void()> OnOpenCacheDir;
  std::function<void()> OnClearCache;
  std::function<void()> OnQuit;
};

// The tray. Implementations: the desktop shell, and the headless one that
// keeps runs without a display going.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  virtual ~App() = default;

  // Binds the calling thread as the UI thread, creates the tray, fires
  // ready and runs the loop until Quit ended it.
  [[nodiscard]] virtual Status Run() = 0;
  // Queues an action for the UI thread; dropped while the tray does not
  // exist.
  virtual void postUI(std::function<void()> action) = 0;
  // Removes the icon and ends the loop of Run.
  virtual void Quit() = 0;

  virtual void ShowNotification(const std::string& title, const std::string& text) = 0;
  // A send notice: title, text, sound flag and the notice key that a click
  // opens.
  virtual void ShowSendNotification(const std::string& title, const std::string& text, bool sound,
                                    const std::string& key) = 0;
  // The connected flag and the tooltip of the notification icon.
  virtual void UpdateStatus(bool connected, const std::string& tooltip) = 0;
  // Applies the quick-send gesture; a failure shows a balloon titled
  // "拖拽快捷键未生效".
  virtual void SetHotkeyConfig(bool enabled, const std::string& hotkey) = 0;
  // Re-reads the drop zone's settings and repaints it when it is visible.
  virtual void RefreshDropTheme() = 0;
  // Shows the drop zone, when the tray has one.
  virtual void ShowDropZone() = 0;
  // Applies the configuration's shortcuts around save (may be empty), so
  // that the saved file and the live registrations change together.
  [[nodiscard]] virtual Status ApplyShortcuts(const config::Config& cfg,
                                              std::function<Status()> save) = 0;
  // Capture mode: no shortcut fires while the settings page records one.
  [[nodiscard]] virtual Status SetShortcutCapture(bool on) = 0;
  // The desktop window whose taskbar button shows the progress frame.
  virtual void SetDesktopWindow(uint64_t window, int64_t pid) = 0;
  // The drop zone's placement preview at edge/percent; on false ends it.
  virtual void PreviewDropZone(const std::string& edge, int percent, bool on) = 0;
  // A notice near the cursor that no device is online.
  virtual void ShowNoOnlineDevices(const std::string& title) = 0;
  // What a click on a send notice runs, with the notice's key, on a task
  // of its own; start-up binds it before the tray goes into its slot. An
  // App whose notices cannot be clicked keeps this default, which drops it.
  virtual void bindNoticeActivation(std::function<void(const std::string& key)> activate) {
    (void)activate;
  }

  // Fired once the tray is up (by Run), and once it has stopped. Shared, so
  // that a task waiting for them may outlive its look at the slot.
  [[nodiscard]] Latch& ready() const { return *ready_; }
  [[nodiscard]] Latch& stopped() const { return *stopped_; }
  [[nodiscard]] const std::shared_ptr<Latch>& readySignal() const { return ready_; }
  [[nodiscard]] const std::shared_ptr<Latch>& stoppedSignal() const { return stopped_; }

  Callbacks cb;

 private:
  std::shared_ptr<Latch> ready_ = std::make_shared<Latch>();
  std::shared_ptr<Latch> stopped_ = std::make_shared<Latch>();
};

// The slot holding the tray. Readers get their own reference, so a tray
// removed from the slot stays alive for a caller that is using it.
class appCell {
 public:
  void set(std::shared_ptr<App> app);
  void clear();
  [[nodiscard]] std::shared_ptr<App> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<App> app_;
};

// ShowNoOnlineDevices of the tray in the slot; nothing before it exists.
void ShowNoOnlineDevices(const appCell& cell, const std::string& title);

// The phone pull's notice when no device is online: titled "Murvane 拉取失败".
void showNoPullDevices(const appCell& cell);

}  // namespace murvane::app
