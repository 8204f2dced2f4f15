// Saving the keyboard shortcuts of the desktop window's editor: the stored
// settings and the live registrations change together or not at all.
//
// saveShortcuts checks the request (exactly the keys "files", "clipboard",
// "pull", "global" and "confirmed", none null, strictly typed), normalises
// the three combinations, and hands the tray's shortcut service the next
// configuration with a save function. The service detaches the old
// registrations, registers the new ones, runs the save and commits, or
// rolls the registrations back when the save fails. The save compares the
// stored shortcuts with those read at the start inside the store's update,
// so a change made meanwhile by another writer is refused, not overwritten.
//
//   desktop::shortcutSaver saver{.apply = [&](auto& next, auto save) {
//     return tray.ApplyShortcuts(next, std::move(save)); }};
//   auto st = desktop::saveShortcuts(saver, store, cmd.Value);
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "config/store.h"
#include "core/result.h"

namespace murvane::desktop {

// The tray's shortcut service (App.ApplyShortcuts): applies next around
// save, rolling its registrations back when save fails.
using applyShortcutsFn =
    std::function<Status(const config::Config& next, std::function<Status()> save)>;

// The desktop record's part for shortcut saves.
struct shortcutSaver {
  applyShortcutsFn apply;  // empty: "快捷键服务不可用"
  std::mutex mu;           // serialises the saves of the desktop window
};

// The "shortcutSettings" action with request = cmd.Value. Errors:
// "无效的快捷键设置", ValidateShortcuts' own, "快捷键服务不可用",
// "请先确认全局快捷键可能冲突或误发送" (global shortcuts changed or switched on
// without "confirmed"), and from the save "无法保存快捷键设置，请检查配置文件权限"
// or "快捷键设置已变化，请重新打开设置".
[[nodiscard]] Status saveShortcuts(shortcutSaver& saver, config::Store& store,
                                   std::string_view request);

}  // namespace murvane::desktop
