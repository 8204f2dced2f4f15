// uiPort: every platform piece the GTK tray works through, handed in whole
// so that the same tray runs on the desktop (gtkPort) and on the recording
// implementations in tests. All of it is used on the UI thread only, but
// for the toasts, which may be called from any thread.
//
//   auto tray = std::make_shared<shell::trayApp>(shell::gtkPort(themeDir), "Murvane · 启动中");
#pragma once

#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "platform/global_keys.h"
#include "platform/toasts.h"
#include "platform/tray_icon.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_loop.h"
#include "platform/ui_screen.h"
#include "platform/ui_theme.h"
#include "platform/ui_window.h"
#include "shell/drop_port.h"
#include "shell/progress_panel.h"
#include "shell/selection_reader.h"

namespace murvane::shell {

struct uiPort {
  std::unique_ptr<platform::UiLoop> loop;
  std::unique_ptr<platform::TrayIcon> icon;
  platform::WindowFactory makeWindow;
  std::unique_ptr<platform::Screen> screen;
  std::unique_ptr<platform::SystemTheme> theme;
  std::unique_ptr<platform::Dialogs> dialogs;
  // Balloons and send notices; null: logged only.
  std::unique_ptr<platform::Toasts> toasts;
  Clock* clock = &SystemClock();
  // The drop zone and the quick-send gesture.
  dropPort drop;
  // The keyboard shortcuts' grabs and windows; null: no shortcuts.
  std::unique_ptr<platform::GlobalKeys> keys;
  // Where the file shortcut reads a selection; null: no reader here.
  std::unique_ptr<shellSelection> selection;
  // The progress panel: its window (unset: no panel), the desktop window's
  // taskbar entry, the window-manager watch and the delete confirmation.
  std::function<std::unique_ptr<panelWindow>(panelEvents)> makePanelWindow;
  std::function<std::unique_ptr<desktopTaskbar>()> makeTaskbar;
  std::function<std::function<void()>(std::function<void()>)> watchWindowManager;
  std::function<void(panelWindow*, int, std::function<void(bool)>)> confirmDelete;
};

// The GTK 3 / X11 pieces (GTK initialised on this thread); the indicator's
// images go to themeDir; toasts over the session bus when there is one.
[[nodiscard]] uiPort gtkPort(const std::filesystem::path& themeDir);

}  // namespace murvane::shell
