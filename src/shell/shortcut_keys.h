// shortcutKeys: the three keyboard shortcuts (0 send the selected files, 1
// send the clipboard, 2 pull a phone's clipboard) on the UI thread: their
// registrations, changed only in stages (acquire what the new set needs,
// release what it does not keep, then commit, or roll back), and the
// dispatch of the key events that reach murvane.
//
// Global mode registers each combination under a hot-key id; local mode
// has one keyboard hook, which fires a shortcut only while a shell window
// (or, for the clipboard actions, the desktop window) is in front. The four
// platform operations are function values, so stages can be rolled back
// and tests can make them fail.
//
//   auto stage = keys.prepare(bindings, local);
//   if (!stage) return stage.error();
//   if (auto st = keys.detach(*stage); !st) { (void)keys.rollback(*stage); return st; }
//   keys.commit(*stage);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "platform/global_keys.h"

namespace murvane::shell {

struct shortcutBinding {
  uint32_t mods = 0;  // Alt 1, Ctrl 2, Shift 4
  uint32_t vk = 0;
  int action = 0;
  [[nodiscard]] bool sameKey(const shortcutBinding& o) const {
    return mods == o.mods && vk == o.vk;
  }
  friend bool operator==(const shortcutBinding&, const shortcutBinding&) = default;
};

struct shortcutStage {
  std::vector<shortcutBinding> bindings;
  bool local = false;
  std::map<uint64_t, shortcutBinding> ids;
  std::vector<uint64_t> added;
  bool newHook = false;
  std::map<uint64_t, shortcutBinding> removed;
  bool removedHook = false;
};

struct shortcutState {
  std::vector<shortcutBinding> active;
  std::map<uint64_t, shortcutBinding> ids;
  std::map<uint64_t, bool> orphans;
  bool orphanHook = false;
  bool local = false;
  uint64_t hook = 0;
  std::set<uint32_t> pressed;     // keycodes seen down by the hook
  std::set<uint32_t> consumed;    // keycodes whose press fired
  std::set<uint32_t> globalDown;  // keycodes of hot keys down (no repeats)
  bool capture = false;
  uint64_t captureTimer = 0;
  uint64_t nextID = 0;
};

struct shortcutOps {
  std::function<Status(uint64_t id, const shortcutBinding&)> registerKey;
  std::function<Status(uint64_t id)> unregisterKey;
  std::function<Result<uint64_t>()> installHook;
  std::function<Status(uint64_t handle)> removeHook;
  // Local mode: can this combination be grabbed at all (tried and let go)?
  std::function<Status(const shortcutBinding&)> testKey;
};

// The bindings of the three texts in action order; the first bad or
// repeated text fails the whole set.
[[nodiscard]] Result<std::vector<shortcutBinding>> parseShortcuts(const config::Config& cfg);

class shortcutKeys {
 public:
  struct dispatchDeps {
    std::function<uint32_t(uint32_t vk)> keycodeFor;
    std::function<bool()> superDown;
    std::function<uint64_t()> foreground;
    std::function<bool(uint64_t window)> isShell;
    // The desktop window's record holds this window and is still valid.
    std::function<bool(uint64_t window)> isDesktopWindow;
    std::function<void(int action, uint64_t window, uint32_t time)> fire;
  };

  shortcutOps ops;
  dispatchDeps dispatch;
  // Stops a pending selection request (its result not looked at).
  std::function<void()> stopSelection;
  shortcutState st;

  [[nodiscard]] Result<shortcutStage> prepare(const std::vector<shortcutBinding>& bindings,
                                              bool local);
  [[nodiscard]] Status discard(shortcutStage& stage);
  [[nodiscard]] Status detach(shortcutStage& stage);
  [[nodiscard]] Status rollback(shortcutStage& stage);
  void commit(shortcutStage& stage);
  [[nodiscard]] Status recoverOrphans();
  // Start-up: keeps the valid shortcuts when others are bad.
  [[nodiscard]] Status initialize(const config::Config& cfg);
  void cleanup();

  // A key event of a grabbed combination: global mode fires a committed
  // id's action (true when it did), local mode runs the hook procedure.
  bool onKey(const platform::KeyEvent& ev);
  // The local hook's procedure; true when the event is swallowed (it
  // fired, or it is a repeat or the release of a key that fired).
  bool keyboardHookProc(const platform::KeyEvent& ev);
  // True when the id's action was started.
  bool handleRegisteredShortcut(uint64_t id, uint32_t time);
  // A keycode whose grab went: its release may never come.
  void forgetKeycode(uint32_t keycode);
  // The combinations the local hook holds now for this front window.
  [[nodiscard]] std::vector<shortcutBinding> hookWants(uint64_t window) const;

 private:
  uint64_t newID();
};

}  // namespace murvane::shell
