// The action vocabulary of the desktop window, read from the one table the
// page script carries too (assets/desktop/actions.json): every action name
// with the command fields the page fills and what the page does with the
// answer, the window's own actions, the ones the tray serves in order, the
// ones the window refuses from the page, and the names the page never
// sends. Fields an action does not use travel as zero values.
//
//   if (desktop::servedInOrder(cmd.Action)) serveNow(cmd); else serveOnWorker(cmd);
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murvane::desktop {

struct actionEntry {
  std::vector<std::string> fields;  // command fields, the sets "@send" and "@device" expanded
  std::string answer;               // how the page takes the answer ("poll", "toast", ...)
  std::string toast;                // the toast the page shows on success, if any
};

struct vocabulary {
  std::map<std::string, actionEntry, std::less<>> actions;
  std::set<std::string, std::less<>> window;
  std::set<std::string, std::less<>> inOrder;
  std::set<std::string, std::less<>> refused;
  std::set<std::string, std::less<>> neverSent;
};

// The built-in table, read once.
[[nodiscard]] const vocabulary& desktopVocabulary();

// "pullPhone", "cancelPhone" and "dropPreview": served one at a time, in
// arrival order, inside the tray's reading loop.
[[nodiscard]] bool servedInOrder(std::string_view action);
// The six actions the window process answers itself.
[[nodiscard]] bool windowAction(std::string_view action);

}  // namespace murvane::desktop
