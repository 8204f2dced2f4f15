// The shell's dialogs as the rest of the program calls them, from any
// thread: a message box and the file picker. Wherever GTK runs (the tray)
// they are shown on its UI thread through call; a message box where GTK is
// initialised but no tray runs yet (a second instance) runs in a nested
// loop on the caller's own thread; with no display at all it is only
// logged. Every message box is logged as "message box: <title>: <text>".
//
//   shell::ShowMessageBox("Murvane", "请先选择文件", true);   // until closed
//   auto paths = shell::PickFiles("");     // titled "选择要发送的文件"
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace murvane::shell {

void ShowMessageBox(const std::string& title, const std::string& text, bool error);

// Start-up's alert: GTK initialised on first use when a display is named
// (on the calling thread, after the stop signals are blocked), then
// ShowMessageBox.
void startupAlert(const std::string& title, const std::string& text, bool error);

// Several existing files; cancel gives no paths and no error. An error
// without a running tray.
[[nodiscard]] Result<std::vector<std::string>> PickFiles(const std::string& title);

}  // namespace murvane::shell
