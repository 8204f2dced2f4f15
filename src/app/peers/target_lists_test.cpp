// The merged device lists and the tray's status line.
#include "app/peers/target_lists.h"

#include <gtest/gtest.h>

namespace murvane::app {
namespace {

using protocol::DeviceInfo;

DeviceInfo Dev(const std::string& id, const std::string& name = "", bool online = false) {
  DeviceInfo d;
  d.device_id = id;
  d.name = name;
  d.online = online;
  return d;
}

// The pointer points into list, so it is dead once that vector is reassigned; the test below looks
// its devices up again for that reason.
const DeviceInfo* Find(const std::vector<DeviceInfo>& list, const std::string& id) {
  for (const auto& d : list)
    if (d.device_id == id) return &d;
  return nullptr;
}

// ServerURL stays empty, which makes this a LAN-only setup unless a test sets a server.
config::Config Cfg() {
  config::Config c;
  c.DeviceID = "pc-self";
  c.Token = "tok";
  return c;
}

TEST(TargetListsTest, ADuplicatedRosterIdIsNotTrusted) {
  auto cfg = Cfg();
  // Both entries are online, so keeping either one would show up as an online "twice".
  std::vector<DeviceInfo> roster = {Dev("twice", "One", true), Dev("twice", "Two", true),
                                    Dev("phone", "Phone", true)};
  auto list = peerList(roster, {}, true, cfg);
  EXPECT_EQ(Find(list, "twice"), nullptr);
  ASSERT_NE(Find(list, "phone"), nullptr);

  // On the LAN as well: found there, not online.
  list = peerList(roster, {Dev("twice"), Dev("phone", "phone")}, true, cfg);
  // The LAN entry brings the id back, but nothing from the two roster entries may come with it,
  // neither a name nor the online flag.
  const DeviceInfo* twice = Find(list, "twice");
  ASSERT_NE(twice, nullptr);
  EXPECT_TRUE(twice->LANFound);
  EXPECT_FALSE(twice->online);
  EXPECT_TRUE(twice->LANOnly);
  // A LAN name equal to the id takes the roster's name.
  const DeviceInfo* phone = Find(list, "phone");
  // Dev("phone", "phone") has its id for a name, so "Phone" is taken over while the LAN flag is
  // added to the online one.
  EXPECT_EQ(phone->name, "Phone");
  EXPECT_TRUE(phone->online);
  EXPECT_FALSE(phone->LANOnly);
  // Found on the LAN sorts first.
  EXPECT_EQ(list[0].LANFound, true);
}

TEST(TargetListsTest, RoutesGiveOfflineDevicesAndRoutePeers) {
  auto cfg = Cfg();
  // Each route lacks something: "named" has no address, "bare" no name, "addressonly" neither name
  // nor fingerprint. peerList asks for a name, routePeers for an address and a fingerprint.
  cfg.Routes["named"].Name = "Named";
  cfg.Routes["named"].Fingerprint = "ab12";
  cfg.Routes["bare"].Address = "10.0.0.4:18443";
  cfg.Routes["bare"].Fingerprint = "cd34";
  cfg.Routes["addressonly"].Address = "10.0.0.5:18443";
  cfg.Routes["pc-self"].Name = "Me";
  auto list = peerList({}, {}, true, cfg);
  // "pc-self" has a route name as well, yet this PC is not listed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_id, "named");
  EXPECT_EQ(list[0].lan_cert_fp, "ab12");
  EXPECT_FALSE(list[0].online);

  auto routes = routePeers(list, cfg);
  // "named" is passed through from the input list, although its route has no address; "bare" is
  // appended after it.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].device_id, "bare");
  EXPECT_EQ(routes[1].lan_cert_fp, "cd34");
  EXPECT_EQ(routes[1].lan_addrs, std::vector<std::string>{"10.0.0.4:18443"});
  cfg.HiddenDeviceIDs = {"bare"};
  // The one left is "named"; hiding "bare" stops its route from adding a device.
  EXPECT_EQ(routePeers(list, cfg).size(), 1u);
}

TEST(TargetListsTest, WithoutAllHiddenAndUnlistedDevicesGoAndAliasesShow) {
  auto cfg = Cfg();
  cfg.HiddenDeviceIDs = {"hidden"};
  cfg.Aliases["kept"] = "My tablet";
  cfg.WindowsPeers["gone"].Removed = true;
  // "kept" and "stranger" are both offline and off the LAN. What separates them is the alias,
  // which counts as the user having listed the device.
  std::vector<DeviceInfo> roster = {Dev("hidden", "H", true), Dev("kept", "Tablet"),
                                    Dev("stranger", "S"), Dev("gone", "G", true)};
  auto list = peerList(roster, {}, false, cfg);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "My tablet");
  // With all set, "hidden" and "stranger" return beside "kept"; the removed "gone" stays out
  // either way.
  EXPECT_EQ(peerList(roster, {}, true, cfg).size(), 3u);
}

TEST(TargetListsTest, NobodyIsOnlineWhileTheSessionIsDown) {
  auto cfg = Cfg();
  relay::Status status;
  status.Devices = {Dev("phone", "Phone", true)};
  status.Connected = false;
  auto list = rosterPeers({}, cfg, status);
  ASSERT_EQ(list.size(), 1u);
  // The roster says the phone is online, but that is stale without a session; the device itself
  // stays in the list.
  EXPECT_FALSE(list[0].online);
  status.Connected = true;
  EXPECT_TRUE(rosterPeers({}, cfg, status)[0].online);
  // A roster published for another server is not this group's.
  status.deviceServer = "https://other.example";
  // cfg has an empty ServerURL, so a roster published for a named server does not match it, even
  // though the session is connected.
  EXPECT_TRUE(rosterPeers({}, cfg, status).empty());
}

TEST(TargetListsTest, TrayStatusTexts) {
  struct Case {
    std::string name;
    std::string token, server;
    bool lanOnly, connected;
    int found;
    bool wantConnected;
    std::string want;
  };
  // The two reconnecting cases differ in the outcome because one has a device on the LAN: found 1
  // gives connected, found 0 does not. The first case has a live session and is still
  // unconfigured, as the token is checked first.
  std::vector<Case> cases = {
      {"no token", "", "", false, true, 0, false, "Murvane · 未配置"},
      {"LAN only", "tok", "", false, false, 0, true, "Murvane · 纯局域网 · 发现 0 台其他设备"},
      {"reconnecting", "tok", "https://relay.example", true, false, 1, true,
       "Murvane · 公网重连中 · 默认仅局域网 · 发现 1 台其他设备"},
      {"reconnecting alone", "tok", "https://relay.example", false, false, 0, false,
       "Murvane · 公网重连中 · 发现 0 台其他设备"},
      {"connected", "tok", "https://relay.example", false, true, 0, true,
       "Murvane · 公网已连接 · 发现 0 台其他设备"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Cfg();
    cfg.Token = c.token;
    cfg.ServerURL = c.server;
    cfg.SendLANOnly = c.lanOnly;
    relay::Status status;
    status.Connected = c.connected;
    // An offline device is in the list each time and must not be counted, which is why the texts
    // say 0 when found is 0.
    std::vector<DeviceInfo> devices = {Dev("offline")};
    for (int i = 0; i < c.found; ++i) {
      DeviceInfo d = Dev("lan" + std::to_string(i));
      d.LANFound = true;
      devices.push_back(d);
    }
    auto [connected, text] = trayStatus(devices, cfg, status);
    EXPECT_EQ(connected, c.wantConnected);
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace murvane::app
