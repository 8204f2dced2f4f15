// Test-only: a drop zone on the test loop, a fake clock, a scripted screen
// with two monitors and scripted callbacks whose tasks and posts queue
// until the test runs them.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "core/clock.h"
#include "shell/drop_zone.h"

namespace murvane::shell::droptest {

using namespace std::chrono_literals;
using platform::Rect;

// Builds a working overlay on fakes, so a test drives it by changing state, cfg or screen and then
// moving time. advance fires due timers, whose refresh work lands in tasks; runTasks reads the
// state and queues the result in posts; runPosts applies it. Drops take the task queue too and end
// in sends.
inline app::TargetOption target(const std::string& id, int number, uint64_t version = 1) {
  app::TargetOption t;
  t.DeviceID = id;
  t.Name = id;
  t.Number = number;
  t.Online = true;
  t.Allowed = 4;
  t.PeerVersion = version;
  return t;
}

struct sent {
  uint64_t group;
  uint64_t version;
  std::string id;
  std::vector<std::string> paths;
};

// Order matters: members are destroyed from the last up, so zone goes first, while the loop,
// screen and cb it refers to still exist. loop likewise needs clock before it.
struct zoneRig {
  FakeClock clock;
  platform::ManualUiLoop loop{clock};
  platform::ScriptedPointerScreen screen;
  app::Callbacks cb;
  app::MenuState state;
  config::Config cfg;
  std::deque<std::function<void()>> tasks, posts;
  std::vector<sent> sends;
  int scans = 0;
  int probeStops = 0;
  platform::RecordingDropWindow* window = nullptr;
  std::unique_ptr<dropZoneOverlay> zone;

  zoneRig() {
    loop.bindCurrentThread();
    screen.monitors_ = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                        {{1920, 0, 3360, 900}, {1920, 0, 3360, 900}}};
    screen.pointer_ = platform::Point{960, 500};
    state.GroupGeneration = 7;
    state.DefaultID = "b";
    state.Targets = {target("b", 1), target("c", 2)};
    // Read when a task runs, not when it was queued, so a test can change state in between.
    cb.GetMenuState = [this] { return state; };
    cb.GetKeys = [this] { return cfg; };
    cb.DiscoverLAN = [this] { ++scans; };
    cb.OnDropFiles = [this](uint64_t g, uint64_t v, const std::string& id,
                            const std::vector<std::string>& paths) {
      sends.push_back({g, v, id, paths});
    };
    cfg.Theme = "light";
    cfg.DropPosition = {"top", 50};
    auto made = newDropZoneOverlay(
        {.loop = loop,
         .screen = screen,
         .cb = cb,
         .post = [this](std::function<void()> fn) { posts.push_back(std::move(fn)); },
         .go = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); },
         .stopProbe = [this] { ++probeStops; }},
        [this](const platform::WindowOptions& o) {
          auto w = std::make_unique<platform::RecordingDropWindow>(o);
          // The zone takes ownership later; this pointer is for the test and is good only until
          // the zone drops its window.
          window = w.get();
          return w;
        });
    EXPECT_TRUE(made.has_value());
    if (made) zone = std::move(*made);
  }
  void runTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      // Popped before it runs, so work queued by a task is run in the same call.
      tasks.pop_front();
      t();
    }
  }
  void runPosts() {
    while (!posts.empty()) {
      auto p = std::move(posts.front());
      posts.pop_front();
      p();
    }
  }
  void advance(std::chrono::milliseconds d) {
    clock.Advance(d);
    loop.runPending();
  }
  // A tile's centre in client pixels.
  [[nodiscard]] platform::Point centre(const Rect& r) const {
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  // Turns client into screen pixels: with the window at {836, 24}, the point (124, 38) becomes
  // (960, 62).
  void pointAtClient(platform::Point p) {
    screen.pointer_ = platform::Point{zone->windowRect().left + p.x, zone->windowRect().top + p.y};
  }
};

}  // namespace murvane::shell::droptest
