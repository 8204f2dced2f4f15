// Discovery over a real link: two responders on the fixed port 18444, each
// in a network namespace of its own, joined by a veth pair. Every address
// lives inside those namespaces (10.231.7.0/24); nothing reaches the host's
// own networks. Needs root and iproute2's ip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "lan/discovery.h"
#include "tests/support/netns.h"

namespace murvane::lan {
namespace {

using murvane::testing::InNetns;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kToken = "tok-group";
constexpr const char* kPrefix = "mvdisc-";

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The configuration a responder reads for every datagram; counts the reads.
struct PeerConfig {
  std::mutex mu;
  config::Config cfg;
  std::atomic<int> reads{0};

  std::function<config::Config()> Getter() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      reads.fetch_add(1);
      return cfg;
    };
  }
  void Set(const std::function<void(config::Config&)>& edit) {
    std::lock_guard<std::mutex> lock(mu);
    edit(cfg);
  }
};

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to create network namespaces";
    }
    if (!Shell("command -v ip")) {
      GTEST_SKIP() << "needs iproute2's ip";
    }
    murvane::testing::RemoveStaleNamespaces(kPrefix);
    const std::string tag = kPrefix + std::to_string(::getpid());
    nsA_ = tag + "-a";
    nsB_ = tag + "-b";
    if (!Shell("ip netns add " + nsA_)) {
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    created_ = true;
    ASSERT_TRUE(Shell("ip netns add " + nsB_));
    for (const auto& cmd : std::vector<std::string>{
             "ip -n " + nsA_ + " link add mvlan0 type veth peer name mvlan1 netns " + nsB_,
             "ip -n " + nsA_ + " link set lo up",
             "ip -n " + nsB_ + " link set lo up",
             "ip -n " + nsA_ + " link set mvlan0 up",
             "ip -n " + nsB_ + " link set mvlan1 up",
             "ip -n " + nsB_ + " addr add 10.231.7.2/24 dev mvlan1",
         }) {
      ASSERT_TRUE(Shell(cmd)) << cmd;
    }
    UseDirectedBroadcast();

    a_.cfg = Cfg("pc-a", "PC A");
    b_.cfg = Cfg("pc-b", "PC B");
    ASSERT_TRUE(InNetns(nsA_, [&] {
      auto r = StartDiscoveryResponder(
          "0.0.0.0:18444", a_.Getter(), [] { return 18443; }, "AA11");
      ASSERT_TRUE(r) << r.error().message();
      responderA_ = std::move(*r);
    }));
    ASSERT_TRUE(InNetns(nsB_, [&] {
      auto r = StartDiscoveryResponder(
          "0.0.0.0:18444", b_.Getter(), [] { return 28443; }, "BB22");
      ASSERT_TRUE(r) << r.error().message();
      responderB_ = std::move(*r);
    }));
  }

  void TearDown() override {
    responderA_.reset();
    responderB_.reset();
    if (created_) {
      Shell("ip netns del " + nsA_);
      Shell("ip netns del " + nsB_);
    }
  }

  static config::Config Cfg(const std::string& id, const std::string& name) {
    config::Config c;
    c.DeviceID = id;
    c.DeviceName = name;
    c.Token = kToken;
    return c;
  }

  // A's address with its network's directed broadcast, and no other route.
  void UseDirectedBroadcast() {
    ASSERT_TRUE(Shell("ip -n " + nsA_ + " addr flush dev mvlan0"));
    ASSERT_TRUE(Shell("ip -n " + nsA_ + " addr add 10.231.7.1/24 dev mvlan0"));
  }
  // A's address alone (no directed broadcast); the link is A's default
  // route, so only the limited broadcast 255.255.255.255 reaches B.
  void UseLimitedBroadcastOnly() {
    ASSERT_TRUE(Shell("ip -n " + nsA_ + " addr flush dev mvlan0"));
    ASSERT_TRUE(Shell("ip -n " + nsA_ + " addr add 10.231.7.1/32 dev mvlan0"));
    ASSERT_TRUE(Shell("ip -n " + nsA_ + " route add 10.231.7.0/24 dev mvlan0"));
    ASSERT_TRUE(Shell("ip -n " + nsA_ + " route add default dev mvlan0"));
  }

  DiscoveryResult ScanFromA() {
    DiscoveryResult found;
    EXPECT_TRUE(InNetns(nsA_, [&] {
      found = discoverPeers(Context::Background(), kToken, kDiscoveryPort, milliseconds(500));
    }));
    return found;
  }

  std::string nsA_, nsB_;
  bool created_ = false;
  PeerConfig a_, b_;
  std::unique_ptr<DiscoveryResponder> responderA_, responderB_;
};

std::string Request(const std::string& nonce, const std::string& token = kToken) {
  return std::string(kDiscoverMagic) + ":" + nonce + ":" + ComputeDiscoverHMAC(token, nonce);
}

// A UDP socket in A's namespace that talks to B's responder across the link.
class Prober {
 public:
  explicit Prober(int fd) : fd_(fd) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Prober() { ::close(fd_); }
  void Send(const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    ::inet_pton(AF_INET, "10.231.7.2", &to.sin_addr);
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next reply, "" after 5 s without one.
  std::string Next() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
};

TEST_F(DiscoveryNetnsTest, OnlyASignedRequestGetsASignedReply) {
  int fd = -1;
  ASSERT_TRUE(InNetns(nsA_, [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
  ASSERT_GE(fd, 0);
  Prober probe(fd);

  // The link keeps datagrams in order and B answers them one at a time, so
  // the first reply after a run of refused requests must be the good one's.
  const std::string nonce = "00112233aabbccdd";
  for (const auto& refused : {
           Request("0000000000000001", "another-group"),
           Request("0000000000000002") + ":extra",
           std::string(kDiscoverMagic) + ":0000000000000003",
       }) {
    probe.Send(refused);
  }
  probe.Send(Request(nonce));
  const std::string reply = probe.Next();
  ASSERT_FALSE(reply.empty()) << "no reply from B";
  auto json = ParseJson(reply);
  ASSERT_TRUE(json) << reply;
  EXPECT_EQ(reply, json->dump()) << "compact, without a line end";
  std::vector<std::string> keys;
  for (auto& [k, v] : json->items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "name", "platform", "lan_port",
                                            "lan_cert_fp", "nonce", "sig"}));
  EXPECT_EQ((*json)["device_id"], "pc-b");
  EXPECT_EQ((*json)["name"], "PC B");
  EXPECT_EQ((*json)["platform"], "windows");
  EXPECT_EQ((*json)["lan_port"], 28443);
  EXPECT_EQ((*json)["lan_cert_fp"], "BB22");
  EXPECT_EQ((*json)["nonce"], nonce);
  EXPECT_EQ((*json)["sig"], HexEncode(HmacSha256(kToken, "reply:" + nonce + ":pc-b:BB22")));

  // With an empty token B answers nothing; it reads its configuration
  // afresh for every datagram, so the next one is answered again.
  b_.Set([](config::Config& c) { c.Token.clear(); });
  const int before = b_.reads.load();
  probe.Send(Request("0000000000000004"));
  for (int i = 0; i < 5000 && b_.reads.load() == before; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_GT(b_.reads.load(), before);
  b_.Set([](config::Config& c) { c.Token = kToken; });
  probe.Send(Request("0000000000000005"));
  auto next = ParseJson(probe.Next());
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["nonce"], "0000000000000005") << "one reply per signed request, none else";
}

TEST_F(DiscoveryNetnsTest, ScanFindsBothOverBroadcastAndDropsAnIdWithTwoFingerprints) {
  struct Layout {
    std::string name;
    std::function<void()> apply;
  };
  for (const auto& layout : std::vector<Layout>{
           {"directed broadcast", [&] { UseDirectedBroadcast(); }},
           {"limited broadcast only", [&] { UseLimitedBroadcastOnly(); }},
       }) {
    SCOPED_TRACE(layout.name);
    layout.apply();
    b_.Set([](config::Config& c) { c.DeviceID = "pc-b"; });
    auto found = ScanFromA();
    ASSERT_EQ(found.devices.size(), 2u);
    EXPECT_TRUE(found.conflicts.empty());
    const auto& a = found.devices[0];
    const auto& b = found.devices[1];
    EXPECT_EQ(a.device_id, "pc-a");
    EXPECT_EQ(a.lan_cert_fp, "aa11");
    ASSERT_TRUE(a.lan_addrs);
    // A's own responder answers on the link address first, loopback last.
    EXPECT_EQ(a.lan_addrs->front(), "10.231.7.1:18443");
    EXPECT_EQ(a.lan_addrs->back(), "127.0.0.1:18443");
    EXPECT_EQ(b.device_id, "pc-b");
    EXPECT_EQ(b.name, "PC B");
    EXPECT_EQ(b.lan_cert_fp, "bb22");
    ASSERT_TRUE(b.lan_addrs);
    EXPECT_EQ(*b.lan_addrs, std::vector<std::string>{"10.231.7.2:28443"});
    EXPECT_GT(b.LANDiscovery, Duration{0});

    // B now claims A's id with its own certificate: neither reply is
    // believed.
    b_.Set([](config::Config& c) { c.DeviceID = "pc-a"; });
    auto clash = ScanFromA();
    EXPECT_TRUE(clash.devices.empty());
    EXPECT_EQ(clash.conflicts, std::vector<std::string>{"pc-a"});
  }
}

}  // namespace
}  // namespace murvane::lan
