// trayApp on the UI thread: the icon and its menu, the commands, balloons,
// the notice, and the dialogs reached through call.
#include <algorithm>

#include "core/executor.h"
#include "core/log.h"
#include "core/text.h"
#include "shell/tray_app.h"
#include "shell/utf16_text.h"

namespace murvane::shell {

namespace {

constexpr const char* kDefaultPickTitle = "选择要发送的文件";

std::vector<platform::FileFilter> pickFilters() {
  return {
      // "*": every file, also one without a dot in its name.
      {"所有文件 (*.*)", {}},
      {"图片与视频", {"png", "jpg", "jpeg", "webp", "gif", "bmp", "mp4", "mov", "mkv", "webm"}},
  };
}

}  // namespace

void trayApp::start(const std::function<void()>& fn) const {
  if (fn) DefaultExecutor().Go(fn);
}

void trayApp::connectIconEvents() {
  port_.icon->setEvents({
      .activate =
          [this] {
            if (cb.OnHome) {
              start(cb.OnHome);
            } else {
              showContextMenu();
            }
          },
      .popup = [this] { showContextMenu(); },
      .opening = [this] { buildMenu(); },
      .command = [this](const platform::MenuItem& item) { handleCommand(item.id, item); },
      // The icon came back (a new form, or its host restarted): as after
      // the shell's "TaskbarCreated", it is added again with its menu.
      .formChanged =
          [this] {
            buildMenu();
            addNotifyIcon();
          },
  });
}

void trayApp::addNotifyIcon() {
  buildMenu();
  port_.icon->show(currentConnected_, clipUTF16(currentTooltip_, kTooltipUnits));
}

void trayApp::modifyNotifyIcon() {
  port_.icon->show(currentConnected_, clipUTF16(currentTooltip_, kTooltipUnits));
}

void trayApp::buildMenu() {
  app::MenuState state;
  if (cb.GetMenuState) state = cb.GetMenuState();
  trayMenu menu = buildTrayMenu(state, port_.icon->indicatorForm() && bool(cb.OnHome));
  menuGroup_ = menu.group;
  menuTargets_ = std::move(menu.targets);
  shownMenu_ = menu.items;
  port_.icon->setMenu(menu.items);
}

// Between openings the menu is rebuilt only when what it shows changed,
// and never under an open menu.
void trayApp::refreshMenuIfChanged() {
  if (port_.icon->menuOpen()) return;
  app::MenuState state;
  if (cb.GetMenuState) state = cb.GetMenuState();
  trayMenu menu = buildTrayMenu(state, port_.icon->indicatorForm() && bool(cb.OnHome));
  if (menu.items == shownMenu_) return;
  menuGroup_ = menu.group;
  menuTargets_ = std::move(menu.targets);
  shownMenu_ = menu.items;
  port_.icon->setMenu(menu.items);
}

void trayApp::showContextMenu() {
  buildMenu();
  port_.icon->popupMenu();
}

void trayApp::handleCommand(int id, const platform::MenuItem& item) {
  if (id >= kCmdFirstDevice && id <= kCmdLastDevice) {
    const size_t index = static_cast<size_t>(id - kCmdFirstDevice);
    if (index < menuTargets_.size() && cb.OnSelectTarget) {
      // The group, peer version and id of the menu the user saw.
      start([fn = cb.OnSelectTarget, g = item.group, v = item.peerVersion, d = item.deviceId] {
        fn(g, v, d);
      });
    }
    return;
  }
  switch (id) {
    case kCmdOpenHome:
      start(cb.OnHome);
      break;
    case kCmdTransfers:
      openTransfers();
      break;
    case kCmdPickFiles:
      start(cb.OnPickFiles);
      break;
    case kCmdAskEachTime:
      if (cb.OnSelectTarget) {
        start([fn = cb.OnSelectTarget, g = item.group] { fn(g, 0, ""); });
      }
      break;
    case kCmdAutostart:
      start(cb.OnToggleAuto);
      break;
    case kCmdShowQR:
      start(cb.OnShowQR);
      break;
    case kCmdOpenConfig:
      start(cb.OnOpenConfig);
      break;
    case kCmdOpenCacheDir:
      start(cb.OnOpenCacheDir);
      break;
    case kCmdClearCache:
      start(cb.OnClearCache);
      break;
    case kCmdQuit:
      if (cb.OnQuit) {
        start(cb.OnQuit);
      } else {
        quitBody();
      }
      break;
    default:
      break;
  }
}

void trayApp::balloon(const std::string& title, const std::string& text) {
  const std::string shownTitle = clipUTF16(title, kTitleUnits);
  const std::string shownText = clipUTF16(text, kTextUnits);
  // A balloon also refreshes the icon and its tooltip.
  modifyNotifyIcon();
  LogLine("balloon: " + shownTitle);
  if (port_.toasts) port_.toasts->ShowBalloon(shownTitle, shownText);
}

void trayApp::ShowNotification(const std::string& title, const std::string& text) {
  postUI([this, title, text] { balloon(title, text); });
}

// The port decides between the toast and the balloon form; the balloon
// form leaves the icon and its tooltip as they are.
void trayApp::ShowSendNotification(const std::string& title, const std::string& text, bool sound,
                                   const std::string& key) {
  if (!platform::SendNoticeShowable(title, text)) return;
  if (port_.toasts) {
    port_.toasts->ShowSendNotification(title, text, sound, key);
    return;
  }
  postUI([shown = platform::CutUTF16(title, platform::kBalloonTitleUnits)] {
    LogLine("balloon: " + shown);
  });
}

void trayApp::bindNoticeActivation(std::function<void(const std::string& key)> activate) {
  if (port_.toasts) port_.toasts->BindActivation(std::move(activate));
}

void trayApp::UpdateStatus(bool connected, const std::string& tooltip) {
  postUI([this, connected, tooltip] {
    currentConnected_ = connected;
    currentTooltip_ = tooltip;
    modifyNotifyIcon();
    refreshMenuIfChanged();
  });
}

void trayApp::SetHotkeyConfig(bool enabled, const std::string& hotkey) {
  postUI([this, enabled, hotkey] {
    if (auto st = applyHotkeyOnUIThread(enabled, hotkey); !st) {
      balloon("拖拽快捷键未生效", st.error().message());
    }
  });
}

void trayApp::ShowNoOnlineDevices(const std::string& title) {
  postUI([this, title] {
    if (offline_) offline_->show(title);
  });
}

Status trayApp::messageBox(const Context& ctx, const std::string& title, const std::string& text,
                           bool error) {
  return call<void>(ctx, [this, title, text, error](uiReply<void> reply) {
    port_.dialogs->message(title, text, error, [reply] { reply.complete(Ok()); });
  });
}

Result<std::vector<std::string>> trayApp::pickFiles(const Context& ctx, const std::string& title) {
  const std::string shown = TrimSpace(title).empty() ? std::string(kDefaultPickTitle) : title;
  return call<std::vector<std::string>>(
      ctx, [this, shown](uiReply<std::vector<std::string>> reply) {
        port_.dialogs->pickFiles(shown, pickFilters(), [reply](std::vector<std::string> paths) {
          reply.complete(std::move(paths));
        });
      });
}

}  // namespace murvane::shell
