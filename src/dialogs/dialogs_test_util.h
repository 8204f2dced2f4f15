// Test-only: a dialog host on recording pieces, driven by hand on the
// test's thread (the UI thread): the manual loop on a fake clock, a fixed
// screen, recording dialog windows and a queue of posted actions; and a
// configuration store in a temporary folder with a send flow over it.
#pragma once

#include <deque>
#include <mutex>

#include "app/send/send_flow.h"
#include "config/store.h"
#include "core/test_temp_dir.h"
#include "dialogs/dialog_host.h"
#include "platform/ui_dialog_window.h"

namespace murvane::dialogs::testing {

using platform::InputEvent;
namespace keys = platform::keys;
namespace mods = platform::mods;

// The window a dialog owns, forwarding to a recording window the rig owns,
// so that a test still reads a window after its dialog has gone.
class forwardingWindow final : public platform::DialogWindow {
 public:
  explicit forwardingWindow(platform::RecordingDialogWindow* w) : w_(w) {}
  ~forwardingWindow() override { w_->destroy(); }
  void setTitle(const std::string& t) override { w_->setTitle(t); }
  void resize(int width, int height) override { w_->resize(width, height); }
  void move(int x, int y) override { w_->move(x, y); }
  [[nodiscard]] platform::Rect frame() const override { return w_->frame(); }
  void setRoundShape(int e) override { w_->setRoundShape(e); }
  void show() override { w_->show(); }
  void present() override { w_->present(); }
  void invalidate() override { w_->invalidate(); }
  void setPainter(std::function<void(platform::Canvas&)> p) override {
    w_->setPainter(std::move(p));
  }
  void setOnInput(std::function<bool(const InputEvent&)> h) override {
    w_->setOnInput(std::move(h));
  }
  void addCheck(const std::string& text, const platform::Rect& place,
                const platform::FontSpec& font, platform::Rgb ink,
                platform::Rgb background) override {
    w_->addCheck(text, place, font, ink, background);
  }
  void setCheckColors(platform::Rgb ink, platform::Rgb background) override {
    w_->setCheckColors(ink, background);
  }
  [[nodiscard]] bool checked() const override { return w_->checked(); }
  void focusCheck(bool on) override { w_->focusCheck(on); }
  void setAccessibleItems(const std::vector<std::string>& items) override {
    w_->setAccessibleItems(items);
  }
  [[nodiscard]] uint64_t xid() const override { return 0; }
  void destroy() override { w_->destroy(); }

 private:
  platform::RecordingDialogWindow* w_;
};

struct hostRig {
  FakeClock clock;
  platform::ManualUiLoop loop{clock};
  platform::FixedScreen screen{platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, 96};
  std::vector<platform::RecordingDialogWindow*> windows;
  std::vector<std::unique_ptr<platform::RecordingDialogWindow>> owned;
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  bool dropPosts = false;
  std::shared_ptr<Latch> stopped = std::make_shared<Latch>();
  std::shared_ptr<dialogHost> host;

  hostRig() {
    loop.bindCurrentThread();
    dialogHost::parts p;
    p.post = [this](std::function<void()> fn) {
      std::lock_guard lock(mu);
      if (!dropPosts) posted.push_back(std::move(fn));
    };
    p.loop = &loop;
    p.screen = &screen;
    p.makeWindow = [this](const platform::DialogWindowOptions& o) {
      owned.push_back(std::make_unique<platform::RecordingDialogWindow>(o));
      windows.push_back(owned.back().get());
      return std::make_unique<forwardingWindow>(owned.back().get());
    };
    p.stopped = stopped;
    host = std::make_shared<dialogHost>(std::move(p));
  }
  // Runs the posted actions on this thread; false when none came.
  bool drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(posted);
    }
    for (auto& fn : batch) fn();
    return !batch.empty();
  }
  // Waits (bounded) until another thread has posted, then runs it.
  bool drainWhenPosted() {
    for (int i = 0; i < 500; ++i) {
      if (drain()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void tick(Duration d) {
    clock.Advance(d);
    loop.runPending();
  }
  platform::RecordingDialogWindow* last() { return windows.empty() ? nullptr : windows.back(); }
};

inline InputEvent key(unsigned k, unsigned state = 0, unsigned code = 0) {
  InputEvent e;
  e.kind = InputEvent::Kind::keyPress;
  e.key = k;
  e.state = state;
  e.keycode = code;
  return e;
}
inline InputEvent keyUp(unsigned k, unsigned state = 0, unsigned code = 0) {
  InputEvent e = key(k, state, code);
  e.kind = InputEvent::Kind::keyRelease;
  return e;
}
inline InputEvent mouse(InputEvent::Kind kind, int x, int y, unsigned state = 0) {
  InputEvent e;
  e.kind = kind;
  e.button = 1;
  e.x = x;
  e.y = y;
  e.state = state;
  return e;
}
inline InputEvent plain(InputEvent::Kind kind) {
  InputEvent e;
  e.kind = kind;
  return e;
}

// A store in a temporary folder with this PC's identity set.
struct storeRig {
  murvane::testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  explicit storeRig(const std::function<void(config::Config&)>& setup = {}) {
    config::Config c;
    c.DeviceID = "win-self0001";
    c.Token = "token-0123456789";
    if (setup) setup(c);
    store = std::make_unique<config::Store>(dir.path() / "config.json", c);
  }
  void update(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(store->Update(fn).has_value());
  }
};

inline protocol::DeviceInfo deviceOf(std::string id, std::string name, std::string platform,
                                     bool lan = false) {
  protocol::DeviceInfo d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.platform = std::move(platform);
  d.LANFound = lan;
  return d;
}

}  // namespace murvane::dialogs::testing
