// The desktop window's relay storage actions against the real
// murvane-relay over TLS: the limits read, changed and read back through a
// sender, a request bound to a former server refused, and the staged list.
#include <utility>

#include <gtest/gtest.h>

#include "app/records/outbox.h"
#include "config/store.h"
#include "core/context.h"
#include "desktop/relay_storage.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "relay/relay_process.h"
#include "sender/sender.h"

namespace murvane::e2e {
namespace {

TEST(DesktopRelayStorageE2E, LimitsAndStagedItems) {
  RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(relay.WaitListening()) << relay.Log();
  auto roots = net::RootStore::FromPem(relay.CertPEM());
  ASSERT_TRUE(roots);
  auto anchors = *roots;

  char dir[] = "/tmp/murvane-relay-storage-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  config::Config c;
  c.DeviceID = "pc-a";
  c.Token = relay.Token();
  c.ServerURL = "https://127.0.0.1:" + std::to_string(relay.port());
  config::Store store(fs::path(dir) / "config.json", c);
  auto own = sender::New([&store] { return store.Network(); }, &store, {.RelayRoots = anchors});
  int bound = 0;
  const desktop::boundSenderFn fixed = [&](const config::Config& cfg) {
    ++bound;
    return sender::New([cfg] { return cfg; }, nullptr, {.RelayRoots = anchors});
  };
  net::DirectClient client;
  app::outbox box({.client = &client, .tls = {.roots = *roots}});

  auto act = [&](app::command cmd) {
    return desktop::desktopRelayAction(Context::Background(), store, box, own.get(), cmd, fixed);
  };
  app::command read;
  read.Action = "vps";
  auto first = act(read);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["hours"].get<double>(), 24.0);
  EXPECT_EQ((*first)["mb"].get<int64_t>(), 50);

  // Written through a sender bound to the editor's server.
  app::command write = read;
  write.State = "bound";
  write.Version = static_cast<int64_t>(store.Network().GroupGeneration);
  write.ID = store.Network().ServerURL;
  write.Value = " 200 ";
  write.Address = "36";
  auto applied = act(write);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->dump(), R"({"mb":200,"hours":36.0})");
  EXPECT_EQ(bound, 1);
  auto again = act(read);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->dump(), R"({"mb":200,"hours":36.0})");

  // The editor was opened for another server: refused, nothing sent.
  write.ID = "https://127.0.0.1:1";
  write.Value = "300";
  auto stale = act(write);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "服务器或设备组已变化，请重新打开网络与传输");
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(act(read)->dump(), R"({"mb":200,"hours":36.0})");

  app::command pending;
  pending.Action = "pending";
  auto listed = act(pending);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->dump(), "[]");

  // A wrong key: the server's refusal reaches the page unchanged.
  ASSERT_TRUE(store.Update([](config::Config& cfg) { cfg.Token = "not-the-key"; }));
  auto refused = act(read);
  EXPECT_FALSE(refused);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace murvane::e2e
