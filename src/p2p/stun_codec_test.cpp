/*
 * Builds STUN datagrams by hand, without help from the codec under test, and checks what the
 * parser makes of them; the remaining tests feed address texts to the candidate functions. Mapped
 * encodes one attribute value, Response adds padding, lengths and the 20-byte header, and Parse
 * hands the bytes to ParseSTUNBindingResponse. The three share kID: it masks XOR-ed IPv6
 * addresses, is the default id of a response and the default id the parser is told to expect.
 */
#include "p2p/stun_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"

namespace murvane::p2p {
namespace {

namespace ip = boost::asio::ip;

// BindingRequestBytes spells these bytes out in hex, so the two have to change together.
const STUNTransactionID kID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                               0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The value is kept unpadded; Response writes its length and then pads it.
struct Attr {
  uint16_t type;
  Bytes value;
};

// High byte first, the order STUN uses on the wire: 1000 (0x03E8) is appended as 03 e8.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The value of a (XOR-)MAPPED-ADDRESS; XOR-ing is done here as a sender would.
Attr Mapped(bool xored, std::string_view address, uint16_t port) {
  ip::address a = ip::make_address(std::string(address));
  // A zero byte, then the family: 1 for IPv4, 2 for IPv6.
  Bytes v = {0, static_cast<uint8_t>(a.is_v4() ? 1 : 2)};
  // The port is masked with the upper half of the magic cookie: 40000 (0x9C40) is sent as 0xBD52.
  Put16(v, xored ? port ^ 0x2112 : port);
  Bytes addr;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    addr.assign(b.begin(), b.end());
  }
  if (xored) {
    const uint8_t mask[16] = {0x21,   0x12,   0xa4,   0x42,   kID[0], kID[1], kID[2],  kID[3],
                              kID[4], kID[5], kID[6], kID[7], kID[8], kID[9], kID[10], kID[11]};
    for (size_t i = 0; i < addr.size(); ++i) addr[i] ^= mask[i];
  }
  v.insert(v.end(), addr.begin(), addr.end());
  return {xored ? STUNXorMappedAddress : STUNMappedAddress, v};
}

Bytes Response(const std::vector<Attr>& attrs, uint16_t type = STUNBindingSuccessResponse,
               const STUNTransactionID& id = kID) {
  Bytes body;
  for (const Attr& a : attrs) {
    Put16(body, a.type);
    // The attribute's length field leaves out the padding: a 5-byte value is announced as 5 and
    // then followed by three zero bytes.
    Put16(body, static_cast<uint16_t>(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  Bytes msg;
  Put16(msg, type);
  // The message length counts attribute headers, values and padding but not the 20-byte header, so
  // one IPv4 mapping gives 4 + 8 = 12.
  Put16(msg, static_cast<uint16_t>(body.size()));
  msg.insert(msg.end(), {0x21, 0x12, 0xa4, 0x42});
  msg.insert(msg.end(), id.begin(), id.end());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// Parses from a heap copy of exactly the datagram's size, so that the address
// sanitizer sees any read past its end.
std::optional<std::string> Parse(const Bytes& datagram, const STUNTransactionID& id = kID) {
  auto exact = std::make_unique<uint8_t[]>(datagram.size());
  // An empty vector may return a null data(), which memcpy must not be given even for a size of 0.
  if (!datagram.empty()) std::memcpy(exact.get(), datagram.data(), datagram.size());
  return ParseSTUNBindingResponse(std::span<const uint8_t>(exact.get(), datagram.size()), id);
}

TEST(STUNRequest, BindingRequestBytes) {
  EXPECT_EQ(HexEncode(BuildSTUNBindingRequest(kID)),
            "00010000"
            "2112a442"
            "b7e7a701bc34d686fa87dfae");
}

// Where a case holds two mappings their addresses differ, so the result shows which one was taken.
// An XOR mapping with port 0 neither counts nor discards a MAPPED-ADDRESS seen before it.
TEST(STUNResponse, WhichMappingWins) {
  const Attr software{0x8022, Bytes{'t', 'e', 's', 't', '!'}};  // padded to 8
  struct Case {
    std::string name;
    Bytes datagram;
    std::optional<std::string> want;
  } cases[] = {
      {"mapped then xor", Response({Mapped(false, "198.51.100.1", 1000), Mapped(true, "203.0.113.5", 40000)}),
       "203.0.113.5:40000"},
      {"xor then mapped", Response({Mapped(true, "203.0.113.5", 40000), Mapped(false, "198.51.100.1", 1000)}),
       "203.0.113.5:40000"},
      {"mapped only", Response({Mapped(false, "198.51.100.1", 1000)}), "198.51.100.1:1000"},
      {"the later mapped", Response({Mapped(false, "198.51.100.1", 1000), Mapped(false, "198.51.100.2", 2000)}),
       "198.51.100.2:2000"},
      {"private ipv4 taken", Response({Mapped(true, "192.168.1.10", 5000)}), "192.168.1.10:5000"},
      {"xor port 0 skipped", Response({Mapped(true, "203.0.113.5", 0)}), std::nullopt},
      {"xor port 0 falls back", Response({Mapped(false, "198.51.100.1", 1000), Mapped(true, "203.0.113.5", 0)}),
       "198.51.100.1:1000"},
      {"xor 0.0.0.0 skipped", Response({Mapped(true, "0.0.0.0", 7)}), std::nullopt},
      {"mapped 0.0.0.0 skipped", Response({Mapped(false, "0.0.0.0", 7)}), std::nullopt},
      {"unknown attribute first", Response({software, Mapped(true, "203.0.113.5", 40000)}),
       "203.0.113.5:40000"},
      {"ipv6 xor", Response({Mapped(true, "2001:db8::5", 3478)}), "[2001:db8::5]:3478"},
      {"ipv6 mapped falls back", Response({Mapped(false, "2001:db8:0:1::1", 9)}), "[2001:db8:0:1::1]:9"},
      {"ipv6 outside 2000::/3", Response({Mapped(true, "fd00::1", 3478)}), std::nullopt},
      {"ipv6 family with 8 bytes", Response({Attr{STUNXorMappedAddress, Bytes{0, 2, 0, 1, 1, 2, 3, 4}}}),
       std::nullopt},
      {"ipv4 value of 7 bytes", Response({Attr{STUNMappedAddress, Bytes{0, 1, 0, 1, 1, 2, 3}}}),
       std::nullopt},
      {"ipv4 value with trailing bytes", Response({Attr{STUNMappedAddress, Bytes{0, 1, 0, 80, 1, 2, 3, 4, 9, 9}}}),
       "1.2.3.4:80"},
      {"unknown family", Response({Attr{STUNMappedAddress, Bytes{0, 3, 0, 80, 1, 2, 3, 4}}}), std::nullopt},
      {"binding error response", Response({Mapped(true, "203.0.113.5", 40000)}, 0x0111), std::nullopt},
      {"binding request", Response({Mapped(true, "203.0.113.5", 40000)}, STUNBindingRequest), std::nullopt},
      {"other transaction",
       Response({Mapped(true, "203.0.113.5", 40000)}, STUNBindingSuccessResponse,
                STUNTransactionID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       std::nullopt},
      {"no attributes", Response({}), std::nullopt},
      {"19 bytes",
       [] {
         // A response without attributes is exactly the 20-byte header; dropping its last byte
         // leaves the longest datagram that is still too short.
         Bytes b = Response({});
         b.pop_back();
         return b;
       }(),
       std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.datagram), c.want);
  }
}

TEST(STUNResponse, BadCookieOrLengthIsRefused) {
  Bytes good = Response({Mapped(true, "203.0.113.5", 40000)});
  ASSERT_EQ(Parse(good), "203.0.113.5:40000");
  Bytes cookie = good;
  // Bytes 4 to 7 hold the cookie, so a single flipped bit in its last byte must be enough for a
  // refusal.
  cookie[7] ^= 1;
  EXPECT_EQ(Parse(cookie), std::nullopt);
  Bytes long_length = good;
  // The length goes from 12 to 16, which would need 36 bytes where the datagram has 32.
  long_length[3] += 4;  // claims 4 bytes more than the datagram holds
  EXPECT_EQ(Parse(long_length), std::nullopt);
  Bytes extra = good;
  extra.insert(extra.end(), {1, 2, 3});  // bytes after the message are not read
  EXPECT_EQ(Parse(extra), "203.0.113.5:40000");
}

TEST(STUNResponse, TruncatedAttributesStopTheWalk) {
  // For every cut of a response with a fallback and then a winner, the
  // message length is set to what is left: the walk keeps only what is whole.
  const Bytes full =
      Response({Mapped(false, "198.51.100.1", 1000), Mapped(true, "2001:db8::5", 3478)});
  // Header, attribute header and IPv4 value: from 32 bytes on, the fallback mapping is whole. The
  // IPv6 attribute adds 4 + 20, so the full response has 56.
  const size_t mapped_end = 20 + 4 + 8;
  for (size_t cut = 20; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes d(full.begin(), full.begin() + cut);
    // Without the corrected length each shortened datagram would be refused by the header check,
    // as long_length is above, and the attribute walk would not be reached.
    d[2] = static_cast<uint8_t>((cut - 20) >> 8);
    d[3] = static_cast<uint8_t>(cut - 20);
    std::optional<std::string> want;
    if (cut == full.size()) {
      want = "[2001:db8::5]:3478";
    } else if (cut >= mapped_end) {
      want = "198.51.100.1:1000";
    }
    EXPECT_EQ(Parse(d), want);
  }
  // An attribute whose padding would run past the message ends the walk too.
  Bytes odd = Response({Attr{0x8022, Bytes{'x'}}});
  // The response shrinks from 28 to 25 bytes: the header, the attribute header and the one value
  // byte. The length of 5 set next agrees with that, so only the three padding bytes are absent.
  odd.resize(odd.size() - 3);
  odd[3] = 5;
  EXPECT_EQ(Parse(odd), std::nullopt);
}

// The longest zero run is compressed even when a shorter one comes first (2001:0:0:1::1), the
// first of two equal runs wins, and a single zero group stays "0". FormatCandidate filters
// nothing: "::" is formatted here although resolveCandidateAddrs drops it.
TEST(Candidates, CanonicalText) {
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9:4000"},
      {"2001:db8::1", "[2001:db8::1]:4000"},
      {"2001:db8:0:1:0:0:0:1", "[2001:db8:0:1::1]:4000"},
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:4000"},
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:4000"},
      {"2001:db8:1:2:3:4:5:0", "[2001:db8:1:2:3:4:5:0]:4000"},
      {"2001:DB8:0:0:0:0:0:0", "[2001:db8::]:4000"},
      {"::1", "[::1]:4000"},
      {"::", "[::]:4000"},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:4000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCandidate(ip::make_address(c.address), 4000), c.want);
  }
}

// Comparing texts instead of endpoints gives readable failures, and it also checks that kept
// addresses print in canonical form.
std::vector<std::string> Texts(const std::vector<ip::udp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(FormatCandidate(e.address(), e.port()));
  return out;
}

TEST(Candidates, ResolveKeepsUsableLiterals) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {" 203.0.113.9:4000\t", "203.0.113.9:4000"},
      {"10.0.0.1:1", "10.0.0.1:1"},
      {"127.0.0.1:9", "127.0.0.1:9"},
      {"[::1]:9", "[::1]:9"},
      {"[2001:db8::5]:65535", "[2001:db8::5]:65535"},
      {"[::ffff:10.0.0.1]:4000", "10.0.0.1:4000"},
      {"203.0.113.9:04000", "203.0.113.9:4000"},
      {"203.0.113.9", std::nullopt},
      {"203.0.113.9:", std::nullopt},
      {"203.0.113.9:0", std::nullopt},
      {"203.0.113.9:65536", std::nullopt},
      {"203.0.113.9:+80", std::nullopt},
      {"stun.example.net:3478", std::nullopt},
      {"[fe80::1%eth0]:4000", std::nullopt},
      {"[fe80::1]:4000", std::nullopt},
      {"169.254.1.1:4000", std::nullopt},
      {"224.0.0.1:4000", std::nullopt},
      {"255.255.255.255:4000", std::nullopt},
      {"0.0.0.0:4000", std::nullopt},
      {"[::]:4000", std::nullopt},
      {"[ff02::1]:4000", std::nullopt},
      {"2001:db8::5:4000", std::nullopt},
      {"[203.0.113.9]:4000", std::nullopt},
      {"[2001:db8::5:4000", std::nullopt},
      {"01.2.3.4:4000", std::nullopt},
      {std::string("1.2.3.4\0x:80", 11), std::nullopt},
      {":4000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Texts(resolveCandidateAddrs({c.text}));
    if (c.want) {
      EXPECT_EQ(got, std::vector<std::string>{*c.want});
    } else {
      // GoogleTest evaluates the streamed message only when the check fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(got.empty()) << got.front();
    }
  }
  // One address per text form, in input order.
  EXPECT_EQ(Texts(resolveCandidateAddrs(
                {"[::ffff:10.0.0.1]:4000", "203.0.113.9:1", "10.0.0.1:4000", " 203.0.113.9:1 "})),
            (std::vector<std::string>{"10.0.0.1:4000", "203.0.113.9:1"}));
}

TEST(Candidates, PublicFamilies) {
  struct Case {
    std::vector<std::string> list;
    int want;
  } cases[] = {
      {{"10.0.0.2:5000"}, 0},
      {{"100.64.1.1:5000"}, 0},
      {{"203.0.113.5:5000"}, PublicFamilyIPv4},
      {{"[2001:db8::5]:5000"}, PublicFamilyIPv6},
      {{"203.0.113.5:5000", "[2001:db8::5]:5000"}, PublicFamilyIPv4 | PublicFamilyIPv6},
      {{"[fd00::1]:5000"}, 0},
      {{"[::ffff:203.0.113.5]:5000"}, PublicFamilyIPv4},
      {{"203.0.113.5:0"}, 0},
      {{"127.0.0.1:5000", "192.168.1.2:5000", "172.16.0.1:5000"}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publicFamilies(c.list), c.want) << ::testing::PrintToString(c.list);
  }
}

TEST(Candidates, PublicIPv4Ranges) {
  struct Case {
    std::string address;
    bool public_v4;
  } cases[] = {
      {"8.8.8.8", true},          {"172.15.255.255", true},   {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.0", true},       {"100.63.255.255", true},
      {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"10.255.255.255", false},  {"11.0.0.0", true},         {"192.168.0.1", false},
      {"169.254.9.9", false},     {"224.0.0.1", false},       {"239.255.255.255", false},
      {"255.255.255.255", false}, {"0.0.0.0", false},         {"127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPublicIPv4(ip::make_address_v4(c.address)), c.public_v4) << c.address;
  }
  // 2000::/3 fixes the top three bits to 001, so first groups from 2000 to 3fff are inside while
  // 1fff and 4000 are the nearest outside.
  EXPECT_TRUE(IsPublicIPv6(ip::make_address_v6("2001:db8::1")));
  EXPECT_TRUE(IsPublicIPv6(ip::make_address_v6("3fff::1")));
  EXPECT_FALSE(IsPublicIPv6(ip::make_address_v6("4000::1")));
  EXPECT_FALSE(IsPublicIPv6(ip::make_address_v6("1fff::1")));
}

}  // namespace
}  // namespace murvane::p2p
