// selectionGuard: makes sure the file shortcut sends exactly the selection
// the user saw when pressing it. On the UI thread it records where the
// focus was (the origin), watches the active window and the origin's
// process for any change, refuses when any input comes after the key, and
// gives up after 4 seconds; the read itself runs on a task of its own and
// is checked again when it comes back. Every refusal shows one notice; a
// request stopped from outside (a newer press, a shortcut change, capture
// mode, the tray's exit) ends silently.
//
//   guard.begin(frontWindow, keyTime);   // from the shortcut dispatch
//   guard.stop();                        // a commit, capture, clean-up
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/ui_loop.h"
#include "shell/selection_reader.h"

namespace murvane::shell {

inline constexpr const char* kSelectionNoticeTitle = "未发送文件";
inline constexpr const char* kSelectionNoticeText =
    "无法确认按键时的选择。请在桌面或资源管理器选中文件，保持选择不变后重试。";
inline constexpr std::chrono::seconds kSelectionLifetime{4};

// One step of the walk from the focus upward.
struct selectionWindow {
  uint64_t parent = 0;
  uint32_t pid = 0;
  std::string cls;
  bool visible = false;
};

// The origin with the one file view that holds its focus, or the zero
// origin (a text box on the way, two views, another process, a hidden
// window, or no way up to the origin's window within 32 steps).
[[nodiscard]] selectionOrigin bindSelectionView(
    selectionOrigin origin, const std::function<selectionWindow(uint64_t)>& inspect);

// The latest input (server time latest) came at or before t, as a signed
// 32-bit difference.
[[nodiscard]] inline bool inputAtMost(uint32_t latest, uint32_t t) {
  return static_cast<int32_t>(latest - t) <= 0;
}

struct guardDeps {
  platform::UiLoop& loop;
  Clock& clock;
  std::function<void(std::function<void()>)> post;  // to the UI thread, after this event
  std::function<void(std::function<void()>)> go;    // a task of its own
  const shellSelection* source = nullptr;           // null: no reader here
  std::function<bool(uint32_t)> lastInputAtMost;
  std::function<bool(uint64_t)> isShell;
  std::function<bool()> capture;
  // Hook 0: active-window changes; a handle, 0 when it cannot watch.
  std::function<uint64_t(std::function<void()>)> watchForeground;
  std::function<bool(uint64_t)> unwatchForeground;
  std::function<void(std::vector<std::string>)> send;  // on a task
  std::function<void()> notice;                        // the rejection notice
};

class selectionGuard {
 public:
  explicit selectionGuard(guardDeps deps);
  ~selectionGuard();
  selectionGuard(const selectionGuard&) = delete;
  selectionGuard& operator=(const selectionGuard&) = delete;

  void begin(uint64_t window, uint32_t t);
  // Ends the current request; true when it is gone.
  bool stop();
  [[nodiscard]] bool pending() const { return bool(current_); }
  [[nodiscard]] bool reading() const { return *reading_; }

 private:
  struct request;
  selectionOrigin originOf(uint64_t window) const;
  bool fresh(const request& r) const;
  void nextStep(const std::shared_ptr<request>& r);
  void finish(const std::shared_ptr<request>& r, std::vector<std::string> paths);
  bool accept(const std::shared_ptr<request>& r, const std::vector<std::string>& paths);

  guardDeps deps_;
  std::shared_ptr<request> current_;
  std::shared_ptr<bool> reading_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murvane::shell
