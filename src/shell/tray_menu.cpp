// buildTrayMenu: the items in order, the device submenu under
// "默认发送目标" with at most 200 devices, check marks where the state says.
#include "shell/tray_menu.h"

#include <fmt/format.h>

namespace murvane::shell {

namespace {

using platform::MenuItem;
using Kind = MenuItem::Kind;

// An item whose text holds a NUL cannot be shown and is left out.
void add(std::vector<MenuItem>& items, MenuItem item) {
  if (item.text.find('\0') != std::string::npos) return;
  items.push_back(std::move(item));
}

MenuItem command(int id, const char* text) { return {.kind = Kind::item, .id = id, .text = text}; }

MenuItem separator() { return {.kind = Kind::separator}; }

}  // namespace

std::string deviceLabel(const app::TargetOption& t) {
  return fmt::format("{} · {} · {} · {}", t.Number, t.Name, t.Platform, t.Presence);
}

trayMenu buildTrayMenu(const app::MenuState& state, bool withOpenHome) {
  trayMenu menu;
  auto& items = menu.items;
  if (withOpenHome) {
    MenuItem home = command(kCmdOpenHome, "打开 Murvane");
    home.secondary = true;
    add(items, home);
    add(items, separator());
  }
  add(items, command(kCmdTransfers, "正在传输…"));
  add(items, command(kCmdPickFiles, "选择文件发送…"));

  // The generation goes into the menu and into each device and ask item, so a click can be matched
  // to the state the menu was built from.
  menu.group = state.GroupGeneration;
  MenuItem targets{.kind = Kind::submenu, .text = "默认发送目标"};
  // With one device or none there is nothing to choose between, so the ask item and its separator
  // appear from two devices up.
  if (state.Targets.size() > 1) {
    add(targets.children, {.kind = Kind::check,
                           .id = kCmdAskEachTime,
                           .text = "多台设备时询问",
                           .checked = state.DefaultID.empty(),
                           .group = menu.group});
    add(targets.children, separator());
  }
  for (size_t i = 0; i < state.Targets.size(); ++i) {
    // The id is the first device id plus the index, so id - kCmdFirstDevice is the device's place
    // in menu.targets.
    const int id = kCmdFirstDevice + static_cast<int>(i);
    // Ids 2000 to 2199 hold 200 devices; the next would get 2200, outside the device range.
    if (id > kCmdLastDevice) break;
    const auto& t = state.Targets[i];
    // Stored whether or not add() keeps the item. If a NUL in the label drops it, targets still
    // gains its entry and the ids after it go on matching their index.
    menu.targets.push_back(t);
    add(targets.children, {.kind = Kind::check,
                           .id = id,
                           .text = deviceLabel(t),
                           .checked = t.Active,
                           .group = menu.group,
                           .peerVersion = t.PeerVersion,
                           .deviceId = t.DeviceID});
  }
  if (state.Targets.empty()) {
    // A greyed line keeps the submenu from being empty; its id 0 is none of the menu's commands.
    add(targets.children,
        {.kind = Kind::item, .id = 0, .text = "（暂无其他设备）", .sensitive = false});
  }
  // Moved in only after its children are complete, as targets must not be used afterwards.
  add(items, std::move(targets));

  add(items, separator());
  add(items, {.kind = Kind::check,
              .id = kCmdAutostart,
              .text = "开机自动启动",
              .checked = state.AutoStart});
  add(items, command(kCmdShowQR, "显示配对二维码"));
  add(items, command(kCmdOpenConfig, "配置服务器与密钥…"));
  add(items, command(kCmdOpenCacheDir, "打开接收文件夹"));
  add(items, command(kCmdClearCache, "清理缓存"));
  add(items, separator());
  add(items, command(kCmdQuit, "退出 Murvane"));
  return menu;
}

}  // namespace murvane::shell
