// The picker dialog: geometry, creation on the UI thread, the event rules,
// painting through the view, teardown, and the task-side entry.
#include "dialogs/picker_dialog.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"

namespace murvane::dialogs {

namespace {

using platform::InputEvent;
namespace keys = platform::keys;
namespace mods = platform::mods;

constexpr auto kRefreshPeriod = std::chrono::milliseconds(350);
constexpr int kWheelRows = 3;

std::mutex pickerLock;  // at most one picker in the process

int dluX(int u) { return (u * 436 + 124) / 248; }
int dluY(int u) { return u * 2; }
int scaled(int v, int dpi) { return (v * dpi + 48) / 96; }

platform::Rect dluRect(int x, int y, int w, int h, int dpi) {
  const int l = scaled(dluX(x), dpi), t = scaled(dluY(y), dpi);
  return {l, t, l + scaled(dluX(w), dpi), t + scaled(dluY(h), dpi)};
}

bool inside(const platform::Rect& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// The digit 1 to 9 of a key, also on the keypad; 0 for any other key.
int digitOf(unsigned key) {
  if (key >= '1' && key <= '9') return static_cast<int>(key - '0');
  if (key >= keys::kKp1 && key < keys::kKp1 + 9) return static_cast<int>(key - keys::kKp1) + 1;
  for (int i = 0; i < 9; ++i) {
    if (keys::kKpNoLock[i] == key) return i + 1;
  }
  return 0;
}

std::string withoutNuls(std::string s) {
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

}  // namespace

pickerLayout pickerGeometry(size_t rows, int dpi) {
  const int r = static_cast<int>(std::min<size_t>(rows, 9));
  const int v = r * 24;
  pickerLayout g;
  g.width = scaled(dluX(248), dpi);
  g.height = scaled(dluY(v + 68), dpi);
  g.list = dluRect(7, 31, 234, v, dpi);
  g.check = dluRect(13, v + 45, 167, 14, dpi);
  g.close = dluRect(218, 7, 22, 16, dpi);
  g.visibleRows = r;
  g.itemHeight = r > 0 ? g.list.height() / r : 0;
  return g;
}

std::string pickerCheckText(const std::string& title) {
  return title == "选择拉取来源" ? "本次选择设置为默认拉取来源" : "本次选择设置为默认设备";
}

pickerDialog::pickerDialog(std::shared_ptr<dialogHost> host, std::string title,
                           std::vector<app::pickerRow> rows, bool allowDefault,
                           std::function<void(pickResult)> done)
    : host_(std::move(host)),
      title_(std::move(title)),
      allowDefault_(allowDefault),
      done_(std::move(done)) {
  state_.snap = app::newPickerSnapshot(rows, allowDefault);
}

pickerDialog::~pickerDialog() = default;

bool pickerDialog::open() {
  const size_t n = state_.snap.rows.size();
  if (n == 0) return false;
  layout_ = pickerGeometry(n, host_->screen().dpi());
  window_ = host_->makeWindow({.title = withoutNuls(title_), .wmClass = "MurvanePicker"});
  if (!window_) return false;
  view_.panel = &state_.snap;
  view_.width = layout_.width;
  view_.height = layout_.height;
  window_->resize(layout_.width, layout_.height);
  window_->setRoundShape(view_.px(32));
  state_.theme = [this](bool offline, const config::Config& cfg) {
    if (view_.theme(offline, cfg) && window_) {
      window_->setCheckColors(view_.colors.muted, view_.colors.bg);
      window_->invalidate();
    }
  };
  state_.redraw = [this] {
    if (window_) window_->invalidate();
  };
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back(state_.snap.line(i));
  window_->setAccessibleItems(lines);
  if (!refresh()) {
    window_->destroy();
    window_.reset();
    return false;
  }
  if (allowDefault_) {
    window_->addCheck(pickerCheckText(title_), layout_.check, view_.smallFont(), view_.colors.muted,
                      view_.colors.bg);
  }
  window_->setPainter([this](platform::Canvas& c) { paint(c); });
  self_ = shared_from_this();
  std::weak_ptr<pickerDialog> weak = self_;
  window_->setOnInput([weak](const InputEvent& e) {
    auto d = weak.lock();
    return d ? d->handle(e) : false;
  });
  timer_ = host_->loop().startTimer(kRefreshPeriod, [weak] {
    if (auto d = weak.lock(); d && !d->refresh()) d->finish(-1);
  });
  tracked_ = host_->track([weak] {
    if (auto d = weak.lock()) d->finish(-1);
  });
  if (auto m = host_->screen().pointerMonitor()) {
    const auto& wa = m->workArea;
    window_->move((wa.left + wa.right - layout_.width) / 2,
                  (wa.top + wa.bottom - layout_.height) / 2);
  }
  window_->show();
  window_->present();
  window_->focusCheck(false);
  return true;
}

bool pickerDialog::refresh() {
  auto [changed, ok] = state_.syncRows();
  if (!ok) return false;
  if (!changed.empty() && window_) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < state_.snap.rows.size(); ++i) lines.push_back(state_.snap.line(i));
    window_->setAccessibleItems(lines);
    window_->invalidate();
  }
  return true;
}

int pickerDialog::hit(int x, int y) const {
  if (!inside(layout_.list, x, y) || layout_.itemHeight <= 0) return -1;
  const int index = top_ + (y - layout_.list.top) / layout_.itemHeight;
  if (index < 0 || static_cast<size_t>(index) >= state_.snap.rows.size()) return -1;
  const int itemTop = layout_.list.top + (index - top_) * layout_.itemHeight;
  return y >= itemTop && y < itemTop + layout_.itemHeight ? index : -1;
}

int pickerDialog::shortcut(unsigned key, unsigned state, bool repeat) {
  const bool ctrl = (state & mods::kCtrl) != 0;
  const bool other = (state & (mods::kShift | mods::kAlt | mods::kSuper)) != 0;
  if (!ctrl || other || repeat) return -1;
  const int digit = digitOf(key);
  if (digit == 0) return -1;
  const int k = state_.snap.shortcuts[static_cast<size_t>(digit)];
  if (k > 0 && state_.enabled(static_cast<size_t>(k - 1))) return k - 1;
  return -1;
}

bool pickerDialog::handle(const InputEvent& e) {
  if (ended_) return false;
  switch (e.kind) {
    case InputEvent::Kind::keyPress: {
      const unsigned id = e.keycode != 0 ? e.keycode : (e.key | 0x80000000u);
      const bool repeat = !keysDown_.insert(id).second;
      return onKey(e, repeat);
    }
    case InputEvent::Kind::keyRelease: {
      keysDown_.erase(e.keycode != 0 ? e.keycode : (e.key | 0x80000000u));
      if (e.key == keys::kSpace && spaceOnClose_) {
        spaceOnClose_ = false;
        if (focus_ == focusOn::close) finish(-1);
        return true;
      }
      return focus_ != focusOn::check;
    }
    case InputEvent::Kind::motion:
      setHover(hit(e.x, e.y));
      return true;
    case InputEvent::Kind::leave:
      setHover(-1);
      return true;
    case InputEvent::Kind::buttonPress:
    case InputEvent::Kind::buttonRelease:
      return onButton(e);
    case InputEvent::Kind::scroll:
      setHover(-1);
      scrollBy(e.dy * kWheelRows);
      pressedRow_ = -1;
      return true;
    case InputEvent::Kind::closeRequest:
      finish(-1);
      return true;
    case InputEvent::Kind::focusOut:
    case InputEvent::Kind::grabBroken:
      return false;
  }
  return false;
}

bool pickerDialog::onKey(const InputEvent& e, bool repeat) {
  if (e.key == keys::kEscape) {
    finish(-1);
    return true;
  }
  const int row = shortcut(e.key, e.state, repeat);
  if (row >= 0 && (e.state & mods::kButton1) == 0) {
    if (!refresh()) {
      finish(-1);
      return true;
    }
    if (state_.enabled(static_cast<size_t>(row))) {
      finish(row);
    }
    return true;  // an unavailable row's key is dropped
  }
  if ((e.state & mods::kCtrl) != 0 && digitOf(e.key) != 0) return true;
  switch (e.key) {
    case keys::kTab:
    case keys::kLeftTab:
      moveFocus(e.key == keys::kLeftTab || (e.state & mods::kShift) != 0);
      return true;
    case keys::kUp:
    case keys::kLeft:
      if (focus_ == focusOn::list) moveSelection(-1);
      return true;
    case keys::kDown:
    case keys::kRight:
      if (focus_ == focusOn::list) moveSelection(1);
      return true;
    case keys::kReturn:
    case keys::kKpEnter:
      return true;  // no default button: Enter does nothing
    case keys::kSpace:
      if (focus_ == focusOn::check) return false;  // the check box toggles itself
      if (focus_ == focusOn::close && !repeat) spaceOnClose_ = true;
      return true;
    default:
      return focus_ != focusOn::check;
  }
}

bool pickerDialog::onButton(const InputEvent& e) {
  if (e.button != 1) return true;
  const int row = hit(e.x, e.y);
  if (e.kind == InputEvent::Kind::buttonPress) {
    pressedRow_ = row;
    pressedClose_ = inside(layout_.close, e.x, e.y);
    if (row >= 0) {
      selection_ = row;
      if (focus_ != focusOn::list) {
        focus_ = focusOn::list;
        window_->focusCheck(false);
      }
      window_->invalidate();
    }
    return true;
  }
  if (row >= 0 && pressedRow_ == row) {
    if (!refresh()) {
      finish(-1);
      return true;
    }
    if (state_.enabled(static_cast<size_t>(row))) {
      finish(row);
      return true;
    }
    pressedRow_ = -1;
    return true;
  }
  const bool onClose = pressedClose_ && inside(layout_.close, e.x, e.y);
  pressedRow_ = -1;
  pressedClose_ = false;
  if (onClose) finish(-1);
  return true;
}

void pickerDialog::moveFocus(bool back) {
  std::vector<focusOn> order = {focusOn::list};
  if (allowDefault_) order.push_back(focusOn::check);
  order.push_back(focusOn::close);
  auto at = std::find(order.begin(), order.end(), focus_) - order.begin();
  const auto n = static_cast<long>(order.size());
  focus_ = order[static_cast<size_t>((at + (back ? n - 1 : 1)) % n)];
  spaceOnClose_ = false;
  window_->focusCheck(focus_ == focusOn::check);
  window_->invalidate();
}

void pickerDialog::moveSelection(int delta) {
  const int n = static_cast<int>(state_.snap.rows.size());
  if (n == 0) return;
  selection_ = selection_ < 0 ? 0 : std::clamp(selection_ + delta, 0, n - 1);
  if (selection_ < top_) top_ = selection_;
  if (selection_ >= top_ + layout_.visibleRows) top_ = selection_ - layout_.visibleRows + 1;
  window_->invalidate();
}

void pickerDialog::scrollBy(int rows) {
  const int n = static_cast<int>(state_.snap.rows.size());
  const int last = std::max(0, n - layout_.visibleRows);
  const int next = std::clamp(top_ + rows, 0, last);
  if (next != top_) {
    top_ = next;
    window_->invalidate();
  }
}

void pickerDialog::setHover(int row) {
  if (row == view_.hover) return;
  view_.hover = row;
  if (window_) window_->invalidate();
}

void pickerDialog::paint(platform::Canvas& c) const {
  view_.paintFrame(c);
  for (int i = 0; i < layout_.visibleRows; ++i) {
    const int index = top_ + i;
    const int t = layout_.list.top + i * layout_.itemHeight;
    view_.drawRow(c, index, {layout_.list.left, t, layout_.list.right, t + layout_.itemHeight},
                  index == selection_);
  }
  view_.drawClose(c, layout_.close, pressedClose_ || focus_ == focusOn::close);
}

void pickerDialog::finish(int index) {
  if (ended_) return;
  ended_ = true;
  pickResult result{"", false};
  const bool setDefault = index >= 0 && allowDefault_ && window_ && window_->checked();
  if (index >= 0 && state_.enabled(static_cast<size_t>(index))) {
    result = {state_.snap.rows[static_cast<size_t>(index)].ID, setDefault};
  }
  if (timer_ != 0) host_->loop().stopTimer(timer_);
  timer_ = 0;
  if (window_) window_->destroy();
  host_->untrack(tracked_);
  state_.theme = nullptr;
  state_.redraw = nullptr;
  auto keep = std::move(self_);  // this lives until the end of finish
  if (auto done = std::move(done_)) done(std::move(result));
}

pickResult showPeerPicker(const std::shared_ptr<dialogHost>& host, const std::string& title,
                          const std::vector<app::pickerRow>& rows, bool allowDefault) {
  if (rows.empty() || !host) return {"", false};
  std::unique_lock lock(pickerLock, std::try_to_lock);
  if (!lock.owns_lock()) return {"", false};
  if (host->onUiThread()) {
    LogLine("device picker asked on the ui thread: no choice");
    return {"", false};
  }
  auto answer = host->call<pickResult>(
      Context::Background(), [host, title, rows, allowDefault](shell::uiReply<pickResult> reply) {
        auto dialog =
            std::make_shared<pickerDialog>(host, title, rows, allowDefault,
                                           [reply](pickResult r) { reply.complete(std::move(r)); });
        if (!dialog->open()) reply.complete(pickResult{"", false});
      });
  return answer ? *answer : pickResult{"", false};
}

}  // namespace murvane::dialogs
