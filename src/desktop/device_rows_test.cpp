// The device rows and the revision fingerprint of a device's settings.
#include "desktop/device_rows.h"

#include <gtest/gtest.h>

namespace murvane::desktop {
namespace {

using namespace std::chrono_literals;

const WallTime kNow{std::chrono::seconds(1'700'000'000)};

config::Config Settings() {
  config::Config c;
  c.DeviceID = "win-self";
  c.GroupGeneration = 3;
  c.ServerURL = "https://relay.example:8443";
  c.WindowsPeers["phone-1"].Version = 5;
  c.Routes["phone-1"].Address = "10.0.0.2:18443";
  c.Routes["phone-1"].Fingerprint = "ab";
  c.Routes["phone-1"].Name = "Pixel";
  return c;
}

TEST(DeviceRows, LanMillisecondsTruncatesAndIsNullUnderACheck) {
  struct row {
    bool found, checking;
    Duration took;
    OrderedJson want;
  };
  const row rows[] = {
      {true, false, std::chrono::nanoseconds(1'500'000), 1},
      {true, false, std::chrono::nanoseconds(999'999), 0},
      {true, true, 20ms, nullptr},
      {true, false, Duration::zero(), nullptr},
      {false, false, 20ms, nullptr},
  };
  for (const auto& r : rows) {
    protocol::DeviceInfo d;
    d.LANFound = r.found;
    d.LANChecking = r.checking;
    d.LANDiscovery = r.took;
    EXPECT_EQ(lanMilliseconds(d), r.want) << r.took.count();
  }
}

TEST(DeviceRows, RowHasTheTwentyTwoKeysInOrder) {
  auto cfg = Settings();
  cfg.HiddenDeviceIDs = {"tv-1"};
  protocol::DeviceInfo d;
  d.device_id = "phone-1";
  d.name = "phone-1";  // same as the id: shown as "设备"
  d.online = true;
  auto rows = desktopDevices({d, d}, cfg, kNow);
  // The duplicate is dropped; the hidden offline device gets a placeholder.
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> keys = {
      "publicKnown", "lanMs",    "lanChecking", "group",         "peerVersion", "id",
      "name",        "platform", "alias",       "keep",          "hidden",      "presence",
      "online",      "lan",      "available",   "routeRevision", "allowed",     "mask",
      "address",     "pending",  "source",      "conflict"};
  std::vector<std::string> got;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(rows[0]["name"], "设备");
  EXPECT_EQ(rows[0]["peerVersion"], 5);
  EXPECT_EQ(rows[0]["group"], 3);
  EXPECT_EQ(rows[0]["mask"], rows[0]["allowed"]);  // no Edit and no Mask
  EXPECT_EQ(rows[0]["routeRevision"].get<std::string>().size(), 64u);
  EXPECT_EQ(rows[1]["id"], "tv-1");
  EXPECT_EQ(rows[1]["hidden"], true);
  EXPECT_EQ(rows[1]["available"], false);
}

TEST(DeviceRows, RevisionFollowsTheEditableSettingsOnly) {
  const auto base = Settings();
  const std::string before = desktopRouteRevision("phone-1", base);
  struct change {
    const char* what;
    std::function<void(config::Config&)> apply;
    bool changes;
  };
  const change changes[] = {
      {"route name", [](config::Config& c) { c.Routes["phone-1"].Name = "Other"; }, false},
      {"route revision", [](config::Config& c) { c.Routes["phone-1"].Revision = 9; }, false},
      {"route waiting", [](config::Config& c) { c.Routes["phone-1"].Waiting = "x"; }, false},
      {"route source", [](config::Config& c) { c.Routes["phone-1"].Source = "x"; }, false},
      {"note", [](config::Config& c) { c.Aliases["phone-1"] = "客厅"; }, true},
      {"pin", [](config::Config& c) { c.Pinned["phone-1"] = true; }, true},
      {"address", [](config::Config& c) { c.Routes["phone-1"].Address = "10.0.0.3:1"; }, true},
      {"edit mask", [](config::Config& c) { c.Routes["phone-1"].Edit = 1; }, true},
      {"server", [](config::Config& c) { c.ServerURL += "/"; }, true},
      {"lan only", [](config::Config& c) { c.SendLANOnly = true; }, true},
      {"conflict", [](config::Config& c) { c.Routes["phone-1"].Conflict = 2; }, true},
  };
  for (const auto& ch : changes) {
    auto cfg = base;
    ch.apply(cfg);
    EXPECT_EQ(desktopRouteRevision("phone-1", cfg) != before, ch.changes) << ch.what;
  }
  // Another device's note leaves this one's revision alone.
  auto other = base;
  other.Aliases["tv-1"] = "x";
  EXPECT_EQ(desktopRouteRevision("phone-1", other), before);
}

}  // namespace
}  // namespace murvane::desktop
