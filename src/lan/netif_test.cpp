/*
 * Checks the LAN address helpers against fixed inputs: which adapter names and IPv4 addresses
 * count, how an address is read from a socket structure, how candidates are scored and ordered,
 * and how ports are joined. Interface lists are built by hand and passed to listLocalIPv4sFrom, so
 * the expected order does not depend on the adapters of the machine that runs the tests.
 */
#include "lan/netif.h"

#include <netinet/in.h>

#include <cstring>

#include <gtest/gtest.h>

namespace murvane::lan {
namespace {

IPv4 IP(std::string_view text) { return ParseIPv4(text).value(); }

TEST(NetifTest, VirtualAdapterNames) {
  struct Case {
    std::string_view name;
    bool virtualAdapter;
  };
  // The first name carries blanks on both sides, so the match must not depend on exact spacing.
  for (const auto& c : std::vector<Case>{{"  vEthernet (WSL)  ", true},
                                         {"Docker Desktop", true},
                                         {"Tailscale", true},
                                         {"br-1a2b3c", true},
                                         {"virbr0", true},
                                         {"wg0", true},
                                         {"Wi-Fi", false},
                                         {"eth0", false},
                                         {"enp3s0", false}}) {
    EXPECT_EQ(isVirtualAdapterName(c.name), c.virtualAdapter) << c.name;
  }
}

TEST(NetifTest, UsableAddresses) {
  for (auto bad : {"169.254.10.1", "127.0.0.2", "198.18.0.1", "198.19.255.1", "224.0.0.251",
                   "239.1.2.3", "0.0.0.0"}) {
    EXPECT_FALSE(isUsableLANIPv4(IP(bad))) << bad;
  }
  for (auto good : {"192.168.1.20", "10.0.0.5", "8.8.4.4", "198.20.0.1"}) {
    EXPECT_TRUE(isUsableLANIPv4(IP(good))) << good;
  }
  EXPECT_TRUE(isPrivateRFC1918(IP("172.31.0.1")));
  EXPECT_FALSE(isPrivateRFC1918(IP("172.32.0.1")));
}

TEST(NetifTest, ExtractsMappedIPv4) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // Ten zero bytes and then two 0xff bytes mark an IPv4-mapped address; the last four bytes hold
  // the IPv4 one.
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  std::memcpy(&in6.sin6_addr, mapped, 16);
  auto ip = extractIPv4(reinterpret_cast<sockaddr*>(&in6));
  ASSERT_TRUE(ip);
  EXPECT_EQ(FormatIPv4(*ip), "10.1.2.3");
  mapped[10] = 0;  // a plain IPv6 address has no IPv4
  std::memcpy(&in6.sin6_addr, mapped, 16);
  EXPECT_FALSE(extractIPv4(reinterpret_cast<sockaddr*>(&in6)));
}

TEST(NetifTest, ScoresAndOrder) {
  EXPECT_EQ(scoreInterfaceAndIP("Wi-Fi", IP("192.168.1.20"), "192.168.1.20"), 190);
  EXPECT_EQ(scoreInterfaceAndIP("Ethernet", IP("10.0.0.5"), "192.168.1.20"), 80);
  EXPECT_EQ(scoreInterfaceAndIP("wlp2s0", IP("8.8.4.4"), ""), 50);  // Linux form of Wi-Fi
  EXPECT_EQ(scoreInterfaceAndIP("mystery", IP("8.8.4.4"), ""), 0);

  std::vector<InterfaceAddrs> ifs = {
      {"lo", true, true, false, {IP("127.0.0.1")}, {IP("255.0.0.0")}},
      {"docker0", true, false, false, {IP("172.17.0.1")}, {IP("255.255.0.0")}},
      {"down0", false, false, false, {IP("192.168.9.9")}, {IP("255.255.255.0")}},
      {"ppp0", true, false, true, {IP("10.64.0.2")}, {IP("255.255.255.255")}},
      {"x1",
       true,
       false,
       false,
       {IP("10.0.0.5"), IP("169.254.1.1")},
       {IP("255.0.0.0"), IP("255.255.0.0")}},
      {"x2",
       true,
       false,
       false,
       {IP("10.0.0.12"), IP("10.0.0.5")},
       {IP("255.0.0.0"), IP("255.0.0.0")}},
      {"Wi-Fi", true, false, false, {IP("192.168.1.20")}, {IP("255.255.255.0")}},
      {"pub", true, false, false, {IP("8.8.4.4")}, {IP("255.255.255.0")}},
  };
  // 10.0.0.12 sorts before 10.0.0.5 (byte-wise); 10.0.0.5 is listed once.
  EXPECT_EQ(listLocalIPv4sFrom(ifs, "192.168.1.20"),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.12", "10.0.0.5", "8.8.4.4"}));
  // A preferred address that no interface lists is added with 100.
  EXPECT_EQ(listLocalIPv4sFrom(std::vector<InterfaceAddrs>{}, "10.9.9.9"),
            (std::vector<std::string>{"10.9.9.9"}));
  // No interface list at all behaves like an empty one: only a preferred address can appear.
  EXPECT_EQ(listLocalIPv4sFrom(std::nullopt, ""), std::vector<std::string>{});
  EXPECT_EQ(listLocalIPv4sFrom(std::nullopt, "10.1.1.1"), std::vector<std::string>{"10.1.1.1"});
}

TEST(NetifTest, JoinsPorts) {
  EXPECT_TRUE(LocalLANAddrs(0).empty());
  EXPECT_EQ(JoinHostPort({"192.168.1.20"}, 8443), std::vector<std::string>{"192.168.1.20:8443"});
  // An IPv6 host needs brackets, or its last group could not be told from the port.
  EXPECT_EQ(JoinHostPort({"fe80::1"}, 8443), std::vector<std::string>{"[fe80::1]:8443"});
  EXPECT_TRUE(JoinHostPort({"192.168.1.20"}, 0).empty());
}

}  // namespace
}  // namespace murvane::lan
