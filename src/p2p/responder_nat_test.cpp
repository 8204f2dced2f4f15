// The tunnel through a real address translation: the sender in a namespace
// behind a NAT namespace (iptables MASQUERADE), the receiver and coturn in a
// third one, joined by veth pairs. The sender's STUN answer is its mapping
// at the NAT; the receiver's probes reach that mapping before the sender's
// first probe leaves (its offer answer is held back), so MASQUERADE maps
// the sender's flow to the receiver to another port, and the punch must
// succeed through the acks to the probe's source. Signalling (the stand-in
// relay and its HTTPS clients) stays on the host's loopback; only the
// tunnel's sockets live in the namespaces. Every address lives inside
// them. Needs root, iproute2's ip, iptables and coturn.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "core/crypto.h"
#include "core/encoding.h"
#include "p2p/responder_internal.h"
#include "p2p/responder_test_env.h"
#include "p2p/session_test_env.h"
#include "p2p/stun.h"
#include "p2p/test_support.h"
#include "p2p_peer/receiver.h"
#include "support/netns.h"

namespace murvane::p2p {
namespace {

using murvane::testing::EnterNetns;

using std::chrono::milliseconds;

constexpr const char* kPrefix = "mvnat-";
constexpr const char* kPublicB = "198.18.77.2";
constexpr const char* kTurnserver = "/usr/bin/turnserver";

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The tunnel flows the NAT translated: for each UDP flow from the sender
// to the receiver (STUN left out), its source port and the port the NAT
// gave it. Empty when the connection table cannot be read.
std::vector<std::pair<int, int>> TranslatedPorts(const std::string& ns) {
  std::vector<std::pair<int, int>> out;
  FILE* p =
      ::popen(("ip netns exec " + ns + " cat /proc/net/nf_conntrack 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[1024];
  const std::string flow = std::string("src=10.77.1.2 dst=") + kPublicB + " ";
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (line.find(" udp ") == std::string::npos || line.find(flow) == std::string::npos ||
        line.find("dport=3478 ") != std::string::npos) {
      continue;
    }
    size_t sport = line.find("sport=");
    size_t natPort = line.rfind("dport=");
    if (sport == std::string::npos || natPort == std::string::npos) continue;
    out.emplace_back(std::stoi(line.substr(sport + 6)), std::stoi(line.substr(natPort + 6)));
  }
  ::pclose(p);
  return out;
}

class NatTunnelTest : public ::testing::Test,
                      public testing::ReceiverWorld,
                      public testing::TunnelTestEnv {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!Shell("command -v ip") || !Shell("command -v iptables")) {
      GTEST_SKIP() << "needs iproute2's ip and iptables";
    }
    if (!std::filesystem::exists(kTurnserver)) GTEST_SKIP() << "coturn is not installed";
    murvane::testing::RemoveStaleNamespaces(kPrefix);
    const std::string tag = kPrefix + std::to_string(::getpid());
    nsA_ = tag + "-a";
    nsN_ = tag + "-n";
    nsB_ = tag + "-b";
    if (!Shell("ip netns add " + nsA_)) GTEST_SKIP() << "cannot create a network namespace here";
    created_ = true;
    for (const auto& cmd : std::vector<std::string>{
             "ip netns add " + nsN_,
             "ip netns add " + nsB_,
             "ip -n " + nsA_ + " link add mvnat0 type veth peer name mvnat1 netns " + nsN_,
             "ip -n " + nsN_ + " link add mvnat2 type veth peer name mvnat3 netns " + nsB_,
             "ip -n " + nsA_ + " link set lo up",
             "ip -n " + nsN_ + " link set lo up",
             "ip -n " + nsB_ + " link set lo up",
             "ip -n " + nsA_ + " addr add 10.77.1.2/24 dev mvnat0",
             "ip -n " + nsN_ + " addr add 10.77.1.1/24 dev mvnat1",
             "ip -n " + nsN_ + " addr add 198.18.77.1/24 dev mvnat2",
             "ip -n " + nsB_ + " addr add " + std::string(kPublicB) + "/24 dev mvnat3",
             "ip -n " + nsA_ + " link set mvnat0 up",
             "ip -n " + nsN_ + " link set mvnat1 up",
             "ip -n " + nsN_ + " link set mvnat2 up",
             "ip -n " + nsB_ + " link set mvnat3 up",
             "ip -n " + nsA_ + " route add default via 10.77.1.1",
             "ip netns exec " + nsN_ + " sysctl -qw net.ipv4.ip_forward=1",
             "ip netns exec " + nsN_ + " iptables -t nat -A POSTROUTING -o mvnat2 -j MASQUERADE",
         }) {
      ASSERT_TRUE(Shell(cmd)) << cmd;
    }
    StartCoturn();

    StartRelay();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store->Update([&](config::Config& c) { c.ServerURL = serverURL; }));
  }

  void TearDown() override {
    receiverSide.reset();
    if (coturn_ > 0) {
      ::kill(coturn_, SIGTERM);
      ::waitpid(coturn_, nullptr, 0);
    }
    std::filesystem::remove(db_);
    if (created_) {
      for (const auto& ns : {nsA_, nsN_, nsB_}) Shell("ip netns del " + ns);
    }
  }

  void StartCoturn() {
    db_ = (std::filesystem::temp_directory_path() /
           ("murvane-nat-coturn-" + std::to_string(::getpid()) + ".db"))
              .string();
    coturn_ = ::fork();
    if (coturn_ == 0) {
      if (!EnterNetns(nsB_)) ::_exit(126);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kTurnserver, kTurnserver, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
              "-L", kPublicB, "-p", "3478", "--db", db_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(coturn_, 0);
    // coturn answers once it is up: ask from behind the NAT until it does.
    bool answered = false;
    std::thread probe([&] {
      if (!EnterNetns(nsA_)) return;
      for (int i = 0; i < 150 && !answered; ++i) {
        auto sock = std::move(*bindTunedUDP());
        auto got = DiscoverCandidates(Context::Background(), sock.get(), Servers(),
                                      milliseconds(200), false, testing::NoSources());
        answered = !got.empty();
        if (::waitpid(coturn_, nullptr, WNOHANG) == coturn_) {
          coturn_ = -1;
          return;
        }
      }
    });
    probe.join();
    ASSERT_TRUE(answered) << "coturn did not answer through the NAT";
  }

  static std::vector<std::string> Servers() { return {std::string(kPublicB) + ":3478"}; }

  std::string nsA_, nsN_, nsB_;
  bool created_ = false;
  pid_t coturn_ = -1;
  std::string db_;
  internal::ResponderEnv renv;
  std::unique_ptr<p2ppeer::Receiver> receiverSide;
};

TEST_F(NatTunnelTest, SixteenMiBCrossTheNATAfterTheReceiversProbesWentFirst) {
  OfferOptions base = Options();
  base.ControlURL = serverURL + "/api/v1/relay/control";
  base.STUNServers = Servers();
  base.IncludeLoopback = false;
  renv.registry = &registry;
  renv.control = transfer::ControlClient{&direct, {.roots = roots_}};
  receiverSide = p2ppeer::Receiver::Start(
      {.base = base, .run = [this](const Context& c, const OfferOptions& o) -> Status {
         // The session thread is the receiver's own: its socket lives in B.
         if (!EnterNetns(nsB_)) return Fail("enter receiver namespace");
         return internal::HandleOfferIn(c, o, renv);
       }});
  auto handler = p2ppeer::HandlerOf(*receiverSide);
  relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute([handler](const p2ppeer::Offer& offer) {
                 auto answer = handler(offer);
                 // The receiver probes the sender's mapping meanwhile.
                 std::this_thread::sleep_for(milliseconds(300));
                 return answer;
               }));

  config::Config sender;
  sender.Token = testing::kRespToken;
  sender.DeviceID = "phone";
  sender.DeviceName = "Phone";
  sender.ServerURL = serverURL;
  config::testing::TempDir senderDir;
  config::Store senderStore(senderDir.path() / "config.json", sender);
  std::mutex linesMu;
  std::vector<std::string> lines;
  auto content = std::make_shared<const std::string>(testing::Pattern(16 * 1024 * 1024, 4));
  SendItem item;
  item.BatchID = "b_nat_0001";
  item.BatchIndex = 0;
  item.BatchTotal = 1;
  item.Kind = "file";
  item.Filename = "nat.bin";
  item.Size = static_cast<int64_t>(content->size());
  item.SyncSource = "share";
  item.Open = [content]() -> Result<std::unique_ptr<BodyReader>> {
    return std::unique_ptr<BodyReader>(std::make_unique<testing::StringBody>(content));
  };
  SendOptions o;
  o.Store = &senderStore;
  o.ServerURL = serverURL;
  o.Token = testing::kRespToken;
  o.DeviceID = "phone";
  o.DeviceName = "Phone";
  o.TargetID = "me";
  o.Items = {item};
  o.Client = {&direct, {.roots = roots_}};
  o.Logf = [&](const std::string& l) {
    std::lock_guard lock(linesMu);
    lines.push_back(l);
  };
  o.STUNServers = Servers();
  o.IncludeLoopback = false;

  BatchOutcome sent;
  bool entered = false;
  std::thread a([&] {
    entered = EnterNetns(nsA_);
    if (entered) sent = internal::SendBatchIn(Context::Background(), o, internal::SessionEnv{});
  });
  a.join();
  ASSERT_TRUE(entered);
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  auto line = [&](const std::string& stage) {
    std::lock_guard lock(linesMu);
    for (const auto& l : lines) {
      if (l.find(" stage=" + stage + " ") != std::string::npos) return l;
    }
    return std::string();
  };
  EXPECT_NE(line("local").find("v4=2 "), std::string::npos) << line("local");
  EXPECT_NE(line("punch_ok").find("family=v4"), std::string::npos) << line("punch_ok");
  ASSERT_TRUE(receiverSide->WaitEnded(1));
  EXPECT_TRUE(receiverSide->Results().at(0));
  ASSERT_TRUE(testing::Eventually([&] { return !ReadReceived("nat.bin").empty(); }));
  EXPECT_EQ(Sha256(AsBytes(ReadReceived("nat.bin"))), Sha256(AsBytes(*content)));
  // The receiver's probes held the sender's mapping: the NAT gave the
  // tunnel flow another port than the one STUN saw.
  auto ports = TranslatedPorts(nsN_);
  if (!ports.empty()) {
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0].first, ports[0].second);
  }
}

}  // namespace
}  // namespace murvane::p2p
