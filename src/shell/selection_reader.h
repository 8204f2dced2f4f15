// The file-manager selection seam and its reader. A selection source
// answers, for the window where the file shortcut was pressed, where the
// keyboard focus sits (the selection origin), which shell windows exist,
// each one's visible file view and its selected items; the reader trusts
// a list only when it reads twice the same, while nothing moved and no
// input came, and every path still exists. Any doubt gives nothing.
//
// No file manager on this desktop lets another program read its
// selection, so the program runs without a source (every read gives
// nothing); tests script one.
//
//   auto files = selectedFiles(source, origin, keyTime, lastInputAtMost);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvane::shell {

struct selectionOrigin {
  uint64_t window = 0;  // the active top-level window
  uint64_t view = 0;    // the file view that holds the focus
  uint64_t focus = 0;   // the focused window
  uint32_t pid = 0;
  uint32_t thread = 0;
  bool desktop = false;
  friend bool operator==(const selectionOrigin&, const selectionOrigin&) = default;
};

// One shell window of the source's collection.
struct shellItem {
  uint64_t window = 0;  // its window id (compared in its low 32 bits)
  uint64_t key = 0;     // the source's own handle of the item
};

struct shellSelection {
  // The origin of a window, the zero origin when the focus is not in its
  // file view.
  std::function<selectionOrigin(uint64_t window)> focusedOrigin;
  // The collection of folder windows; nothing when it cannot be read.
  std::function<std::optional<std::vector<shellItem>>()> windows;
  // The desktop's item; nothing without one.
  std::function<std::optional<shellItem>()> desktop;
  // The item's file view if it is visible, else 0.
  std::function<uint64_t(const shellItem&)> visibleView;
  // The item's selected entries in view order, each its path text or
  // nothing (an entry without a file system path); nothing on failure.
  std::function<std::optional<std::vector<std::optional<std::string>>>(const shellItem&)>
      selectedItems;
  // The front window now.
  std::function<uint64_t()> foreground;
  // Change events (focus, selection) of one process; a handle, 0 when it
  // cannot watch. unwatch answers whether the watch is gone.
  std::function<uint64_t(uint32_t pid, std::function<void()> changed)> watch;
  std::function<bool(uint64_t handle)> unwatch;
};

using quietTest = std::function<bool(uint32_t time)>;

// Every selected path of the item, absolute, or nothing.
[[nodiscard]] std::optional<std::vector<std::string>> selectedFromView(const shellSelection& src,
                                                                       const shellItem& item);

// The list read twice the same while the view stayed and input stayed
// quiet; nothing otherwise.
[[nodiscard]] std::vector<std::string> checkedSelection(
    uint64_t view, const std::function<uint64_t()>& currentView,
    const std::function<std::optional<std::vector<std::string>>()>& read,
    const std::function<bool()>& quiet);

// The selection at origin for the key at time t (t: its server time).
[[nodiscard]] std::vector<std::string> selectedFiles(const shellSelection& src,
                                                     const selectionOrigin& origin, uint32_t t,
                                                     const quietTest& lastInputAtMost);

}  // namespace murvane::shell
