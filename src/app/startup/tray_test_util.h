// Test-only: a tray that records what the handlers asked of it, and a
// fixture with the application's parts over the send flow fixture (a real
// store in a temporary folder, the stand-in as the relay server) and the
// log in a file of its own.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/send/send_flow_test_util.h"
#include "app/startup/app_handlers.h"
#include "app/startup/tray_app.h"
#include "app/startup/tray_callbacks.h"
#include "core/log.h"

namespace murvane::app::testing {

// Each call from the handlers becomes a string or a pair under mu_, and the getters return copies,
// so a test can read the record while another thread still appends to it.
class RecordingApp final : public App {
 public:
  // Fires ready() and returns at once instead of waiting in an event loop, so a test can call it
  // on its own thread.
  Status Run() override {
    ready().Fire();
    return Ok();
  }
  // Runs the action on the caller's thread, so its effects are there when postUI returns. mu_ is
  // not held here, so the action may itself call methods that record.
  void postUI(std::function<void()> action) override { action(); }
  void Quit() override { record("quit"); }
  void ShowNotification(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    balloons_.emplace_back(title, text);
  }
  // Only the title is kept, and it goes to events_, not to balloons_.
  void ShowSendNotification(const std::string& title, const std::string&, bool,
                            const std::string&) override {
    record("send notice: " + title);
  }
  void UpdateStatus(bool connected, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    statuses_.emplace_back(connected, tooltip);
  }
  void SetHotkeyConfig(bool enabled, const std::string& hotkey) override {
    record(std::string("hotkey ") + (enabled ? "on " : "off ") + hotkey);
  }
  void RefreshDropTheme() override { record("drop theme"); }
  void ShowDropZone() override { record("drop zone"); }
  // Reports success without running the function it is given.
  Status ApplyShortcuts(const config::Config&, std::function<Status()>) override { return Ok(); }
  Status SetShortcutCapture(bool) override { return Ok(); }
  void SetDesktopWindow(uint64_t, int64_t) override {}
  void PreviewDropZone(const std::string&, int, bool) override {}
  void ShowNoOnlineDevices(const std::string& title) override { record("no online: " + title); }

  std::vector<std::pair<std::string, std::string>> balloons() const {
    std::lock_guard lock(mu_);
    return balloons_;
  }
  std::vector<std::pair<bool, std::string>> statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so a caller must not hold it.
  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> balloons_;
  std::vector<std::pair<bool, std::string>> statuses_;
  std::vector<std::string> events_;
};

class PartsFixture : public FlowFixture {
 protected:
  // Builds the flow (LAN only with the peer) and the parts over it.
  void BuildParts(bool server) {
    Build(1, server);
    logPath_ = dir_ / "murvane.log";
    // A failed ASSERT leaves only this function, before app_, handlers_ and cb_ are set; the test
    // body goes on unless it checks for the failure.
    ASSERT_TRUE(InitLogger(logPath_));
    flow_.notify = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(noticesMu_);
      notices_.emplace_back(title, text);
    };
    app_ = std::make_shared<RecordingApp>();
    // The cell has its tray before the handlers and callbacks are built over the parts.
    cell_.set(app_);
    parts_.root = root_;
    parts_.store = store_.get();
    parts_.sends = &flow_;
    parts_.book = &book_;
    parts_.cell = &cell_;
    parts_.appData = dir_;
    parts_.relay.status = flow_.status;
    parts_.relay.notifyConfigChanged = [this] { ++notifyCalls_; };
    parts_.desktop.navigate = [this](const Context&, const std::string& page,
                                     const sendNoticeTarget*) {
      std::lock_guard lock(noticesMu_);
      pages_.push_back(page);
    };
    flow_.book = &book_;
    // Both steps below read parts_, so its fields are filled in first, and trayCallbacks needs
    // handlers_ to exist already.
    handlers_ = std::make_unique<appHandlers>(parts_);
    cb_ = trayCallbacks(parts_, *handlers_);
  }

  void TearDown() override {
    // The order matters: the root context is cancelled first so that work under it can end, then
    // the tasks go while the log is still open, and the base fixture is torn down last.
    cancelRoot_();
    tasks_.reset();
    CloseLogger();
    FlowFixture::TearDown();
  }

  std::string Log() const {
    // A log that cannot be opened reads as an empty string.
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t LogCount(const std::string& needle) const {
    std::string log = Log();
    size_t n = 0;
    // The search goes on one character after the start of each match, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  std::vector<std::pair<std::string, std::string>> Notices() {
    std::lock_guard lock(noticesMu_);
    return notices_;
  }
  std::vector<std::string> Pages() {
    std::lock_guard lock(noticesMu_);
    return pages_;
  }

  fs::path logPath_;
  peerBook book_;
  appCell cell_;
  std::shared_ptr<RecordingApp> app_;
  appParts parts_;
  std::unique_ptr<appHandlers> handlers_;
  // BuildParts leaves this null; tasks that a test puts here are destroyed by TearDown.
  std::unique_ptr<appTasks> tasks_;
  Callbacks cb_;
  std::atomic<int> notifyCalls_{0};
  std::mutex noticesMu_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::vector<std::string> pages_;
};

}  // namespace murvane::app::testing
