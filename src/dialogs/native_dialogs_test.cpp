// Which trays get the native dialogs: the desktop (GTK) tray gets all three
// functions, the headless tray none, so that its stand-ins stay.
#include "dialogs/native_dialogs.h"

#include <gtest/gtest.h>

#include "app/startup/startup.h"
#include "dialogs/dialogs_test_util.h"
#include "shell/tray_app.h"

namespace murvane::dialogs {
namespace {

TEST(NativeDialogs, OnlyTheDesktopTrayHasThem) {
  testing::storeRig cfg;
  app::windowsSends flow;
  flow.store = cfg.store.get();
  auto headless = app::makeHeadlessApp("Murvane");
  EXPECT_FALSE(nativeDialogsFor(*headless, flow).has_value());

  shell::uiPort port;
  port.loop = std::make_unique<platform::ManualUiLoop>();
  port.icon = std::make_unique<platform::RecordingTrayIcon>();
  port.makeWindow = [](const platform::WindowOptions& o) {
    return std::make_unique<platform::RecordingWindow>(o);
  };
  port.screen = std::make_unique<platform::FixedScreen>(std::nullopt, 96);
  port.theme = std::make_unique<platform::FixedTheme>();
  port.dialogs = std::make_unique<platform::RecordingDialogs>();
  auto tray = std::make_shared<shell::trayApp>(std::move(port), "Murvane");
  auto native = nativeDialogsFor(*tray, flow);
  ASSERT_TRUE(native.has_value());
  EXPECT_TRUE(native->pick);
  EXPECT_TRUE(native->prompt);
  EXPECT_TRUE(native->pullConfirm);
  // Before the tray runs its posts are dropped: no choice, no dialog, and
  // the pull is not approved; nobody waits.
  app::pickerRow row;
  row.ID = "android-phone01";
  row.Label = "Phone";
  EXPECT_EQ(native->pick("选择接收设备", {row}, true), (std::pair<std::string, bool>{"", false}));
  protocol::DeviceInfo d;
  d.device_id = "android-phone01";
  auto approved = native->pullConfirm(Context::Background(), "…hone01", d);
  ASSERT_TRUE(approved.has_value());
  EXPECT_FALSE(*approved);
  app::sendSelection sel;
  EXPECT_FALSE(native->prompt(flow, sel).has_value());
}

}  // namespace
}  // namespace murvane::dialogs
