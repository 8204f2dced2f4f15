// The no-online notice: a small borderless card in the bottom-right corner
// of the work area of the monitor under the pointer, shown for two seconds
// when a send or pull finds no device online. It never takes the focus
// (an override-redirect popup), is shaped with rounded corners, is painted
// from a display list, and is hidden, not destroyed, when its time is up;
// showing it again while it is up keeps it for two seconds from then.
//
// UI thread only; the tray owns it and destroys it at its clean-up.
//
//   offlineNotice notice({.loop = loop, .screen = screen, .makeWindow = make,
//                         .clock = clock, .dark = [] { return shell::DarkTheme("system"); },
//                         .icon = &appIcon});
//   notice.show("Murvane 发送失败");
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "platform/canvas.h"
#include "platform/ui_loop.h"
#include "platform/ui_screen.h"
#include "platform/ui_window.h"

namespace murvane::shell {

inline constexpr const char* kNoticeClass = "MurvaneNoOnlineDevices";
inline constexpr std::chrono::milliseconds kNoticeDuration{2000};

struct noticeDeps {
  platform::UiLoop& loop;
  const platform::Screen& screen;
  platform::WindowFactory makeWindow;
  Clock& clock;
  std::function<bool()> dark;
  const platform::RgbaImage* icon = nullptr;
};

class offlineNotice {
 public:
  explicit offlineNotice(noticeDeps deps);
  ~offlineNotice();
  offlineNotice(const offlineNotice&) = delete;
  offlineNotice& operator=(const offlineNotice&) = delete;

  // Places, paints and shows the notice; nothing without a monitor.
  void show(const std::string& title);
  // Draws the whole card at its current size.
  void paint(platform::Canvas& canvas) const;
  // Repaints with the palette of now (the desktop theme changed).
  void themeChanged();
  // The tray's clean-up.
  void destroy();

  [[nodiscard]] bool visible() const;
  [[nodiscard]] bool exists() const { return window_ != nullptr; }
  [[nodiscard]] int width() const { return w_; }
  [[nodiscard]] int height() const { return h_; }
  [[nodiscard]] int dpi() const { return dpi_; }
  [[nodiscard]] platform::Window* window() const { return window_.get(); }

 private:
  void onTimer();
  void setTimer(std::chrono::milliseconds period);
  void killTimer();

  noticeDeps deps_;
  std::unique_ptr<platform::Window> window_;
  std::string title_;
  int dpi_ = 96;
  int w_ = 0;
  int h_ = 0;
  bool dark_ = false;
  MonoTime until_{};
  platform::UiLoop::TimerId timer_ = 0;
};

}  // namespace murvane::shell
