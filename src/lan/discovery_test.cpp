#include "lan/discovery.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace murvane::lan {
namespace {

TEST(DiscoveryTest, RequestChecks) {
  const std::string token = "tok";
  const std::string nonce = "0123456789abcdef";
  const std::string mac = ComputeDiscoverHMAC(token, nonce);
  struct Case {
    std::string datagram;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"MURVANE_DISCOVER_V1:" + nonce + ":" + mac, true},
           {"  MURVANE_DISCOVER_V1:" + nonce + ": " + ToLower(mac) + "  ", true},
           {"MURVANE_DISCOVER_V1:" + nonce + ":" +
                [&] {
                  std::string up = mac;
                  for (auto& ch : up) ch = static_cast<char>(std::toupper(ch));
                  return up;
                }(),
            true},
           {"MURVANE_DISCOVER_V1:" + nonce + ":" + mac + ":x", false},
           {"murvane_discover_v1:" + nonce + ":" + mac, false},
           {"MURVANE_DISCOVER_V1::" + ComputeDiscoverHMAC(token, ""), false},
           {"MURVANE_DISCOVER_V1:" + nonce + ":" + mac.substr(1), false},
           {"MURVANE_DISCOVER_V1:" + nonce + ":" + ComputeDiscoverHMAC("other", nonce), false},
       }) {
    auto [got, ok] = VerifyDiscoverPacket(c.datagram, token);
    EXPECT_EQ(ok, c.ok) << c.datagram;
    if (c.ok) {
      EXPECT_EQ(got, nonce);
    }
  }
  EXPECT_FALSE(VerifyDiscoverPacket("MURVANE_DISCOVER_V1:" + nonce + ":" + mac, "").second);
}

protocol::DiscoveryReply Reply(std::string id, std::string fp, std::string name = "") {
  protocol::DiscoveryReply r;
  r.device_id = std::move(id);
  r.lan_cert_fp = std::move(fp);
  r.name = std::move(name);
  return r;
}

TEST(DiscoveryTest, MergeKeepsAddressesAndDropsConflicts) {
  discoveryMerge m;
  m.mergeDiscoveryReply(Reply("d1", "AA"), "127.0.0.1:18443", 10);
  m.mergeDiscoveryReply(Reply("d1", "aa", "Phone"), "10.0.0.2:18443", 11);
  m.mergeDiscoveryReply(Reply("d1", "aa"), "127.0.0.2:18443", 12);
  m.mergeDiscoveryReply(Reply("d2", "bb"), "10.0.0.3:1", 12);
  m.mergeDiscoveryReply(Reply("d2", "cc"), "10.0.0.3:1", 13);
  m.mergeDiscoveryReply(Reply("d2", "bb"), "10.0.0.3:1", 14);
  auto r = m.result();
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.devices[0].name, "Phone");
  EXPECT_EQ(r.devices[0].lan_cert_fp, "aa");
  EXPECT_EQ(*r.devices[0].lan_addrs,
            (std::vector<std::string>{"10.0.0.2:18443", "127.0.0.1:18443", "127.0.0.2:18443"}));
  EXPECT_EQ(r.conflicts, std::vector<std::string>{"d2"});
}

TEST(DiscoveryTest, ScanFindsAResponderOnLoopback) {
  config::Config cfg;
  cfg.DeviceID = "win-a";
  cfg.DeviceName = "PC A";
  cfg.Token = "tok";
  auto responder = StartDiscoveryResponder(
      "127.0.0.1:0", [&] { return cfg; }, [] { return 18443; }, "ABCDEF");
  ASSERT_TRUE(responder) << responder.error().message();
  std::string addr = (*responder)->Addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto found = discoverPeers(Context::Background(), "tok", port, std::chrono::milliseconds(400));
  ASSERT_EQ(found.devices.size(), 1u);
  EXPECT_EQ(found.devices[0].device_id, "win-a");
  EXPECT_EQ(found.devices[0].lan_cert_fp, "abcdef");
  EXPECT_EQ(*found.devices[0].lan_addrs, std::vector<std::string>{"127.0.0.1:18443"});
  // Another group's token gets nothing back.
  EXPECT_TRUE(discoverPeers(Context::Background(), "nope", port, std::chrono::milliseconds(200))
                  .devices.empty());
  EXPECT_TRUE((*responder)->Close());
}

}  // namespace
}  // namespace murvane::lan
