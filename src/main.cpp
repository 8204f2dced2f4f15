// murvane: picks the implementations of this machine (the X11 clipboard
// when a display can be opened, else an in-memory one; the headless tray)
// and runs the application's entry, whose exit status it returns.
#include <string>
#include <vector>

#include "app/startup/startup.h"
#include "clipboard/win_clipboard.h"

int main(int argc, char** argv) {
  murvane::app::startupParts parts;
  parts.clipboard = [] { return murvane::clipboard::NewSystemClipboard(); };
  parts.forwardOverSockets = true;
  parts.makeApp = [](const std::string& tooltip) { return murvane::app::makeHeadlessApp(tooltip); };
  return murvane::app::runMurvane(std::vector<std::string>(argv + 1, argv + argc),
                                  std::move(parts));
}
