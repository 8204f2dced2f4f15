// The channel dialog on the UI thread: a borderless window with "取消" and
// a confirm button over a `channelView`. In send mode it follows the send's
// offer (read every 100 ms under the flow's lock, never held across a
// window call) and hands the answer to `chooseRoute`; `showSendChannel`
// returns once the window is shown. In pull mode (`runPullChannel`) the
// calling task waits until the dialog ends and reads whether the user
// approved. A press counts only when released on the same button over an
// unchanged view; Space and Enter arm on a press that is no auto-repeat
// and complete on the release of the same key; the window manager's close
// does nothing. Laid out for the screen's DPI, again within one tick when
// it changes: s(372) × s(260) with corners of s(40).
//
//   if (auto st = dialogs::showSendChannel(host, flow, sel); !st) { /* 无法打开… */ }
//   bool ok = dialogs::runPullChannel(host, ctx, hint, device, [&] { return store.Get(); });
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "app/send/send_flow.h"
#include "dialogs/channel_model.h"
#include "dialogs/channel_paint.h"
#include "dialogs/dialog_host.h"

namespace murvane::dialogs {

// s(v) = (v × dpi + 48) ÷ 96.
[[nodiscard]] int scaleForDpi(int v, int dpi);

// The controls of the layout at 96 DPI, in pixels, and their fonts.
enum class channelControl {
  glyph,
  separator,
  name,
  detail,
  title,
  route,
  explanation,
  cancel,
  confirm
};
[[nodiscard]] platform::Rect channelPlace(channelControl c, int dpi);
// Font n (0 name, 1 detail, 2 title, 3 route and explanation, 4 buttons).
[[nodiscard]] platform::FontSpec channelFont(int n, int dpi);

class channelDialog : public std::enable_shared_from_this<channelDialog> {
 public:
  struct config_ {
    app::windowsSends* q = nullptr;  // send mode
    app::sendSelection* w = nullptr;
    std::shared_ptr<Latch> promptDone;  // the send's
    channelView pull;                   // pull mode: id is the device's
    std::function<bool()> done;         // the prompt is over
    std::function<config::Config()> settings;
    // Runs once when the dialog ends (pull mode: whether approved).
    std::function<void(bool approved)> ended;
  };
  channelDialog(std::shared_ptr<dialogHost> host, config_ c);
  ~channelDialog();

  // Created hidden, timer, refreshed, centred twice, refreshed, shown and
  // presented; false (destroyed, ended not called) on any failure.
  [[nodiscard]] bool start();
  bool handle(const platform::InputEvent& e);
  void paint(platform::Canvas& c) const;
  // The loop's end by itself: the send is cancelled while still pending.
  void loopEnd();

  // For tests.
  [[nodiscard]] const channelView& view() const { return view_; }
  [[nodiscard]] int dpi() const { return dpi_; }
  [[nodiscard]] bool keyboardMode() const { return keyboardFocus_; }
  [[nodiscard]] bool confirmFocused() const { return focusConfirm_; }
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] int renders() const { return renders_; }
  [[nodiscard]] const std::string& pressedID() const { return pressedID_; }
  [[nodiscard]] const channelColors& colors() const { return colors_; }
  [[nodiscard]] std::string lineText(channelControl c) const;
  // One tick of the 100 ms timer.
  void tick();

 private:
  enum class button { none, cancel, confirm };
  bool refresh();
  bool render(int dpiNow, const channelView& v);
  void layout(int dpiNow);
  void centre();
  button buttonAt(int x, int y) const;
  void inputMode(const platform::InputEvent& e);
  bool release(button b);
  void abortSend();
  void end();
  bool pullMode() const { return !cfg_.pull.id.empty(); }
  void drawButtonControl(platform::Canvas& c, button b) const;

  std::shared_ptr<dialogHost> host_;
  config_ cfg_;
  std::unique_ptr<platform::DialogWindow> window_;
  platform::UiLoop::TimerId timer_ = 0;
  dialogHost::dialogId tracked_ = 0;
  std::shared_ptr<channelDialog> self_;
  channelView view_;
  bool hasView_ = false;
  int dpi_ = 0;
  channelColors colors_{};
  std::string pressedID_;
  button pressedButton_ = button::none;
  unsigned pressedKey_ = 0;
  bool pointerOnPressed_ = false;
  bool keyboardFocus_ = false;
  bool focusConfirm_ = false;  // focus starts on 取消
  std::set<unsigned> keysDown_;
  bool approved_ = false;
  bool ended_ = false;
  int renders_ = 0;
};

// The send's dialog: nil once it is shown; "无法打开通道确认窗口，本次未发送"
// when it cannot be (creation, the first refreshes, a dropped post).
[[nodiscard]] Status showSendChannel(const std::shared_ptr<dialogHost>& host,
                                     app::windowsSends& sends, app::sendSelection& sel);

// The pull's dialog until it closes or ctx ends; true only when the
// confirm button completed a press on this device's view.
[[nodiscard]] bool runPullChannel(const std::shared_ptr<dialogHost>& host, const Context& ctx,
                                  const std::string& hint, const protocol::DeviceInfo& device,
                                  std::function<config::Config()> settings);

}  // namespace murvane::dialogs
