// The tray menu built from menu states: order, ids, the device submenu for
// 0, 1, 3 and 250 devices, check marks, tags, and texts shown as typed.
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

namespace murvane::shell {
namespace {

using platform::MenuItem;
using Kind = MenuItem::Kind;

// Makes n devices numbered from 1 with ids from dev0 and peer versions from 100, so device i can
// be recognised by any of the three. A device is active only if its id equals defaultID; the empty
// default matches none, which is the state where the user is asked each time.
app::MenuState stateWith(int n, const std::string& defaultID = "") {
  app::MenuState st;
  st.GroupGeneration = 7;
  st.DefaultID = defaultID;
  for (int i = 0; i < n; ++i) {
    app::TargetOption t;
    t.Number = i + 1;
    t.DeviceID = "dev" + std::to_string(i);
    t.Name = "N" + std::to_string(i);
    t.Platform = "android";
    t.Presence = "在线";
    t.PeerVersion = 100 + static_cast<uint64_t>(i);
    t.Active = t.DeviceID == defaultID;
    st.Targets.push_back(t);
  }
  return st;
}

// Flattens a menu level to its ids so that a whole order fits in one comparison. Separators become
// -1, and the submenu shows as 0 because the builder gives it no id.
std::vector<int> ids(const std::vector<MenuItem>& items) {
  std::vector<int> out;
  for (const auto& i : items) out.push_back(i.kind == Kind::separator ? -1 : i.id);
  return out;
}

const MenuItem& targets(const trayMenu& m, bool openHome = false) {
  // The submenu follows the transfers and pick-files items; the home item and its separator push
  // it from 2 to 4.
  return m.items[openHome ? 4 : 2];
}

TEST(TrayMenu, TopLevelOrder) {
  trayMenu m = buildTrayMenu(stateWith(1), false);
  EXPECT_EQ(ids(m.items),
            (std::vector<int>{1017, 1003, 0, -1, 1009, 1005, 1006, 1011, 1012, -1, 1013}));
  EXPECT_EQ(targets(m).text, "默认发送目标");
  EXPECT_EQ(targets(m).kind, Kind::submenu);
  EXPECT_EQ(m.items.back().text, "退出 Murvane");
  // Index 4 is the autostart item, after the submenu at 2 and a separator at 3.
  EXPECT_EQ(m.items[4].kind, Kind::check);

  trayMenu home = buildTrayMenu(stateWith(1), true);
  EXPECT_EQ(home.items[0].text, "打开 Murvane");
  EXPECT_EQ(home.items[0].id, kCmdOpenHome);
  EXPECT_TRUE(home.items[0].secondary);
  EXPECT_EQ(home.items[1].kind, Kind::separator);
}

TEST(TrayMenu, DeviceSubmenus) {
  struct submenuCase {
    int devices;
    std::string defaultID;
    std::vector<int> ids;
  };
  // The cases sit on both sides of the limit of two devices: none gives the placeholder with id 0,
  // one gives a bare device, and three add the ask item and a separator in front.
  const std::vector<submenuCase> cases = {
      {0, "", {0}},
      {1, "dev0", {2000}},
      {3, "", {1014, -1, 2000, 2001, 2002}},
      {3, "dev1", {1014, -1, 2000, 2001, 2002}},
  };
  for (const auto& c : cases) {
    trayMenu m = buildTrayMenu(stateWith(c.devices, c.defaultID), false);
    const auto& sub = targets(m).children;
    EXPECT_EQ(ids(sub), c.ids) << c.devices;
    EXPECT_EQ(m.targets.size(), static_cast<size_t>(c.devices));
    EXPECT_EQ(m.group, 7u);
    for (const auto& item : sub) {
      if (item.id == 1014) {
        // The ask item is checked exactly when there is no default, so it and a device are not
        // checked together here.
        EXPECT_EQ(item.checked, c.defaultID.empty());
      }
      if (item.id >= 2000) {
        EXPECT_EQ(item.checked, item.deviceId == c.defaultID);
      }
    }
  }
  trayMenu none = buildTrayMenu(stateWith(0), false);
  EXPECT_EQ(targets(none).children[0].text, "（暂无其他设备）");
  EXPECT_FALSE(targets(none).children[0].sensitive);
}

TEST(TrayMenu, ItemsCarryWhatTheyWereBuiltFor) {
  trayMenu m = buildTrayMenu(stateWith(3, "dev2"), false);
  const auto& sub = targets(m).children;
  EXPECT_EQ(sub[0].group, 7u);
  EXPECT_EQ(sub[0].deviceId, "");
  // The ask item and separator take places 0 and 1, so place 3 is the second device: number 2, id
  // dev1, version 100 + 1.
  EXPECT_EQ(sub[3].text, "2 · N1 · android · 在线");
  EXPECT_EQ(sub[3].group, 7u);
  EXPECT_EQ(sub[3].peerVersion, 101u);
  EXPECT_EQ(sub[3].deviceId, "dev1");
  EXPECT_TRUE(sub[4].checked);
}

TEST(TrayMenu, AtMostTwoHundredDevices) {
  trayMenu m = buildTrayMenu(stateWith(250), false);
  const auto& sub = targets(m).children;
  ASSERT_EQ(sub.size(), 202u);  // 1014, separator, 200 devices
  // The last device shown has index 199, and 2000 + 199 = 2199.
  EXPECT_EQ(sub.back().id, 2199);
  EXPECT_EQ(m.targets.size(), 200u);
  EXPECT_EQ(m.targets.back().DeviceID, "dev199");
}

TEST(TrayMenu, TextsAsTyped) {
  app::MenuState st = stateWith(1);
  st.Targets[0].Name = "A&B_c";
  trayMenu m = buildTrayMenu(st, false);
  EXPECT_EQ(targets(m).children[0].text, "1 · A&B_c · android · 在线");
  // The length is given because a string built from the bare literal would end at the NUL; 3 + 1 +
  // 4 makes 8.
  st.Targets[0].Name = std::string("bad\0name", 8);
  trayMenu bad = buildTrayMenu(st, false);
  EXPECT_TRUE(targets(bad).children.empty());  // left out, not shown cut
  // The device keeps its entry in targets although its item is gone, so index and id stay in step
  // for devices after it.
  EXPECT_EQ(bad.targets.size(), 1u);
}

}  // namespace
}  // namespace murvane::shell
