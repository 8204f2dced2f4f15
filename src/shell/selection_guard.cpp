// selectionGuard's request: begin, the next step with its hooks and read,
// the timer, and the final check.
#include "shell/selection_guard.h"

namespace murvane::shell {

struct selectionGuard::request {
  selectionOrigin origin;
  uint64_t window = 0;
  uint32_t time = 0;
  MonoTime started;
  std::array<uint64_t, 2> hooks{0, 0};
  platform::UiLoop::TimerId timer = 0;
  std::shared_ptr<bool> changed = std::make_shared<bool>(false);
};

selectionOrigin bindSelectionView(selectionOrigin origin,
                                  const std::function<selectionWindow(uint64_t)>& inspect) {
  uint64_t view = 0;
  uint64_t w = origin.focus;
  for (int steps = 0; w != 0 && steps < 32; ++steps) {
    if (w == origin.window) {
      if (view == 0) return {};
      origin.view = view;
      return origin;
    }
    const selectionWindow info = inspect(w);
    if (!info.visible || info.pid != origin.pid || info.cls.empty()) return {};
    if (info.cls == "Edit") return {};
    if (info.cls == "SHELLDLL_DefView") {
      if (view != 0) return {};
      view = w;
    }
    w = info.parent;
  }
  return {};
}

selectionGuard::selectionGuard(guardDeps deps) : deps_(std::move(deps)) {}

selectionGuard::~selectionGuard() {
  *alive_ = false;
  (void)stop();
}

selectionOrigin selectionGuard::originOf(uint64_t window) const {
  if (deps_.source == nullptr || !deps_.source->focusedOrigin || window == 0) return {};
  return deps_.source->focusedOrigin(window);
}

bool selectionGuard::stop() {
  if (!current_) return true;
  request& r = *current_;
  *r.changed = true;
  if (r.timer != 0) {
    deps_.loop.stopTimer(r.timer);
    r.timer = 0;
  }
  if (r.hooks[0] != 0 && deps_.unwatchForeground && deps_.unwatchForeground(r.hooks[0])) {
    r.hooks[0] = 0;
  }
  if (r.hooks[1] != 0 && deps_.source != nullptr && deps_.source->unwatch &&
      deps_.source->unwatch(r.hooks[1])) {
    r.hooks[1] = 0;
  }
  if (r.hooks[0] == 0 && r.hooks[1] == 0) {
    current_.reset();
    return true;
  }
  return false;
}

void selectionGuard::begin(uint64_t window, uint32_t t) {
  const selectionOrigin origin = originOf(window);
  const bool stopped = stop();
  if (!stopped || *reading_ || origin.view == 0 ||
      !(deps_.lastInputAtMost && deps_.lastInputAtMost(t))) {
    if (deps_.notice) deps_.notice();
    return;
  }
  auto r = std::make_shared<request>();
  r->origin = origin;
  r->window = window;
  r->time = t;
  r->started = deps_.clock.Monotonic();
  current_ = r;
  deps_.post([this, alive = alive_, r] {
    if (*alive) nextStep(r);
  });
}

bool selectionGuard::fresh(const request& r) const {
  return !*r.changed && r.hooks[0] != 0 && r.hooks[1] != 0 &&
         deps_.clock.Monotonic() - r.started < kSelectionLifetime && r.origin.view != 0 &&
         originOf(r.window) == r.origin;
}

void selectionGuard::nextStep(const std::shared_ptr<request>& r) {
  if (current_ != r || *r->changed) return;
  auto mark = [changed = r->changed] { *changed = true; };
  if (deps_.watchForeground) r->hooks[0] = deps_.watchForeground(mark);
  if (deps_.source != nullptr && deps_.source->watch) {
    r->hooks[1] = deps_.source->watch(r->origin.pid, mark);
  }
  if (!fresh(*r) || !deps_.lastInputAtMost(r->time)) {
    finish(r, {});
    return;
  }
  *reading_ = true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      r->started + kSelectionLifetime - deps_.clock.Monotonic());
  r->timer = deps_.loop.startTimer(std::max(left, std::chrono::milliseconds(1)),
                                   [this, alive = alive_, r] {
                                     if (!*alive) return;
                                     if (r->timer != 0) {
                                       deps_.loop.stopTimer(r->timer);
                                       r->timer = 0;
                                     }
                                     deps_.post([this, alive, r] {
                                       if (*alive) finish(r, {});
                                     });
                                   });
  const shellSelection* src = deps_.source;
  deps_.go([this, alive = alive_, reading = reading_, src, r, quiet = deps_.lastInputAtMost,
            post = deps_.post] {
    std::vector<std::string> files = selectedFiles(*src, r->origin, r->time, quiet);
    post([this, alive, reading, r, files = std::move(files)]() mutable {
      if (!*alive) return;
      *reading = false;
      finish(r, std::move(files));
    });
  });
}

void selectionGuard::finish(const std::shared_ptr<request>& r, std::vector<std::string> paths) {
  if (!accept(r, paths)) return;
  if (deps_.send) {
    deps_.go([send = deps_.send, paths = std::move(paths)] { send(paths); });
  }
}

bool selectionGuard::accept(const std::shared_ptr<request>& r,
                            const std::vector<std::string>& paths) {
  if (current_ != r) return false;
  const bool good = !paths.empty() && !(deps_.capture && deps_.capture()) && !*r->changed &&
                    deps_.isShell && deps_.isShell(r->origin.window) && fresh(*r);
  if (stop() && good) return true;
  if (deps_.notice) deps_.notice();
  return false;
}

}  // namespace murvane::shell
