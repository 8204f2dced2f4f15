// The LAN probe against the landed LAN server and against the stand-in
// holding its own identity, pinned.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>

#include "lan/server_test_env.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/sender.h"
#include "sender/sender_testing.h"
#include "standin/standin.h"

namespace murvane::sender {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// A listener on 127.0.0.1 that never accepts: connections queue up unseen.
class QuietListener {
 public:
  QuietListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~QuietListener() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool Connected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      return false;
    }
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class LANProbeTest : public ::testing::Test {
 public:
  LANProbeTest() {
    cfg.DeviceID = "me";
    cfg.Token = "tok-123";
    auto started = lan::Server::start({.port = 0,
                                       .cert = &env.cert,
                                       .getConfig =
                                           [this] {
                                             ++pings;  // once per request at the ping endpoint
                                             return env.store->Get();
                                           },
                                       .ingestor = env.aggregator.get(),
                                       .registry = &env.registry,
                                       .host = "127.0.0.1"});
    EXPECT_TRUE(started) << started.error().message();
    peer = std::move(*started);
    addr = "127.0.0.1:" + std::to_string(peer->Port());
    s = engineOf(New([this] { return cfg; }, nullptr, {.Registry = &env.registry}));
  }
  ~LANProbeTest() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    (void)peer->Close(ctx);
    cancel();
  }
  protocol::DeviceInfo Device(std::vector<std::string> addrs, std::string fp,
                              std::string id = "win-self") {
    protocol::DeviceInfo d;
    d.device_id = std::move(id);
    d.lan_addrs = std::move(addrs);
    d.lan_cert_fp = std::move(fp);
    return d;
  }

  lan::testing::ServerEnv env{nullptr};
  std::atomic<int> pings{0};
  std::unique_ptr<lan::Server> peer;
  std::string addr;
  config::Config cfg;
  std::shared_ptr<senderEngine> s;
};

TEST_F(LANProbeTest, EachAddressOnceAndTheFingerprintInAnyCase) {
  auto d = Device({"", " " + addr + " ", addr}, env.cert.Fingerprint);
  EXPECT_EQ(s->RecheckLAN(Context::Background(), d), addr);
  EXPECT_EQ(pings.load(), 1);
  for (const std::string& fp : {Upper(env.cert.Fingerprint), "  " + env.cert.Fingerprint + " "}) {
    SCOPED_TRACE(fp);
    auto r = s->probeLANDetails(Context::Background(), true, Device({addr}, fp));
    EXPECT_EQ(r.addr, addr);
    EXPECT_TRUE(r.identified);
  }
}

TEST_F(LANProbeTest, MalformedFingerprintMakesNoConnection) {
  QuietListener quiet;
  std::string target = "127.0.0.1:" + std::to_string(quiet.port());
  std::string bad_letter = env.cert.Fingerprint;
  bad_letter[10] = 'g';
  for (const std::string& fp : {env.cert.Fingerprint.substr(0, 63), bad_letter, std::string()}) {
    SCOPED_TRACE(fp);
    EXPECT_FALSE(s->LANReachable(Context::Background(), Device({target}, fp)));
  }
  EXPECT_FALSE(quiet.Connected());
  // A valid one does connect (the listener is only quiet).
  EXPECT_FALSE(s->LANReachable(Context::Background(), Device({target}, env.cert.Fingerprint)));
  EXPECT_TRUE(quiet.Connected());
}

TEST_F(LANProbeTest, WrongFingerprintFailsAtTheHandshake) {
  const std::string wrong(64, 'a');
  EXPECT_FALSE(s->LANReachable(Context::Background(), Device({addr}, wrong)));
  HTTPClient client = newPinnedLANClient(s->io(), Upper(wrong), std::chrono::seconds(2));
  net::Request req{.url = "https://" + addr + "/api/v1/lan/ping"};
  req.headers.Set("Authorization", "Bearer tok-123");
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrCertificate));
  EXPECT_NE(r.error().message().find("LAN TLS cert fingerprint mismatch: got " +
                                     env.cert.Fingerprint + ", want " + wrong),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(pings.load(), 0);
}

TEST_F(LANProbeTest, NoTokenNoProbe) {
  cfg.Token = "  ";
  EXPECT_FALSE(s->LANReachable(Context::Background(), Device({addr}, env.cert.Fingerprint)));
  EXPECT_EQ(pings.load(), 0);
}

class StandInProbeTest : public ::testing::Test {
 public:
  StandInProbeTest() {
    auto started = standin::Server::Start({});
    EXPECT_TRUE(started);
    peer = std::move(*started);
    addr = "127.0.0.1:" + std::to_string(peer->Port());
    cfg.DeviceID = "me";
    cfg.Token = "tok-123";
    s = engineOf(New([this] { return cfg; }, nullptr, {.Registry = &registry}));
  }
  void Reply(std::string body, int status = 200) {
    peer->Script("/api/v1/lan/ping", standin::Answer{.status = status, .body = std::move(body)});
  }
  protocol::DeviceInfo Device(std::string id = "phone-1") {
    protocol::DeviceInfo d;
    d.device_id = std::move(id);
    d.lan_addrs = std::vector<std::string>{addr};
    d.lan_cert_fp = peer->identity().fingerprint;
    return d;
  }

  std::deque<FakeClock> clocks;  // outlive the sender's I/O thread
  std::unique_ptr<standin::Server> peer;
  std::string addr;
  config::Config cfg;
  Executor executor{2};
  transfer::Registry registry{SystemClock(), executor};
  std::shared_ptr<senderEngine> s;
};

TEST_F(StandInProbeTest, RepliesThatCount) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool reachable;
    std::string recheck;
    std::optional<bool> pull;
  };
  const std::vector<Case> cases = {
      {"no device id", 200, R"({"ok":true,"name":"Phone"})", true, "", std::nullopt},
      {"this device", 200, R"({"ok":true,"device_id":"phone-1"})", true, "addr", std::nullopt},
      {"another device", 200, R"({"ok":true,"device_id":"tablet-9"})", false, "", std::nullopt},
      {"not ok", 200, R"({"ok":false,"device_id":"phone-1"})", false, "", std::nullopt},
      {"redirect", 302, R"({"ok":true,"device_id":"phone-1"})", false, "", std::nullopt},
      {"not json", 200, "pong", false, "", std::nullopt},
      {"wrong type", 200, R"({"ok":true,"device_id":7})", false, "", std::nullopt},
      {"pull yes", 200, R"({"ok":true,"device_id":"phone-1","clipboard_pull_supported":"yes"})",
       true, "addr", std::nullopt},
      {"pull false", 200, R"({"ok":true,"device_id":"phone-1","clipboard_pull_supported":false})",
       true, "addr", false},
      {"pull true, more after the reply", 200,
       R"({"ok":true,"device_id":"phone-1","clipboard_pull_supported":true} and more)", true,
       "addr", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.body, c.status);
    EXPECT_EQ(s->LANReachable(Context::Background(), Device()), c.reachable);
    EXPECT_EQ(s->RecheckLAN(Context::Background(), Device()), c.recheck == "addr" ? addr : "");
    auto r = s->probeLANDetails(Context::Background(), false, Device());
    EXPECT_EQ(r.pull, c.pull);
  }
  auto log = peer->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].headers.Value("Authorization"), "Bearer tok-123");
  // A device without an id is never rechecked.
  EXPECT_EQ(s->RecheckLAN(Context::Background(), Device("")), "");
}

TEST_F(StandInProbeTest, ObserverHearsIdentifiedAnswersOnly) {
  std::mutex mu;
  std::vector<std::string> heard;
  Context ctx = WithLANObserver(Context::Background(),
                                [&](const config::Config& c, const protocol::DeviceInfo& d) {
                                  EXPECT_EQ(c.Token, "tok-123");
                                  return lanFound([&, id = d.device_id](const std::string& a) {
                                    std::lock_guard lock(mu);
                                    heard.push_back(id + "@" + a);
                                  });
                                });
  Reply(R"({"ok":true})");
  EXPECT_TRUE(s->LANReachable(ctx, Device()));
  Reply(R"({"ok":true,"device_id":"phone-1"})");
  EXPECT_TRUE(s->LANReachable(ctx, Device()));
  EXPECT_EQ(heard, (std::vector<std::string>{"phone-1@" + addr}));
  // An empty observer keeps the probe silent.
  Context quiet = WithLANObserver(ctx, lanObserver{});
  EXPECT_TRUE(s->LANReachable(quiet, Device()));
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(StandInProbeTest, SilentPeerEndsAtTheBudget) {
  // Accepts the connection and never speaks TLS.
  QuietListener quiet;
  struct Case {
    std::string name;
    bool lanOnly;
    Duration configured;
    Duration budget;
  };
  const std::vector<Case> cases = {
      {"default", false, std::chrono::milliseconds(300), std::chrono::milliseconds(300)},
      {"lan only, 200 ms configured", true, std::chrono::milliseconds(200),
       std::chrono::seconds(1)},
      {"zero", false, Duration{0}, std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLANProbeTimeoutForTesting(*s, c.configured);
    // Lives in the fixture: the abandoned handshake ends on the I/O thread
    // after the probe returns.
    FakeClock& clock = clocks.emplace_back();
    auto d = Device();
    d.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(quiet.port())};
    d.LANOnly = c.lanOnly;
    Context ctx = WithClock(Context::Background(), clock);
    auto pending =
        std::async(std::launch::async, [&] { return s->probeLANDetails(ctx, false, d); });
    // The probe's budget and the client's connect (then handshake) limit.
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(c.budget - std::chrono::milliseconds(1));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get().addr, "");
  }
}

}  // namespace
}  // namespace murvane::sender
