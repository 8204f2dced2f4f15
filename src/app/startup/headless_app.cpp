/*
 * Stands in for the tray where there is no display: status changes and balloons become log lines,
 * and send notices go to the toast backend when there is one. Run() is the UI loop and takes
 * actions from queue_ in the order posted, on the thread that called it. postUI() accepts work
 * only between the start of Run() and Quit(). mu_ guards the queue, the two loop flags and the
 * shown status.
 */
#include "app/startup/headless_app.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/log.h"

namespace murvane::app {

headlessApp::headlessApp(headlessOptions options)
    : toasts_(std::move(options.toasts)), tooltip_(std::move(options.tooltip)) {}

headlessApp::~headlessApp() = default;

Status headlessApp::Run() {
  std::unique_lock lock(mu_);
  // Quit() came before Run(): the stopped latch fires so that waiters are released, but ready
  // never does.
  if (quit_) {
    lock.unlock();
    stopped().Fire();
    return Ok();
  }
  running_ = true;
  lock.unlock();
  // Fired after running_ is set and the lock released, so whoever waits for it can post at once
  // without being dropped.
  ready().Fire();
  lock.lock();
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) {
      break;  // quit, with everything posted before it done
    }
    auto action = std::move(queue_.front());
    queue_.pop_front();
    // Actions run unlocked, because they may lock mu_ themselves, as the one from UpdateStatus
    // does, or post more work.
    lock.unlock();
    action();
    lock.lock();
  }
  running_ = false;
  lock.unlock();
  stopped().Fire();
  return Ok();
}

void headlessApp::postUI(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    // As with a tray window that is not there (yet or any more): dropped.
    if (!running_ || quit_) {
      return;
    }
    queue_.push_back(std::move(action));
  }
  cv_.notify_one();
}

void headlessApp::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void headlessApp::ShowNotification(const std::string& title, const std::string&) {
  postUI([title] { Logf("balloon: {}", title); });
}

void headlessApp::ShowSendNotification(const std::string& title, const std::string& text,
                                       bool sound, const std::string& key) {
  if (!platform::SendNoticeShowable(title, text)) {
    return;
  }
  if (toasts_) {
    toasts_->ShowSendNotification(title, text, sound, key);
    return;
  }
  ShowNotification(title, text);
}

void headlessApp::bindNoticeActivation(std::function<void(const std::string& key)> activate) {
  if (toasts_) {
    toasts_->BindActivation(std::move(activate));
  }
}

void headlessApp::UpdateStatus(bool connected, const std::string& tooltip) {
  postUI([this, connected, tooltip] {
    std::unique_lock lock(mu_);
    // Stored before the tooltip comparison, so a change of connection alone is kept although
    // nothing is logged.
    connected_ = connected;
    if (tooltip == tooltip_) {
      return;
    }
    tooltip_ = tooltip;
    lock.unlock();
    Logf("tray status: {}", tooltip);
  });
}

// Without a display there is no hotkey, drop zone, shortcut or taskbar
// button to change.
void headlessApp::SetHotkeyConfig(bool, const std::string&) {}
void headlessApp::RefreshDropTheme() {}
void headlessApp::ShowDropZone() {}
Status headlessApp::ApplyShortcuts(const config::Config&, std::function<Status()> save) {
  // With no registrations to change or roll back, the result of save is the whole outcome; an
  // empty save counts as success.
  return save ? save() : Ok();
}
Status headlessApp::SetShortcutCapture(bool) { return Ok(); }
void headlessApp::SetDesktopWindow(uint64_t, int64_t) {}
void headlessApp::PreviewDropZone(const std::string&, int, bool) {}

void headlessApp::ShowNoOnlineDevices(const std::string& title) {
  postUI([title] { Logf("balloon: {}", title); });
}

std::string headlessApp::currentTooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

bool headlessApp::currentConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

void ShowMessageBox(const std::string& title, const std::string& text, bool) {
  Logf("message box: {}: {}", title, text);
}

// Looks only for signs of a bus and does not connect. A non-empty address variable is enough;
// otherwise a socket named bus must exist in the runtime folder, so /run/user/1000 leads to
// /run/user/1000/bus. A relative runtime path is refused.
bool sessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    return false;
  }
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace murvane::app
