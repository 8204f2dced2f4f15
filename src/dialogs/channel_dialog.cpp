// The channel dialog: its life on the UI thread, the refresh that follows
// the offer, rendering and layout, the press rules, and the two entries.
#include "dialogs/channel_dialog.h"

#include "app/errors.h"
#include "shell/appearance.h"

namespace murvane::dialogs {

namespace {

using platform::InputEvent;
using platform::TextAlign;
namespace keys = platform::keys;

// Also the longest usual delay before the dialog notices that its send or its context has ended,
// since that is polled in refresh.
constexpr auto kRefreshPeriod = std::chrono::milliseconds(100);

// Positions and sizes at 96 dots per inch, scaled when used. channelPlace picks the row by the
// enum's value, so the rows must keep the enum's order.
struct placeRow {
  int x, y, w, h, font;
};
// By channelControl.
constexpr placeRow kLayout[] = {
    {21, 20, 44, 44, 0},   {21, 81, 330, 1, 0},   {79, 19, 272, 25, 0},
    {79, 45, 272, 20, 1},  {21, 95, 330, 27, 2},  {21, 126, 330, 22, 3},
    {21, 149, 330, 22, 3}, {21, 196, 132, 43, 4}, {165, 196, 186, 43, 4},
};
struct fontRow {
  int size, weight;
};
// Pixel size and weight at 96 dots per inch, picked by the index given to channelFont.
constexpr fontRow kFonts[] = {{16, 700}, {12, 400}, {18, 700}, {14, 400}, {15, 700}};

bool isArrow(unsigned k) {
  return k == keys::kLeft || k == keys::kRight || k == keys::kUp || k == keys::kDown;
}
bool isPressKey(unsigned k) {
  return k == keys::kSpace || k == keys::kReturn || k == keys::kKpEnter;
}
// Identifies a key so that its press and release can be paired. Without a keycode the key symbol
// stands in, with the top bit set to keep it apart from real keycodes.
unsigned keyID(const InputEvent& e) { return e.keycode != 0 ? e.keycode : (e.key | 0x80000000u); }

}  // namespace

int scaleForDpi(int v, int dpi) { return (v * dpi + 48) / 96; }

// The width and height are scaled on their own and then added to the scaled corner, so controls of
// equal size stay equal wherever they stand.
platform::Rect channelPlace(channelControl c, int dpi) {
  const placeRow& p = kLayout[static_cast<int>(c)];
  const int l = scaleForDpi(p.x, dpi), t = scaleForDpi(p.y, dpi);
  return {l, t, l + scaleForDpi(p.w, dpi), t + scaleForDpi(p.h, dpi)};
}

platform::FontSpec channelFont(int n, int dpi) {
  return {scaleForDpi(kFonts[n].size, dpi), kFonts[n].weight};
}

channelDialog::channelDialog(std::shared_ptr<dialogHost> host, config_ c)
    : host_(std::move(host)), cfg_(std::move(c)) {}

channelDialog::~channelDialog() = default;

// Runs on the UI thread and returns once the window is shown, not when it is answered. The object
// must already be held by a shared_ptr, or shared_from_this throws.
bool channelDialog::start() {
  window_ = host_->makeWindow({.title = "Murvane", .wmClass = "MurvaneChannel", .taskbar = true});
  if (!window_) return false;
  // The dialog holds itself from here on, since the callbacks only hold weak references. end() or
  // a failed start lets go.
  self_ = shared_from_this();
  std::weak_ptr<channelDialog> weak = self_;
  // Undoes a start that failed half-way. It does not call cfg_.ended, so the caller has to report
  // the failure itself.
  auto fail = [this] {
    if (timer_ != 0) host_->loop().stopTimer(timer_);
    timer_ = 0;
    window_->destroy();
    window_.reset();
    self_.reset();
    return false;
  };
  timer_ = host_->loop().startTimer(kRefreshPeriod, [weak] {
    if (auto d = weak.lock()) d->tick();
  });
  // The first refresh gives the window its size, which centre needs. The second picks up a scale
  // or an offer that changed in between, before anything is shown.
  if (timer_ == 0 || !refresh()) return fail();
  centre();
  if (!refresh()) return fail();
  window_->setPainter([this](platform::Canvas& c) { paint(c); });
  window_->setOnInput([weak](const InputEvent& e) {
    auto d = weak.lock();
    return d ? d->handle(e) : false;
  });
  tracked_ = host_->track([weak] {
    if (auto d = weak.lock()) d->loopEnd();
  });
  window_->show();
  window_->present();
  return true;
}

void channelDialog::tick() {
  if (ended_) return;
  if (!refresh()) loopEnd();
}

// False means that the dialog has nothing left to ask or cannot be drawn: it is done, the offer is
// gone or has no choice, or the dots per inch are not positive. start then fails and tick closes
// the dialog.
bool channelDialog::refresh() {
  if (cfg_.done && cfg_.done()) return false;
  channelView v = cfg_.pull;
  // With a queue the view is rebuilt from the live offer each time; without one it is the fixed
  // pull view.
  if (cfg_.q != nullptr) {
    app::sendOffer offer;
    bool pending = false;
    {
      // The latch is compared as well as the address, because a later send could occupy the same
      // memory. cfg_.promptDone keeps the old latch alive, so its address cannot be reused. The
      // offer is copied out, and the model is built without the lock.
      std::lock_guard lock(cfg_.q->mu);
      // The send is read only while it is the flow's pending one, which
      // keeps it alive.
      pending = cfg_.q->pending == cfg_.w && cfg_.w != nullptr &&
                cfg_.w->promptDone.get() == cfg_.promptDone.get();
      if (pending) offer = cfg_.w->offer;
    }
    if (!pending || offer.ID.empty()) return false;
    v = channelModel(offer);
    if (v.choice == kChoiceNone) return false;
  }
  // Read at each refresh, so a change of theme or accent shows while the dialog is open.
  const config::Config settings = cfg_.settings ? cfg_.settings() : config::Config{};
  v.dark = shell::DarkTheme(settings.Theme);
  v.accent = settings.Accent;
  return render(host_->screen().dpi(), v);
}

// Does nothing when neither view nor scale changed, which is the usual tick. Otherwise a press in
// progress is dropped, so that a button pressed under the old text cannot answer the new one.
bool channelDialog::render(int dpiNow, const channelView& v) {
  if (hasView_ && v == view_ && dpiNow == dpi_) return true;
  view_ = v;
  hasView_ = true;
  pressedID_.clear();
  colors_ = channelPalette(v.dark, v.accent);
  if (dpiNow <= 0) return false;
  if (dpiNow != dpi_) layout(dpiNow);
  window_->setTitle("Murvane · " + v.title);
  ++renders_;
  window_->invalidate();
  return true;
}

// dpi_ is what painting and hit testing scale by, so it changes together with the window's size.
void channelDialog::layout(int dpiNow) {
  window_->resize(scaleForDpi(372, dpiNow), scaleForDpi(260, dpiNow));
  window_->setRoundShape(scaleForDpi(40, dpiNow));
  dpi_ = dpiNow;
}

// Centres on the work area of the pointer's monitor, or leaves the window where it is if there is
// none. A frame 372 wide in an area from 0 to 1920 starts at 774. The second pass measures again
// in case the first move changed the frame.
void channelDialog::centre() {
  auto m = host_->screen().pointerMonitor();
  if (!m) return;
  const auto& wa = m->workArea;
  for (int pass = 0; pass < 2; ++pass) {
    const platform::Rect f = window_->frame();
    window_->move((wa.left + wa.right - f.width()) / 2, (wa.top + wa.bottom - f.height()) / 2);
  }
}

std::string channelDialog::lineText(channelControl c) const {
  switch (c) {
    case channelControl::name:
      return view_.peer;
    case channelControl::detail:
      return view_.hint.empty() ? view_.detail : view_.hint + "  ·  " + view_.detail;
    case channelControl::title:
      return view_.title;
    case channelControl::route:
      // An exact comparison with the model's route text; if that wording changes, this has to
      // change with it.
      return view_.route == "仅在线中转" ? "仅通过公网在线中转。" : view_.route;
    case channelControl::explanation:
      return view_.explanation;
    case channelControl::cancel:
      return "取消";
    case channelControl::confirm:
      return view_.action;
    default:
      return "";
  }
}

// The right and bottom edges are outside. At 96 dots per inch cancel covers x 21 to 152 and
// confirm starts at 165, so the gap between them gives none.
channelDialog::button channelDialog::buttonAt(int x, int y) const {
  for (auto [b, c] : {std::pair{button::cancel, channelControl::cancel},
                      std::pair{button::confirm, channelControl::confirm}}) {
    const platform::Rect r = channelPlace(c, dpi_);
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return b;
  }
  return button::none;
}

// Tracks whether the keyboard is in use, which decides the focus ring. Tab and the arrows drop a
// held press, but Space and Enter must not, as they may be repeats of the key that holds it.
void channelDialog::inputMode(const InputEvent& e) {
  const bool before = keyboardFocus_;
  if (e.kind == InputEvent::Kind::keyPress &&
      (e.key == keys::kTab || e.key == keys::kLeftTab || isArrow(e.key))) {
    pressedID_.clear();
    keyboardFocus_ = true;
  } else if (e.kind == InputEvent::Kind::keyPress && isPressKey(e.key)) {
    keyboardFocus_ = true;
  } else if (e.kind == InputEvent::Kind::buttonPress) {
    pressedID_.clear();
    keyboardFocus_ = false;
  }
  if (before != keyboardFocus_) window_->invalidate();
}

bool channelDialog::handle(const InputEvent& e) {
  if (ended_) return false;
  bool repeat = false;
  // A key that is already in the set is repeating.
  if (e.kind == InputEvent::Kind::keyPress) repeat = !keysDown_.insert(keyID(e)).second;
  if (e.kind == InputEvent::Kind::keyRelease) keysDown_.erase(keyID(e));
  switch (e.kind) {
    // The matching release may never arrive after this, so the press is forgotten.
    case InputEvent::Kind::focusOut:
    case InputEvent::Kind::grabBroken:
      pressedID_.clear();
      window_->invalidate();
      return false;
    case InputEvent::Kind::closeRequest:
      return true;  // the window manager's close does nothing
    default:
      break;
  }
  inputMode(e);
  if (e.kind == InputEvent::Kind::keyPress && e.key == keys::kEscape) {
    pressedID_.clear();
    if (pullMode()) {
      end();
    } else if (cfg_.q != nullptr && cfg_.q->chooseRoute(view_.id, kChoiceNone)) {
      end();
    }
    return true;
  }
  if (e.kind == InputEvent::Kind::keyPress &&
      (e.key == keys::kTab || e.key == keys::kLeftTab || isArrow(e.key))) {
    // There are two buttons, so any direction means the other one.
    focusConfirm_ = !focusConfirm_;
    window_->invalidate();
    return true;
  }
  const button focused = focusConfirm_ ? button::confirm : button::cancel;
  if ((e.kind == InputEvent::Kind::keyPress || e.kind == InputEvent::Kind::keyRelease) &&
      isPressKey(e.key)) {
    if (e.kind == InputEvent::Kind::keyPress) {
      // A repeat must not start a press anew after render or a focus change dropped it.
      if (!repeat) {
        pressedID_ = view_.id;
        pressedButton_ = focused;
        pressedKey_ = e.key;
        window_->invalidate();
      }
      return true;
    }
    // The action happens on release and needs the same key: pressing Space and letting go of Enter
    // answers nothing.
    if (pressedKey_ == e.key && release(focused)) {
      end();
      return true;
    }
    pressedID_.clear();
    window_->invalidate();
    return true;
  }
  if (e.kind == InputEvent::Kind::buttonPress && e.button == 1) {
    const button b = buttonAt(e.x, e.y);
    if (b != button::none) {
      pressedID_ = view_.id;
      pressedButton_ = b;
      // Zero marks a press by pointer, which the motion and release branches rely on.
      pressedKey_ = 0;
      pointerOnPressed_ = true;
      focusConfirm_ = b == button::confirm;
      window_->invalidate();
    }
    return true;
  }
  if (e.kind == InputEvent::Kind::motion && !pressedID_.empty() && pressedKey_ == 0) {
    // This only changes how the button is drawn; the release checks the position again.
    const bool on = buttonAt(e.x, e.y) == pressedButton_;
    if (on != pointerOnPressed_) {
      pointerOnPressed_ = on;
      window_->invalidate();
    }
    return true;
  }
  if (e.kind == InputEvent::Kind::buttonRelease && e.button == 1) {
    // The button that took the press keeps the pointer until the release.
    const button target = pressedButton_ != button::none ? pressedButton_ : buttonAt(e.x, e.y);
    if (target == button::none) return true;
    // Letting go outside the pressed button cancels the press.
    if (pressedKey_ != 0 || buttonAt(e.x, e.y) != target) {
      pressedID_.clear();
      window_->invalidate();
      return true;
    }
    if (release(target)) end();
    window_->invalidate();
    return true;
  }
  return true;
}

// Turns a finished press into an answer and tells whether the dialog should end. The press state
// is cleared before any check, so a refused release leaves nothing armed. The press must belong to
// the view now shown and to the same button.
bool channelDialog::release(button b) {
  const std::string pressed = std::move(pressedID_);
  pressedID_.clear();
  const button was = pressedButton_;
  pressedButton_ = button::none;
  pressedKey_ = 0;
  if (pressed.empty() || pressed != view_.id || b != was) return false;
  if (pullMode()) {
    if (b == button::confirm) {
      approved_ = pressed == cfg_.pull.id;
      return true;
    }
    if (b == button::cancel) {
      approved_ = false;
      return true;
    }
    return false;
  }
  if (cfg_.q == nullptr) return false;
  // chooseRoute may refuse, for which this returns false and the dialog stays open.
  if (b == button::cancel) return static_cast<bool>(cfg_.q->chooseRoute(pressed, kChoiceNone));
  if (b == button::confirm) {
    return view_.choice != kChoiceNone &&
           static_cast<bool>(cfg_.q->chooseRoute(pressed, view_.choice));
  }
  return false;
}

// For a send dialog that closes unanswered: hands errPromptFailed to the active send's callback,
// with the queue's lock held. Skipped once the prompt is done or another send is pending, so that
// only this dialog's own send is failed.
void channelDialog::abortSend() {
  if (pullMode() || cfg_.q == nullptr || (cfg_.done && cfg_.done())) return;
  std::lock_guard lock(cfg_.q->mu);
  if (cfg_.q->pending != cfg_.w || cfg_.w == nullptr || cfg_.w->offer.ID.empty()) return;
  if (auto it = cfg_.q->active.find(cfg_.w); it != cfg_.q->active.end()) {
    it->second(app::errPromptFailed);
  }
}

// The way out without an answer. Answers go straight to end(), which does not fail the send.
void channelDialog::loopEnd() {
  if (ended_) return;
  abortSend();
  end();
}

// Safe to reach twice: ended_ lets the first call through, and ended is moved out before it runs.
// A send dialog reports false here, as its answer went through chooseRoute.
void channelDialog::end() {
  if (ended_) return;
  ended_ = true;
  if (timer_ != 0) host_->loop().stopTimer(timer_);
  timer_ = 0;
  if (window_) window_->destroy();
  host_->untrack(tracked_);
  // Giving up self_ may drop the last reference; the local keeps the object alive until this
  // function returns.
  auto keep = std::move(self_);
  if (auto ended = std::move(cfg_.ended)) ended(pullMode() && approved_);
}

void channelDialog::drawButtonControl(platform::Canvas& c, button b) const {
  const platform::Rect r =
      channelPlace(b == button::confirm ? channelControl::confirm : channelControl::cancel, dpi_);
  c.fillRect(r, colors_.background);
  // Without an action text there is nothing to confirm, so the button is greyed and gets no ring.
  const bool disabled = b == button::confirm && view_.action.empty();
  Rgb face = b == button::confirm ? colors_.accent : colors_.button;
  Rgb ink = b == button::confirm ? colors_.onAccent : colors_.accent;
  if (disabled) {
    face = colors_.button;
    ink = colors_.sub;
  }
  const bool focused = (b == button::confirm) == focusConfirm_;
  const bool ring = focused && !disabled && keyboardFocus_;
  drawButton(c, r.left, r.top, r.right, r.bottom, dpi_, colors_, face, ring);
  // A key press shows as long as it is held, a pointer press only while the pointer is over the
  // button.
  const bool pressed =
      !pressedID_.empty() && pressedButton_ == b && (pressedKey_ != 0 || pointerOnPressed_);
  platform::Rect text = r;
  if (pressed) text.top += 2;
  c.textBox(b == button::confirm ? view_.action : "取消", text, channelFont(4, dpi_), ink,
            TextAlign::centre, false);
}

void channelDialog::paint(platform::Canvas& c) const {
  // Nothing has been laid out yet, so there is no scale to draw with.
  if (dpi_ <= 0) return;
  const int W = scaleForDpi(372, dpi_), H = scaleForDpi(260, dpi_);
  // The whole area is filled with the stroke colour and the background laid over it one pixel in,
  // which leaves a thin border.
  c.fillRect({0, 0, W, H}, colors_.stroke);
  channelRound(c, 1, 1, W - 1, H - 1, colors_.background, dpi_ * 40 / 96 - 2);
  const platform::Rect g = channelPlace(channelControl::glyph, dpi_);
  c.fillRect(g, colors_.background);
  // At 96 dots per inch the glyph is 44 high, so the last argument is 26 and grows with the
  // height.
  channelRound(c, g.left, g.top, g.right, g.bottom, colors_.button, g.height() * 26 / 44);
  shell::DrawDeviceIcon(c, dpi_, view_.platform, view_.peer, (g.left + g.right) / 2,
                        (g.top + g.bottom) / 2, colors_.accent, colors_.button);
  c.fillRect(channelPlace(channelControl::separator, dpi_), colors_.stroke);
  struct line {
    channelControl control;
    int font;
    Rgb color;
  };
  for (const line& l :
       {line{channelControl::name, 0, colors_.ink}, line{channelControl::detail, 1, colors_.sub},
        line{channelControl::title, 2, colors_.ink}, line{channelControl::route, 3, colors_.sub},
        line{channelControl::explanation, 3, colors_.sub}}) {
    c.textBox(lineText(l.control), channelPlace(l.control, dpi_), channelFont(l.font, dpi_),
              l.color, TextAlign::left, false);
  }
  drawButtonControl(c, button::cancel);
  drawButtonControl(c, button::confirm);
}

// Returns as soon as the dialog is shown; the answer reaches the flow later through chooseRoute.
// Fails if there is no host or the window could not be started.
Status showSendChannel(const std::shared_ptr<dialogHost>& host, app::windowsSends& sends,
                       app::sendSelection& sel) {
  if (!host) return Fail(app::errPromptFailed);
  // Plain pointers that outlast this call. The dialog reads the selection only under the queue's
  // lock, after finding it still pending; the latch is shared and can be read at any time.
  app::windowsSends* q = &sends;
  app::sendSelection* w = &sel;
  std::shared_ptr<Latch> promptDone = sel.promptDone;
  config::Store* store = sends.store;
  auto shown = host->call<bool>(Context::Background(), [=](shell::uiReply<bool> reply) {
    channelDialog::config_ c;
    c.q = q;
    c.w = w;
    c.promptDone = promptDone;
    c.done = [promptDone] { return promptDone && promptDone->Fired(); };
    c.settings = [store] { return store != nullptr ? store->Get() : config::Config{}; };
    auto dialog = std::make_shared<channelDialog>(host, std::move(c));
    reply.complete(dialog->start());
  });
  if (!shown || !*shown) return Fail(app::errPromptFailed);
  return Ok();
}

// Blocks until the dialog ends and returns true only for a confirmed pull, so it waits for a
// person. An ended context is noticed at the next refresh and closes the dialog with false.
bool runPullChannel(const std::shared_ptr<dialogHost>& host, const Context& ctx,
                    const std::string& hint, const protocol::DeviceInfo& device,
                    std::function<config::Config()> settings) {
  if (!host || device.device_id.empty()) return false;
  channelView pull = pullChannelModelWithHint(hint, device);
  auto approved = host->call<bool>(ctx, [=](shell::uiReply<bool> reply) {
    channelDialog::config_ c;
    c.pull = pull;
    c.done = [ctx] { return !ctx.Alive(); };
    c.settings = settings;
    c.ended = [reply](bool ok) { reply.complete(ok); };
    auto dialog = std::make_shared<channelDialog>(host, std::move(c));
    // A failed start never calls ended, so the reply is completed here or the caller would wait
    // on.
    if (!dialog->start()) reply.complete(false);
  });
  return approved && *approved;
}

}  // namespace murvane::dialogs
