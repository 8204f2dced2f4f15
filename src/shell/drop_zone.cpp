// The drop zone's states, timers, hover tracking, hit testing, background
// refresh, drops and preview, step by step.
#include "shell/drop_zone.h"

#include <glib.h>

#include <algorithm>

#include "shell/appearance.h"
#include "shell/layout.h"

namespace murvane::shell {

using platform::Rect;

// Opens the panel, keeps it current while it is up, and turns a file drop into at most one send.
// showPanel copies the menu state into slots_ and group_ and starts the hover and refresh timers;
// place then writes the bounds that hit testing and painting both read. A refresh reads the state
// through go and returns through post, and session_ ties its result to the showing that asked.
// preview_ shuts out show, hide and drops until preview turns it off.
std::optional<std::vector<std::string>> uriListPaths(std::string_view text) {
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    // The list's last line break leaves nothing behind it.
    if (line.empty() && at >= text.size()) break;
    // GLib needs a terminated string, which a view into the list is not. A blank line in mid-list
    // also gets here, has no file: scheme and fails the whole list.
    const std::string uri(line);
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool localHost =
        host == nullptr || host[0] == '\0' || std::string_view(host) == "localhost";
    const bool absolute = path != nullptr && path[0] == '/';
    std::string kept = path != nullptr ? path : "";
    g_free(host);
    g_free(path);
    if (!localHost || !absolute) return std::nullopt;
    paths.push_back(std::move(kept));
  }
  return paths;
}

// dx and dy measure how far a pixel reaches into a corner's square; both are 0 away from the
// corners. With radius 10 and r at {0, 0, 100, 50}, pixel (0, 0) gives 10 and 10, and 200 > 100
// misses; (3, 3) gives 7 and 7, and 98 <= 100 hits. The right and bottom edges lie outside.
bool hitRoundRect(const Rect& r, int radius, int x, int y) {
  if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return false;
  const int dx = std::max(0, radius - std::min(r.right - x - 1, x - r.left));
  const int dy = std::max(0, radius - std::min(r.bottom - y - 1, y - r.top));
  return dx * dx + dy * dy <= radius * radius;
}

dropZoneOverlay::dropZoneOverlay(dropZoneDeps deps, std::unique_ptr<platform::DropWindow> window)
    : deps_(std::move(deps)), window_(std::move(window)) {
  window_->setPainter([this](platform::Canvas& c) { paint(c); });
  window_->setDropEvents({
      .drop = [this](int x, int y,
                     std::optional<std::string> uris) { handleDropFiles(x, y, uris); },
      .buttonPress =
          [this] {
            if (!dragDriven_) hide();
          },
      .escape = [this] { hide(); },
  });
  window_->acceptFiles(true);
}

dropZoneOverlay::~dropZoneOverlay() { destroy(); }

Result<std::unique_ptr<dropZoneOverlay>> newDropZoneOverlay(
    dropZoneDeps deps, const platform::DropWindowFactory& makeWindow) {
  std::unique_ptr<platform::DropWindow> w = makeWindow ? makeWindow({.title = kDropZoneTitle,
                                                                     .wmName = "murvane",
                                                                     .wmClass = kDropZoneClass,
                                                                     .popup = true})
                                                       : nullptr;
  if (!w) return Fail("CreateWindowExW dropzone: no display window");
  w->place({0, 0, kDropZoneInitialWidth, kDropZoneInitialHeight});
  return std::make_unique<dropZoneOverlay>(std::move(deps), std::move(w));
}

std::optional<config::Config> dropZoneOverlay::keys() const {
  if (!deps_.cb.GetKeys) return std::nullopt;
  return deps_.cb.GetKeys();
}

// Id 0 stands for no timer. Writing it back through the reference lets callers stop the same timer
// twice.
void dropZoneOverlay::killTimer(platform::UiLoop::TimerId& id) {
  if (id != 0) deps_.loop.stopTimer(id);
  id = 0;
}

void dropZoneOverlay::show(bool dragDriven) {
  if (!window_ || preview_) return;
  showPanel(dragDriven);
}

void dropZoneOverlay::showPanel(bool dragDriven) {
  if (!window_) return;
  syncDropSettings(true);
  killTimer(autoHideTimer_);
  app::MenuState state;
  if (deps_.cb.GetMenuState) state = deps_.cb.GetMenuState();
  // Results still on their way from an earlier showing carry the old number and are ignored by
  // onRefreshResult.
  ++session_;
  // An ignored result does not clear this flag, so it is cleared here; left set, it would keep
  // refreshPeers from starting again.
  refreshing_ = false;
  stale_ = false;
  group_ = state.GroupGeneration;
  slots_ = panelSlots(state, keys());
  dragDriven_ = dragDriven;
  hoverIndex_ = -1;
  visible_ = true;
  if (!preview_ && deps_.cb.DiscoverLAN && deps_.go) deps_.go(deps_.cb.DiscoverLAN);
  placeAtPointer();
  // show may be called on an open panel. The old timers are stopped first, or their ids would be
  // overwritten and they would keep ticking.
  killTimer(hoverTimer_);
  killTimer(refreshTimer_);
  hoverTimer_ = deps_.loop.startTimer(kHoverPeriod, [this] { updateHoverFromCursor(); });
  refreshTimer_ = deps_.loop.startTimer(kRefreshPeriod, [this] { refreshPeers(); });
}

// When the pointer or its monitor is unknown, nothing is placed: visible_ is already true, but a
// first showing has no window on screen until a hover tick reaches place.
void dropZoneOverlay::placeAtPointer() {
  auto p = deps_.screen.pointer();
  auto m = p ? deps_.screen.monitorAt(*p) : std::nullopt;
  if (!m) {
    geometryDirty_ = true;  // the next hover tick tries again
    return;
  }
  place(*m);
}

// On the monitor of the last placement, else the pointer's.
void dropZoneOverlay::placeAgain() {
  if (monitor_) {
    place(*monitor_);
  } else {
    placeAtPointer();
  }
}

void dropZoneOverlay::hide() {
  if (!window_ || preview_) return;
  killTimer(hoverTimer_);
  killTimer(autoHideTimer_);
  killTimer(refreshTimer_);
  visible_ = false;
  dragDriven_ = false;
  hoverIndex_ = -1;
  window_->hide();
}

void dropZoneOverlay::scheduleAutoHide(uint32_t ms) {
  if (!window_ || !visible_ || preview_) return;
  killTimer(autoHideTimer_);
  autoHideTimer_ = deps_.loop.startTimer(std::chrono::milliseconds(ms), [this] { hide(); });
}

// Works in a preview too, as it does not go through hide. A second call finds window_ null and
// just drops the fonts.
void dropZoneOverlay::destroy() {
  if (window_) {
    visible_ = false;
    killTimer(refreshTimer_);
    killTimer(hoverTimer_);
    killTimer(autoHideTimer_);
    window_->setOnDestroy(nullptr);
    window_->destroy();
    window_.reset();
  }
  releaseFonts();
}

void dropZoneOverlay::updateHoverFromCursor() {
  if (!visible_ || !window_) return;
  auto p = deps_.screen.pointer();
  if (!p) return;
  auto m = deps_.screen.monitorAt(*p);
  if (!m) {
    geometryDirty_ = true;
  } else if (!monitor_ || *m != *monitor_ || geometryDirty_) {
    place(*m);
  }
  // Pointer coordinates are screen ones, slot bounds are relative to the window. With the window
  // at left 836, pointer x 960 tests as 124. place runs first because it may move windowRect_.
  const int hit = hitTestSlot(p->x - windowRect_.left, p->y - windowRect_.top);
  if (hit != hoverIndex_) {
    hoverIndex_ = hit;
    window_->invalidate();
  }
}

void dropZoneOverlay::refreshPeers() {
  // One read is in flight at a time within a showing, and a stale panel stops asking until the
  // next showing resets it.
  if (!visible_ || refreshing_ || stale_ || !deps_.cb.GetMenuState || !deps_.go) return;
  refreshing_ = true;
  const uint64_t session = session_;
  std::weak_ptr<int> life = life_;
  // The task calls its own copies of the callbacks and just passes this along. The overlay is
  // first touched in the posted step, once life shows that it still exists.
  deps_.go([get = deps_.cb.GetMenuState, post = deps_.post, life, session, this] {
    app::MenuState state = get();
    post([life, session, state = std::move(state), this] {
      if (life.lock()) onRefreshResult(session, state);
    });
  });
}

void dropZoneOverlay::onRefreshResult(uint64_t session, const app::MenuState& state) {
  // A result of an earlier showing: refreshing stays set until the next.
  if (!visible_ || session != session_) return;
  refreshing_ = false;
  if (preview_) {
    refreshPreview(state);
    return;
  }
  if (refreshSlots(slots_, group_, stale_, state)) {
    // A tile under a resting pointer may just have been disabled, so the hover is worked out again
    // before the repaint.
    updateHoverFromCursor();
    if (window_) window_->invalidate();
  }
}

void dropZoneOverlay::refreshPreview(const app::MenuState& state) {
  std::vector<dropSlot> fresh = panelSlots(state, keys());
  if (sameSlots(fresh, slots_)) return;
  slots_ = std::move(fresh);
  placeAgain();
}

int dropZoneOverlay::dropRadiusOf(const Rect& r, bool pick) const {
  return dropRadius(r, pick, sideDropLayout(position_.edge, static_cast<int>(position_.percent)),
                    dpi_);
}

// Returns a slot index, -2 for the pick target or -1 for nothing. Takes client coordinates and
// uses the bounds of the last place, which hide leaves alone, so a drop can still be tested after
// hiding.
int dropZoneOverlay::hitTestSlot(int x, int y) const {
  if (preview_ || stale_) return -1;
  if (hitRoundRect(picker_, dropRadiusOf(picker_, true), x, y)) return -2;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const dropSlot& s = slots_[i];
    if (s.disabled) continue;
    if (hitRoundRect(s.bounds, dropRadiusOf(s.bounds, false), x, y)) return static_cast<int>(i);
  }
  return -1;
}

dropTargetResult dropZoneOverlay::dropTarget(int x, int y) const {
  const int hit = hitTestSlot(x, y);
  if (hit == -2) return {"", 0, true};
  if (hit < 0) return {};
  const dropSlot& s = slots_[static_cast<size_t>(hit)];
  // A tile without a device id is not ok, because an empty id with ok set means the pick target.
  return {s.deviceID, s.version, !s.deviceID.empty()};
}

void dropZoneOverlay::handleDropFiles(int x, int y, const std::optional<std::string>& uriList) {
  if (preview_) return;
  const bool inClient = x >= 0 && x < lastWidth_ && y >= 0 && y < lastHeight_;
  // Saved first, since hide clears visible_. Hiding comes before the checks, so a drop that sends
  // nothing still closes the panel.
  const bool wasVisible = visible_;
  hide();
  if (!wasVisible || !inClient || !deps_.cb.OnDropFiles || !deps_.cb.GetMenuState) return;
  (void)refreshSlots(slots_, group_, stale_, deps_.cb.GetMenuState());
  // The slots were just matched against the current state: a device that left has a disabled tile,
  // and a changed group makes the panel stale, and neither can be hit.
  const dropTargetResult target = dropTarget(x, y);
  if (!target.ok || !uriList) return;
  auto paths = uriListPaths(*uriList);
  // A drop with a path that could not be read sends nothing.
  if (!paths || paths->empty() || !deps_.go) return;
  deps_.go([send = deps_.cb.OnDropFiles, group = group_, target, paths = std::move(*paths)] {
    send(group, target.version, target.id, paths);
  });
}

void dropZoneOverlay::syncDropSettings(bool withPosition) {
  auto cfg = keys();
  if (!cfg) return;
  dark_ = DarkTheme(cfg->Theme);
  accent_ = cfg->Accent;
  if (withPosition && !preview_) position_ = cfg->DropPosition;
}

void dropZoneOverlay::preview(const std::string& edge, int percent, bool on) {
  if (!window_) return;
  if (on && preview_) {
    if (position_.edge == edge && position_.percent == percent) return;
    position_ = {edge, percent};
    placeAgain();
  } else if (on) {
    if (deps_.stopProbe) deps_.stopProbe();
    // Set before showPanel, which then keeps the given position and skips the LAN scan.
    preview_ = true;
    position_ = {edge, percent};
    window_->acceptFiles(false);
    showPanel(false);
  } else if (preview_) {
    // hide returns early while preview_ is set, so the flag goes first.
    preview_ = false;
    hide();
    window_->acceptFiles(true);
  }
}

void dropZoneOverlay::settingsChanged() {
  if (!visible_ || !window_) return;
  syncDropSettings(false);
  // The next hover tick sees this and places again; the position itself is not reread, so an open
  // panel keeps its edge.
  geometryDirty_ = true;
  window_->invalidate();
}

void dropZoneOverlay::place(const platform::MonitorInfo& m) {
  if (!window_) return;
  monitor_ = m;
  geometryDirty_ = false;
  int dpi = deps_.screen.dpi();
  if (dpi <= 0) dpi = 96;
  const int percent = static_cast<int>(position_.percent);
  const bool side = sideDropLayout(position_.edge, percent);
  // Both the dpi and the layout choose the fonts. dpi_ starts at 0, so the first placement creates
  // them.
  if (dpi != dpi_ || side != sideFonts_) setDropFonts(dpi);
  std::vector<dropTile> tiles;
  tiles.reserve(slots_.size());
  for (const auto& s : slots_) tiles.push_back({.primary = s.primary});
  const dropLayout layout = dropLayoutAt(m.workArea, dpi, tiles, position_.edge, percent);
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].bounds = tiles[i].bounds;
  picker_ = layout.pick;
  windowRect_ = layout.window;
  lastWidth_ = layout.window.width();
  lastHeight_ = layout.window.height();
  window_->place(layout.window);
  window_->setRoundShape(px(side ? 32 : 26, dpi));
  window_->show();
  window_->invalidate();
}

void dropZoneOverlay::setDropFonts(int dpi) {
  if (sideDropLayout(position_.edge, static_cast<int>(position_.percent))) {
    createFonts(dpi, 14, 12, 10);
    sideFonts_ = true;
  } else {
    createFonts(dpi, 15, 12, 11);
    sideFonts_ = false;
  }
}

// Also records dpi_, which place compares with the screen's and which dropRadiusOf and paint use.
void dropZoneOverlay::createFonts(int dpi, int titleSize, int deviceSize, int subSize) {
  releaseFonts();
  dpi_ = dpi;
  fonts_ = shell::createFonts(dpi, titleSize, deviceSize, subSize);
}

void dropZoneOverlay::releaseFonts() { fonts_ = {}; }

void dropZoneOverlay::paint(platform::Canvas& canvas) const {
  paintDropPanel(canvas, {.slots = slots_,
                          .picker = picker_,
                          .hoverIndex = hoverIndex_,
                          .stale = stale_,
                          .dark = dark_,
                          .accent = accent_,
                          .edge = position_.edge,
                          .percent = static_cast<int>(position_.percent),
                          .lastWidth = lastWidth_,
                          .lastHeight = lastHeight_,
                          .dpi = dpi_,
                          .fonts = fonts_});
}

}  // namespace murvane::shell
