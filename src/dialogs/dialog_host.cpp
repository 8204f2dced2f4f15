// The dialogs' host: the open-dialog list and its end with the loop; the
// host over the running GTK tray.
#include "dialogs/dialog_host.h"

#include "shell/tray_app.h"

namespace murvane::dialogs {

dialogHost::dialogHost(parts p) : parts_(std::move(p)) {
  if (parts_.stopped) {
    // The stop signal fires on the UI thread, after the loop's end.
    onStopped_ = parts_.stopped->OnFire([this] { endAll(); });
  }
}

dialogHost::~dialogHost() {
  if (parts_.stopped && onStopped_ != 0) parts_.stopped->RemoveCallback(onStopped_);
}

dialogHost::dialogId dialogHost::track(std::function<void()> endAtLoopEnd) {
  const dialogId id = next_++;
  open_[id] = std::move(endAtLoopEnd);
  return id;
}

void dialogHost::untrack(dialogId id) { open_.erase(id); }

void dialogHost::endAll() {
  // Each end may untrack itself or open nothing new; take them one by one.
  while (!open_.empty()) {
    auto it = open_.begin();
    auto end = std::move(it->second);
    open_.erase(it);
    if (end) end();
  }
}

std::shared_ptr<dialogHost> hostOf(const std::shared_ptr<shell::trayApp>& tray) {
  if (!tray) return nullptr;
  std::weak_ptr<shell::trayApp> weak = tray;
  dialogHost::parts p;
  p.post = [weak](std::function<void()> fn) {
    if (auto t = weak.lock()) t->postUI(std::move(fn));
  };
  p.loop = tray->port().loop.get();
  p.screen = tray->port().screen.get();
  p.makeWindow = [](const platform::DialogWindowOptions& o) {
    return std::make_unique<platform::GtkDialogWindow>(o);
  };
  p.stopped = tray->stoppedSignal();
  p.owner = tray;
  return std::make_shared<dialogHost>(std::move(p));
}

}  // namespace murvane::dialogs
