#include "app/startup/tray_app.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace murvane::app {

void appCell::set(std::shared_ptr<App> app) {
  std::lock_guard lock(mu_);
  app_ = std::move(app);
}

void appCell::clear() {
  std::shared_ptr<App> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(app_);
    app_.reset();
  }
  // old is released here, outside the lock: a last reference may run the
  // tray's destructor.
}

std::shared_ptr<App> appCell::get() const {
  std::lock_guard lock(mu_);
  return app_;
}

void ShowNoOnlineDevices(const appCell& cell, const std::string& title) {
  if (auto a = cell.get()) a->ShowNoOnlineDevices(title);
}

namespace {

bool validColor(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

struct groupState {
  bool active = false;
  bool started = false;
  bool gap = false;
};

bool inScope(const transfer::TaskbarSample& s, const std::string& scope) {
  if (scope == "send") return s.Sending;
  if (scope == "receive") return !s.Sending;
  return true;
}

}  // namespace

TaskbarFrame TaskbarProgress(const std::vector<transfer::TaskbarSample>& samples, bool waiting,
                             const std::string& scope, const std::string& color) {
  std::string sc = scope;
  std::string col = color;
  if ((sc != "all" && sc != "send" && sc != "receive") || !validColor(col)) {
    sc = "all";
    col = kDefaultTaskbarColor;
  }

  std::map<int, groupState> groups;
  for (const auto& s : samples) {
    if (s.Done || !inScope(s, sc)) continue;
    auto& g = groups[s.Group];
    g.active = true;
    if (!s.Queued) g.started = true;
    if (s.Gap) g.gap = true;
  }
  if (groups.empty()) {
    if (waiting && sc != "receive") return {"waiting", 0, col};
    return {};
  }

  int64_t total = 0, done = 0;
  bool running = false, paused = false, reconnecting = false, gap = false;
  for (const auto& s : samples) {
    auto it = groups.find(s.Group);
    if (it == groups.end()) continue;
    const auto& g = it->second;
    if (s.Size > 0 && !s.Gap) {
      total += s.Size;
      done += std::min(std::max<int64_t>(s.Bytes, 0), s.Size);
    }
    if (s.Done || (s.Queued && g.started)) continue;
    if (!s.Paused && !s.Reconnecting) running = true;
    if (s.Paused) paused = true;
    if (s.Reconnecting && !s.Paused) reconnecting = true;
    if (g.gap) gap = true;
  }

  int percent = 0;
  if (total > 0) {
    percent = static_cast<int>(std::min(
        std::trunc(static_cast<double>(done) * 100.0 / static_cast<double>(total)), 100.0));
  }
  if (gap) percent = std::min(percent, 99);

  std::string state = "running";
  if (!running && !(paused && reconnecting)) {
    if (paused) {
      state = "paused";
    } else if (reconnecting) {
      state = "reconnecting";
    }
  }
  return {state, percent, col};
}

}  // namespace murvane::app
