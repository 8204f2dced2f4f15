// Test-only: what a desktop panel is to a tray icon, on a private session
// bus. Host owns org.kde.StatusNotifierWatcher (items register with it)
// and reads a registered StatusNotifierItem as a panel does: its
// properties, its icon from IconThemePath, and its dbusmenu (AboutToShow,
// GetLayout, Event "clicked"). It can go away and come back, as a panel
// that restarts. Portal plays the appearance portal's Settings with a
// chosen color-scheme.
//
//   auto host = trayhost::Host::Start(bus->address());
//   auto item = (*host)->WaitForItem(10s);
//   auto menu = (*host)->OpenMenu();          // AboutToShow(0), GetLayout
//   (*host)->Click(menu->children[0].id);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace murvane::trayhost {

struct MenuNode {
  int id = 0;
  std::string label;       // as shown: access-key marks resolved
  std::string rawLabel;    // as exported
  std::string type;        // "separator" or "" (standard)
  std::string toggleType;  // "checkmark", "radio" or ""
  int toggleState = -1;
  bool enabled = true;
  bool visible = true;
  std::vector<MenuNode> children;
};

class Host {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Host>> Start(const std::string& address);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The panel goes away (its name released), and comes back empty.
  void Stop();
  [[nodiscard]] bool Restart();

  // The bus name and object path of an item registered since the last
  // (re)start; waits up to limit.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> WaitForItem(
      std::chrono::milliseconds limit);
  // A string property of the item (Title, IconName, IconThemePath, Id,
  // Status, Category) or the Menu object path.
  [[nodiscard]] std::optional<std::string> Property(const std::string& name);
  // Opens the menu as a panel does: AboutToShow(0), then the whole layout.
  [[nodiscard]] std::optional<MenuNode> OpenMenu();
  // The layout without announcing an opening.
  [[nodiscard]] std::optional<MenuNode> Layout();
  [[nodiscard]] bool Click(int id);
  // Calls of RegisterStatusNotifierItem so far.
  [[nodiscard]] int Registrations() const;

  class Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Portal {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Portal>> Start(const std::string& address,
                                                             unsigned colorScheme);
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  class Impl;

 private:
  explicit Portal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The node whose label is label, anywhere below node.
[[nodiscard]] const MenuNode* FindLabel(const MenuNode& node, const std::string& label);

}  // namespace murvane::trayhost
