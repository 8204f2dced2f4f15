// keyGrabTable: the X side of the shortcut operations. Grabs are counted
// per combination (keycode and modifiers), so that a global id and the
// local hook never release each other's grab; the grab goes from the
// server only when its last holder lets go, and then the dispatcher
// forgets the keycode (its release may never arrive).
//
// The local hook is a holder of its own: follow() gives it the
// combinations the front window calls for, and it grabs and lets go to
// match.
//
//   keyGrabTable grabs(keys, [&](uint32_t k) { shortcuts.forgetKeycode(k); });
//   shortcuts.ops = grabs.ops();
//   grabs.follow(shortcuts.hookWants(keys.activeWindow()));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/global_keys.h"
#include "shell/shortcut_keys.h"

namespace murvane::shell {

class keyGrabTable {
 public:
  keyGrabTable(platform::GlobalKeys& keys, std::function<void(uint32_t keycode)> forget);

  // The five operations of shortcutKeys over this table.
  [[nodiscard]] shortcutOps ops();
  // The hook's holdings become these bindings' combinations (nothing
  // while no hook is installed).
  void follow(const std::vector<shortcutBinding>& wanted);

  [[nodiscard]] int holders(uint32_t keycode, uint32_t mods) const;
  [[nodiscard]] bool hookInstalled() const { return hookOn_; }

 private:
  using combo = std::pair<uint32_t, uint32_t>;  // keycode, mods
  [[nodiscard]] Result<combo> comboOf(const shortcutBinding& b) const;
  [[nodiscard]] Status acquire(combo c);
  [[nodiscard]] Status release(combo c);

  platform::GlobalKeys& keys_;
  std::function<void(uint32_t)> forget_;
  std::map<combo, int> counts_;
  std::map<uint64_t, combo> ids_;
  std::set<combo> hookHeld_;
  bool hookOn_ = false;
  uint64_t nextHook_ = 0;
};

}  // namespace murvane::shell
