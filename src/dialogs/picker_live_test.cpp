// The picker's live state over a real store and a send flow whose relay
// status and LAN list the test sets: the presence function with its
// held-offline map, the pick function's preparation, and the refresh
// rules as a table.
#include "dialogs/picker_live.h"

#include <gtest/gtest.h>

#include "dialogs/dialogs_test_util.h"

namespace murvane::dialogs {
namespace {

using namespace testing;

constexpr const char* kPhone = "android-phone01";
constexpr const char* kPC = "win-office0002";

// The flow's callbacks capture this, so a rig must stay where it was built. They read status and
// lan when called, which lets a test change those fields between two refreshes without rebuilding
// the presence function.
struct liveRig {
  storeRig cfg;
  app::windowsSends flow;
  relay::Status status;
  std::vector<protocol::DeviceInfo> lan;

  liveRig() {
    flow.store = cfg.store.get();
    flow.status = [this] { return status; };
    flow.local = [this] { return lan; };
  }
  // Copies the store's configuration at the time of the call. A test therefore updates the
  // configuration before building a row to make it part of auth, and afterwards to make it a
  // change the row has to notice.
  std::shared_ptr<const app::pickerGuard> guard() {
    return std::make_shared<app::pickerGuard>(
        app::pickerGuard{.store = cfg.store.get(), .auth = cfg.store->Network()});
  }
  // Leaves pin, source and presence at their defaults. A row used without a presence function
  // keeps the online value given here through every refresh.
  app::pickerRow row(const std::string& id, const std::string& platform, bool online = false) {
    app::pickerRow r;
    r.ID = id;
    r.Label = id;
    r.Platform = platform;
    r.Online = online;
    r.guard = guard();
    return r;
  }
};

TEST(PickerPresence, MergedListWithoutHiddenOrRemoved) {
  liveRig rig;
  rig.cfg.update([](config::Config& c) {
    c.HiddenDeviceIDs = {"hidden-dev01"};
    c.WindowsPeers["removed-dev1"].Removed = true;
  });
  rig.status.Connected = true;
  auto relayed = deviceOf(kPhone, "Phone", "android");
  relayed.online = true;
  relayed.last_seen = 42;
  // Both unwanted devices are in the roster, so their absence from the map comes from the
  // configuration and not from missing input.
  rig.status.Devices = {relayed, deviceOf("hidden-dev01", "H", "ios"),
                        deviceOf("removed-dev1", "R", "ios")};
  auto pc = deviceOf(kPC, "PC", "windows", true);
  pc.lan_cert_fp = "AB12";
  pc.LANChecking = true;
  rig.lan = {pc};
  auto map = livePresence(rig.flow, std::make_shared<heldOffline>())();
  EXPECT_EQ(map.count("hidden-dev01"), 0u);
  EXPECT_EQ(map.count("removed-dev1"), 0u);
  ASSERT_EQ(map.count(kPhone), 1u);
  // Compares the whole record, the same equality that decides whether a held device stays held.
  EXPECT_EQ(map[kPhone], (app::pickerPresence{.online = true,
                                              .platform = "android",
                                              .pin = "",
                                              .seen = 42,
                                              .relay = true,
                                              .checking = false}));
  // The PC is only in the LAN list, so it is online without a relay sighting and its running check
  // is passed through.
  EXPECT_TRUE(map[kPC].online);
  EXPECT_FALSE(map[kPC].relay);
  EXPECT_TRUE(map[kPC].checking);
  EXPECT_EQ(map[kPC].pin, "AB12");
  // Without the session nothing is a relay sighting.
  rig.status.Connected = false;
  // The roster still has the phone online; only Connected changed, and that alone takes it
  // offline.
  map = livePresence(rig.flow, std::make_shared<heldOffline>())();
  EXPECT_FALSE(map[kPhone].online);
  EXPECT_FALSE(map[kPhone].relay);
}

TEST(PickerPresence, DefaultHeldOfflineUntilItsRecordChanges) {
  liveRig rig;
  // Has to come before the row is built, because livePeerPicker looks for the default in the
  // guard's copy of the configuration.
  rig.cfg.update([](config::Config& c) { c.DefaultTargetID = kPC; });
  rig.lan = {deviceOf(kPC, "PC", "windows", true)};
  app::pickerRow seen;
  std::vector<app::pickerRow> shownRows;
  auto pick = livePeerPicker(
      rig.flow, [&](const std::string& title, const std::vector<app::pickerRow>& rows, bool) {
        shownRows = rows;
        EXPECT_EQ(title, "选择接收设备");
        return std::pair<std::string, bool>{"", false};
      });
  // Offline by the caller's account while the LAN list has the device: the combination that gets
  // it held. The empty platform lets the pick function fill it in.
  auto r = rig.row(kPC, "");
  (void)pick("选择接收设备 · 默认设备已离线", {r}, true);
  ASSERT_EQ(shownRows.size(), 1u);
  EXPECT_EQ(shownRows[0].Platform, "windows");  // taken from the presence
  ASSERT_TRUE(shownRows[0].presence);
  pickerState st;
  st.snap = app::newPickerSnapshot(shownRows, true);
  ASSERT_TRUE(st.syncRows().second);
  EXPECT_FALSE(st.snap.rows[0].Online);
  // The LAN list still has the device, so this status can only come from the hold.
  EXPECT_EQ(app::status(st.snap.rows[0]), "默认离线");
  EXPECT_TRUE(st.defaultOffline(rig.cfg.store->Network()));
  // Unchanged: still held.
  ASSERT_TRUE(st.syncRows().second);
  EXPECT_FALSE(st.snap.rows[0].Online);
  // Any field changes: online from then on, even when it changes back.
  rig.lan[0].last_seen = 7;
  // The new last_seen makes the record differ from the held one. The entry is erased, Online goes
  // from false to true, and index 0 is reported.
  auto [changed, ok] = st.syncRows();
  ASSERT_TRUE(ok);
  EXPECT_EQ(changed, std::vector<size_t>{0});
  EXPECT_EQ(app::status(st.snap.rows[0]), "在线");
  rig.lan[0].last_seen = 0;
  // The record equals the one first held again, but its entry is gone from the map, so nothing
  // turns it offline.
  ASSERT_TRUE(st.syncRows().second);
  EXPECT_TRUE(st.snap.rows[0].Online);
}

// Same default device and same LAN list as the test before, but the row arrives online. Nothing is
// put into the held map, and the refresh leaves the device online.
TEST(PickerPresence, RowsTheCallerFoundOnlineAreNotHeld) {
  liveRig rig;
  rig.cfg.update([](config::Config& c) { c.DefaultTargetID = kPC; });
  rig.lan = {deviceOf(kPC, "PC", "windows", true)};
  std::vector<app::pickerRow> shownRows;
  auto pick = livePeerPicker(
      rig.flow, [&](const std::string&, const std::vector<app::pickerRow>& rows, bool) {
        shownRows = rows;
        // The dialog's answer must come back from pick unchanged, both the id and the flag.
        return std::pair<std::string, bool>{kPC, true};
      });
  auto answer = pick("选择接收设备", {rig.row(kPC, "windows", true)}, true);
  EXPECT_EQ(answer, (std::pair<std::string, bool>{kPC, true}));
  pickerState st;
  st.snap = app::newPickerSnapshot(shownRows, true);
  ASSERT_TRUE(st.syncRows().second);
  EXPECT_TRUE(st.snap.rows[0].Online);
}

// One refresh of one row after a change; what it shows afterwards.
TEST(PickerSync, RefreshRules) {
  // With a server every channel is allowed until a route narrows it.
  const auto withServer = [](config::Config& c) { c.ServerURL = "https://relay.example:8443"; };
  // Each case starts from a row that passes one refresh, then applies change and refreshes again.
  // The before step is part of the guard's copy, while change is not; platform is the text
  // expected afterwards, which is replaced even when the row is disabled.
  struct tc {
    const char* what;
    bool source;
    std::string rowPlatform, rowPin;
    std::function<void(config::Config&)> before;  // the configuration the row was built under
    std::function<void(liveRig&)> change;
    bool disabled;
    std::string platform;
  } cases[] = {
      {"platform case change only replaces the text",
       false,
       "windows",
       "",
       {},
       [](liveRig& r) { r.lan = {deviceOf(kPC, "PC", "Windows", true)}; },
       false,
       "Windows"},
      {"platform change disables",
       false,
       "windows",
       "",
       {},
       [](liveRig& r) { r.lan = {deviceOf(kPC, "PC", "android", true)}; },
       true,
       "android"},
      {"pin mismatch disables",
       false,
       "windows",
       "aa11",
       {},
       [](liveRig& r) {
         // The device had no pin at the first refresh, so the row still holds aa11 when BB22
         // arrives.
         auto d = deviceOf(kPC, "PC", "windows", true);
         d.lan_cert_fp = "BB22";
         r.lan = {d};
       },
       true,
       "windows"},
      {"pin equal ignoring case stays",
       false,
       "windows",
       "aa11",
       {},
       [](liveRig& r) {
         // Differs from the row's pin in case only, which equalFold ignores.
         auto d = deviceOf(kPC, "PC", "windows", true);
         d.lan_cert_fp = "AA11";
         r.lan = {d};
       },
       false,
       "windows"},
      {"no row pin, route pin differs", false, "windows", "",
       [](config::Config& c) { c.Routes[kPC].Fingerprint = "cc33"; },
       [](liveRig& r) {
         // With no pin on the row, the route's cc33 is what dd44 is compared with.
         auto d = deviceOf(kPC, "PC", "windows", true);
         d.lan_cert_fp = "dd44";
         r.lan = {d};
       },
       true, "windows"},
      {"pull row: route conflict disables",
       true,
       "windows",
       "",
       {},
       [](liveRig& r) { r.cfg.update([](config::Config& c) { c.Routes[kPC].Conflict = 4; }); },
       true,
       "windows"},
      {"send row: route conflict does not",
       false,
       "windows",
       "",
       {},
       [](liveRig& r) { r.cfg.update([](config::Config& c) { c.Routes[kPC].Conflict = 4; }); },
       false,
       "windows"},
      {"pull row: allowed channels change disables", true, "windows", "", withServer,
       [](liveRig& r) { r.cfg.update([](config::Config& c) { c.Routes[kPC].Mask = 1; }); }, true,
       "windows"},
      {"send row: allowed channels change does not", false, "windows", "", withServer,
       [](liveRig& r) { r.cfg.update([](config::Config& c) { c.Routes[kPC].Mask = 1; }); }, false,
       "windows"},
      {"hidden since: the guard disables",
       false,
       "windows",
       "",
       {},
       [](liveRig& r) { r.cfg.update([](config::Config& c) { c.HiddenDeviceIDs = {kPC}; }); },
       true,
       "windows"},
  };
  for (const auto& c : cases) {
    liveRig rig;
    // Must run before rig.row, whose guard copies the configuration. Otherwise the server address
    // would itself count as a change of the allowed channels.
    if (c.before) rig.cfg.update(c.before);
    rig.lan = {deviceOf(kPC, "PC", "windows", true)};
    auto r = rig.row(kPC, c.rowPlatform, true);
    r.source = c.source;
    r.pin = c.rowPin;
    // Set directly instead of through livePeerPicker, so the row's pin and platform stay exactly
    // as the case gives them.
    r.presence = livePresence(rig.flow, std::make_shared<heldOffline>());
    pickerState st;
    st.snap = app::newPickerSnapshot({r}, false);
    // The baseline pass: the unchanged device has to be accepted before the change, or the later
    // result would say nothing about it.
    ASSERT_TRUE(st.syncRows().second) << c.what;
    c.change(rig);
    auto [changed, ok] = st.syncRows();
    ASSERT_TRUE(ok) << c.what;
    EXPECT_EQ(st.snap.rows[0].disabled, c.disabled) << c.what;
    EXPECT_EQ(st.snap.rows[0].Platform, c.platform) << c.what;
    // Reaches the same verdict without reading presence, through the flag syncRows has set.
    EXPECT_EQ(st.enabled(0), !c.disabled) << c.what;
    if (c.disabled) {
      // Disabled for good: the device coming back as it was changes nothing.
      rig.lan = {deviceOf(kPC, "PC", c.rowPlatform, true)};
      // Only the LAN list is restored; the configuration cases keep their change. Either way the
      // row is skipped before its presence is looked at.
      ASSERT_TRUE(st.syncRows().second);
      EXPECT_TRUE(st.snap.rows[0].disabled) << c.what;
      EXPECT_EQ(app::status(st.snap.rows[0]), "已失效") << c.what;
    }
  }
}

TEST(PickerSync, CancelledRequestEndsThePickerAndNothingIsAvailable) {
  liveRig rig;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = rig.row(kPC, "windows", true);
  r.ctx = ctx;
  pickerState st;
  // The same row twice, sharing one context, so index 1 is a real row and index 2 is the first one
  // outside.
  st.snap = app::newPickerSnapshot({r, r}, false);
  EXPECT_TRUE(st.syncRows().second);
  EXPECT_TRUE(st.enabled(0));
  cancel();
  // Cancelling sets no disabled flag; both calls look at the context before anything else about
  // the row.
  EXPECT_FALSE(st.syncRows().second);
  EXPECT_FALSE(st.enabled(0));
  EXPECT_FALSE(st.enabled(1));
  EXPECT_FALSE(st.enabled(2));  // outside the rows
}

TEST(PickerSync, DefaultOfflineAndTheThemeCall) {
  liveRig rig;
  rig.cfg.update([](config::Config& c) { c.DefaultTargetID = "elsewhere01"; });
  auto a = rig.row(kPC, "windows");
  auto b = rig.row(kPhone, "android");
  pickerState st;
  st.snap = app::newPickerSnapshot({a, b}, false);
  // Gets one entry for each refresh, since the callback runs on every successful pass.
  std::vector<bool> themed;
  st.theme = [&](bool offline, const config::Config&) { themed.push_back(offline); };
  ASSERT_TRUE(st.syncRows().second);
  // The default is not among the rows: never the warning.
  EXPECT_EQ(themed, std::vector<bool>{false});
  rig.cfg.update([](config::Config& c) { c.DefaultTargetID = kPhone; });
  auto [changed, ok] = st.syncRows();
  ASSERT_TRUE(ok);
  EXPECT_EQ(changed, std::vector<size_t>{1});  // isDefault changed
  // The phone's row has no presence function and was built offline, so becoming the default is
  // enough to raise the warning.
  EXPECT_EQ(themed.back(), true);
  EXPECT_EQ(app::status(st.snap.rows[1]), "默认离线");
  // A row without its id can never be chosen.
  auto empty = rig.row("", "windows", true);
  // Without a guard nothing else can refuse the row, so the empty id decides.
  empty.guard = nullptr;
  st.snap = app::newPickerSnapshot({empty}, false);
  EXPECT_FALSE(st.enabled(0));
}

// The same id has to match for one kind of row and not for the other: the phone is the default
// only as a pull source, the PC only as a send target.
TEST(PickerSync, PullRowsMatchThePullDefault) {
  liveRig rig;
  config::Config cfg;
  cfg.DefaultPullID = kPhone;
  cfg.DefaultTargetID = kPC;
  auto pull = rig.row(kPhone, "android");
  pull.source = true;
  EXPECT_TRUE(matchesDefault(pull, cfg));
  EXPECT_FALSE(matchesDefault(rig.row(kPhone, "android"), cfg));
  EXPECT_TRUE(matchesDefault(rig.row(kPC, "windows"), cfg));
}

}  // namespace
}  // namespace murvane::dialogs
