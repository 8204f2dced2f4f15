// progressPanel: the one window behind transfer progress. While transfers
// run it sits minimised as a taskbar entry carrying the progress ring and
// stands in for the desktop window's own entry (which is taken off the
// taskbar meanwhile); a click on it opens the desktop window's transfer
// page. A tray without OnTransfers opens the panel's own list instead: a
// dark window at the bottom centre of the work area where transfers are
// selected, paused, resumed and deleted.
//
// Everything runs on the UI thread. The window and the desktop window's
// taskbar entry are reached through panelWindow and desktopTaskbar, so the
// same logic runs on X11 and on the recording forms in tests.
//
//   progressPanel panel(std::move(ports));
//   panel.init();                    // creates the window
//   every 250 ms: panel.tick();
//   panel.setDesktopWindow({xid, pid});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/tray_app.h"
#include "core/clock.h"
#include "platform/canvas.h"
#include "platform/ui_screen.h"
#include "shell/drop_paint.h"
#include "shell/progress_rows.h"

namespace murvane::shell {

inline constexpr int kProgressTickMs = 250;
inline constexpr const char* kProgressTitle = "Murvane · 正在传输";
inline constexpr const char* kProgressWindowClass = "MurvaneProgressPanel";

// The panel's own window: a normal top-level that may be mapped iconic.
class panelWindow {
 public:
  virtual ~panelWindow() = default;
  virtual void place(const platform::Rect& r) = 0;
  // Mapped iconic without taking focus: a taskbar entry only.
  virtual void showMinimized() = 0;
  // Withdrawn: off screen and off the taskbar.
  virtual void hide() = 0;
  // Deiconified, shown and given the focus.
  virtual void restore() = 0;
  virtual void invalidate() = 0;
  // The window's icon (the taskbar entry's picture).
  virtual void setIcon(const platform::RgbaImage& icon) = 0;
};

// The desktop window as its process reported it; zero when none.
struct desktopWindowRef {
  uint64_t window = 0;
  int64_t pid = 0;
  friend bool operator==(const desktopWindowRef&, const desktopWindowRef&) = default;
};

// The other process's taskbar entry, through the window manager.
class desktopTaskbar {
 public:
  virtual ~desktopTaskbar() = default;
  // The window exists and belongs to pid.
  [[nodiscard]] virtual bool valid(const desktopWindowRef& w) = 0;
  // Takes the entry off the taskbar (detached) or puts it back; false when
  // the window manager or the window did not take it.
  [[nodiscard]] virtual bool setDetached(const desktopWindowRef& w, bool detached) = 0;
  // Asks the window manager to bring the window to the front.
  virtual void activate(const desktopWindowRef& w) = 0;
  // The monitor the window is on; nullopt when it cannot be read.
  [[nodiscard]] virtual std::optional<platform::MonitorInfo> monitorOf(
      const desktopWindowRef& w) = 0;
};

// What the panel window reports, on the UI thread.
struct panelEvents {
  std::function<void()> activated;
  std::function<void()> deactivated;
  std::function<void()> restoreRequested;  // a deiconify or maximise request
  std::function<void()> closeRequested;
  std::function<void(int x, int y)> buttonReleased;  // window pixels
  std::function<void(int steps)> scrolled;           // positive: down
  std::function<void(platform::Canvas&)> paint;
};

struct progressPanelPorts {
  // Null result: the window could not be made; there is no panel.
  std::function<std::unique_ptr<panelWindow>(panelEvents events)> makeWindow;
  platform::Screen* screen = nullptr;
  Clock* clock = &SystemClock();
  desktopTaskbar* taskbar = nullptr;  // null: never detaches anything
  std::function<std::vector<transfer::View>()> snapshot;
  std::function<void(const std::vector<std::string>& ids, const std::string& state, bool whole)>
      apply;
  std::function<std::pair<app::TaskbarFrame, bool>()> taskbarFrame;
  // Empty: the panel opens its own list. Must not block: the tray starts
  // the application's handler on a task of its own.
  std::function<void()> onTransfers;
  // A modal yes/no box for deleting count transfers; answers later on the
  // UI thread, never blocking it.
  std::function<void(int count, std::function<void(bool yes)> answer)> confirm;
  // Runs an action on the UI thread later.
  std::function<void(std::function<void()>)> post;
};

class progressPanel {
 public:
  explicit progressPanel(progressPanelPorts ports);
  ~progressPanel();
  progressPanel(const progressPanel&) = delete;
  progressPanel& operator=(const progressPanel&) = delete;

  void init();
  void destroy();

  // The tray menu's "正在传输…" without OnTransfers.
  void open();
  void collapse();
  void position();
  void tick();
  void paint(platform::Canvas& canvas) const;
  // (x, y) in device-independent pixels.
  void click(int x, int y);
  void control(const std::vector<std::string>& ids, const std::string& state, bool confirm);

  // Window events.
  void activated();
  void deactivated();
  // A deiconify or maximise request.
  void restoreRequested();
  void closeRequested();
  // A button release at window pixels.
  void buttonReleased(int x, int y);
  // Positive: towards the end of the list.
  void scrolled(int steps);

  // Taskbar entry.
  void present(const app::TaskbarFrame& frame);
  [[nodiscard]] bool activateTransfer();
  void windowManagerChanged();
  void setDesktopWindow(const desktopWindowRef& w);

  // State, for tests and the window binding.
  [[nodiscard]] bool hasWindow() const { return window_ != nullptr; }
  [[nodiscard]] panelWindow* window() const { return window_.get(); }
  [[nodiscard]] bool opened() const { return opened_; }
  [[nodiscard]] bool active() const { return active_; }
  [[nodiscard]] bool confirming() const { return confirming_; }
  [[nodiscard]] bool detached() const { return detached_; }
  [[nodiscard]] int capacity() const { return capacity_; }
  [[nodiscard]] int scroll() const { return scroll_; }
  [[nodiscard]] int dpi() const { return dpi_; }
  [[nodiscard]] const platform::Rect& placed() const { return placed_; }
  [[nodiscard]] const std::vector<ProgressRow>& rows() const { return rows_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] size_t selectedCount() const { return selected_.size(); }
  [[nodiscard]] const app::TaskbarFrame& frame() const { return frame_; }

 private:
  [[nodiscard]] bool isProxy() const { return !opened_ && static_cast<bool>(ports_.onTransfers); }
  [[nodiscard]] bool desktopValid();
  void sync(bool detached);
  void setFrame(const app::TaskbarFrame& frame);
  void positionProxy();
  void closeButton();
  [[nodiscard]] std::vector<std::string> selectedIds() const;
  [[nodiscard]] bool selected(const std::string& key) const;

  progressPanelPorts ports_;
  // Cleared when the panel goes, so late answers of a dialog do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<panelWindow> window_;
  bool haveIcon_ = false;
  int percent_ = -1;
  int scroll_ = 0;
  int capacity_ = 1;
  int dpi_ = 0;
  dropFonts fonts_{};
  std::map<std::string, bool> selected_;
  std::vector<ProgressRow> rows_;
  bool active_ = false;
  bool opened_ = false;
  bool confirming_ = false;
  std::string detail_;
  std::string message_;
  platform::Rect placed_{};

  // The taskbar entry pair.
  app::TaskbarFrame frame_{};
  desktopWindowRef desktop_{};
  bool detached_ = false;
  bool haveLastClick_ = false;
  MonoTime lastClick_{};
  bool haveRetry_ = false;
  MonoTime retryAt_{};
};

}  // namespace murvane::shell
