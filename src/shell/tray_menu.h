// The tray's context menu as a value: built from the core's MenuState, in
// the fixed order of its commands, with the device list of the default
// send target. Each item keeps the device group (and for a device its peer
// version and id) it was built for, so that a click is judged against the
// menu the user saw. Texts are plain: "&" and "_" show as typed.
//
//   trayMenu m = shell::buildTrayMenu(state, /*openHome=*/icon.indicatorForm());
//   icon.setMenu(m.items);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/startup/tray_app.h"
#include "platform/tray_icon.h"

namespace murvane::shell {

// Command ids of the menu.
inline constexpr int kCmdOpenHome = 1000;  // the indicator's "打开 Murvane"
inline constexpr int kCmdPickFiles = 1003;
inline constexpr int kCmdShowQR = 1005;
inline constexpr int kCmdOpenConfig = 1006;
inline constexpr int kCmdAutostart = 1009;
inline constexpr int kCmdOpenCacheDir = 1011;
inline constexpr int kCmdClearCache = 1012;
inline constexpr int kCmdQuit = 1013;
inline constexpr int kCmdAskEachTime = 1014;
inline constexpr int kCmdTransfers = 1017;
inline constexpr int kCmdFirstDevice = 2000;
inline constexpr int kCmdLastDevice = 2199;

struct trayMenu {
  std::vector<platform::MenuItem> items;
  // GroupGeneration of the state it was built from, and the devices
  // listed, in menu order.
  uint64_t group = 0;
  std::vector<app::TargetOption> targets;
};

// withOpenHome: put "打开 Murvane" first (the indicator form, when OnHome
// is bound).
[[nodiscard]] trayMenu buildTrayMenu(const app::MenuState& state, bool withOpenHome);

// "%d · %s · %s · %s" of Number, Name, Platform and Presence.
[[nodiscard]] std::string deviceLabel(const app::TargetOption& target);

}  // namespace murvane::shell
