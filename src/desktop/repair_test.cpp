// Re-pairing removed devices over a real configuration store: the
// candidate rules with scripted scan answers, and the whole procedure
// against a real discovery responder in a network namespace of the test's
// own (only its loopback exists there, so no datagram leaves it).
#include "desktop/repair.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "config/peer_groups.h"
#include "core/test_temp_dir.h"
#include "desktop/device_messages.h"
#include "lan/discovery.h"

namespace murvane::desktop {
namespace {

using protocol::DeviceInfo;

constexpr const char* kSelf = "win-aaaaaaaa";
constexpr const char* kB = "win-bbbbbbbb";  // removed, on the LAN
constexpr const char* kD = "win-dddddddd";  // removed, not on the LAN
constexpr const char* kE = "win-eeeeeeee";  // listed, not removed
constexpr const char* kFpB = "aabbccddeeff";
// The changed-list text, read when a test runs: the error is a static of
// another library.
std::string Changed() { return app::errSendChanged.message(); }

DeviceInfo Answer(const std::string& id, const std::string& fp, const std::string& name = "B") {
  DeviceInfo d;
  d.device_id = id;
  d.name = name;
  d.platform = "windows";
  d.lan_cert_fp = fp;
  d.LANFound = true;
  return d;
}

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.DeviceID = kSelf;
    cfg.Token = "tok";
    cfg.WindowsListVersion = 1;
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", cfg);
    ASSERT_TRUE(store_->Update([](config::Config& c) {
      config::AddWindowsPeer(c, kB, "B", "windows");
      config::AddWindowsPeer(c, kD, "D", "android");
      config::AddWindowsPeer(c, kE, "E", "windows");
    }));
    ASSERT_TRUE(store_->Update([](config::Config& c) {
      config::RemoveWindowsPeer(c, kB);
      config::RemoveWindowsPeer(c, kD);
    }));
  }

  app::command Command(std::string action, const std::string& id = "") {
    auto c = store_->Get();
    app::command cmd;
    cmd.Action = std::move(action);
    cmd.ID = id;
    cmd.Version = static_cast<int64_t>(c.GroupGeneration);
    cmd.PeerVersion = config::WindowsPeerVersion(c, id);
    return cmd;
  }
  repairDiscoveryFn Answers(std::vector<DeviceInfo> found) {
    return [this, found](const Context&, const config::Config&) {
      ++scans_;
      return found;
    };
  }
  std::string ErrorOf(const Result<OrderedJson>& r) {
    return r ? std::string() : r.error().message();
  }

  murvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::atomic<int> scans_{0};
};

TEST_F(RepairTest, CandidateRules) {
  struct Case {
    std::string name;
    std::vector<DeviceInfo> found;
    std::string pin;  // B's pinned fingerprint
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"removed with a certificate", {Answer(kB, kFpB)}, "", {kB}},
      {"matching pin in other letters", {Answer(kB, kFpB)}, "AABBCCDDEEFF", {kB}},
      {"another certificate than the pin", {Answer(kB, kFpB)}, "00ff", {}},
      {"no certificate", {Answer(kB, "")}, "", {}},
      {"one id answering twice", {Answer(kB, kFpB), Answer(kB, kFpB)}, "", {}},
      {"not removed", {Answer(kE, kFpB)}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Update([&](config::Config& cfg) { cfg.Routes[kB].Fingerprint = c.pin; }));
    auto got =
        repairDesktopPeer(Context::Background(), *store_, Answers(c.found), Command("findRemoved"));
    if (c.listed.empty()) {
      EXPECT_EQ(ErrorOf(got), messages::kRepairUnverified);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.listed.size());
    const auto& row = (*got)[0];
    EXPECT_EQ(row["id"], kB);
    EXPECT_EQ(row["name"], "B");
    EXPECT_EQ(row["platform"], "windows");
    EXPECT_EQ(row["peerVersion"], config::WindowsPeerVersion(store_->Get(), kB));
    EXPECT_EQ(row["fingerprint"], kFpB);
  }
}

TEST_F(RepairTest, RefusalsWhenTheListMoved) {
  // No removed device at all: refused without a scan.
  {
    murvane::testing::TempDir other;
    config::Config cfg;
    cfg.DeviceID = kSelf;
    cfg.Token = "tok";
    config::Store plain(other.path() / "config.json", cfg);
    app::command cmd;
    cmd.Action = "findRemoved";
    EXPECT_EQ(ErrorOf(repairDesktopPeer(Context::Background(), plain, Answers({}), cmd)),
              Changed());
    EXPECT_EQ(scans_.load(), 0);
  }
  auto stale = Command("findRemoved");
  stale.Version = -1;
  EXPECT_EQ(ErrorOf(repairDesktopPeer(Context::Background(), *store_, Answers({}), stale)),
            Changed());
  EXPECT_EQ(scans_.load(), 0);

  // The group's key changes while the scan runs.
  auto rekey = [this](const Context&, const config::Config&) {
    EXPECT_TRUE(store_->Update([](config::Config& c) { c.Token = "tok-2"; }));
    return std::vector<DeviceInfo>{Answer(kB, kFpB)};
  };
  EXPECT_EQ(
      ErrorOf(repairDesktopPeer(Context::Background(), *store_, rekey, Command("findRemoved"))),
      Changed());

  // The context ends during the scan.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ended = [&cancel](const Context&, const config::Config&) {
    cancel();
    return std::vector<DeviceInfo>{Answer(kB, kFpB)};
  };
  EXPECT_EQ(ErrorOf(repairDesktopPeer(ctx, *store_, ended, Command("findRemoved"))), Changed());
}

TEST_F(RepairTest, RepairTakesBackOnlyTheProvenDevice) {
  auto found = Answers({Answer(kB, kFpB)});
  auto before = store_->Get();

  // The device was removed again since the page listed it.
  auto outdated = Command("repairDevice", kB);
  outdated.PeerVersion += 1;
  outdated.Value = kFpB;
  EXPECT_EQ(ErrorOf(repairDesktopPeer(Context::Background(), *store_, found, outdated)), Changed());
  // Nothing on the LAN proves to be D; B with another fingerprint is not B.
  auto absent = Command("repairDevice", kD);
  absent.Value = kFpB;
  EXPECT_EQ(ErrorOf(repairDesktopPeer(Context::Background(), *store_, found, absent)),
            messages::kRepairUnverified);
  auto wrongCert = Command("repairDevice", kB);
  wrongCert.Value = "00ff";
  EXPECT_EQ(ErrorOf(repairDesktopPeer(Context::Background(), *store_, found, wrongCert)),
            messages::kRepairUnverified);
  EXPECT_EQ(store_->Get(), before);

  auto cmd = Command("repairDevice", kB);
  cmd.Value = "AABBCCDDEEFF";
  auto got = repairDesktopPeer(Context::Background(), *store_, found, cmd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->is_null());
  auto c = store_->Get();
  EXPECT_FALSE(c.WindowsPeers.at(kB).Removed);
  EXPECT_TRUE(c.WindowsPeers.at(kB).Added);
  EXPECT_EQ(c.Routes.at(kB).Fingerprint, kFpB);
  EXPECT_EQ(c.Routes.at(kB).Name, "B");
  EXPECT_TRUE(config::WindowsRemoved(c, kD));
}

// Runs fn on a thread in a new network namespace whose loopback is up;
// false when the namespace cannot be made (no privilege).
bool InPrivateNetwork(const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    entered = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) ::close(s);
    if (entered) fn();
  });
  t.join();
  return entered;
}

TEST_F(RepairTest, ThroughARealResponderOnTheDiscoveryPort) {
  config::Config peer;
  peer.DeviceID = kB;
  peer.DeviceName = "B";
  peer.Token = "tok";
  bool ran = InPrivateNetwork([&] {
    auto responder = lan::StartDiscoveryResponder(
        "127.0.0.1:18444", [&] { return peer; }, [] { return 18443; }, "AABBCCDDEEFF");
    ASSERT_TRUE(responder) << responder.error().message();

    auto listed = repairDesktopPeer(Context::Background(), *store_, discoverForRepair,
                                    Command("findRemoved"));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], kB);
    EXPECT_EQ((*listed)[0]["fingerprint"], kFpB);

    auto cmd = Command("repairDevice", kB);
    cmd.Value = "AABBCCDDEEFF";
    auto repaired = repairDesktopPeer(Context::Background(), *store_, discoverForRepair, cmd);
    EXPECT_TRUE(repaired) << repaired.error().message();
    EXPECT_TRUE((*responder)->Close());
  });
  if (!ran) GTEST_SKIP() << "needs the right to make a network namespace";
  auto c = store_->Get();
  EXPECT_TRUE(c.WindowsPeers.at(kB).Added);
  EXPECT_EQ(c.Routes.at(kB).Fingerprint, kFpB);
}

}  // namespace
}  // namespace murvane::desktop
