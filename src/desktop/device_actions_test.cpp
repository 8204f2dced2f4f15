// The desktop window's device edits, hiding, the default target and
// removal, each run through makeDeviceActions over a real configuration
// store on disk and a real peer book, and read back from the store.
#include "desktop/device_actions.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/peers/peer_book.h"
#include "app/startup/startup_tasks.h"
#include "config/peer_groups.h"
#include "core/crypto.h"
#include "core/test_temp_dir.h"
#include "desktop/device_messages.h"
#include "desktop/edits.h"
#include "desktop/preferences.h"

namespace murvane::desktop {
namespace {

using protocol::DeviceInfo;

constexpr const char* kSelf = "win-aaaaaaaa";
constexpr const char* kB = "win-bbbbbbbb";  // online, the default target
constexpr const char* kC = "win-cccccccc";  // hidden
constexpr const char* kE = "android-eeee";  // online, never given a note
constexpr const char* kFpB = "aabbccddeeff";
// The changed-list text, read when a test runs: the error is a static of
// another library.
std::string Changed() { return app::errSendChanged.message(); }

// The revision the page carries for a device's editable settings, built as
// the snapshot builds it: SHA-256 of the 13 settings as compact JSON.
std::string Revision(std::string_view id, const config::Config& c) {
  config::Route r;
  if (auto it = c.Routes.find(std::string(id)); it != c.Routes.end()) r = it->second;
  auto alias = c.Aliases.find(std::string(id));
  auto pinned = c.Pinned.find(std::string(id));
  OrderedJson a = OrderedJson::array();
  a.push_back(c.ServerURL);
  a.push_back(c.Disconnect);
  a.push_back(c.SendLANOnly);
  a.push_back(alias == c.Aliases.end() ? std::string() : alias->second);
  a.push_back(pinned != c.Pinned.end() && pinned->second);
  a.push_back(r.Address);
  a.push_back(r.Fingerprint);
  a.push_back(r.Effective());
  for (int64_t v : {r.A, r.B, r.Conflict, r.OtherA, r.OtherB}) a.push_back(v);
  return Sha256Hex(WriteJson(a));
}

DeviceInfo Online(const std::string& id, const std::string& name, const std::string& platform,
                  const std::string& fp = "") {
  DeviceInfo d;
  d.device_id = id;
  d.name = name;
  d.platform = platform;
  d.online = true;
  d.lan_cert_fp = fp;
  return d;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DeviceActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.DeviceID = kSelf;
    cfg.DeviceName = "PC A";
    cfg.Token = "tok";
    cfg.WindowsListVersion = 1;
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", cfg);
    ASSERT_TRUE(store_->Update([](config::Config& c) {
      c.DefaultTargetID = kB;
      config::AddWindowsPeer(c, kB, "B", "windows");
      config::AddWindowsPeer(c, kE, "E", "android");
      c.HiddenDeviceIDs = {kC};
      c.Routes[kC].Name = "C";
    }));
    book_ = app::openPeerBook(dir_.path() / "send-peers.json", store_->Network());
    devices_ = {Online(kB, "B", "windows", kFpB), Online(kE, "E", "android")};

    deps_.store = store_.get();
    deps_.roster = [this](const config::Config& c) { return RosterOf(c); };
    deps_.routeRevision = Revision;
    deps_.syncLANRoutes = [this](const Context&, const std::vector<DeviceInfo>& peers) {
      std::lock_guard lock(mu_);
      for (const auto& p : peers) pushed_.push_back(p.device_id);
      return peers;
    };
    deps_.startTask = [this](std::function<void()> fn) { tasks_.go(std::move(fn)); };
    actions_ = makeDeviceActions(deps_);
  }

  // The roster of a configuration as the handler forms it: the peer book's
  // lists while cfg is the store's current group, else an empty roster.
  app::desktopRoster RosterOf(const config::Config& c) {
    auto n = store_->Network();
    if (n.GroupGeneration != c.GroupGeneration || n.Token != c.Token || n.DeviceID != c.DeviceID) {
      app::desktopRoster refused;
      refused.confirm = true;
      return refused;
    }
    return app::roster(*book_, devices_, c);
  }

  app::command Command(std::string action, const std::string& id) {
    auto c = store_->Get();
    app::command cmd;
    cmd.Action = std::move(action);
    cmd.ID = id;
    cmd.Version = static_cast<int64_t>(c.GroupGeneration);
    cmd.PeerVersion = config::WindowsPeerVersion(c, id);
    return cmd;
  }
  app::command DeviceEdit(const std::string& id) {
    auto cmd = Command("device", id);
    cmd.State = std::string(kEditLocal);
    cmd.Value = Revision(id, store_->Get());
    return cmd;
  }

  // The action's error text, "" for success; the result must be null.
  std::string Run(const app::command& cmd) {
    auto got = actions_(cmd, store_->Get());
    tasks_.joinAll();
    if (!got) return got.error().message();
    EXPECT_TRUE(got->is_null()) << got->dump();
    return "";
  }
  std::vector<std::string> Pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }

  murvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<app::peerBook> book_;
  std::vector<DeviceInfo> devices_;
  std::mutex mu_;
  std::vector<std::string> pushed_;
  app::ownedTasks tasks_;
  deviceActionDeps deps_;
  deviceActionsFn actions_;
};

TEST_F(DeviceActionsTest, LocalEditStoresTheTrimmedNoteAndChangesTheRevision) {
  auto cmd = DeviceEdit(kB);
  cmd.Alias = "  客厅 PC  ";
  cmd.Address = "10.0.0.2:18443";
  cmd.Flag = true;
  const std::string before = Revision(kB, store_->Get());
  ASSERT_EQ(Run(cmd), "");
  auto c = store_->Get();
  EXPECT_EQ(c.Aliases.at(kB), "客厅 PC");
  EXPECT_TRUE(c.Pinned.at(kB));
  EXPECT_EQ(c.Routes.at(kB).Address, "10.0.0.2:18443");
  EXPECT_EQ(c.Routes.at(kB).Name, "B");          // named while it had no note
  EXPECT_EQ(c.Routes.at(kB).Fingerprint, kFpB);  // the first pin
  EXPECT_NE(Revision(kB, c), before);
  EXPECT_TRUE(Pushed().empty());  // a local edit pushes nothing

  // The page's old view of the device is refused and changes nothing.
  cmd.Alias = "other";
  EXPECT_EQ(Run(cmd), messages::kDeviceSettingsChanged);
  EXPECT_EQ(store_->Get(), c);
}

TEST_F(DeviceActionsTest, RefusedEditsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(app::command&)> edit;
    std::string error;
  };
  auto sync = [](int64_t mask) {
    return [mask](app::command& c) {
      c.State = std::string(kEditSync);
      c.Mask = mask;
    };
  };
  const std::vector<Case> cases = {
      {"version -1", [](app::command& c) { c.Version = -1; }, Changed()},
      {"another group", [](app::command& c) { c.Version += 1; }, Changed()},
      {"old list version", [](app::command& c) { c.PeerVersion += 1; }, Changed()},
      {"old revision", [](app::command& c) { c.Value = std::string(64, '0'); },
       messages::kDeviceSettingsChanged},
      {"no port", [](app::command& c) { c.Address = "10.0.0.2"; }, messages::kAddressNeedsPort},
      {"port 0", [](app::command& c) { c.Address = "10.0.0.2:0"; }, messages::kAddressNeedsPort},
      {"port too big", [](app::command& c) { c.Address = "10.0.0.2:65536"; },
       messages::kAddressNeedsPort},
      {"v6 without brackets", [](app::command& c) { c.Address = "fd00::2:18443"; },
       messages::kAddressNeedsPort},
      {"v6 without port", [](app::command& c) { c.Address = "[fd00::2]"; },
       messages::kAddressNeedsPort},
      {"host name", [](app::command& c) { c.Address = "pc.local:18443"; },
       messages::kAddressNeedsPort},
      {"sync mask 0", sync(0), messages::kKeepOneChannel},
      {"sync mask 8", sync(8), messages::kKeepOneChannel},
      {"local with a mask", [](app::command& c) { c.Mask = 1; }, messages::kKeepOneChannel},
      {"no state", [](app::command& c) { c.State.clear(); }, messages::kKeepOneChannel},
      {"p2p without server", sync(2), messages::kNeedServerForChannel},
      {"relay without server", sync(5), messages::kNeedServerForChannel},
      {"hidden device",
       [this](app::command& c) {
         c.ID = kC;
         c.Value = Revision(kC, store_->Get());
       },
       Changed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = store_->Get();
    auto cmd = DeviceEdit(kB);
    c.edit(cmd);
    EXPECT_EQ(Run(cmd), c.error);
    EXPECT_EQ(store_->Get(), before);
  }
  EXPECT_TRUE(Pushed().empty());
}

TEST_F(DeviceActionsTest, ServerChecksOfAChannelEdit) {
  struct Case {
    std::string name;
    std::string server;
    bool disconnect;
    std::string error;
  };
  // A loopback port nobody listens on: the policy sync of the push after the
  // saved edit fails at once and stays on this machine.
  const std::vector<Case> cases = {
      {"disconnected", "https://127.0.0.1:1", true, messages::kServerDisconnected},
      {"usable server", "https://127.0.0.1:1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Update([&](config::Config& cfg) {
      cfg.ServerURL = c.server;
      cfg.Disconnect = c.disconnect;
    }));
    auto cmd = DeviceEdit(kB);
    cmd.State = std::string(kEditSync);
    cmd.Mask = config::ChannelLAN | config::ChannelRelay;
    EXPECT_EQ(Run(cmd), c.error);
  }
  EXPECT_EQ(store_->Get().Routes.at(kB).Effective(), config::ChannelLAN | config::ChannelRelay);
}

TEST_F(DeviceActionsTest, AcceptedAddresses) {
  for (std::string address : {"[fd00::2]:18443", "192.168.1.20:1", "[fe80::1%eth0]:18443", ""}) {
    SCOPED_TRACE(address);
    auto cmd = DeviceEdit(kB);
    cmd.Address = address;
    EXPECT_EQ(Run(cmd), "");
    EXPECT_EQ(store_->Get().Routes.at(kB).Address, address);
  }
}

TEST_F(DeviceActionsTest, SyncEditSetsTheMaskAndPushesTheDevicesRoutes) {
  auto cmd = DeviceEdit(kB);
  cmd.State = std::string(kEditSync);
  cmd.Mask = config::ChannelLAN;
  ASSERT_EQ(Run(cmd), "");  // LAN only needs no server
  EXPECT_EQ(store_->Get().Routes.at(kB).Effective(), config::ChannelLAN);
  ASSERT_FALSE(Pushed().empty());
  EXPECT_EQ(Pushed().front(), kB);

  // The push re-reads the settings: a device hidden since is left alone.
  pushed_.clear();
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.HiddenDeviceIDs.push_back(kB); }));
  pushRoutesAfterEdit(deps_, store_->Get(), cmd, devices_[0]);
  EXPECT_TRUE(Pushed().empty());
}

TEST_F(DeviceActionsTest, AnotherCertificateIsRefused) {
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.Routes[kB].Fingerprint = "00ff00ff"; }));
  auto before = store_->Get();
  EXPECT_EQ(Run(DeviceEdit(kB)), messages::kCertificateChanged);
  EXPECT_EQ(store_->Get(), before);
  // The same certificate in other letters is the same certificate.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.Routes[kB].Fingerprint = "AABBCCDDEEFF"; }));
  EXPECT_EQ(Run(DeviceEdit(kB)), "");
}

TEST_F(DeviceActionsTest, DefaultTarget) {
  struct Step {
    std::string name;
    std::string id;
    std::string seen;  // the target the page last saw (Value)
    bool staleGroup;
    std::string error;
    std::string target;  // DefaultTargetID afterwards
  };
  const std::vector<Step> steps = {
      {"clear with a stale view", "", "win-other", false, Changed(), kB},
      {"clear with the seen target", "", kB, false, "", ""},
      {"back to B", kB, "", false, "", kB},
      {"a hidden device", kC, kB, false, messages::kChooseVisibleDevice, kB},
      {"another group", kE, kB, true, Changed(), kB},
      {"to E", kE, kB, false, "", kE},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto cmd = Command("default", s.id);
    cmd.State = std::string(app::kStateCheck);
    cmd.Value = s.seen;
    if (s.staleGroup) cmd.Version += 1;
    EXPECT_EQ(Run(cmd), s.error);
    EXPECT_EQ(store_->Get().DefaultTargetID, s.target);
  }
}

TEST_F(DeviceActionsTest, HideAndShow) {
  auto hide = [&](const std::string& id, bool flag) {
    auto cmd = Command("hide", id);
    cmd.Flag = flag;
    return Run(cmd);
  };
  // Showing a device that is not hidden: the page saw another list.
  auto before = store_->Get();
  EXPECT_EQ(hide(kB, false), Changed());
  EXPECT_EQ(hide("", true), Changed());
  EXPECT_EQ(store_->Get(), before);

  // Hiding a hidden device succeeds without saving anything.
  const std::string file = ReadFile(store_->Path());
  EXPECT_EQ(hide(kC, true), "");
  EXPECT_EQ(store_->Get(), before);
  EXPECT_EQ(ReadFile(store_->Path()), file);

  // Showing it again marks it added, so it stays listed while offline.
  EXPECT_EQ(hide(kC, false), "");
  auto c = store_->Get();
  EXPECT_FALSE(c.Hidden(kC));
  EXPECT_TRUE(c.WindowsPeers.at(kC).Added);
  EXPECT_EQ(c.WindowsPeers.at(kC).Name, "C");
  EXPECT_TRUE(config::WindowsListed(c, kC));

  EXPECT_EQ(hide(kE, true), "");
  EXPECT_TRUE(store_->Get().Hidden(kE));
}

TEST_F(DeviceActionsTest, RemoveKeepsThePlatformAndANameWithoutNote) {
  ASSERT_TRUE(store_->Update([](config::Config& c) {
    c.Aliases[kB] = "客厅 PC";
    c.Pinned[kB] = true;
  }));
  struct Case {
    std::string id;
    std::string name;  // the removed entry's name
    std::string platform;
  };
  for (const auto& want : std::vector<Case>{{kB, "", "windows"}, {kE, "E", "android"}}) {
    SCOPED_TRACE(want.id);
    EXPECT_EQ(Run(Command("removeDevice", want.id)), "");
    auto c = store_->Get();
    const auto& entry = c.WindowsPeers.at(want.id);
    EXPECT_TRUE(entry.Removed);
    EXPECT_FALSE(entry.Added);
    EXPECT_EQ(entry.Name, want.name);
    EXPECT_EQ(entry.Platform, want.platform);
    EXPECT_EQ(c.Aliases.count(want.id), 0u);
    EXPECT_EQ(c.Pinned.count(want.id), 0u);
  }
  EXPECT_EQ(store_->Get().DefaultTargetID, "");
  // Removed once, the device is no longer there to remove.
  EXPECT_EQ(Run(Command("removeDevice", kB)), Changed());
}

TEST_F(DeviceActionsTest, PreferenceActionsAndOthers) {
  // The preference actions reach setDesktopPreference (its own tests hold
  // their rows).
  EXPECT_EQ(Run(Command("port", "")), "局域网端口范围为 1–65535");
  // An action that is not a device or preference action answers null.
  EXPECT_EQ(Run(Command("snapshot", "")), "");

  auto self = Command("hide", kSelf);
  self.Flag = true;
  EXPECT_EQ(setDesktopPreference(*store_, self).error().message(), messages::kChooseOtherDevice);
  self.ID.clear();
  EXPECT_EQ(setDesktopPreference(*store_, self).error().message(), messages::kChooseOtherDevice);
}

TEST(DeviceAddressTest, Forms) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.2:18443", true},
                                         {"[::1]:80", true},
                                         {"[::ffff:10.0.0.2]:80", true},
                                         {"10.0.0.2:", false},
                                         {"10.0.0.2:+80", false},
                                         {"10.0.0.256:80", false},
                                         {"[10.0.0.2]:80", false},
                                         {"[::1]80", false},
                                         {"[::1%]:80", false},
                                         {":80", false}}) {
    EXPECT_EQ(validDeviceAddress(c.text), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace murvane::desktop
