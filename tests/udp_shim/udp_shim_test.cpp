// The shim between two real sockets on 127.0.0.1: routing by learnt
// addresses, each impairment, its counters and its seed.
#include "udp_shim/udp_shim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace murvane::udpshim {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// One side: a socket on 127.0.0.1 that sends numbered datagrams.
class End {
 public:
  End() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~End() { ::close(fd_); }
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  void Send(uint16_t port, uint32_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    uint8_t b[4];
    std::memcpy(b, &n, 4);
    ASSERT_EQ(::sendto(fd_, b, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  }
  // The next datagram's number and source port, waiting up to wait.
  std::optional<std::pair<uint32_t, uint16_t>> Receive(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return std::nullopt;
    }
    uint8_t b[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != 4) {
      return std::nullopt;
    }
    uint32_t v = 0;
    std::memcpy(&v, b, 4);
    return std::pair{v, ntohs(from.sin_port)};
  }
  std::vector<uint32_t> Drain(milliseconds quiet) {
    std::vector<uint32_t> got;
    while (auto r = Receive(quiet)) {
      got.push_back(r->first);
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Both addresses learnt: the responder speaks first, then the initiator.
void Introduce(Shim& shim, End& initiator, End& responder) {
  initiator.Send(shim.Port(Side::Responder), 1000000);  // responder unknown: unroutable
  auto limit = Steady::now() + milliseconds(2000);
  while (shim.StatsTo(Side::Responder).unroutable == 0 && Steady::now() < limit) {
    ::usleep(1000);
  }
  responder.Send(shim.Port(Side::Initiator), 1000001);
  ASSERT_TRUE(initiator.Receive(milliseconds(2000)));
}

TEST(UdpShimTest, RoutesByLearntAddressesAndShowsThePeerAtItsCandidate) {
  auto shim = Shim::Start({});
  ASSERT_TRUE(shim) << shim.error().message();
  End initiator;
  End responder;
  initiator.Send((*shim)->Port(Side::Responder), 1);
  EXPECT_FALSE(responder.Receive(milliseconds(100)));
  responder.Send((*shim)->Port(Side::Initiator), 2);
  auto at_initiator = initiator.Receive(milliseconds(2000));
  ASSERT_TRUE(at_initiator);
  EXPECT_EQ(at_initiator->first, 2u);
  EXPECT_EQ(at_initiator->second, (*shim)->Port(Side::Responder));
  initiator.Send((*shim)->Port(Side::Responder), 3);
  auto at_responder = responder.Receive(milliseconds(2000));
  ASSERT_TRUE(at_responder);
  EXPECT_EQ(at_responder->first, 3u);
  EXPECT_EQ(at_responder->second, (*shim)->Port(Side::Initiator));
  EXPECT_EQ((*shim)->StatsTo(Side::Responder).unroutable, 1u);
  EXPECT_EQ((*shim)->StatsTo(Side::Responder).forwarded, 1u);
  EXPECT_EQ((*shim)->StatsTo(Side::Initiator).forwarded, 1u);
  EXPECT_EQ((*shim)->Candidate(Side::Initiator),
            "127.0.0.1:" + std::to_string((*shim)->Port(Side::Initiator)));
}

TEST(UdpShimTest, DropAndDuplicateAreCounted) {
  auto shim = Shim::Start({});
  ASSERT_TRUE(shim);
  End initiator;
  End responder;
  Introduce(**shim, initiator, responder);
  (*shim)->SetImpairment(Side::Responder, {.drop = 1.0});
  for (uint32_t i = 0; i < 20; ++i) initiator.Send((*shim)->Port(Side::Responder), i);
  EXPECT_TRUE(responder.Drain(milliseconds(100)).empty());
  EXPECT_EQ((*shim)->StatsTo(Side::Responder).dropped, 20u);

  (*shim)->SetImpairment(Side::Responder, {.duplicate = 1.0});
  for (uint32_t i = 0; i < 20; ++i) initiator.Send((*shim)->Port(Side::Responder), i);
  auto got = responder.Drain(milliseconds(200));
  EXPECT_EQ(got.size(), 40u);
  Stats s = (*shim)->StatsTo(Side::Responder);
  EXPECT_EQ(s.duplicated, 20u);
  EXPECT_EQ(s.forwarded, 40u);
}

TEST(UdpShimTest, DelayHoldsEveryDatagram) {
  auto shim = Shim::Start({});
  ASSERT_TRUE(shim);
  End initiator;
  End responder;
  Introduce(**shim, initiator, responder);
  (*shim)->SetImpairment(Side::Responder, {.delay = milliseconds(40)});
  auto sent = Steady::now();
  initiator.Send((*shim)->Port(Side::Responder), 7);
  auto got = responder.Receive(milliseconds(2000));
  ASSERT_TRUE(got);
  EXPECT_GE(Steady::now() - sent, milliseconds(40));
}

TEST(UdpShimTest, ReorderChangesTheOrderButLosesNothing) {
  auto shim = Shim::Start({.seed = 3});
  ASSERT_TRUE(shim);
  End initiator;
  End responder;
  Introduce(**shim, initiator, responder);
  (*shim)->SetImpairment(Side::Responder, {.reorder = 4});
  for (uint32_t i = 0; i < 200; ++i) initiator.Send((*shim)->Port(Side::Responder), i);
  auto got = responder.Drain(milliseconds(200));
  ASSERT_EQ(got.size(), 200u);
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
  std::sort(got.begin(), got.end());
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  EXPECT_GT((*shim)->StatsTo(Side::Responder).reordered, 0u);
}

// The same seed loses the same datagrams of the same sequence.
TEST(UdpShimTest, TheSeedFixesWhatIsLost) {
  auto run = [](uint64_t seed) {
    auto shim = Shim::Start({.seed = seed});
    EXPECT_TRUE(shim);
    End initiator;
    End responder;
    Introduce(**shim, initiator, responder);
    (*shim)->SetImpairment(Side::Responder, {.drop = 0.5});
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < 64; ++i) {
      initiator.Send((*shim)->Port(Side::Responder), i);
      if (auto r = responder.Receive(milliseconds(20))) got.push_back(r->first);
    }
    auto rest = responder.Drain(milliseconds(100));
    got.insert(got.end(), rest.begin(), rest.end());
    return got;
  };
  auto a = run(11);
  EXPECT_EQ(a, run(11));
  EXPECT_GT(a.size(), 8u);
  EXPECT_LT(a.size(), 56u);
}

}  // namespace
}  // namespace murvane::udpshim
