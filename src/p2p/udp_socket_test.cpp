// The session socket and its reader on real sockets over loopback.
#include "p2p/udp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/errors.h"

namespace murvane::p2p {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;

udpEndpoint Loopback4(uint16_t port) { return {ip::address_v4::loopback(), port}; }

// Waits in real time for pred.
bool Eventually(const std::function<bool()>& pred, milliseconds limit = milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // pred runs again after each sleep before the deadline is looked at, so a condition met during
  // the last sleep still counts. It may be called many times and may collect results as it goes.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

TEST(BindTunedUDPTest, AFailingSystemCallIsTheSocketReason) {
  SocketCalls calls = SystemSocketCalls();
  // EMFILE is not one of the errors that lead to the IPv4 attempt, so the first failure is the one
  // reported.
  calls.socket = [](int, int, int) {
    errno = EMFILE;
    return -1;
  };
  auto sock = bindTunedUDP(calls);
  ASSERT_FALSE(sock);
  EXPECT_TRUE(sock.error().Is(ErrSocketUnavailable));
  EXPECT_EQ(sock.error().message(),
            std::string("P2P UDP 套接字不可用: socket: ") + std::strerror(EMFILE));
  // The reason shown for the failure is the bare sentinel text, without the call and the system's
  // wording.
  EXPECT_EQ(FailureReason(sock.error()), "P2P UDP 套接字不可用");
}

TEST(BindTunedUDPTest, WithoutIPv6ItFallsBackToIPv4) {
  SocketCalls calls = SystemSocketCalls();
  calls.socket = [](int domain, int type, int protocol) {
    // Just the IPv6 family is refused; the second attempt gets a real socket, whose bind and port
    // are then checked.
    if (domain == AF_INET6) {
      errno = EAFNOSUPPORT;
      return -1;
    }
    return ::socket(domain, type, protocol);
  };
  auto sock = bindTunedUDP(calls);
  ASSERT_TRUE(sock) << sock.error().message();
  EXPECT_TRUE((*sock)->boundIPv4());
  EXPECT_GT((*sock)->localPort(), 0);
  // An IPv6 target cannot be reached from it.
  EXPECT_FALSE((*sock)->SendTo(AsBytes("x"), {ip::address_v6::loopback(), 9}));
}

TEST(BindTunedUDPTest, DualStackReportsIPv4SourcesAsIPv4) {
  auto a = bindTunedUDP();
  auto b = bindTunedUDP();
  ASSERT_TRUE(a && b);
  // This check and the send to the IPv6 loopback below need a machine with IPv6.
  EXPECT_FALSE((*a)->boundIPv4());
  ASSERT_TRUE((*a)->SendTo(AsBytes("over v4"), Loopback4((*b)->localPort())));
  auto got = (*b)->ReceiveFor(milliseconds(2000), 1500);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string((*got)->data.begin(), (*got)->data.end()), "over v4");
  EXPECT_TRUE((*got)->addr.address().is_v4());
  // The whole endpoint is compared, so a source left in mapped form would fail here even with the
  // right port.
  EXPECT_EQ((*got)->addr, Loopback4((*a)->localPort()));

  ASSERT_TRUE((*a)->SendTo(AsBytes("over v6"), {ip::address_v6::loopback(), (*b)->localPort()}));
  got = (*b)->ReceiveFor(milliseconds(2000), 1500);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->addr, udpEndpoint(ip::address_v6::loopback(), (*a)->localPort()));

  // A mapped target goes out as IPv4 too.
  udpEndpoint mapped(ip::make_address("::ffff:127.0.0.1"), (*b)->localPort());
  ASSERT_TRUE((*a)->SendTo(AsBytes("mapped"), mapped));
  got = (*b)->ReceiveFor(milliseconds(2000), 1500);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->addr, Loopback4((*a)->localPort()));
}

TEST(NormalizeTest, MappedAddressesAreIPv4) {
  EXPECT_EQ(NormalizeAddress(ip::make_address("::ffff:10.0.0.1")), ip::make_address("10.0.0.1"));
  EXPECT_EQ(NormalizeAddress(ip::make_address("2001:db8::1")), ip::make_address("2001:db8::1"));
  EXPECT_EQ(NormalizeEndpoint({ip::make_address("::ffff:203.0.113.9"), 4000}),
            udpEndpoint(ip::make_address("203.0.113.9"), 4000));
}

TEST(UDPReaderTest, QueuesExactDatagramsAndNeverAnEmptyOne) {
  auto sock = bindTunedUDP();
  auto peer = bindTunedUDP();
  ASSERT_TRUE(sock && peer);
  UDPReader reader = startUDPReader(*sock);
  const udpEndpoint to = Loopback4((*sock)->localPort());
  // Sent first on purpose: had the reader queued the empty datagram, it would be popped in place
  // of "one".
  ASSERT_TRUE((*peer)->SendTo({}, to));
  ASSERT_TRUE((*peer)->SendTo(AsBytes("one"), to));
  Bytes big(1400, 0xab);
  ASSERT_TRUE((*peer)->SendTo(big, to));
  ASSERT_TRUE(Eventually([&] { return reader.queue->Size() >= 2; }));
  auto first = reader.queue->TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "one");
  EXPECT_EQ(first->addr, Loopback4((*peer)->localPort()));
  auto second = reader.queue->TryPop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, big);
  // Capacity equal to size shows that a popped packet owns an exact buffer rather than a whole
  // 2048-byte region.
  EXPECT_EQ(second->data.capacity(), big.size());
  EXPECT_FALSE(reader.queue->TryPop());
  reader.stop();
  // Finished needs both the reader gone and the queue drained, which the pops above took care of.
  EXPECT_TRUE(reader.queue->Finished());
}

TEST(UDPReaderTest, StopTwiceWhileTheReaderWaitsOnAFullQueueClosesEverythingOnce) {
  std::mutex mu;
  std::map<int, int> closes;
  SocketCalls calls = SystemSocketCalls();
  // Counts closes per descriptor number. The lock is needed because the socket may be closed from
  // either of the threads that call stop. The reader's eventfd does not pass through here.
  calls.close = [&](int fd) {
    {
      std::lock_guard lock(mu);
      ++closes[fd];
    }
    return ::close(fd);
  };
  auto sock = bindTunedUDP(calls);
  auto peer = bindTunedUDP();
  ASSERT_TRUE(sock && peer);
  // Kept now, as fd() gives -1 once the socket is closed.
  const int fd = (*sock)->fd();
  UDPReader reader = startUDPReader(*sock);
  const udpEndpoint to = Loopback4((*sock)->localPort());
  // Paced, so that the kernel's buffer never overflows before the queue is
  // full.
  for (int i = 0; i < 1100 && reader.queue->Size() < PacketQueue::kCapacity; ++i) {
    // The payload is the send index, which the drain at the end uses to check order.
    uint32_t n = static_cast<uint32_t>(i);
    ASSERT_TRUE((*peer)->SendTo(std::span(reinterpret_cast<const uint8_t*>(&n), 4), to));
    // After sends 64, 128 and so on the loop waits for the reader to catch up. The second
    // condition is needed near the end, where the count sent passes what the queue can hold.
    if (i % 64 == 63) {
      ASSERT_TRUE(Eventually([&] {
        return reader.queue->Size() >= static_cast<size_t>(i + 1) ||
               reader.queue->Size() == PacketQueue::kCapacity;
      }));
    }
  }
  for (int i = 0; i < 32; ++i) {
    // Extra datagrams beyond the full queue keep the reader waiting for room. 5000 lies outside
    // the indexes sent above, so one that slipped in among them would show in the drain.
    uint32_t n = 5000;
    (void)(*peer)->SendTo(std::span(reinterpret_cast<const uint8_t*>(&n), 4), to);
  }
  ASSERT_TRUE(Eventually([&] { return reader.queue->Size() == PacketQueue::kCapacity; }));
  // Gives a reader that ignored the limit time to overfill the queue before the size is checked
  // again.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(reader.queue->Size(), PacketQueue::kCapacity);

  // Two concurrent calls: whichever comes second must wait for the first, so after the join the
  // shutdown is complete for both.
  std::thread other([&] { reader.stop(); });
  reader.stop();
  other.join();
  EXPECT_EQ(reader.queue->Closes(), 1);
  EXPECT_TRUE((*sock)->closed());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(closes[fd], 1);
  }
  // What was queued stays readable, in order; then the queue says so.
  size_t drained = 0;
  while (auto p = reader.queue->TryPop()) {
    uint32_t n = 0;
    std::memcpy(&n, p->data.data(), 4);
    // Stopping must neither lose nor reorder what was queued: the payloads run from 0 up to one
    // less than the capacity.
    EXPECT_EQ(n, drained);
    ++drained;
  }
  EXPECT_EQ(drained, PacketQueue::kCapacity);
  EXPECT_TRUE(reader.queue->Finished());
  // A call long after the shutdown does nothing more, and the queue's close count stays at 1.
  reader.stop();
  EXPECT_EQ(reader.queue->Closes(), 1);
}

// Runs of full frames, each ended by a shorter one, small ones between
// and a datagram too long for any frame: every way of moving them gives
// the reader the same datagrams in the same order, and really is the way
// it says (one call per datagram, several, or segmented by the kernel).
TEST(UDPBatchingTest, EveryWayDeliversTheSameDatagramsInOrder) {
  struct Case {
    const char* name;
    UDPBatching way;
  };
  const std::vector<Case> cases = {{"single calls", UDPBatching::Single},
                                   {"several per call", UDPBatching::Batch},
                                   {"kernel offload", UDPBatching::Offload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counters = std::make_shared<udpIOCounters>();
    SocketCalls calls = SystemSocketCalls();
    calls.batching = c.way;
    // Both sockets share one set of counters. That stays readable because tx only sends and rx
    // only receives, and the two directions have separate fields.
    calls.counters = counters;
    auto tx = bindTunedUDP(calls);
    auto rx = bindTunedUDP(calls);
    ASSERT_TRUE(tx && rx);
    EXPECT_EQ((*tx)->batching(), c.way);
    UDPReader reader = startUDPReader(*rx);
    const udpEndpoint to = Loopback4((*rx)->localPort());

    std::vector<Bytes> want;
    datagramBatch batch;
    for (size_t i = 0; i < 300; ++i) {
      // Index 5 gives 72 bytes, 49 gives 700, and 6 to 41 are a run of 36 full frames. Such runs
      // are what segmentation can merge, and the odd sizes between them force it to start anew.
      size_t size = i % 50 == 49 ? 700 : i % 37 == 5 ? 72 : 1232;
      if (i == 150) size = 3000;  // cut at 2048 on the way in
      Bytes d(size, static_cast<uint8_t>(i));
      // The fill byte repeats after 256 datagrams, so the first byte carries the high part of the
      // index: 0 and 256 are both filled with 0 but start with 0 and 1.
      d[0] = static_cast<uint8_t>(i >> 8);
      auto room = batch.Reserve(d.size());
      // A batch holds at most 128 datagrams, so 300 of them take at least three. A full one is
      // sent and cleared before the room is asked for again.
      if (room.empty()) {
        ASSERT_EQ((*tx)->SendBatch(batch), batch.size());
        batch.Clear();
        room = batch.Reserve(d.size());
      }
      ASSERT_EQ(room.size(), d.size());
      std::memcpy(room.data(), d.data(), d.size());
      batch.Commit(d.size(), to);
      // Done after Commit: the full 3000 bytes are sent, and the expectation is what the reader's
      // 2048-byte limit leaves of them.
      if (d.size() > 2048) d.resize(2048);
      want.push_back(std::move(d));
    }
    ASSERT_EQ((*tx)->SendBatch(batch), batch.size());

    std::vector<Bytes> got;
    // The condition drains the queue itself, and got keeps growing from one call to the next until
    // all 300 are in.
    ASSERT_TRUE(Eventually([&] {
      while (auto d = reader.queue->Next()) got.emplace_back(d->data.begin(), d->data.end());
      return got.size() >= want.size();
    }));
    EXPECT_EQ(got, want);
    EXPECT_EQ(counters->sentDatagrams.load(), want.size());
    EXPECT_EQ(counters->receivedDatagrams.load(), want.size());
    switch (c.way) {
      case UDPBatching::Single:
        EXPECT_EQ(counters->sendCalls.load(), want.size());
        // At least, not exactly: a read that finds the socket empty counts as a call too.
        EXPECT_GE(counters->receiveCalls.load(), want.size());
        break;
      case UDPBatching::Batch:
        // Fewer than 30 calls for 300 datagrams. The bound on receive calls is looser, because the
        // reader may wake while datagrams are still arriving and take a few at a time.
        EXPECT_LT(counters->sendCalls.load(), want.size() / 10);
        EXPECT_LT(counters->receiveCalls.load(), want.size());
        EXPECT_EQ(counters->offloadedSends.load(), 0u);
        EXPECT_EQ(counters->coalescedReceives.load(), 0u);
        break;
      case UDPBatching::Offload:
        // Loopback hands a segmented send to a coalescing reader whole.
        EXPECT_GT(counters->offloadedSends.load(), 0u);
        EXPECT_GT(counters->coalescedReceives.load(), 0u);
        // A coalesced buffer carries many datagrams, so the tight bound holds for the reader as
        // well.
        EXPECT_LT(counters->receiveCalls.load(), want.size() / 10);
        break;
    }
    reader.stop();
  }
}

TEST(MergeCandidatesTest, Table) {
  struct Case {
    std::vector<std::string> a, b, want;
  };
  // The rows cover a repeat across lists after trimming, empty input, entries of nothing but
  // blanks, and a repeat within one list together with a padded copy in the other.
  const std::vector<Case> cases = {
      {{"a", " b "}, {"b", "", "c"}, {"a", "b", "c"}},
      {{}, {}, {}},
      {{"  ", "\t"}, {"x:1"}, {"x:1"}},
      {{"1.2.3.4:5", "1.2.3.4:5"}, {" 1.2.3.4:5"}, {"1.2.3.4:5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeCandidates(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace murvane::p2p
