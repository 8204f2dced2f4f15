// DialogWindow: an interactive top-level of the UI thread for the native
// dialogs: undecorated, of the dialog type, kept above, shaped with round
// corners, painted from a Canvas, and handing every key, button, motion,
// scroll, focus and close event to one handler that answers whether it
// took it. It may carry one check box (a real toolkit check button) that
// keeps its own tick. Every call is made on the UI thread.
//
// GtkDialogWindow is the GTK 3 / X11 form; RecordingDialogWindow keeps
// what was asked of it, lets a test feed events and paints into a display
// list on demand.
//
//   auto w = platform::GtkDialogWindow::Make({.title = "选择接收设备"});
//   w->setPainter([&](platform::Canvas& c) { view.paint(c); });
//   w->setOnInput([&](const platform::InputEvent& e) { return picker.handle(e); });
//   w->resize(436, 232); w->move(742, 424); w->show();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/canvas.h"
#include "platform/ui_types.h"

typedef struct _GtkWidget GtkWidget;

namespace murvane::platform {

// Key codes are X keysyms, as GDK reports them.
namespace keys {
inline constexpr unsigned kEscape = 0xff1b;
inline constexpr unsigned kTab = 0xff09;
inline constexpr unsigned kLeftTab = 0xfe20;  // Shift+Tab
inline constexpr unsigned kReturn = 0xff0d;
inline constexpr unsigned kKpEnter = 0xff8d;
inline constexpr unsigned kSpace = 0x20;
inline constexpr unsigned kLeft = 0xff51;
inline constexpr unsigned kUp = 0xff52;
inline constexpr unsigned kRight = 0xff53;
inline constexpr unsigned kDown = 0xff54;
inline constexpr unsigned kKp1 = 0xffb1;  // KP_1 … KP_9 follow
// Keypad digits without NumLock: End, Down, Next, Left, Begin, Right,
// Home, Up, Prior.
inline constexpr unsigned kKpNoLock[9] = {0xff9c, 0xff99, 0xff9b, 0xff96, 0xff9d,
                                          0xff98, 0xff95, 0xff97, 0xff9a};
}  // namespace keys

// Modifier and button state bits of an event.
namespace mods {
inline constexpr unsigned kShift = 1u << 0;
inline constexpr unsigned kCtrl = 1u << 2;
inline constexpr unsigned kAlt = 1u << 3;
inline constexpr unsigned kButton1 = 1u << 8;
inline constexpr unsigned kSuper = 1u << 26;
}  // namespace mods

struct InputEvent {
  enum class Kind {
    keyPress,
    keyRelease,
    buttonPress,
    buttonRelease,
    motion,
    leave,     // the pointer left the window
    scroll,    // dy: +1 a notch down, -1 up
    focusOut,  // the window lost the keyboard focus
    grabBroken,
    closeRequest,  // the window manager's close
  };
  Kind kind = Kind::motion;
  unsigned key = 0;      // keysym of a key event
  unsigned keycode = 0;  // hardware code of a key event (repeat detection)
  unsigned state = 0;    // mods:: bits at the time of the event
  int button = 0;        // 1 = left
  int x = 0;             // window coordinates of pointer events
  int y = 0;
  int dy = 0;
};

struct DialogWindowOptions {
  std::string title{};
  std::string wmClass = "Murvane";
  // Listed in the taskbar (else skipped).
  bool taskbar = false;
};

class DialogWindow {
 public:
  virtual ~DialogWindow() = default;
  // The title (_NET_WM_NAME); NULs must already be replaced.
  virtual void setTitle(const std::string& title) = 0;
  // Client size in pixels (the window has no frame).
  virtual void resize(int width, int height) = 0;
  virtual void move(int x, int y) = 0;
  // Where the window is and its size.
  [[nodiscard]] virtual Rect frame() const = 0;
  // Round corners of the given ellipse size (an X shape); 0: plain.
  virtual void setRoundShape(int ellipse) = 0;
  virtual void show() = 0;
  // Raised and given the keyboard focus.
  virtual void present() = 0;
  virtual void invalidate() = 0;
  virtual void setPainter(std::function<void(Canvas&)> painter) = 0;
  // true: the handler took the event; false: the toolkit's own handling
  // goes on (a Space press reaches a focused check box).
  virtual void setOnInput(std::function<bool(const InputEvent&)> handler) = 0;
  // The one check box: its text, place, font and colours.
  virtual void addCheck(const std::string& text, const Rect& place, const FontSpec& font, Rgb ink,
                        Rgb background) = 0;
  virtual void setCheckColors(Rgb ink, Rgb background) = 0;
  [[nodiscard]] virtual bool checked() const = 0;
  // The keyboard focus to the check box (true) or back to the window.
  virtual void focusCheck(bool on) = 0;
  // What assistive tools read for the list's items, in order.
  virtual void setAccessibleItems(const std::vector<std::string>& items) = 0;
  // The X window id; 0 while there is none.
  [[nodiscard]] virtual uint64_t xid() const = 0;
  // Destroyed now; every later call does nothing.
  virtual void destroy() = 0;
};

using DialogWindowFactory =
    std::function<std::unique_ptr<DialogWindow>(const DialogWindowOptions&)>;

class GtkDialogWindow final : public DialogWindow {
 public:
  explicit GtkDialogWindow(const DialogWindowOptions& options);
  ~GtkDialogWindow() override;
  GtkDialogWindow(const GtkDialogWindow&) = delete;
  GtkDialogWindow& operator=(const GtkDialogWindow&) = delete;

  void setTitle(const std::string& title) override;
  void resize(int width, int height) override;
  void move(int x, int y) override;
  [[nodiscard]] Rect frame() const override;
  void setRoundShape(int ellipse) override;
  void show() override;
  void present() override;
  void invalidate() override;
  void setPainter(std::function<void(Canvas&)> painter) override { painter_ = std::move(painter); }
  void setOnInput(std::function<bool(const InputEvent&)> handler) override {
    onInput_ = std::move(handler);
  }
  void addCheck(const std::string& text, const Rect& place, const FontSpec& font, Rgb ink,
                Rgb background) override;
  void setCheckColors(Rgb ink, Rgb background) override;
  [[nodiscard]] bool checked() const override;
  void focusCheck(bool on) override;
  void setAccessibleItems(const std::vector<std::string>& items) override;
  [[nodiscard]] uint64_t xid() const override;
  void destroy() override;

  struct signals;

 private:
  void applyShape();
  // A copy runs: the handler may destroy this window.
  bool deliver(const InputEvent& e) {
    auto handler = onInput_;
    return handler ? handler(e) : false;
  }

  GtkWidget* widget_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* check_ = nullptr;
  void* css_ = nullptr;  // the check box's GtkCssProvider
  FontSpec checkFont_{};
  std::function<void(Canvas&)> painter_;
  std::function<bool(const InputEvent&)> onInput_;
  Rect frame_{};
  int ellipse_ = 0;
};

class RecordingDialogWindow final : public DialogWindow {
 public:
  explicit RecordingDialogWindow(DialogWindowOptions options) : options_(std::move(options)) {
    title_ = options_.title;
  }
  void setTitle(const std::string& title) override { title_ = title; }
  void resize(int width, int height) override {
    frame_.right = frame_.left + width;
    frame_.bottom = frame_.top + height;
  }
  void move(int x, int y) override {
    frame_ = {x, y, x + frame_.width(), y + frame_.height()};
    ++moves_;
  }
  [[nodiscard]] Rect frame() const override { return frame_; }
  void setRoundShape(int ellipse) override { ellipse_ = ellipse; }
  void show() override { visible_ = !destroyed_; }
  void present() override { presented_ = !destroyed_; }
  void invalidate() override { ++invalidations_; }
  void setPainter(std::function<void(Canvas&)> painter) override { painter_ = std::move(painter); }
  void setOnInput(std::function<bool(const InputEvent&)> handler) override {
    onInput_ = std::move(handler);
  }
  void addCheck(const std::string& text, const Rect& place, const FontSpec& font, Rgb ink,
                Rgb background) override {
    hasCheck_ = true;
    checkText_ = text;
    checkPlace_ = place;
    checkFont_ = font;
    setCheckColors(ink, background);
  }
  void setCheckColors(Rgb ink, Rgb background) override {
    checkInk_ = ink;
    checkBackground_ = background;
  }
  [[nodiscard]] bool checked() const override { return checked_; }
  void focusCheck(bool on) override { checkFocused_ = on && hasCheck_; }
  void setAccessibleItems(const std::vector<std::string>& items) override { items_ = items; }
  [[nodiscard]] uint64_t xid() const override { return 0; }
  void destroy() override {
    destroyed_ = true;
    visible_ = false;
    onInput_ = nullptr;
  }

  // An event as the toolkit would deliver it: to the handler first; a
  // Space press it leaves alone toggles a focused check box.
  bool feed(const InputEvent& e) {
    if (destroyed_) return false;
    auto handler = onInput_;  // the handler may destroy the window
    if (handler && handler(e)) return true;
    if (e.kind == InputEvent::Kind::keyRelease && e.key == keys::kSpace && checkFocused_) {
      checked_ = !checked_;
    }
    return false;
  }
  void paint(Canvas& canvas) const {
    if (painter_) painter_(canvas);
  }

  [[nodiscard]] const DialogWindowOptions& options() const { return options_; }
  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] int ellipse() const { return ellipse_; }
  [[nodiscard]] bool visible() const { return visible_; }
  [[nodiscard]] bool presented() const { return presented_; }
  [[nodiscard]] bool destroyed() const { return destroyed_; }
  [[nodiscard]] int invalidations() const { return invalidations_; }
  [[nodiscard]] int moves() const { return moves_; }
  [[nodiscard]] bool hasCheck() const { return hasCheck_; }
  [[nodiscard]] const std::string& checkText() const { return checkText_; }
  [[nodiscard]] const Rect& checkPlace() const { return checkPlace_; }
  [[nodiscard]] const FontSpec& checkFont() const { return checkFont_; }
  [[nodiscard]] Rgb checkInk() const { return checkInk_; }
  [[nodiscard]] Rgb checkBackground() const { return checkBackground_; }
  [[nodiscard]] bool checkFocused() const { return checkFocused_; }
  [[nodiscard]] const std::vector<std::string>& items() const { return items_; }
  void setChecked(bool on) { checked_ = on; }

 private:
  DialogWindowOptions options_;
  std::string title_;
  Rect frame_{};
  int ellipse_ = 0;
  bool visible_ = false;
  bool presented_ = false;
  bool destroyed_ = false;
  int invalidations_ = 0;
  int moves_ = 0;
  bool hasCheck_ = false;
  std::string checkText_;
  Rect checkPlace_{};
  FontSpec checkFont_{};
  Rgb checkInk_{};
  Rgb checkBackground_{};
  bool checked_ = false;
  bool checkFocused_ = false;
  std::vector<std::string> items_;
  std::function<void(Canvas&)> painter_;
  std::function<bool(const InputEvent&)> onInput_;
};

}  // namespace murvane::platform
