// The receipt endpoint: candidate addresses, the strict reading of receipt
// replies, finding the peer among its addresses over the pinned client, and
// the re-check every tracked step runs.
#include "sender/receipt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "config/peer_groups.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/tracked_test_util.h"

namespace murvane::sender {
namespace {

using testing::kPeerID;
using testing::kPingPath;
using testing::PingBody;

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold. Tests use this to write a fingerprint in the other letter case.
std::string ToUpper(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

TEST(ReceiptAddress, KeepsOnlyPrivateLinkLocalAndLoopbackAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"  10.1.2.3:1 ", "10.1.2.3:1"},
      {"172.16.0.1:80", "172.16.0.1:80"},
      {"172.32.0.1:80", ""},
      {"192.168.1.5:65535", "192.168.1.5:65535"},
      {"169.254.0.9:9", "169.254.0.9:9"},
      {"8.8.8.8:443", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1", ""},
      {"localhost:80", ""},
      {"[::1]:80", "[::1]:80"},
      {"[fd00:0::1]:80", "[fd00::1]:80"},
      {"[fe80::1]:80", "[fe80::1]:80"},
      {"[fe80::1%eth0]:80", ""},
      {"[2001:db8::1]:80", ""},
      {"[::ffff:192.168.0.2]:80", "192.168.0.2:80"},
      {"[127.0.0.1]:80", ""},
      {"::1:80", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(receiptAddress(in), want) << in;
  }
}

// Whitespace around the object is allowed, but a second value, trailing text or a top-level array
// or string is not. Key uniqueness ignores letter case, so "ok" next to "OK" is refused just like
// a repeated "ok".
TEST(ReceiptReply, IsExactlyOneObjectWithUniqueKeys) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"ok":true,"state":"delivered"})", true},
      {" {\"ok\":true}\n\t ", true},
      {R"({"ok":true,"OK":true})", false},
      {R"({"ok":true,"ok":false})", false},
      {R"({"ok":true} {"ok":false})", false},
      {R"({"ok":true}x)", false},
      {R"([{"ok":true}])", false},
      {R"("ok")", false},
      {R"({"ok":true)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto f = parseReceiptBody(c.body);
    EXPECT_EQ(f.has_value(), c.ok) << c.body;
    // Every refused body, whether truncated, empty or duplicated, has to map to the same error, so
    // callers can treat an unreadable reply as a missing receipt.
    if (!f) {
      EXPECT_TRUE(f.error().Is(ErrLANNoReceipt)) << c.body;
    }
  }
  // The parsed fields keep their JSON types, and each accessor accepts just its own. The same
  // digit is stored as the number n and as the string s, so a reader that converted between them
  // would fail here.
  auto f = parseReceiptBody(R"({"ok":true,"n":1,"s":"1","nested":{"a":[1,2]},"b":false})");
  ASSERT_TRUE(f);
  EXPECT_TRUE(receiptFlag(*f, "ok"));
  EXPECT_FALSE(receiptFlag(*f, "b"));
  EXPECT_TRUE(receiptVersion(*f, "n"));
  EXPECT_FALSE(receiptVersion(*f, "s")) << "a version is the number 1, not a string";
  EXPECT_EQ(receiptString(*f, "s"), "1");
  EXPECT_EQ(receiptString(*f, "n"), std::nullopt);
  // The nested value comes back as its JSON text, not as a parsed tree.
  EXPECT_EQ(receiptRaw(*f, "nested"), R"({"a":[1,2]})");
}

// Only plain decimal integer text is accepted. 1.0 and 1e3 are refused even though their values
// are whole, as are a leading zero, a quoted number and a lone minus sign. The last entry has
// twenty digits and exceeds even an unsigned 64-bit integer, so overflow must give nullopt and not
// a wrapped value.
TEST(ReceiptReply, IntegersAreStrict) {
  EXPECT_EQ(decodeJSONInteger("262144"), 262144);
  EXPECT_EQ(decodeJSONInteger("-5"), -5);
  for (const char* bad : {"1.0", "1e3", "01", "\"1\"", "", "-", "99999999999999999999"}) {
    EXPECT_EQ(decodeJSONInteger(bad), std::nullopt) << bad;
  }
}

class ReceiptPeerTest : public testing::ReceiptPeerFixture {};

TEST_F(ReceiptPeerTest, ReplyBoundsAreEightKiBForThePingAndSixtyFourElsewhere) {
  HTTPClient client = newPinnedLANClient(sender->io(), peer.lan_cert_fp, std::chrono::seconds(2));
  // Builds a valid reply of exactly total bytes: 18 for the head, 2 for the closing quote and
  // brace, and filler between them, so 8192 gives 8172 filler characters. The total must be at
  // least 20, or the unsigned subtraction wraps round to a huge length.
  auto padded = [](size_t total) {
    const std::string head = R"({"ok":true,"pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  auto get = [&](const std::string& path, size_t size) {
    peerServer->Script(path, standin::Answer{.body = padded(size)});
    return receiptJSON(Context::Background(), client, net::Request{.url = peerServer->URL(path)});
  };
  // A reply exactly at the limit is still accepted, and one byte more is refused. The body is
  // valid JSON in both cases, so size alone decides.
  EXPECT_TRUE(get(kPingPath, kPingReceiptLimit));
  auto over = get(kPingPath, kPingReceiptLimit + 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrLANNoReceipt));
  EXPECT_TRUE(get("/api/v1/lan/receipt", kReceiptReplyLimit));
  EXPECT_FALSE(get("/api/v1/lan/receipt", kReceiptReplyLimit + 1));

  // An HTTP refusal keeps its status as an API error. Folding it into ErrLANNoReceipt would hide
  // that the peer answered with a clear 409.
  peerServer->Script("/api/v1/lan/receipt", standin::Answer{.status = 409, .body = "{}"});
  auto refused = receiptJSON(Context::Background(), client,
                             net::Request{.url = peerServer->URL("/api/v1/lan/receipt")});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(AsAPIError(refused.error()));
  EXPECT_EQ(AsAPIError(refused.error())->StatusCode, 409);

  // This client pins a fingerprint the server does not have, so the failure has to surface as a
  // secure-channel error and not as a missing receipt.
  auto other = newPinnedLANClient(sender->io(), std::string(64, 'a'), std::chrono::seconds(2));
  auto unpinned = receiptJSON(Context::Background(), other,
                              net::Request{.url = peerServer->URL("/api/v1/lan/receipt")});
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(unpinned.error().Is(ErrLANSecureFailed));
}

TEST_F(ReceiptPeerTest, FindsThePeerWithItsCapabilities) {
  auto ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->addr, Address(*peerServer));
  EXPECT_TRUE(ep->capable && ep->resumable && ep->gapCapable);
  EXPECT_EQ(ep->cfg.DeviceID, "me");
  EXPECT_TRUE(ep->check());

  struct Case {
    std::string versions;
    bool capable, resumable, gap;
  };
  // A version counts only when it is the number 1 written as an integer, so "1", 1.0 and true all
  // fail. The flags also build on each other: without receipts nothing else holds, and in the last
  // row gap_version is 1 yet gap stays false because resume_version was not accepted.
  const Case cases[] = {
      {R"("receipt_version":"1","resume_version":1,"gap_version":1)", false, false, false},
      {R"("receipt_version":1)", true, false, false},
      {R"("receipt_version":1,"resume_version":1)", true, true, false},
      {R"("receipt_version":1.0,"resume_version":1,"gap_version":1)", false, false, false},
      {R"("receipt_version":1,"resume_version":true,"gap_version":1)", true, false, false},
  };
  for (const auto& c : cases) {
    Ping(c.versions);
    auto got = sender->receiptPeer(Context::Background(), peer);
    ASSERT_TRUE(got) << c.versions;
    EXPECT_EQ(got->capable, c.capable) << c.versions;
    EXPECT_EQ(got->resumable, c.resumable) << c.versions;
    EXPECT_EQ(got->gapCapable, c.gap) << c.versions;
  }
  // The two public questions draw on the same ping. A peer that announces receipts alone supports
  // receipts but not recovery.
  Ping(R"("receipt_version":1)");
  EXPECT_EQ(sender->SupportsLANReceipts(Context::Background(), peer), true);
  EXPECT_EQ(sender->SupportsLANRecovery(Context::Background(), peer, true), false);
  Ping(R"("receipt_version":"1")");
  EXPECT_EQ(sender->SupportsLANReceipts(Context::Background(), peer), false);
}

// Each address replaces the whole list, so no usable one is left to fall back on. The mapped
// loopback address is refused for its %lo zone, and localhost for being a name, although both
// could lead to the running server.
TEST_F(ReceiptPeerTest, AddressesThatAreNotLocalAreNeverTried) {
  const std::string port = std::to_string(peerServer->Port());
  for (const std::string& addr : std::vector<std::string>{
           "8.8.8.8:443", "127.0.0.1:0", "[::ffff:127.0.0.1%lo]:" + port, "localhost:" + port}) {
    peer.lan_addrs = std::vector<std::string>{addr};
    auto ep = sender->receiptPeer(Context::Background(), peer);
    ASSERT_FALSE(ep) << addr;
    EXPECT_TRUE(ep.error().Is(ErrLANSecureFailed)) << addr;
  }
  EXPECT_EQ(peerServer->Log().size(), 0u) << "no connection at all";
}

// The route spells the address with a leading space and the pin in upper case. Duplicates must
// therefore be compared after trimming, or the same server would be pinged twice. Clearing the
// peer's own fingerprint leaves the route as the only source of a pin.
TEST_F(ReceiptPeerTest, TheSameAddressInTheRouteAndTheListIsPingedOnce) {
  Change([&](config::Config& c) {
    c.Routes[kPeerID].Address = " " + Address(*peerServer);
    c.Routes[kPeerID].Fingerprint = ToUpper(peer.lan_cert_fp);
  });
  peer.lan_cert_fp.clear();
  auto ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(peerServer->Count(kPingPath), 1u);
  EXPECT_EQ(ep->peer.lan_cert_fp, ToUpper(peerServer->identity().fingerprint))
      << "the route's pin is the one used";
}

TEST_F(ReceiptPeerTest, AnotherDeviceAtOneAddressIsPassedOverForTheSlowerRightOne) {
  // Both servers share one identity, so the pin matches on either and only the device id in the
  // ping reply tells them apart. The 300 ms delay makes the wrong device answer first, which would
  // win if the search simply took the first reply.
  auto other = standin::Server::Start({.identity = peerServer->identity()});
  ASSERT_TRUE(other);
  (*other)->Script(kPingPath,
                   standin::Answer{.body = PingBody("someone-else", testing::kAllVersions)});
  peerServer->Script(kPingPath, standin::Answer{.body = PingBody(kPeerID, testing::kAllVersions),
                                                .delay = std::chrono::milliseconds(300)});
  peer.lan_addrs = std::vector<std::string>{Address(**other), Address(*peerServer)};
  auto ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->addr, Address(*peerServer));
  EXPECT_EQ((*other)->Count(kPingPath), 1u);

  // Nobody right within the window.
  peerServer->Script(kPingPath, standin::Answer{.body = R"({"ok":false,"device_id":"peer-1"})"});
  // The reply now carries the right device id but says ok is false, which is not enough to select
  // that address.
  auto none = sender->receiptPeer(Context::Background(), peer);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrLANSecureFailed));
}

TEST_F(ReceiptPeerTest, PinsThatCannotBeTrustedFail) {
  // A route with an address and no fingerprint decides: nothing to pin.
  Change([&](config::Config& c) { c.Routes[kPeerID].Address = Address(*peerServer); });
  auto ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_FALSE(ep);
  // The peer still has its own fingerprint here, yet it is not used in place of the one the route
  // lacks.
  EXPECT_TRUE(ep.error().Is(ErrLANSecureFailed));
  // A route fingerprint that differs from the peer's.
  Change([&](config::Config& c) { c.Routes[kPeerID].Fingerprint = std::string(64, 'b'); });
  ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().Is(ErrLANSecureFailed));
  Change([&](config::Config& c) { c.Routes.clear(); });
  // With the routes cleared, the peer's own fingerprint is the only pin left, and three characters
  // cannot be a full fingerprint.
  peer.lan_cert_fp = "abc";
  ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().Is(ErrLANSecureFailed));
  // All three failures are decided before any connection is opened.
  EXPECT_EQ(peerServer->Log().size(), 0u);
}

TEST_F(ReceiptPeerTest, AChannelThatIsNotAllowedIsUnavailable) {
  // The edit may change the configuration, the peer or both, as the "own id" row needs values from
  // each.
  struct Case {
    const char* name;
    std::function<void(config::Config&, protocol::DeviceInfo&)> edit;
  };
  // A token of only spaces counts as no token, while a peer id with a trailing space is refused
  // and not trimmed to the valid one. These cases report ErrChannelUnavailable, unlike bad pins or
  // addresses, which give ErrLANSecureFailed.
  const Case cases[] = {
      {"hidden", [](config::Config& c, protocol::DeviceInfo&) { c.HiddenDeviceIDs = {kPeerID}; }},
      {"own id", [](config::Config& c, protocol::DeviceInfo& p) { p.device_id = c.DeviceID; }},
      {"no LAN bit", [](config::Config& c, protocol::DeviceInfo&) { c.Routes[kPeerID].Mask = 4; }},
      {"conflict",
       [](config::Config& c, protocol::DeviceInfo&) { c.Routes[kPeerID].Conflict = 1; }},
      {"no token", [](config::Config& c, protocol::DeviceInfo&) { c.Token = " "; }},
      {"spaced peer id", [](config::Config&, protocol::DeviceInfo& p) { p.device_id += " "; }},
  };
  // Every case starts again from this copy. Otherwise earlier edits would pile up and a later case
  // could pass for the wrong reason.
  const config::Config base = Cfg();
  for (const auto& c : cases) {
    protocol::DeviceInfo p = peer;
    Change([&](config::Config& cfgRef) {
      cfgRef = base;
      c.edit(cfgRef, p);
    });
    auto ep = sender->receiptPeer(Context::Background(), p);
    ASSERT_FALSE(ep) << c.name;
    EXPECT_TRUE(ep.error().Is(ErrChannelUnavailable)) << c.name;
  }
  EXPECT_EQ(peerServer->Log().size(), 0u);
}

// One endpoint is found once and checked after each edit, so check must compare against the live
// configuration and not the copy stored in the endpoint.
TEST_F(ReceiptPeerTest, ACheckFailsOnceTheConfigurationMovedOn) {
  auto ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_TRUE(ep);
  const config::Config base = Cfg();
  // The first edit changes nothing but ReceiptEpoch, which shows that a new epoch alone
  // invalidates an endpoint even when route, token and peer are the same.
  const std::function<void(config::Config&)> edits[] = {
      [](config::Config& c) { c.ReceiptEpoch++; },
      [](config::Config& c) { c.HiddenDeviceIDs = {kPeerID}; },
      [](config::Config& c) { config::RemoveWindowsPeer(c, kPeerID); },
      [](config::Config& c) { c.Routes[kPeerID].Mask = 4; },
      [](config::Config& c) { c.Token = "other"; },
  };
  for (const auto& edit : edits) {
    Change([&](config::Config& c) {
      c = base;
      edit(c);
    });
    auto st = ep->check();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrChannelUnavailable));
  }
  // A failed check is not remembered: once the original configuration is back, the same endpoint
  // passes again.
  Change([&](config::Config& c) { c = base; });
  EXPECT_TRUE(ep->check());
}

}  // namespace
}  // namespace murvane::sender
