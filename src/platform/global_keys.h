// GlobalKeys: the X server's side of the keyboard shortcuts, on GDK's own
// connection and the UI thread: passive key grabs on the root window (each
// combination in the four lock states: none, CapsLock, NumLock, both), the
// KeyPress/KeyRelease events those grabs deliver, the active window and its
// changes (_NET_ACTIVE_WINDOW on the root), and the facts of a top-level
// client window that tell a file manager or a desktop apart.
//
// Modifier bits here are the shortcut bits: Alt 1, Ctrl 2, Shift 4. Events
// carry them without the lock bits. X grabs deliver keys sent through XTEST
// like typed ones.
//
// GdkGlobalKeys is the real one; ScriptedGlobalKeys answers what a test set
// and records the grabs.
//
//   keys.start([&](const platform::KeyEvent& e) { onKey(e); }, [&] { activeChanged(); });
//   if (auto st = keys.grab(keys.keycodeForVK(0x4B), 2 | 1); !st) report(st.error());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/result.h"

namespace murvane::platform {

inline constexpr uint32_t kModAlt = 1;
inline constexpr uint32_t kModCtrl = 2;
inline constexpr uint32_t kModShift = 4;

struct KeyEvent {
  bool press = false;
  uint32_t keycode = 0;
  uint32_t mods = 0;  // kMod* bits, lock bits dropped
  uint32_t time = 0;  // the event's server time (ms)
};

// What murvane reads of a top-level client window.
struct WindowFacts {
  bool exists = false;
  bool desktopType = false;    // _NET_WM_WINDOW_TYPE holds _NET_WM_WINDOW_TYPE_DESKTOP
  std::string wmClass;         // the class half of WM_CLASS
  std::optional<int64_t> pid;  // _NET_WM_PID
  std::string clientMachine;   // WM_CLIENT_MACHINE
};

class GlobalKeys {
 public:
  virtual ~GlobalKeys() = default;
  // UI thread: key events of the grabs and active-window changes from now
  // on; an error when there is no X display.
  [[nodiscard]] virtual Status start(std::function<void(const KeyEvent&)> onKey,
                                     std::function<void()> onActiveChanged) = 0;
  virtual void stop() = 0;
  // The keycode of a virtual-key code on this keyboard, 0 for none.
  [[nodiscard]] virtual uint32_t keycodeForVK(uint32_t vk) const = 0;
  // Grabs the combination in its four lock states; one refused state
  // undoes the others and fails with the server's text.
  [[nodiscard]] virtual Status grab(uint32_t keycode, uint32_t mods) = 0;
  [[nodiscard]] virtual Status ungrab(uint32_t keycode, uint32_t mods) = 0;
  // The active top-level window (0 for none).
  [[nodiscard]] virtual uint64_t activeWindow() const = 0;
  [[nodiscard]] virtual WindowFacts windowFacts(uint64_t window) const = 0;
  // A Super key is down now.
  [[nodiscard]] virtual bool superDown() const = 0;
};

// The US-layout keysym of a virtual-key code that a shortcut may use, 0
// for any other code.
[[nodiscard]] uint32_t keysymForVK(uint32_t vk);

class GdkGlobalKeys final : public GlobalKeys {
 public:
  GdkGlobalKeys() = default;
  ~GdkGlobalKeys() override;
  GdkGlobalKeys(const GdkGlobalKeys&) = delete;
  GdkGlobalKeys& operator=(const GdkGlobalKeys&) = delete;

  [[nodiscard]] Status start(std::function<void(const KeyEvent&)> onKey,
                             std::function<void()> onActiveChanged) override;
  void stop() override;
  [[nodiscard]] uint32_t keycodeForVK(uint32_t vk) const override;
  [[nodiscard]] Status grab(uint32_t keycode, uint32_t mods) override;
  [[nodiscard]] Status ungrab(uint32_t keycode, uint32_t mods) override;
  [[nodiscard]] uint64_t activeWindow() const override;
  [[nodiscard]] WindowFacts windowFacts(uint64_t window) const override;
  [[nodiscard]] bool superDown() const override;

  // The X filter's entry (public for the C callback).
  void filter(void* xevent);

 private:
  bool started_ = false;
  std::function<void(const KeyEvent&)> onKey_;
  std::function<void()> onActive_;
};

// A test's keyboard: grabs succeed unless refused, events are injected.
class ScriptedGlobalKeys final : public GlobalKeys {
 public:
  [[nodiscard]] Status start(std::function<void(const KeyEvent&)> onKey,
                             std::function<void()> onActiveChanged) override {
    onKey_ = std::move(onKey);
    onActive_ = std::move(onActiveChanged);
    return Ok();
  }
  void stop() override {
    onKey_ = nullptr;
    onActive_ = nullptr;
  }
  // Keycode = vk + 8, as if every key existed.
  [[nodiscard]] uint32_t keycodeForVK(uint32_t vk) const override {
    return noKey.count(vk) != 0 ? 0 : vk + 8;
  }
  [[nodiscard]] Status grab(uint32_t keycode, uint32_t mods) override {
    ++grabCalls;
    if (refused.count({keycode, mods}) != 0) {
      return Fail("BadAccess (attempt to access private resource denied)");
    }
    held.insert({keycode, mods});
    return Ok();
  }
  [[nodiscard]] Status ungrab(uint32_t keycode, uint32_t mods) override {
    held.erase({keycode, mods});
    return Ok();
  }
  [[nodiscard]] uint64_t activeWindow() const override { return active; }
  [[nodiscard]] WindowFacts windowFacts(uint64_t window) const override {
    auto it = windows.find(window);
    return it == windows.end() ? WindowFacts{} : it->second;
  }
  [[nodiscard]] bool superDown() const override { return super; }

  void key(bool press, uint32_t vk, uint32_t mods, uint32_t time = 1) {
    if (onKey_) onKey_(KeyEvent{press, vk + 8, mods, time});
  }
  void activate(uint64_t window) {
    active = window;
    if (onActive_) onActive_();
  }
  [[nodiscard]] bool holds(uint32_t vk, uint32_t mods) const {
    return held.count({vk + 8, mods}) != 0;
  }

  std::set<std::pair<uint32_t, uint32_t>> held;
  std::set<std::pair<uint32_t, uint32_t>> refused;  // (keycode, mods)
  std::set<uint32_t> noKey;                         // vk without a keycode
  std::map<uint64_t, WindowFacts> windows;
  uint64_t active = 0;
  bool super = false;
  int grabCalls = 0;

 private:
  std::function<void(const KeyEvent&)> onKey_;
  std::function<void()> onActive_;
};

}  // namespace murvane::platform
