/*
 * Checks when ForDeviceGroup keeps a status and when it hands back an empty one. Published builds
 * a connected status with one device, stamped with the generation, server and group key of the
 * configuration from Settings, so that a test can hold it against the same or changed settings.
 */
#include "relay/status.h"

#include <gtest/gtest.h>

#include "config/peer_groups.h"

namespace murvane::relay {
namespace {

config::Config Settings() {
  config::Config c;
  c.ServerURL = "https://relay.example:8443";
  c.Token = "group-token";
  c.GroupGeneration = 3;
  return c;
}

Status Published(const config::Config& c) {
  Status s;
  s.Configured = true;
  s.Connected = true;
  s.OnlinePeers = 1;
  s.Devices.push_back(protocol::DeviceInfo{.device_id = "peer", .online = true});
  s.deviceGeneration = c.GroupGeneration;
  s.deviceServer = c.ServerURL;
  s.deviceGroup = config::WindowsGroupKey(c);
  return s;
}

TEST(StatusForDeviceGroup, KeepsAListPublishedForTheSameSettings) {
  const config::Config c = Settings();
  Status s = Published(c).ForDeviceGroup(c);
  EXPECT_TRUE(s.Connected);
  ASSERT_EQ(s.Devices.size(), 1U);
}

TEST(StatusForDeviceGroup, KeepsAStatusThatRecordsNoServer) {
  Status s;
  s.Configured = true;
  s.LastError = "session ended";
  // deviceServer is empty here, so the status is kept although its generation of 0 differs from
  // the 3 in Settings.
  Status kept = s.ForDeviceGroup(Settings());
  EXPECT_TRUE(kept.Configured);
  EXPECT_EQ(kept.LastError, "session ended");
}

TEST(StatusForDeviceGroup, EmptiesAListFromOtherSettings) {
  const config::Config base = Settings();
  struct Case {
    const char* what;
    void (*change)(config::Config&);
  };
  const Case cases[] = {
      {"generation", [](config::Config& c) { c.GroupGeneration++; }},
      {"server", [](config::Config& c) { c.ServerURL = "https://other.example"; }},
      {"disconnected", [](config::Config& c) { c.Disconnect = true; }},
      {"token", [](config::Config& c) { c.Token = "another-token"; }},
  };
  // Each case alters one setting in a fresh copy of base. A changed token shows only through
  // WindowsGroupKey, since the other compared fields stay equal.
  for (const Case& k : cases) {
    config::Config changed = base;
    k.change(changed);
    Status s = Published(base).ForDeviceGroup(changed);
    EXPECT_FALSE(s.Connected) << k.what;
    EXPECT_FALSE(s.Configured) << k.what;
    EXPECT_TRUE(s.Devices.empty()) << k.what;
  }
}

}  // namespace
}  // namespace murvane::relay
