// The server calls against the stand-in relay (HTTPS with a test CA).
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/executor.h"
#include "net/tls.h"
#include "sender/api.h"
#include "sender/internal.h"
#include "sender/sender.h"
#include "standin/standin.h"

namespace murvane::sender {
namespace {

class ServerAPITest : public ::testing::Test {
 public:
  ServerAPITest() {
    auto started = standin::Server::Start({});
    EXPECT_TRUE(started) << started.error().message();
    relay = std::move(*started);
    cfg.DeviceID = "me";
    cfg.Token = "tok-123";
    // The port is known once the relay has started, so the start has to come first.
    cfg.ServerURL = "https://127.0.0.1:" + std::to_string(relay->Port());
    auto roots = net::RootStore::FromPem(relay->identity().caPEM);
    EXPECT_TRUE(roots);
    // The engine gets a function and not a fixed configuration. It returns a copy made under mu,
    // so a later Set is seen by the next call.
    s = engineOf(New(
        [this] {
          std::lock_guard lock(mu);
          return cfg;
        },
        nullptr, {.Registry = &registry, .RelayRoots = *roots}));
  }
  // f runs with mu held and must not call Set itself, as the mutex is not recursive.
  void Set(std::function<void(config::Config&)> f) {
    std::lock_guard lock(mu);
    f(cfg);
  }

  // Members are destroyed in reverse order: s goes first, while the registry, the executor and the
  // configuration it was given still exist.
  std::unique_ptr<standin::Server> relay;
  std::mutex mu;
  config::Config cfg;
  Executor executor{2};
  transfer::Registry registry{SystemClock(), executor};
  std::shared_ptr<senderEngine> s;
};

// With two slashes added to the base, the target must still be /api/v1/devices and not
// ///api/v1/devices. FetchDevices sets no method, and the request goes out as GET.
TEST_F(ServerAPITest, DevicesWithTheTokenAndOneSlash) {
  relay->Script("/api/v1/devices",
                standin::Answer{.body = R"({"ok":true,"devices":[{"device_id":"p1","name":"Phone",)"
                                        R"("online":true,"lan_addrs":["10.0.0.2:18443"]}]})"});
  Set([](config::Config& c) { c.ServerURL += "//"; });
  auto got = s->FetchDevices(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].device_id, "p1");
  EXPECT_TRUE((*got)[0].online);
  auto log = relay->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/api/v1/devices");
  EXPECT_EQ(log[0].headers.Value("Authorization"), "Bearer tok-123");
}

// Four replies in turn must each come back as an error: a JSON refusal, an HTML page, a redirect
// and a 200 whose body has the wrong shape.
TEST_F(ServerAPITest, ErrorRepliesBecomeAPIErrors) {
  relay->Script(
      "/api/v1/devices",
      standin::Answer{.status = 401,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = R"({"ok":false,"code":"UNAUTHORIZED","error":"bad token"})"});
  auto denied = s->FetchDevices(Context::Background());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "HTTP 401 (UNAUTHORIZED): bad token");
  EXPECT_EQ(FriendlyError(denied.error()), "共享密钥无效，请检查服务器与密钥配置");

  // Two leading spaces and more than 4096 bytes, so that trimming and cutting both show in the
  // result.
  const std::string page = "  <html><body>" + std::string(6000, 'g') + "</body></html>\n";
  relay->Script("/api/v1/server/config", standin::Answer{.status = 502, .body = page});
  auto bad = s->GetServerConfig(Context::Background());
  ASSERT_FALSE(bad);
  auto api = AsAPIError(bad.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 502);
  EXPECT_EQ(api->Code, "");
  // The body is cut at 4096 bytes and trimmed after that: less the 2 spaces, 4094 characters
  // remain, 12 of markup and 4082 times g. Trimming first would leave 4096.
  EXPECT_EQ(api->Message, page.substr(2, 4096 - 2));

  // A redirect is an answer like any other: returned, never followed.
  relay->Script(
      "/api/v1/devices",
      standin::Answer{
          .status = 302, .headers = {{"Location", relay->URL("/elsewhere")}}, .body = "moved"});
  auto moved = s->FetchDevices(Context::Background());
  ASSERT_FALSE(moved);
  ASSERT_TRUE(AsAPIError(moved.error()));
  EXPECT_EQ(AsAPIError(moved.error())->StatusCode, 302);
  // Without a code the parentheses are left out, unlike in the 401 message above.
  EXPECT_EQ(moved.error().message(), "HTTP 302: moved");
  EXPECT_EQ(relay->Count("/elsewhere"), 0u);

  // A body that is not the reply: decoding fails, wrapped.
  relay->Script("/api/v1/devices", standin::Answer{.body = R"({"ok":true,"devices":"no"})"});
  auto garbled = s->FetchDevices(Context::Background());
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("decode devices response: "));
}

// Covers the request body and, with the text behind the JSON value in the scripted reply, that
// DecodeLimited stops after the first value.
TEST_F(ServerAPITest, UpdateSendsOnlyWhatIsSet) {
  relay->Script(
      "/api/v1/server/config",
      standin::Answer{.body = R"({"ok":true,"max_offline_mb":100,"offline_ttl_seconds":0})"
                              "\n trailing text after the reply"});
  auto updated = s->UpdateServerConfig(Context::Background(), 100, 0);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->max_offline_mb, 100);
  // The one scripted answer serves this call as well; what counts here is the request.
  auto withTTL = s->UpdateServerConfig(Context::Background(), 50, 7200);
  ASSERT_TRUE(withTTL);
  auto log = relay->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  // From 100 and 0: the zero is not sent at all. The second call, with 50 and 7200, sends both
  // members.
  EXPECT_EQ(log[0].body, R"({"max_offline_mb":100})");
  EXPECT_EQ(log[0].headers.Value("Content-Type"), "application/json");
  EXPECT_EQ(log[1].body, R"({"offline_ttl_seconds":7200,"max_offline_mb":50})");
}

// Blank counts as missing: spaces in the address or the token must stop all three calls with the
// same message.
TEST_F(ServerAPITest, NothingIsAskedWithoutServerOrToken) {
  for (auto change : std::vector<std::function<void(config::Config&)>>{
           [](config::Config& c) { c.ServerURL = "  "; },
           [](config::Config& c) { c.Token = " "; }}) {
    Set(change);
    auto a = s->FetchDevices(Context::Background());
    auto b = s->GetServerConfig(Context::Background());
    auto c = s->UpdateServerConfig(Context::Background(), 1, 0);
    for (const Error* e : {&a.error(), &b.error(), &c.error()}) {
      EXPECT_EQ(e->message(), "未配置服务器地址或共享密钥");
    }
    // Both fields are put back, so the second round has a good address and just the token is
    // blank.
    Set([this](config::Config& cc) {
      cc.ServerURL = "https://127.0.0.1:" + std::to_string(relay->Port());
      cc.Token = "tok-123";
    });
  }
  // Two rounds of three calls leave no request in the log, so the refusal comes before sending.
  EXPECT_TRUE(relay->Log().empty());
}

TEST_F(ServerAPITest, TransportFailuresAreWrappedForDevices) {
  // Port 1 is expected to have no listener, so the connection itself fails and there is no HTTP
  // reply to read.
  Set([](config::Config& c) { c.ServerURL = "https://127.0.0.1:1"; });
  auto r = s->FetchDevices(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fetch devices: ")) << r.error().message();
  auto g = s->GetServerConfig(Context::Background());
  ASSERT_FALSE(g);
  // GetServerConfig hands the transport error on as it is, without the prefix that FetchDevices
  // adds.
  EXPECT_FALSE(g.error().message().starts_with("fetch"));
}

}  // namespace
}  // namespace murvane::sender
