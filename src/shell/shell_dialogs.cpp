// ShowMessageBox and PickFiles over the running tray or the GTK session.
#include "shell/shell_dialogs.h"

#include "core/context.h"
#include "core/log.h"
#include "platform/gtk_session.h"
#include "platform/ui_dialogs.h"
#include "shell/tray_app.h"

namespace murvane::shell {

void ShowMessageBox(const std::string& title, const std::string& text, bool error) {
  LogLine("message box: " + title + ": " + text);
  if (auto tray = runningTray()) {
    if (tray->port().loop->onUiThread()) {
      // The UI thread cannot wait on itself: shown, not waited for.
      tray->postUI(
          [tray, title, text, error] { tray->port().dialogs->message(title, text, error, [] {}); });
      return;
    }
    (void)tray->messageBox(Context::Background(), title, text, error);
    return;
  }
  if (platform::OnGtkThread()) {
    platform::RunMessageDialogNested(title, text, error);
  }
}

void startupAlert(const std::string& title, const std::string& text, bool error) {
  if (!runningTray()) {
    (void)platform::InitGtkX11();
  }
  ShowMessageBox(title, text, error);
}

Result<std::vector<std::string>> PickFiles(const std::string& title) {
  auto tray = runningTray();
  if (!tray) {
    return Fail("pick files: no ui thread");
  }
  return tray->pickFiles(Context::Background(), title);
}

}  // namespace murvane::shell
