// The outbox against the real murvane-relay over TLS: an item staged for an
// offline device is listed, withdrawn and gone.
#include <utility>

#include <gtest/gtest.h>

#include "app/records/outbox.h"
#include "config/store.h"
#include "core/context.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "protocol/header_codec.h"
#include "relay/relay_process.h"

namespace murvane::e2e {
namespace {

// Stages one item through the relay's HTTP interface, then drives the outbox as the sending device
// and checks each result, at the end against the relay's own listing too.
TEST(OutboxRelayE2E, ListsWithdrawsAndForgetsAStagedItem) {
  RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(relay.WaitListening()) << relay.Log();
  {
    // The receiver is known to the server, then offline.
    TlsDevice b(relay, TlsDevice::Options{.id = "phone-b", .platform = "android"});
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(b.Next("welcome"));
  }
  // The length has to agree with the X-Murvane-Size header below, 4096 bytes.
  std::string body(4096, 'x');
  auto push = relay.Call("POST", "/api/v1/relay/push", body,
                         {{"Content-Type", "application/octet-stream"},
                          {"X-Murvane-From-Id", "pc-a"},
                          {"X-Murvane-From-Name", protocol::EncodeHeaderValue("Work PC")},
                          {"X-Murvane-To-Id", "phone-b"},
                          {"X-Murvane-Batch-Id", "b_0123456789ab"},
                          {"X-Murvane-Batch-Index", "0"},
                          {"X-Murvane-Batch-Total", "1"},
                          {"X-Murvane-Kind", "file"},
                          {"X-Murvane-Filename", protocol::EncodeHeaderValue("report.bin")},
                          {"X-Murvane-Mime", "application/octet-stream"},
                          {"X-Murvane-Size", "4096"}});
  ASSERT_EQ(push.status, 202) << push.body;
  const std::string id = push.json()["transfer_id"];

  config::Config c;
  // The same ID as in X-Murvane-From-Id above, since the outbox asks for the items this device has
  // sent.
  c.DeviceID = "pc-a";
  c.Token = relay.Token();
  c.ServerURL = "https://127.0.0.1:" + std::to_string(relay.port());
  char dir[] = "/tmp/murvane-outbox-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  config::Store store(fs::path(dir) / "config.json", c);
  auto roots = net::RootStore::FromPem(relay.CertPEM());
  ASSERT_TRUE(roots);
  net::DirectClient client;
  app::outbox box({.client = &client, .tls = {.roots = *roots}});

  // With an empty last argument load only lists. The later call passes the item's ID, which
  // withdraws it and returns what remains.
  auto listed = box.load(Context::Background(), store, "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);
  EXPECT_EQ((*listed)[0].Name, "report.bin");
  EXPECT_FALSE((*listed)[0].InFlight);

  auto after = box.load(Context::Background(), store, id);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->empty());
  // Asks the relay directly, so that the empty list above is confirmed by the server and not just
  // by the outbox object.
  auto out = relay.Call("GET", "/api/v1/relay/outgoing?device_id=pc-a");
  EXPECT_EQ(out.json()["items"].size(), 0u);
  // Gone from the kept list as well.
  EXPECT_TRUE(box.load(Context::Background(), store, id).error().Is(app::errOutboxStale));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace murvane::e2e
