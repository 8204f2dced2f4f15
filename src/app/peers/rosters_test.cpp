// The device management lists, their actions over a real configuration
// store, the presence texts and the desktop device functions.
#include "app/peers/rosters.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "core/files.h"

namespace murvane::app {
namespace {

using protocol::DeviceInfo;

// The two 09:05 instants lie exactly 365 days (31,536,000 seconds) apart, so PresenceTexts
// compares the same day and hour in the current and the previous year, and the printed year is the
// one difference.
constexpr int64_t k20260307at0905 = 1772874300;  // UTC
constexpr int64_t k20250307at0905 = 1741338300;
constexpr int64_t k20260501at1200 = 1777636800;

// Sets just three fields; last_seen, LANFound and the rest keep their defaults, and a test that
// needs them fills them in afterwards.
DeviceInfo Dev(const std::string& id, const std::string& name = "", bool online = false) {
  DeviceInfo d;
  d.device_id = id;
  d.name = name;
  d.online = online;
  return d;
}

std::vector<std::string> Ids(const std::vector<DeviceInfo>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.device_id);
  return ids;
}

class RostersTest : public ::testing::Test {
 protected:
  // The presence texts hold clock times such as 09:05, so the zone is pinned to UTC and tzset
  // makes the process pick it up before a test formats a time.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/murvane-roster-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    config::Config cfg;
    cfg.DeviceID = "pc-self";
    cfg.Token = "tok";
    // Starts at 1 so that a test can set its own copy to 0 and present a configuration older than
    // the one the book follows.
    cfg.WindowsListVersion = 1;
    store_ = std::make_unique<config::Store>(dir_ / "config.json", cfg);
    // The book is opened on what the store holds after construction, and its clock is fixed at
    // k20260501at1200, so nothing in it depends on the day the test runs.
    book_ = openPeerBook(dir_ / "send-peers.json", store_->Get(),
                         [] { return WallTime(std::chrono::seconds(k20260501at1200)); });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Members are destroyed in reverse order, so the book goes before the store.
  fs::path dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<peerBook> book_;
};

TEST_F(RostersTest, TheThreeLists) {
  // One device for each outcome: "numbered" is also online below, "routed" is known by its route
  // name alone, "old" is removed, and "pc-self" is this PC, which must not show up even though it
  // has a route.
  ASSERT_TRUE(store_->Update([](config::Config& c) {
    c.Routes["numbered"].Name = "Routed name";
    c.Routes["pc-self"].Name = "Me";
    c.Routes["routed"].Name = "Routed";
    c.WindowsPeers["old"] = config::PeerState{.Version = 1,
                                              .LastRemoval = 1,
                                              .Removed = true,
                                              .Added = false,
                                              .Name = "Old",
                                              .Platform = "ios"};
  }));
  // Read again after Update, because the book and the configuration passed to roster have to agree
  // on the list version.
  auto cfg = store_->Get();
  DeviceInfo seen = Dev("seen", "Seen");
  seen.last_seen = k20260501at1200 - 60;
  auto r = roster(*book_, {Dev("numbered", "Numbered", true), seen}, cfg);
  EXPECT_EQ(Ids(r.visible), std::vector<std::string>{"numbered"});
  EXPECT_EQ(r.numbers.at("numbered"), 1);
  // "seen" is offline and known from the device list alone, "routed" from the settings alone; both
  // end up here, sorted by ID, and "pc-self" does not.
  EXPECT_EQ(Ids(r.other), (std::vector<std::string>{"routed", "seen"}));
  EXPECT_EQ(r.other[1].last_seen, k20260501at1200 - 60);
  ASSERT_EQ(r.removed.size(), 1u);
  EXPECT_EQ(r.removed[0].name, "Old");
  EXPECT_EQ(r.removed[0].platform, "ios");
  EXPECT_FALSE(r.confirm);

  // An older configuration than the book's gives an empty roster.
  cfg.WindowsListVersion = 0;
  // Even the removed device, which comes from cfg itself, is left out when the versions disagree.
  auto stale = roster(*book_, {}, cfg);
  EXPECT_TRUE(stale.visible.empty() && stale.other.empty() && stale.removed.empty());
  EXPECT_TRUE(stale.confirm);
}

TEST_F(RostersTest, AddAndRestoreAreGuarded) {
  ASSERT_TRUE(store_->Update([](config::Config& c) {
    c.WindowsPeers["old"].Removed = true;
    c.WindowsPeers["old"].Name = "Old";
  }));
  auto cfg = store_->Get();
  auto r = roster(*book_, {Dev("seen", "Seen")}, cfg);
  command add;
  add.Action = std::string(kActionAddDevice);
  add.ID = "seen";
  // The command's Version carries the group generation, not the list version; PeerVersion, used
  // further down, is the device's own version.
  add.Version = static_cast<int64_t>(cfg.GroupGeneration);

  // restoreDevice of an id that is only among the others.
  command wrong = add;
  wrong.Action = kActionRestoreDevice;
  auto st = r.add(*store_, wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errSendChanged));

  // A page that showed another group generation.
  command stale = add;
  // One generation off is enough for a refusal, and the next check confirms that the refused
  // action wrote nothing to the store.
  stale.Version = static_cast<int64_t>(cfg.GroupGeneration) + 1;
  EXPECT_FALSE(r.add(*store_, stale));
  EXPECT_FALSE(store_->Get().WindowsPeers.count("seen"));

  // The same roster value serves after two refusals: add is const and a refusal does not use the
  // roster up.
  ASSERT_TRUE(r.add(*store_, add));
  EXPECT_TRUE(store_->Get().WindowsPeers.at("seen").Added);
  EXPECT_EQ(store_->Get().WindowsPeers.at("seen").Name, "Seen");

  // The store stamps every changed device with the new list version.
  uint64_t oldVersion = store_->Get().WindowsPeers.at("old").Version;
  // The test never set a version on "old", so a nonzero value here can only come from the store.
  ASSERT_NE(oldVersion, 0u);
  command restore;
  restore.Action = std::string(kActionRestoreDevice);
  restore.ID = "old";
  // cfg was read before "seen" was added, so this relies on adding a device leaving
  // GroupGeneration as it was.
  restore.Version = static_cast<int64_t>(cfg.GroupGeneration);
  restore.PeerVersion = oldVersion + 1;
  // A wrong device version is refused although the group generation matches; with the exact
  // version the same command goes through.
  EXPECT_FALSE(r.add(*store_, restore));
  restore.PeerVersion = oldVersion;
  ASSERT_TRUE(r.add(*store_, restore));
  EXPECT_FALSE(store_->Get().WindowsPeers.at("old").Removed);
}

TEST_F(RostersTest, Selectable) {
  auto cfg = store_->Get();
  EXPECT_TRUE(selectable(*book_, "", cfg));
  // "phone" is well formed but has no number yet; the list call that follows, with the phone
  // online, is what makes it selectable.
  EXPECT_FALSE(selectable(*book_, "phone", cfg));
  (void)book_->list({Dev("phone", "", true)}, cfg);
  EXPECT_TRUE(selectable(*book_, "phone", cfg));
  // This PC's own id, an id with a leading space, and one with an embedded NUL. The last needs the
  // explicit length, as the string would otherwise end at "ph"; 6 counts the literal's closing NUL
  // too.
  for (const std::string& bad :
       std::vector<std::string>{"pc-self", " phone", std::string("ph\0ne", 6)}) {
    EXPECT_FALSE(selectable(*book_, bad, cfg)) << bad;
  }
  // Hiding outranks the number the book already gave the phone.
  cfg.HiddenDeviceIDs = {"phone"};
  EXPECT_FALSE(selectable(*book_, "phone", cfg));
  cfg.HiddenDeviceIDs.clear();
  // "pinned" was never passed to list, so the pin in the settings alone makes it acceptable.
  cfg.Pinned["pinned"] = true;
  EXPECT_TRUE(selectable(*book_, "pinned", cfg));
  cfg.WindowsListVersion = 0;
  EXPECT_FALSE(selectable(*book_, "phone", cfg));
}

TEST_F(RostersTest, PresenceTexts) {
  WallTime now{std::chrono::seconds(k20260501at1200)};
  auto at = [](int64_t t, bool lan = false, bool online = false) {
    DeviceInfo d = Dev("x", "", online);
    d.last_seen = t;
    d.LANFound = lan;
    return d;
  };
  EXPECT_EQ(desktopPresence(now, at(k20260307at0905)), "最后在线 3 月 7 日 09:05");
  EXPECT_EQ(desktopPresence(now, at(k20250307at0905)), "最后在线 2025 年 3 月 7 日 09:05");
  EXPECT_EQ(desktopPresence(now, at(0)), "离线 · 时间未知");
  // A last-seen time 301 seconds ahead of now is treated like a missing one, not printed as a
  // date.
  EXPECT_EQ(desktopPresence(now, at(k20260501at1200 + 301)), "离线 · 时间未知");
  // last_seen is 0 here and in the next check, so presence on the LAN or online is decided before
  // the time is looked at.
  EXPECT_EQ(desktopPresence(now, at(0, true)), "局域网在线");
  EXPECT_EQ(desktopPresence(now, at(0, false, true)), "公网在线");
}

TEST_F(RostersTest, ManagementRecords) {
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.WindowsPeers["a"].Version = 7; }));
  auto cfg = store_->Get();
  // The name equals the id, which counts as having no name, so the record shows the generic 设备.
  auto records = managementDevices({Dev("a", "a", true)}, cfg);
  ASSERT_EQ(records.size(), 1u);
  // Comparing the whole serialized text also pins the key order.
  EXPECT_EQ(WriteJson(records[0]),
            R"({"id":"a","name":"设备","platform":"","presence":"公网在线","group":)" +
                std::to_string(cfg.GroupGeneration) + R"(,"peerVersion":7})");
}

TEST(DesktopPeersTest, LiveDevicesThenThoseOnlyTheSettingsName) {
  config::Config cfg;
  cfg.DeviceID = "pc-self";
  cfg.HiddenDeviceIDs = {"z-hidden"};
  cfg.Routes["m-routed"].Name = "Route name";
  cfg.Routes["m-routed"].Address = "10.0.0.2:18443";
  cfg.Routes["unlisted"].Name = "Nobody";
  cfg.WindowsPeers["b-added"] = config::PeerState{.Version = 0,
                                                  .LastRemoval = 0,
                                                  .Removed = false,
                                                  .Added = true,
                                                  .Name = "Added",
                                                  .Platform = "android"};
  cfg.WindowsPeers["gone"].Removed = true;
  cfg.Aliases["gone"] = "x";
  cfg.DefaultTargetID = "pc-self";
  // A repeated id, a removed device that is still live, and an empty id: only the first "live" may
  // come through.
  auto out = desktopPeers({Dev("live"), Dev("live", "again"), Dev("gone"), Dev("")}, cfg);
  // Live devices lead, then the ones known from settings, by ID. "unlisted" has a route name but
  // no address and stays out; "gone" stays out despite its alias, and this PC despite being the
  // default target.
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"live", "b-added", "m-routed", "z-hidden"}));
  EXPECT_EQ(out[0].name, "");
  EXPECT_EQ(out[1].name, "Added");
  EXPECT_EQ(out[1].platform, "android");
  EXPECT_EQ(out[2].name, "Route name");
  // 160 bytes is the longest id accepted.
  EXPECT_TRUE(validDesktopID(std::string(160, 'a'), cfg));
  EXPECT_FALSE(validDesktopID(std::string(161, 'a'), cfg));
  EXPECT_FALSE(validDesktopID("a\u3000", cfg));  // ideographic space at the end
}

}  // namespace
}  // namespace murvane::app
