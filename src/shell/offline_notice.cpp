// The no-online notice: placement, its one timer re-armed to the time that
// is left, and its painting.
#include "shell/offline_notice.h"

#include <algorithm>

#include "shell/appearance.h"
#include "shell/layout.h"

namespace murvane::shell {

namespace {

struct palette {
  Rgb fill, border, text, offline;
};
constexpr palette kLight{{247, 248, 250}, {218, 220, 225}, {28, 30, 34}, {190, 28, 38}};
constexpr palette kDarkPalette{{41, 43, 48}, {65, 67, 73}, {249, 249, 251}, {255, 106, 111}};
constexpr const char* kHeader = "Murvane";
constexpr const char* kNoOnline = "无在线设备";

}  // namespace

offlineNotice::offlineNotice(noticeDeps deps) : deps_(std::move(deps)) {}

offlineNotice::~offlineNotice() { destroy(); }

// The window is moved out of the member before it is destroyed, so a callback during that call
// already finds window_ empty. A repeated call does nothing more, which lets the destructor run
// after an explicit destroy().
void offlineNotice::destroy() {
  killTimer();
  if (window_) {
    auto w = std::move(window_);
    w->destroy();
  }
}

bool offlineNotice::visible() const { return window_ && window_->visible(); }

void offlineNotice::show(const std::string& title) {
  auto monitor = cursorMonitor(deps_.screen);
  // Leaves before changing any state, so a notice already up keeps its title and its deadline.
  if (!monitor) return;
  const int dpi = monitorDPI(deps_.screen);
  title_ = title;
  dpi_ = dpi;
  dark_ = deps_.dark ? deps_.dark() : false;
  const Rect place = noticeRect(monitor->workArea, dpi);
  w_ = place.width();
  h_ = place.height();
  // The window is made on the first show and reused later, its callbacks included. If none can be
  // made, no timer is started and the next show tries again.
  if (!window_) {
    window_ = deps_.makeWindow
                  ? deps_.makeWindow(
                        {.title = "", .wmName = "murvane", .wmClass = kNoticeClass, .popup = true})
                  : nullptr;
    if (!window_) return;
    // The painter reads the members when it runs, so title, size, dpi and palette are set before
    // the window is invalidated.
    window_->setPainter([this](platform::Canvas& c) { paint(c); });
    window_->setOnDestroy([this] { killTimer(); });
  }
  // onTimer measures against this deadline, so a repeated show moves it and replaces the timer.
  until_ = deps_.clock.Monotonic() + kNoticeDuration;
  setTimer(kNoticeDuration);
  window_->place(place);
  window_->setRoundShape(px(16, dpi));
  window_->show();
  window_->invalidate();
}

void offlineNotice::themeChanged() {
  // A hidden notice needs no repaint, since show() reads the palette again.
  if (!visible()) return;
  dark_ = deps_.dark ? deps_.dark() : false;
  window_->invalidate();
}

// Stopping the old timer first keeps at most one running.
void offlineNotice::setTimer(std::chrono::milliseconds period) {
  killTimer();
  timer_ = deps_.loop.startTimer(period, [this] { onTimer(); });
}

void offlineNotice::killTimer() {
  if (timer_ != 0) {
    deps_.loop.stopTimer(timer_);
    timer_ = 0;
  }
}

// The clock decides, not the timer: a call that comes before the deadline waits again for what is
// left.
void offlineNotice::onTimer() {
  const auto remaining = until_ - deps_.clock.Monotonic();
  if (remaining <= Duration::zero()) {
    killTimer();
    if (window_) window_->hide();
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
  // The cast truncates, so 0.4 ms left becomes 0; the minimum of 1 ms avoids a zero period.
  setTimer(std::max(ms, std::chrono::milliseconds(1)));
}

// Positions are 96-dpi values scaled here, while the right edges follow w_, so a card narrowed by
// its work area narrows its text too.
void offlineNotice::paint(platform::Canvas& canvas) const {
  const palette& p = dark_ ? kDarkPalette : kLight;
  const int d = dpi_;
  dropRound(canvas, 0, 0, w_, h_, px(16, d), p.fill, p.border);
  if (deps_.icon != nullptr) {
    // Adding the scaled side to the scaled origin keeps the icon exactly px(18) on both axes. At
    // 120 dpi it spans 23 to 46, where px(36) would end at 45.
    canvas.image(*deps_.icon, {px(18, d), px(14, d), px(18, d) + px(18, d), px(14, d) + px(18, d)});
  }
  const platform::FontSpec title{px(16, d), 700};
  const platform::FontSpec status{px(14, d), 600};
  const platform::FontSpec header{px(13, d), 400};
  dropText(canvas, kHeader, px(44, d), px(10, d), w_ - px(16, d), px(36, d), header, p.text, false);
  dropText(canvas, title_, px(18, d), px(43, d), w_ - px(16, d), px(70, d), title, p.text, false);
  dropText(canvas, kNoOnline, px(18, d), px(70, d), w_ - px(16, d), px(99, d), status, p.offline,
           false);
}

}  // namespace murvane::shell
