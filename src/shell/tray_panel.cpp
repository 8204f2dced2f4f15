// The tray's progress panel: made in Run's step 16 over the port's window,
// taskbar and dialog forms, ticked by timer 46 every 250 ms, and given the
// desktop window's identity when its process reports it.
#include "shell/tray_app.h"
#include "transfer/task.h"

namespace murvane::shell {

void trayApp::createProgressPanel() {
  if (port_.makeTaskbar) taskbar_ = port_.makeTaskbar();
  progressPanelPorts p;
  p.makeWindow = port_.makePanelWindow;
  p.screen = port_.screen.get();
  p.clock = port_.clock;
  p.taskbar = taskbar_.get();
  p.snapshot = [] { return transfer::DefaultRegistry().Snapshot(); };
  // A failed command shows as the registry's state at the next tick.
  p.apply = [](const std::vector<std::string>& ids, const std::string& state, bool whole) {
    (void)transfer::DefaultRegistry().Apply(ids, state, whole);
  };
  p.taskbarFrame = cb.TaskbarFrame;
  if (cb.OnTransfers) p.onTransfers = [this] { start(cb.OnTransfers); };
  if (port_.confirmDelete) {
    p.confirm = [this](int count, std::function<void(bool)> answer) {
      port_.confirmDelete(panel_ ? panel_->window() : nullptr, count, std::move(answer));
    };
  }
  p.post = [this](std::function<void()> fn) { postUI(std::move(fn)); };
  panel_ = std::make_unique<progressPanel>(std::move(p));
  panel_->init();
  if (!panel_->hasWindow()) return;  // no panel, and nothing says so
  panel_->setDesktopWindow(panelDesktopWindow_);
  panelTimer_ = port_.loop->startTimer(std::chrono::milliseconds(kProgressTickMs), [this] {
    if (panel_) panel_->tick();
  });
  if (port_.watchWindowManager) {
    stopWmWatch_ = port_.watchWindowManager([this] {
      if (panel_) panel_->windowManagerChanged();
    });
  }
}

void trayApp::destroyProgressPanel() {
  if (panelTimer_ != 0) {
    port_.loop->stopTimer(panelTimer_);
    panelTimer_ = 0;
  }
  if (stopWmWatch_) {
    auto stop = std::move(stopWmWatch_);
    stopWmWatch_ = nullptr;
    stop();
  }
  if (panel_) {
    panel_->destroy();
    panel_.reset();
  }
  taskbar_.reset();
}

void trayApp::openTransfers() {
  if (cb.OnTransfers || !panel_ || !panel_->hasWindow()) {
    start(cb.OnTransfers);
    return;
  }
  panel_->open();
}

void trayApp::setDesktopWindowOnUIThread(uint64_t window, int64_t pid) {
  panelDesktopWindow_ = {window, pid};
  if (panel_) panel_->setDesktopWindow(panelDesktopWindow_);
}

}  // namespace murvane::shell
