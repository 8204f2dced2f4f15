// The LAN peer cache against a real murvane over a real link: the cache runs
// in network namespace A, the other instance in B, joined by a veth pair; a
// second responder claiming B's id with another certificate sits in C, on a
// second link of A. Every address lives inside these namespaces
// (10.231.8.0/24 and 10.231.9.0/24). Needs root and iproute2's ip.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/peers/lan_cache.h"
#include "lan/cert.h"
#include "lan/discovery.h"

#ifndef MURVANE_BINARY
// The murvane executable is built beside this test binary.
namespace {
const std::string& murvane_binary() {
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/') + 1) + "murvane";
  }();
  return path;
}
}  // namespace
#define MURVANE_BINARY murvane_binary().c_str()
#endif
#include "tests/murvane_process.h"
#include "tests/support/netns.h"

namespace murvane::app {
namespace {

using murvane::testing::InNetns;

using protocol::DeviceInfo;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "mvpeers-";

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class LANCacheNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!Sh("command -v ip")) GTEST_SKIP() << "needs iproute2's ip";
    if (!fs::exists(std::string(MURVANE_BINARY)))
      FAIL() << "no murvane executable at " << MURVANE_BINARY;
    murvane::testing::RemoveStaleNamespaces(kPrefix);
    const std::string tag = kPrefix + std::to_string(::getpid());
    a_ = tag + "-a";
    b_ = tag + "-b";
    c_ = tag + "-c";
    if (!Sh("ip netns add " + a_)) GTEST_SKIP() << "creating a network namespace is refused here";
    created_ = true;
    ASSERT_TRUE(Sh("ip netns add " + b_));
    ASSERT_TRUE(Sh("ip netns add " + c_));
    for (const auto& cmd : std::vector<std::string>{
             "ip -n " + a_ + " link add mvp0 type veth peer name mvp1 netns " + b_,
             "ip -n " + a_ + " link add mvp2 type veth peer name mvp3 netns " + c_,
             "ip -n " + a_ + " link set lo up", "ip -n " + b_ + " link set lo up",
             "ip -n " + c_ + " link set lo up", "ip -n " + a_ + " link set mvp0 up",
             "ip -n " + a_ + " link set mvp2 up", "ip -n " + b_ + " link set mvp1 up",
             "ip -n " + c_ + " link set mvp3 up",
             "ip -n " + a_ + " addr add 10.231.8.1/24 dev mvp0",
             "ip -n " + b_ + " addr add 10.231.8.2/24 dev mvp1",
             "ip -n " + a_ + " addr add 10.231.9.1/24 dev mvp2",
             "ip -n " + c_ + " addr add 10.231.9.2/24 dev mvp3"}) {
      ASSERT_TRUE(Sh(cmd)) << cmd;
    }
  }

  void TearDown() override {
    impostor_.reset();
    peer_.Kill();
    if (created_) {
      Sh("ip netns del " + a_);
      Sh("ip netns del " + b_);
      Sh("ip netns del " + c_);
    }
  }

  std::vector<DeviceInfo> RefreshFromA(windowsLANCache& cache, const config::Config& cfg) {
    std::vector<DeviceInfo> found;
    EXPECT_TRUE(InNetns(a_, [&] { found = cache.refresh(Context::Background(), cfg); }));
    return found;
  }

  std::string a_, b_, c_;
  bool created_ = false;
  e2e::MurvaneProcess peer_;
  std::unique_ptr<lan::DiscoveryResponder> impostor_;
};

TEST_F(LANCacheNetnsTest, FindsTheOtherInstanceAndBlocksAnImpostor) {
  ASSERT_TRUE(InNetns(b_, [&] { ASSERT_TRUE(peer_.Start()); }));
  ASSERT_TRUE(peer_.WaitListening());
  ASSERT_TRUE(peer_.WaitForLogLine("UDP discovery responder listening"));
  auto peerCfg = peer_.Config();
  const std::string token = peerCfg["token"];
  const std::string peerID = peerCfg["device_id"];
  auto bundle = lan::LoadOrCreateCert(peer_.data());
  ASSERT_TRUE(bundle);
  const std::string fingerprint = bundle->Fingerprint;

  config::Config cfg;
  cfg.DeviceID = "pc-a";
  cfg.Token = token;
  std::atomic<int64_t> offset{0};
  std::atomic<bool> lost{false};  // discovery datagrams are lost on the link
  // The test moves the clock on by offset; answers are stamped on that
  // clock too, as if the whole link lived in the shifted time.
  windowsLANCache cache(
      {.generation = 0,
       .current = [&] { return cfg; },
       .udp =
           [&](const Context& ctx, const std::string& tok, int port, Duration timeout) {
             auto result = lan::DiscoverPeersForCache(ctx, tok, port, timeout);
             if (lost) return lan::DiscoveryResult{};
             for (auto& d : result.devices) d.last_seen += offset.load();
             return result;
           },
       .now = [&] { return SystemClock().Now() + std::chrono::seconds(offset.load()); }});

  auto found = RefreshFromA(cache, cfg);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].device_id, peerID);
  EXPECT_EQ(found[0].lan_cert_fp, fingerprint);
  ASSERT_TRUE(found[0].lan_addrs);
  EXPECT_NE(std::find(found[0].lan_addrs->begin(), found[0].lan_addrs->end(), "10.231.8.2:18443"),
            found[0].lan_addrs->end());
  EXPECT_FALSE(cache.conflicted(cfg, peerID));

  // Discovery goes quiet: ten seconds on, the re-check reaches B over HTTPS
  // at its on-link address and keeps it visible.
  lost = true;
  offset = 10;
  int64_t before = UnixSeconds(SystemClock().Now()) + 10;
  found = RefreshFromA(cache, cfg);
  int64_t after = UnixSeconds(SystemClock().Now()) + 10;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].lan_addrs, std::vector<std::string>{"10.231.8.2:18443"});
  EXPECT_GE(found[0].last_seen, before);
  EXPECT_LE(found[0].last_seen, after);
  // Only a reply that names the device counts.
  ASSERT_TRUE(InNetns(a_, [&] {
    DeviceInfo other = found[0];
    other.device_id = "pc-someone-else";
    other.LANOnly = true;
    EXPECT_EQ(senderProber(cfg)(Context::Background(), other), "");
  }));
  lost = false;

  // Another responder answers for B's id with another certificate.
  config::Config fake;
  fake.DeviceID = peerID;
  fake.Token = token;
  ASSERT_TRUE(InNetns(c_, [&] {
    auto r = lan::StartDiscoveryResponder(
        "0.0.0.0:18444", [fake] { return fake; }, [] { return 18443; }, std::string(64, 'e'));
    ASSERT_TRUE(r) << r.error().message();
    impostor_ = std::move(*r);
  }));
  EXPECT_TRUE(RefreshFromA(cache, cfg).empty());
  EXPECT_TRUE(cache.conflicted(cfg, peerID));
  EXPECT_TRUE(cache.snapshot().empty());

  // B answers alone again: still blocked until the minute is over.
  impostor_.reset();
  offset = 65;
  EXPECT_TRUE(RefreshFromA(cache, cfg).empty());
  EXPECT_TRUE(cache.conflicted(cfg, peerID));
  offset = 72;
  EXPECT_FALSE(cache.conflicted(cfg, peerID));
  found = RefreshFromA(cache, cfg);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].lan_cert_fp, fingerprint);
}

}  // namespace
}  // namespace murvane::app
