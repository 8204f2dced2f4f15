// LAN route sync and route probing with real configuration stores: the
// sweep against the landed LAN server (which merges into its own store), the
// exchange against stand-ins answering what no real peer does, the server's
// route sync before a batch (a plain-HTTP stand-in plays the relay), the one
// retry of a batch refused by route, and the address rules of live requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include "config/policy_exchange.h"
#include "config/routes.h"
#include "core/files.h"
#include "core/json.h"
#include "lan/server_test_env.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/push_test_util.h"
#include "sender/route_rules.h"
#include "sender/test_util.h"

namespace murvane::sender {
namespace {

namespace fs = std::filesystem;
using testing::PatternItem;
using testing::Requests;

constexpr auto kPing = "/api/v1/lan/ping";
constexpr auto kPush = "/api/v1/lan/push";
constexpr auto kPeerRoute = "/api/v1/routes/peer";

// The policy fields of a peer's route as config.json holds it.
OrderedJson StoredPolicy(const fs::path& file, const std::string& peer) {
  auto text = ReadFile(file);
  if (!text) {
    return nullptr;
  }
  auto j = ParseJson(*text);
  if (!j || !j->contains("routes") || !(*j)["routes"].contains(peer)) {
    return nullptr;
  }
  const OrderedJson& r = (*j)["routes"][peer];
  OrderedJson p = OrderedJson::object();
  for (const char* key : {"mask", "a", "b", "at", "source", "edit"}) {
    p[key] = r.contains(key) ? r[key] : OrderedJson(nullptr);
  }
  return p;
}

class RouteSyncTest : public testing::SenderFixture {
 public:
  RouteSyncTest() {
    config::Config mine;
    mine.DeviceID = "me";
    mine.DeviceName = "My PC";
    mine.Token = "tok-123";
    store = std::make_unique<config::Store>(dir.path() / "config.json", mine);
    auto started = lan::Server::start({.port = 0,
                                       .cert = &env.cert,
                                       .getConfig = [this] { return env.store->Get(); },
                                       .ingestor = env.aggregator.get(),
                                       .store = env.store.get(),
                                       .registry = &env.registry,
                                       .host = "127.0.0.1"});
    EXPECT_TRUE(started) << started.error().message();
    lanPeer = std::move(*started);
    B.device_id = "win-self";
    B.lan_addrs = std::vector<std::string>{Addr()};
    B.lan_cert_fp = env.cert.Fingerprint;
  }
  ~RouteSyncTest() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    (void)lanPeer->Close(ctx);
    cancel();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(lanPeer->Port()); }
  void Change(const std::function<void(config::Config&)>& fn) { ASSERT_TRUE(store->Update(fn)); }

  testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  lan::testing::ServerEnv env{nullptr};
  std::unique_ptr<lan::Server> lanPeer;
  protocol::DeviceInfo B;
};

TEST_F(RouteSyncTest, SweepProbesOnlyRealPeersAndBothStoresHoldTheMergedPolicy) {
  auto decoy = standin::Server::Start({});
  ASSERT_TRUE(decoy);
  (*decoy)->Script(kPing, standin::Answer{.body = R"({"ok":true})"});
  auto at = [&](const std::string& id) {
    protocol::DeviceInfo d;
    d.device_id = id;
    d.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string((*decoy)->Port())};
    d.lan_cert_fp = (*decoy)->identity().fingerprint;
    return d;
  };
  Change([](config::Config& c) {
    c.HiddenDeviceIDs = {"hidden-1"};
    config::SetRoute(c, "win-self", 3, "");
  });
  auto s = Make(store.get());
  auto synced = s->SyncLANRoutes(Context::Background(), {at("me"), at("hidden-1"), at(""), B});
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].device_id, "win-self");
  EXPECT_EQ(*synced[0].lan_addrs, std::vector<std::string>{Addr()});
  EXPECT_EQ((*decoy)->Count(kPing), 0u) << "this PC, a hidden device and one without id";

  OrderedJson mine = StoredPolicy(dir.path() / "config.json", "win-self");
  OrderedJson theirs = StoredPolicy(env.dir.path() / "config.json", "me");
  ASSERT_TRUE(mine.is_object()) << "no route saved here";
  ASSERT_TRUE(theirs.is_object()) << "no route saved by the peer";
  EXPECT_EQ(mine["mask"], 3);
  EXPECT_TRUE(mine["edit"].is_null()) << "the edit is agreed";
  for (const char* key : {"mask", "a", "b", "at", "source"}) {
    EXPECT_EQ(mine[key], theirs[key]) << key;
  }
  EXPECT_EQ(config::Allowed(env.store->Get(), "me"), 1) << "the peer now applies the mask";

  // Without a store there is nothing to sync.
  auto plain = Make();
  EXPECT_TRUE(plain->SyncLANRoutes(Context::Background(), {B}).empty());
}

TEST_F(RouteSyncTest, ExchangeRepliesThatDoNotMirrorTheRequestChangeNothing) {
  auto fake = standin::Server::Start({});
  ASSERT_TRUE(fake);
  std::string addr = "127.0.0.1:" + std::to_string((*fake)->Port());
  protocol::DeviceInfo d;
  d.device_id = "win-self";
  d.lan_cert_fp = (*fake)->identity().fingerprint;
  Change([](config::Config& c) { config::SetRoute(c, "win-self", 3, ""); });
  auto s = Make(store.get());
  const config::Config before = store->Get();
  const std::string newer =
      R"("policy":{"mask":5,"a":5,"b":9,"at":1700000000000,"source":"win-self"})";
  for (const auto& [name, answer] : std::vector<std::pair<std::string, standin::Answer>>{
           {"wrong device", {.body = R"({"device":"other","target":"me",)" + newer + "}"}},
           {"wrong target", {.body = R"({"device":"win-self","target":"you",)" + newer + "}"}},
           {"mask 0", {.body = R"({"device":"win-self","target":"me","policy":{"mask":0}})"}},
           {"no policy", {.body = R"({"device":"win-self","target":"me"})"}},
           {"refused", {.status = 409, .body = R"({"ok":false,"code":"ROUTE_SYNC_CANCELLED"})"}},
           {"not JSON", {.body = "{"}},
           {"too long",
            {.body = R"({"device":"win-self","target":"me",)" + newer + R"(,"pad":")" +
                     std::string(9000, 'x') + "\"}"}},
       }) {
    SCOPED_TRACE(name);
    (*fake)->Script(kPeerRoute, answer);
    EXPECT_FALSE(s->exchangeRoute(Context::Background(), addr, store->Get(), d));
    EXPECT_EQ(store->Get().Routes.at("win-self"), before.Routes.at("win-self"));
  }
  // A mirrored reply is merged.
  (*fake)->Script(kPeerRoute,
                  standin::Answer{.body = R"({"device":"win-self","target":"me",)" + newer + "}"});
  EXPECT_TRUE(s->exchangeRoute(Context::Background(), addr, store->Get(), d));
  EXPECT_EQ(store->Get().Routes.at("win-self").Mask, 5);
  auto sent = Requests(**fake, kPeerRoute).back();
  EXPECT_EQ(sent.headers.Value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/json");
  auto body = ParseJson(sent.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["device"], "me");
  EXPECT_EQ((*body)["target"], "win-self");
  EXPECT_EQ((*body)["policy"]["mask"], 3);
}

TEST_F(RouteSyncTest, ExchangeRefusedRunsTheServerSyncWithin800msAndKeepsTheLANAddress) {
  FakeClock relayClock;
  auto relay = standin::Server::Start({.clock = &relayClock, .plain = true});
  ASSERT_TRUE(relay);
  // The relay never answers in time.
  (*relay)->Script("/api/v1/routes", standin::Answer{.delay = std::chrono::hours(1)});
  auto fake = standin::Server::Start({});
  ASSERT_TRUE(fake);
  (*fake)->Script(kPing, standin::Answer{.body = R"({"ok":true,"device_id":"win-self"})"});
  (*fake)->Script(kPeerRoute, standin::Answer{.status = 500, .body = "{}"});
  (*fake)->Script(kPush, standin::Answer{.body = R"({"ok":true,"bytes":2})"});
  Change([&](config::Config& c) { c.ServerURL = (*relay)->URL(""); });
  auto s = Make(store.get());
  protocol::DeviceInfo d;
  d.device_id = "win-self";
  d.name = "PC";
  d.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string((*fake)->Port())};
  d.lan_cert_fp = (*fake)->identity().fingerprint;

  FakeClock clock;
  auto sending = std::async(std::launch::async, [&] {
    return s->SendText(WithClock(Context::Background(), clock), d, "hi", "share");
  });
  ASSERT_TRUE((*relay)->WaitForArrivals("/api/v1/routes", 1));
  clock.Advance(std::chrono::milliseconds(799));
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ((*fake)->Count(kPush), 0u) << "the batch waits for the sync";
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  PushOutcome out = sending.get();
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Mode, "lan");
  EXPECT_EQ((*fake)->Count(kPush), 1u);
  relayClock.Advance(std::chrono::hours(2));
}

TEST_F(RouteSyncTest, RouteAddressIsProbedLastWithTheRoutesFingerprint) {
  auto other = standin::Server::Start({});
  ASSERT_TRUE(other);
  (*other)->Script(kPing, standin::Answer{.body = R"({"ok":true,"device_id":"win-self"})"});
  const std::string discovered = "127.0.0.1:" + std::to_string((*other)->Port());
  Change([&](config::Config& c) {
    config::SetRoute(c, "win-self", 7, Addr());
    c.Routes["win-self"].Fingerprint = env.cert.Fingerprint;
  });
  auto s = Make(store.get());
  protocol::DeviceInfo d;
  d.device_id = "win-self";
  d.lan_addrs = std::vector<std::string>{discovered};
  d.lan_cert_fp = (*other)->identity().fingerprint;  // what discovery said
  std::string found = s->probeRoute(Context::Background(), d, store->Network());
  EXPECT_EQ(found, Addr());
  EXPECT_EQ(*d.lan_addrs, (std::vector<std::string>{discovered, Addr()}));
  EXPECT_EQ(d.lan_cert_fp, env.cert.Fingerprint);
  EXPECT_EQ((*other)->Count(kPing), 0u) << "pinned to the route's fingerprint, it is refused";

  // A snapshot that no longer describes the route probes nothing.
  config::Config stale = store->Network();
  Change([](config::Config& c) { c.Routes["win-self"].Address = "127.0.0.1:1"; });
  protocol::DeviceInfo again;
  again.device_id = "win-self";
  EXPECT_EQ(s->probeRoute(Context::Background(), again, stale), "");
  EXPECT_FALSE(again.lan_addrs) << "not even adjusted";
}

TEST(AdjustFromRoute, FingerprintFillsOnlyAnEmptyOneWithoutAnAddress) {
  config::Config cfg;
  cfg.Routes["p"].Fingerprint = "aa";
  protocol::DeviceInfo d;
  d.device_id = "p";
  adjustFromRoute(d, cfg);
  EXPECT_EQ(d.lan_cert_fp, "aa");
  EXPECT_FALSE(d.lan_addrs);
  d.lan_cert_fp = "bb";
  adjustFromRoute(d, cfg);
  EXPECT_EQ(d.lan_cert_fp, "bb");
}

TEST(LiveLANAddress, Table) {
  struct Case {
    std::string addr;
    std::string route;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"192.168.1.5:8443", "", true},
           {"10.1.2.3:1", "", true},
           {"172.31.0.1:443", "", true},
           {"127.0.0.1:9", "", true},
           {"169.254.10.1:443", "", true},
           {"[fe80::1]:443", "", true},
           {"[fd00::5]:443", "", true},
           {"[::1]:443", "", true},
           {"[::ffff:192.168.1.5]:443", "", true},
           {"192.168.1.5:0", "", false},
           {"[fe80::1%eth0]:443", "", false},
           {"192.168.1.5", "", false},
           {"192.168.1.5:99999", "", false},
           {"fe80::1:443", "", false},
           {"host.lan:443", "", false},
           {"", "", false},
           {"203.0.113.7:443", "", false},
           {"203.0.113.7:443", "203.0.113.7:443", true},
           {"203.0.113.7:443", "203.0.113.7:444", false},
           {"[2001:db8::1]:443", "[2001:db8::1]:443", true},
           {"224.0.0.1:443", "224.0.0.1:443", false},
           {"0.0.0.0:443", "0.0.0.0:443", false},
           {"255.255.255.255:443", "255.255.255.255:443", false},
           {"[ff02::1]:443", "[ff02::1]:443", false},
       }) {
    EXPECT_EQ(liveLANAddress(c.addr, c.route), c.want) << c.addr << " / " << c.route;
  }
}

TEST_F(RouteSyncTest, LiveAndPinnedProbesGiveAReadyClient) {
  auto s = Make(store.get());
  protocol::DeviceInfo d = B;
  d.lan_addrs->insert(d.lan_addrs->begin(), "127.0.0.1:0");  // never usable
  auto live = s->ProbeLiveLAN(Context::Background(), store->Network(), d);
  EXPECT_EQ(live.addr, Addr());
  ASSERT_TRUE(live.client);
  EXPECT_EQ(live.client.Timeout(), Duration{0}) << "long downloads are not cut";
  auto r = live.client.Do(Context::Background(),
                          net::Request{.url = "https://" + live.addr + kPing, .headers = [] {
                                         net::Headers h;
                                         h.Set("Authorization", "Bearer tok-123");
                                         return h;
                                       }()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  (void)ReadBody(*r, 8192);

  auto pinned = s->ProbePinnedLAN(Context::Background(), store->Network(), B);
  EXPECT_EQ(pinned.addr, Addr());
  EXPECT_EQ(pinned.client.Timeout(), std::chrono::seconds(12));

  protocol::DeviceInfo nobody = B;
  nobody.lan_cert_fp = std::string(64, 'a');
  EXPECT_EQ(s->ProbeLiveLAN(Context::Background(), store->Network(), nobody).addr, "");
  EXPECT_FALSE(s->ProbePinnedLAN(Context::Background(), store->Network(), nobody).client);
}

TEST_F(RouteSyncTest, AProbedClientOutlivesTheSenderThatMadeIt) {
  for (const bool live : {true, false}) {
    // A sender with an I/O thread of its own, which only it holds.
    std::shared_ptr<senderEngine> s = Make(store.get());
    std::weak_ptr<senderEngine> weak = s;
    std::string addr;
    HTTPClient client;
    if (live) {
      auto probed = s->ProbeLiveLAN(Context::Background(), store->Network(), B);
      addr = probed.addr;
      client = probed.client;
    } else {
      auto probed = s->ProbePinnedLAN(Context::Background(), store->Network(), B);
      addr = probed.addr;
      client = probed.client;
    }
    ASSERT_EQ(addr, Addr()) << live;
    s.reset();
    EXPECT_FALSE(weak.expired()) << live << ": the client holds its sender";
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      net::Request ping{.url = "https://" + addr + kPing};
      ping.headers.Set("Authorization", "Bearer tok-123");
      auto r = client.Do(ctx, std::move(ping));
      ASSERT_TRUE(r) << live << ": " << r.error().message();
      EXPECT_EQ(r->status, 200);
      (void)ReadBody(*r, 8192);
      cancel();
    }
    client = HTTPClient();
    EXPECT_TRUE(weak.expired()) << live << ": the last copy lets it go";
  }
}

TEST_F(RouteSyncTest, RetryRouteCountsWhatWasDone) {
  auto fake = standin::Server::Start({});
  ASSERT_TRUE(fake);
  (*fake)->Script(kPing, standin::Answer{.body = R"({"ok":true,"device_id":"win-self"})"});
  (*fake)->Route(kPush, [](const standin::Recorded& r) {
    return standin::Answer{.body =
                               R"({"ok":true,"bytes":)" + r.headers.Value("X-Murvane-Size") + "}"};
  });
  protocol::DeviceInfo d;
  d.device_id = "win-self";
  d.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string((*fake)->Port())};
  d.lan_cert_fp = (*fake)->identity().fingerprint;
  auto s = Make();
  std::vector<uploadItem> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(PatternItem("b_00000000f001", i, 3, "r" + std::to_string(i), 1000 + i));
    Register(items.back(), "win-self");
  }
  items[0].task.FinishUpload({});
  PushOutcome out = s->retryRoute(Context::Background(), "b_00000000f001", items, d);
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Count, 3);
  EXPECT_EQ(out.result.Bytes, 1000 + 1001 + 1002);
  EXPECT_EQ((*fake)->Count(kPush), 2u);

  // Nothing left to send: done, failed and cancelled items.
  std::vector<uploadItem> over;
  for (int i = 0; i < 3; ++i) {
    over.push_back(PatternItem("b_00000000f003", i, 3, "o" + std::to_string(i), 10));
    Register(over.back(), "win-self");
  }
  over[0].task.FinishUpload({});
  over[1].task.Fail("x", nullptr);
  ASSERT_TRUE(over[2].task.Control("cancelled"));
  const size_t pushes = (*fake)->Count(kPush);
  out = s->retryRoute(Context::Background(), "b_00000000f003", over, d);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(transfer::ErrCancelled));
  EXPECT_EQ((*fake)->Count(kPush), pushes);
}

TEST_F(RouteSyncTest, RouteRefusalIsTheAPIErrorAndRetriedOnceWithAStore) {
  // The landed LAN server refuses, for its route forbids the LAN; a 5 MiB
  // push is answered before its body is read.
  ASSERT_TRUE(env.store->Update([](config::Config& c) { c.Routes["me"].Mask = 2; }));
  {
    std::lock_guard lock(mu);
    cfg.ServerURL = "https://relay.example";  // so the tunnel and relay would be allowed
  }
  int tunnels = 0;
  Options o;
  o.SendBatch = [&](const Context& ctx, const p2p::SendOptions& opts) {
    ++tunnels;
    return p2p::StandInSendBatch(ctx, opts);
  };
  auto plain = Make(nullptr, std::move(o));
  protocol::DeviceInfo d = B;
  d.online = true;
  for (int64_t size : {int64_t{10}, int64_t{5} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    std::vector<uploadItem> items{PatternItem("b_00000000f002", 0, 1, "no.bin", size)};
    PushOutcome out = plain->sendBatch(Context::Background(), "b_00000000f002", items, d);
    ASSERT_TRUE(out.err);
    auto api = AsAPIError(*out.err);
    ASSERT_TRUE(api) << out.err->message();
    EXPECT_EQ(api->StatusCode, 409);
    EXPECT_EQ(api->Code, "ROUTE_DISABLED");
    EXPECT_TRUE(routeRejected(*out.err));
  }
  EXPECT_EQ(tunnels, 0) << "a refusal is no reason to try another channel";

  // With a store the batch goes once more (only once) after the routes were
  // exchanged: a second push when that leaves the LAN allowed.
  auto fake = standin::Server::Start({});
  ASSERT_TRUE(fake);
  (*fake)->Script(kPing, standin::Answer{.body = R"({"ok":true,"device_id":"win-self"})"});
  (*fake)->Script(kPeerRoute, standin::Answer{.status = 500});
  protocol::DeviceInfo f;
  f.device_id = "win-self";
  f.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string((*fake)->Port())};
  f.lan_cert_fp = (*fake)->identity().fingerprint;
  auto withStore = Make(store.get());
  const std::string refused = R"({"ok":false,"code":"ROUTE_DISABLED","error":""})";
  struct Case {
    std::string name;
    std::vector<standin::Answer> answers;
    size_t pushes;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"allowed after the sync",
            {{.status = 409, .body = refused}, {.body = R"({"ok":true,"bytes":2})"}},
            2,
            true},
           {"still refused", {{.status = 409, .body = refused}}, 2, false},
           {"another code",
            {{.status = 409, .body = R"({"ok":false,"code":"route_disabled"})"}},
            1,
            false},
       }) {
    SCOPED_TRACE(c.name);
    (*fake)->Script(kPush, c.answers);
    const size_t before = (*fake)->Count(kPush);
    auto sent = withStore->SendText(Context::Background(), f, "hi", "share");
    EXPECT_EQ(sent.ok(), c.ok) << (sent.err ? sent.err->message() : "");
    EXPECT_EQ((*fake)->Count(kPush) - before, c.pushes);
  }
}

}  // namespace
}  // namespace murvane::sender
