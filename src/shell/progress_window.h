// The X11 forms behind the progress panel: its GTK window (a normal,
// undecorated top-level that can sit mapped iconic as a taskbar entry) and
// the desktop window's taskbar entry switched through EWMH.
//
//   ports.makeWindow = shell::makeGtkPanelWindow;
//   auto taskbar = shell::makeX11DesktopTaskbar();  // null without X11
#pragma once

#include <functional>
#include <memory>

#include "shell/progress_panel.h"

namespace murvane::shell {

// Null when the window cannot be made.
[[nodiscard]] std::unique_ptr<panelWindow> makeGtkPanelWindow(panelEvents events);

// The modal yes/no box before deleting count transfers, transient for the
// panel; answer runs from the box's response on the UI thread ("否" is the
// default), so the UI thread is never blocked.
void confirmDeleteGtk(panelWindow* owner, int count, std::function<void(bool yes)> answer);

// Over GDK's X connection; null when the default display is not X11.
[[nodiscard]] std::unique_ptr<desktopTaskbar> makeX11DesktopTaskbar();

// Calls changed whenever the root's window-manager check changes (a new
// window manager took over); the returned function stops watching (once).
[[nodiscard]] std::function<void()> watchWindowManager(std::function<void()> changed);

}  // namespace murvane::shell
