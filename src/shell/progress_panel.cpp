// The panel's state machine and painting. The window is only a surface:
// every decision (placing, the click map, confirmations, which taskbar
// entry shows) is made here, on the UI thread.
#include "shell/progress_panel.h"

#include <algorithm>
#include <chrono>

#include "shell/appearance.h"
#include "shell/layout.h"
#include "shell/taskbar_icon.h"
#include "shell/tray_icons.h"

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;

// These are 96-dpi units shared by paint() and click(), so a change moves the picture and the
// click map together. The pitch of 86 less the card's 78 leaves a gap of 8 that takes no clicks.
constexpr int kRowPitch = 86;
constexpr int kRowTop = 88;
constexpr int kCardHeight = 78;
constexpr auto kClickDebounce = 200ms;
constexpr auto kSyncRetry = 1s;

struct palette {
  platform::Rgb background = hexColor("#0F172A");
  platform::Rgb card = hexColor("#1E293B");
  platform::Rgb text = hexColor("#F4F7FF");
  platform::Rgb muted = hexColor("#B4C4D8");
  platform::Rgb accent = hexColor("#5AA9FF");
  platform::Rgb pause = hexColor("#FFB451");
  platform::Rgb remove = hexColor("#FF747F");
  platform::Rgb track = hexColor("#48566B");
};

}  // namespace

progressPanel::progressPanel(progressPanelPorts ports) : ports_(std::move(ports)) {}

// Callbacks handed to the confirm and post ports hold a weak reference to this flag and do nothing
// once it is gone or false.
progressPanel::~progressPanel() { *alive_ = false; }

// The event callbacks capture this, so the panel has to stay at its address while the window
// lives. Without a factory window_ stays null, which the other methods check for.
void progressPanel::init() {
  selected_.clear();
  percent_ = -1;
  if (ports_.makeWindow) {
    panelEvents ev;
    ev.activated = [this] { activated(); };
    ev.deactivated = [this] { deactivated(); };
    ev.restoreRequested = [this] { restoreRequested(); };
    ev.closeRequested = [this] { closeRequested(); };
    ev.buttonReleased = [this](int x, int y) { buttonReleased(x, y); };
    ev.scrolled = [this](int steps) { scrolled(steps); };
    ev.paint = [this](platform::Canvas& c) { paint(c); };
    window_ = ports_.makeWindow(std::move(ev));
  }
  if (!window_) return;
  // The list role places itself now; a proxy waits for its first frame.
  if (!ports_.onTransfers || opened_) position();
}

void progressPanel::destroy() {
  *alive_ = false;
  // A fresh flag lets the panel be initialised again, while callbacks from before hold the old one
  // and stay dead.
  alive_ = std::make_shared<bool>(true);
  closeButton();
  if (window_) window_->hide();
  window_.reset();
  haveIcon_ = false;
  active_ = false;
  opened_ = false;
}

void progressPanel::position() {
  if (!window_ || !ports_.screen) return;
  int dpi = ports_.screen->dpi();
  if (dpi <= 0) dpi = 96;
  if (dpi != dpi_) {
    fonts_ = createFonts(dpi, 20, 21, 16);
    dpi_ = dpi;
  }
  auto monitor = ports_.screen->pointerMonitor();
  if (!monitor) return;
  const platform::Rect& work = monitor->workArea;
  const int workHeight = work.bottom - work.top;
  // The rows that fit the work area, from 1 to 6. At 96 dpi a height of 600 gives (600 - 132) / 86
  // = 5, and 1040 gives 10, cut to 6, for a panel 86 * 6 + 102 = 618 high.
  capacity_ = std::clamp((workHeight - px(132, dpi)) / px(kRowPitch, dpi), 1, 6);
  const int width = px(464, dpi);
  const int height = px(kRowPitch * capacity_ + 102, dpi);
  const int x = work.left + (work.right - work.left - width) / 2;
  const int y = work.bottom - height - px(10, dpi);
  placed_ = {x, y, x + width, y + height};
  window_->place(placed_);
}

// opened_ is set before tick(), which otherwise skips the rows, and keeps present() from
// minimising the window. Restoring comes last, when place and content are ready.
void progressPanel::open() {
  if (!window_) return;
  detail_.clear();
  scroll_ = 0;
  selected_.clear();
  opened_ = true;
  message_ = "暂无传输任务";
  position();
  tick();
  window_->restore();
}

// In the proxy role the window is hidden before it shrinks to its one-pixel place, and then
// returns minimised if a transfer is still showing an entry.
void progressPanel::collapse() {
  const bool wasOpened = opened_;
  opened_ = false;
  detail_.clear();
  scroll_ = 0;
  selected_.clear();
  if (!window_) return;
  if (wasOpened && ports_.onTransfers) {
    window_->hide();
    positionProxy();
  }
  if (active_) {
    window_->showMinimized();
  } else {
    window_->hide();
  }
}

// The taskbar entry is served even while the panel is closed. A frame that is not ok leaves the
// entry as it was.
void progressPanel::tick() {
  if (!window_) return;
  if (ports_.taskbarFrame) {
    auto [frame, ok] = ports_.taskbarFrame();
    if (ok) present(frame);
  }
  if (!opened_) return;
  std::vector<transfer::View> views;
  if (ports_.snapshot) views = ports_.snapshot();
  std::tie(rows_, percent_) = progressRows(views, detail_);
  // Rows can vanish between ticks: with 8 rows left and room for 6, a scroll of 5 drops to 2.
  scroll_ = std::min(scroll_, std::max(static_cast<int>(rows_.size()) - capacity_, 0));
  window_->invalidate();
}

bool progressPanel::selected(const std::string& key) const {
  auto it = selected_.find(key);
  return it != selected_.end() && it->second;
}

// Goes through the current rows, so a selected key whose row has gone adds no ids.
std::vector<std::string> progressPanel::selectedIds() const {
  std::vector<std::string> ids;
  for (const auto& row : rows_) {
    if (selected(row.key)) ids.insert(ids.end(), row.ids.begin(), row.ids.end());
  }
  return ids;
}

void progressPanel::paint(platform::Canvas& canvas) const {
  if (!opened_) return;
  const palette c;
  const int dpi = dpi_ > 0 ? dpi_ : 96;
  // Scales both corners instead of the size, so boxes that share a logical edge also meet on the
  // same pixel.
  auto box = [dpi](int x, int y, int w, int h) {
    return platform::Rect{px(x, dpi), px(y, dpi), px(x + w, dpi), px(y + h, dpi)};
  };
  auto text = [&](const std::string& s, int x, int y, int w, platform::Rgb colour, bool bold) {
    canvas.text(s, box(x, y, w, 30), bold ? fonts_.title : fonts_.sub, colour, false);
  };

  canvas.fillRect(box(0, 0, 465, kRowPitch * capacity_ + 103), c.background);
  text(detail_.empty() ? "正在传输" : "‹  传输详情", 17, 10, 186, c.text, true);
  text("×", 426, 10, 28, c.text, true);
  // percent_ is -1 until a value arrives, and that shows as 0.
  text("总进度 " + std::to_string(percent_ < 1 ? 0 : percent_) + "%", 262, 10, 145, c.accent,
       false);
  text("全选", 18, 50, 52, c.accent, false);
  const auto count =
      std::count_if(selected_.begin(), selected_.end(), [](const auto& kv) { return kv.second; });
  text("已选 " + std::to_string(count), 76, 50, 110, c.muted, false);
  text("暂停", 242, 50, 56, c.pause, false);
  text("继续", 310, 50, 56, c.accent, false);
  text("删除", 384, 50, 56, c.remove, false);

  if (rows_.empty()) {
    if (!message_.empty()) text(message_, 26, 112, 408, c.muted, false);
    return;
  }
  const int n = static_cast<int>(rows_.size());
  for (int i = scroll_; i < n && i < scroll_ + capacity_; ++i) {
    const ProgressRow& row = rows_[static_cast<size_t>(i)];
    const int y0 = (i - scroll_) * kRowPitch;
    canvas.fillRect(box(12, y0 + kRowTop, 440, kCardHeight), c.card);
    text(selected(row.key) ? "☑" : "□", 24, y0 + 107, 32, c.accent, true);
    constexpr int L = 58;
    text(row.label, L, y0 + 92, 260, c.text, false);
    text(row.subtitle, L, y0 + 120, 267, c.muted, false);
    canvas.fillRect(box(L, y0 + 152, 255, 4), c.track);
    canvas.fillRect(box(L, y0 + 152, row.percent * 255 / 100, 4), c.accent);
    if (row.paused) {
      text("继续", 327, y0 + 107, 56, c.accent, false);
    } else if (!row.remote) {
      text("暂停", 327, y0 + 107, 56, c.pause, false);
    }
    text("删除", 392, y0 + 107, 52, c.remove, false);
  }
  if (n > capacity_) {
    // The thumb's place and length are the shown part of the list scaled to the row area. With 12
    // rows, room for 6 and a scroll of 6, it starts at 88 + 258 = 346 and is 258 long, ending with
    // the last card. Long lists still get a thumb 8 high.
    canvas.fillRect(box(456, capacity_ * scroll_ * kRowPitch / n + kRowTop, 4,
                        std::max(capacity_ * capacity_ * kRowPitch / n, 8)),
                    c.muted);
  }
}

// Takes 96-dpi coordinates, whose zones must follow the places paint() draws at. The closing
// tick() rebuilds the rows, so a changed detail, selection or state shows at once.
void progressPanel::click(int x, int y) {
  if (y < 45) {
    if (x > 405) {
      collapse();
    } else if (!detail_.empty()) {
      detail_.clear();
      scroll_ = 0;
      selected_.clear();
    }
  } else if (y <= 87) {
    if (x < 74) {
      // Works as a toggle: if all rows are already selected the click just clears them.
      const bool all =
          !rows_.empty() &&
          std::all_of(rows_.begin(), rows_.end(), [&](const auto& r) { return selected(r.key); });
      selected_.clear();
      if (!all) {
        for (const auto& r : rows_) selected_[r.key] = true;
      }
    } else if (x > 229) {
      // The limits 300 and 370 fall between the three labels, drawn at 242, 310 and 384.
      const char* state = x < 300 ? "paused" : x < 370 ? "running" : "cancelled";
      control(selectedIds(), state, true);
    }
  } else {
    // y is at least 88 here, so r is not negative. y = 180 gives 92 / 86 = 1 with 6 left over, the
    // second card; y = 170 gives row 0 with 82 left over, which is in the gap.
    const int r = (y - kRowTop) / kRowPitch;
    const int index = scroll_ + r;
    const bool onCard = index < static_cast<int>(rows_.size()) && r < capacity_ &&
                        (y - kRowTop - kRowPitch * r) < kCardHeight;
    if (onCard) {
      // A copy, so the ids passed on stay valid even if a port calls back into the panel and rows_
      // is rebuilt.
      const ProgressRow row = rows_[static_cast<size_t>(index)];
      if (x < 54) {
        selected_[row.key] = !selected(row.key);
        // Erasing the false entry keeps the map to selected keys.
        if (!selected_[row.key]) selected_.erase(row.key);
      } else if (x > 379) {
        // Deleting a single row acts at once; a group asks first.
        control(row.ids, "cancelled", row.group);
      } else if (x > 319) {
        if (row.paused) {
          // Pause and resume share one spot. A remote row that is not paused has no label there,
          // and a click on it does nothing.
          control(row.ids, "running", false);
        } else if (!row.remote) {
          control(row.ids, "paused", false);
        }
      } else if (row.group) {
        detail_ = row.key;
        scroll_ = 0;
        selected_.clear();
      }
    }
  }
  tick();
}

void progressPanel::control(const std::vector<std::string>& ids, const std::string& state,
                            bool confirm) {
  if (ids.empty()) return;
  // Read now because the confirmation may be answered later, when the detail view may have
  // changed.
  const bool whole = detail_.empty();
  if (confirm && state == "cancelled") {
    if (!ports_.confirm) return;  // never delete a group unasked
    // Set before asking, so that losing the focus to the question does not collapse the panel
    // through deactivated().
    confirming_ = true;
    std::weak_ptr<bool> alive = alive_;
    ports_.confirm(static_cast<int>(ids.size()), [this, alive, ids, state, whole](bool yes) {
      auto live = alive.lock();
      if (!live || !*live) return;
      confirming_ = false;
      if (!yes) return;
      if (ports_.apply) ports_.apply(ids, state, whole);
      // Cleared after a yes; a no returns earlier and keeps the selection.
      selected_.clear();
    });
    return;
  }
  if (ports_.apply) ports_.apply(ids, state, whole);
  selected_.clear();
}

void progressPanel::activated() {
  // With onTransfers set and the panel closed, the click belongs to the proxy entry and ends here.
  // Without that port the panel opens itself below.
  if (activateTransfer()) return;
  if (opened_) return;
  opened_ = true;
  position();
  tick();
}

void progressPanel::deactivated() {
  if (opened_ && !confirming_) collapse();
}

void progressPanel::restoreRequested() { (void)activateTransfer(); }

void progressPanel::closeRequested() { collapse(); }

void progressPanel::buttonReleased(int x, int y) {
  // dpi_ is 0 or less until position() has run, and the division below needs it. At 144 dpi a
  // click at 639 maps to 426.
  if (dpi_ <= 0) return;
  click(x * 96 / dpi_, y * 96 / dpi_);
}

// Moves one row per event whatever the size of steps; positive goes towards the later rows.
void progressPanel::scrolled(int steps) {
  const int last = std::max(static_cast<int>(rows_.size()) - capacity_, 0);
  if (steps > 0) {
    scroll_ = std::min(scroll_ + 1, last);
  } else if (steps < 0) {
    scroll_ = std::max(scroll_ - 1, 0);
  }
  if (window_) window_->invalidate();
}

// ---- the taskbar entry pair ----

bool progressPanel::desktopValid() {
  return ports_.taskbar && desktop_.window != 0 && desktop_.pid != 0 &&
         ports_.taskbar->valid(desktop_);
}

// A frame with a State means there is something to show. The icon comes first, since an entry is
// not shown without one. While the panel is open active_ is still set, so collapse() knows to
// leave a minimised entry behind.
void progressPanel::present(const app::TaskbarFrame& frame) {
  if (!frame.State.empty()) {
    setFrame(frame);
    if (haveIcon_ && window_) {
      if (!active_ && !opened_) {
        if (ports_.onTransfers) positionProxy();
        window_->showMinimized();
      }
      active_ = true;
      sync(true);
    }
    return;
  }
  // The desktop window is attached again before the proxy goes. If that is refused or waiting for
  // a retry, detached_ stays true, the proxy entry remains and the next tick tries again.
  sync(false);
  if (!detached_ && active_) {
    active_ = false;
    if (!opened_ && window_) window_->hide();
  }
}

void progressPanel::setFrame(const app::TaskbarFrame& frame) {
  // An unchanged frame costs neither drawing nor encoding. frame_ is stored after success, so a
  // failed icon is tried again on the next tick.
  if (haveIcon_ && frame == frame_) return;
  auto icon = createIconFromDIB(TaskbarIconDIB(frame.Percent, frame.State, frame.Color));
  if (!icon) return;  // the previous icon stays
  if (window_) window_->setIcon(*icon);
  haveIcon_ = true;
  frame_ = frame;
  percent_ = frame.Percent;
}

// detached_ records the last state the taskbar accepted, so repeated calls with it return at once.
// A failed change is not repeated for kSyncRetry: after a failure at 5.0 s, calls before 6.0 s do
// nothing. An invalid desktop window counts as attached.
void progressPanel::sync(bool detached) {
  if (detached == detached_) return;
  if (!desktopValid()) {
    detached_ = false;
    return;
  }
  const MonoTime now = ports_.clock->Monotonic();
  if (haveRetry_ && now < retryAt_) return;
  haveRetry_ = true;
  retryAt_ = now + kSyncRetry;
  if (!desktopValid()) return;
  if (!ports_.taskbar->setDetached(desktop_, detached)) return;
  haveRetry_ = false;
  detached_ = detached;
}

void progressPanel::closeButton() {
  // Lifts the retry wait, which could otherwise hold back the sync(false) below. That call still
  // needs desktop_, so the reference is cleared after it.
  haveRetry_ = false;
  sync(false);
  desktop_ = {};
  detached_ = false;
  haveLastClick_ = false;
  frame_ = {};
}

void progressPanel::setDesktopWindow(const desktopWindowRef& w) {
  if (w == desktop_) return;
  // closeButton() attaches the old window again but also wipes these values. Putting them back
  // avoids drawing the same icon again and keeps the click debounce across the change.
  const app::TaskbarFrame keptFrame = frame_;
  const bool keptHave = haveLastClick_;
  const MonoTime keptClick = lastClick_;
  closeButton();
  frame_ = keptFrame;
  haveLastClick_ = keptHave;
  lastClick_ = keptClick;
  desktop_ = w;
  if (active_) sync(true);
}

void progressPanel::windowManagerChanged() {
  // Forgets the state the previous window manager accepted; otherwise sync(true) would see nothing
  // to change and return.
  detached_ = false;
  haveRetry_ = false;
  if (active_ && window_) {
    window_->hide();
    window_->showMinimized();
    sync(true);
  }
}

// Returns true when the click was dealt with, which includes clicks swallowed because no entry is
// active or the last one was under 200 ms ago. False leaves the caller to act.
bool progressPanel::activateTransfer() {
  if (opened_ || !ports_.onTransfers) return false;
  const MonoTime now = ports_.clock->Monotonic();
  if (!active_ || (haveLastClick_ && now - lastClick_ < kClickDebounce)) return true;
  haveLastClick_ = true;
  lastClick_ = now;
  if (desktopValid()) ports_.taskbar->activate(desktop_);
  std::weak_ptr<bool> alive = alive_;
  // Runs later through post, so it checks the panel's state again then. Minimising the proxy once
  // more readies it for the next click.
  auto after = [this, alive] {
    auto live = alive.lock();
    if (!live || !*live) return;
    if (active_ && !opened_ && window_) window_->showMinimized();
    if (ports_.onTransfers) ports_.onTransfers();
  };
  if (ports_.post) {
    ports_.post(std::move(after));
  } else {
    after();
  }
  return true;
}

// Parks the proxy as a single pixel in the work area's top-left corner, on the desktop window's
// monitor if that is known, else on the pointer's. With neither, it stays where it is.
void progressPanel::positionProxy() {
  if (!window_) return;
  std::optional<platform::MonitorInfo> monitor;
  if (desktopValid()) monitor = ports_.taskbar->monitorOf(desktop_);
  if (!monitor && ports_.screen) monitor = ports_.screen->pointerMonitor();
  if (!monitor) return;
  const platform::Rect& work = monitor->workArea;
  placed_ = {work.left, work.top, work.left + 1, work.top + 1};
  window_->place(placed_);
}

}  // namespace murvane::shell
