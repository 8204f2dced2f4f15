// The device picker dialog on the UI thread. `showPeerPicker` (any task but
// the UI thread) takes the process-wide picker lock without waiting, has
// the dialog created on the UI thread and waits for the answer the dialog
// gives when it ends: a chosen, still available row's id and whether the
// check box asked to make it the default; no choice otherwise (Esc, the
// close button, the window manager's close, a failed refresh, the tray's
// end). The dialog's loop rules are its event handlers: Ctrl+1…9 (keypad
// too) without Shift, Alt or Super, no auto-repeat, not while button 1 is
// held; a row counts when pressed and released on it; hover; the wheel
// scrolls the list from anywhere; Tab goes list → check box → close.
//
//   auto [id, makeDefault] = dialogs::showPeerPicker(host, "选择接收设备", rows, true);
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/dialog_host.h"
#include "dialogs/picker_live.h"
#include "dialogs/picker_paint.h"

namespace murvane::dialogs {

using pickResult = std::pair<std::string, bool>;

// The picker's pixel layout for n rows at dpi: dialog units to pixels at
// 96 DPI as x = (u × 436 + 124) ÷ 248 and y = u × 2, then scaled to dpi.
struct pickerLayout {
  int width = 0;
  int height = 0;
  platform::Rect list{};
  platform::Rect check{};
  platform::Rect close{};
  int itemHeight = 0;
  int visibleRows = 0;
};
[[nodiscard]] pickerLayout pickerGeometry(size_t rows, int dpi);

// The check box's text for the title.
[[nodiscard]] std::string pickerCheckText(const std::string& title);

// One open picker, UI thread only. open() creates and shows it; done runs
// once with the answer when it ends.
class pickerDialog : public std::enable_shared_from_this<pickerDialog> {
 public:
  pickerDialog(std::shared_ptr<dialogHost> host, std::string title,
               std::vector<app::pickerRow> rows, bool allowDefault,
               std::function<void(pickResult)> done);
  ~pickerDialog();

  // False (done not called) when the window cannot be made or the first
  // refresh fails.
  [[nodiscard]] bool open();
  // The loop's rules for one event; true when taken.
  bool handle(const platform::InputEvent& e);
  void paint(platform::Canvas& c) const;
  // The end without a choice (the loop's end).
  void dismiss() { finish(-1); }

  // For tests.
  [[nodiscard]] const pickerState& state() const { return state_; }
  [[nodiscard]] const pickerView& view() const { return view_; }
  [[nodiscard]] const pickerLayout& layout() const { return layout_; }
  [[nodiscard]] int topIndex() const { return top_; }
  [[nodiscard]] int selection() const { return selection_; }
  [[nodiscard]] int focus() const { return static_cast<int>(focus_); }
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  enum class focusOn { list, check, close };
  bool refresh();
  int hit(int x, int y) const;
  int shortcut(unsigned key, unsigned state, bool repeat);
  bool onKey(const platform::InputEvent& e, bool repeat);
  bool onButton(const platform::InputEvent& e);
  void moveFocus(bool back);
  void moveSelection(int delta);
  void scrollBy(int rows);
  void setHover(int row);
  void finish(int index);

  std::shared_ptr<dialogHost> host_;
  std::string title_;
  bool allowDefault_ = false;
  std::function<void(pickResult)> done_;
  pickerState state_;
  pickerView view_;
  pickerLayout layout_;
  std::unique_ptr<platform::DialogWindow> window_;
  platform::UiLoop::TimerId timer_ = 0;
  dialogHost::dialogId tracked_ = 0;
  std::shared_ptr<pickerDialog> self_;  // alive while open
  std::set<unsigned> keysDown_;
  focusOn focus_ = focusOn::list;
  int top_ = 0;
  int selection_ = -1;
  int pressedRow_ = -1;
  bool pressedClose_ = false;
  bool spaceOnClose_ = false;
  bool ended_ = false;
};

// The picker for a task: no rows, another picker open, the UI thread
// itself, no host or a dropped post all give no choice at once.
[[nodiscard]] pickResult showPeerPicker(const std::shared_ptr<dialogHost>& host,
                                        const std::string& title,
                                        const std::vector<app::pickerRow>& rows, bool allowDefault);

}  // namespace murvane::dialogs
