// murvane: picks the implementations of this machine (the X11 clipboard
// when a display can be opened, else an in-memory one; the GTK tray when a
// display can be used, else the headless one; message boxes alike) and runs
// the application's entry, whose exit status it returns.
#include <string>
#include <vector>

#include "app/startup/startup.h"
#include "clipboard/win_clipboard.h"
#include "dialogs/native_dialogs.h"
#include "platform/notice_handler.h"
#include "shell/shell_dialogs.h"
#include "shell/shell_start.h"

int main(int argc, char** argv) {
  murvane::app::startupParts parts;
  parts.clipboard = [] { return murvane::clipboard::NewSystemClipboard(); };
  parts.forwardOverSockets = true;
  parts.registerNoticeHandler = [] {
    return murvane::platform::RegisterNoticeHandlerForCurrentUser();
  };
  // Called at step 28 on this thread, after the stop signals are blocked.
  parts.makeApp = [](const std::string& tooltip) { return murvane::shell::makeTrayApp(tooltip); };
  // The desktop tray's native dialogs; the headless tray keeps its stand-ins.
  parts.dialogs = [](murvane::app::App& tray, murvane::app::windowsSends& sends) {
    return murvane::dialogs::nativeDialogsFor(tray, sends);
  };
  parts.alert = [](const std::string& title, const std::string& text, bool error) {
    murvane::shell::startupAlert(title, text, error);
  };
  return murvane::app::runMurvane(std::vector<std::string>(argv + 1, argv + argc),
                                  std::move(parts));
}
