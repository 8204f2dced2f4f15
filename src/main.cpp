// murvane: picks the implementations of this machine (the X11 clipboard
// when a display can be opened, else an in-memory one; the GTK tray when a
// display can be used, else the headless one; message boxes alike) and runs
// the application's entry, whose exit status it returns.
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "app/startup/startup.h"
#include "clipboard/win_clipboard.h"
#include "desktop/desktop_wiring.h"
#include "desktop/run_desktop.h"
#include "dialogs/native_dialogs.h"
#include "platform/notice_handler.h"
#include "shell/shell_dialogs.h"
#include "shell/shell_start.h"

namespace {

// WebKit's script engine starts a thread of its own while its library is
// loaded, before main runs, and that thread would take SIGINT and SIGTERM
// past the entry's watcher and end the tray at once. The executable's
// pre-initialisers run before any library's, so the stop signals are
// blocked here first; every thread inherits the mask.
void blockStopSignalsBeforeLibraries(int, char**, char**) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const blockStopSignalsFirst)(int, char**,
                                                  char**) = blockStopSignalsBeforeLibraries;

}  // namespace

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
  parts.runDesktop = [] { return murvane::desktop::runDesktop(); };
  // Start-up step 24: the desktop window's record (desktop sits above app).
  parts.makeDesktop = [](const murvane::app::desktopWiring& w) {
    return murvane::desktop::makeDesktopWindow(w);
  };
  return murvane::app::runMurvane(std::vector<std::string>(argv + 1, argv + argc),
                                  std::move(parts));
}
