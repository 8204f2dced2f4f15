// Inside the tunnel: how a session socket moves datagrams. A session sends
// its frames in batches (datagramBatch: laid end to end in one buffer, each
// with its destination) and its reader takes in as many as the kernel holds
// per call, in one of three ways:
//
//   Single   one system call per datagram (sendto, recvfrom): the fallback
//            that works everywhere;
//   Batch    sendmmsg and recvmmsg, several datagrams per call;
//   Offload  Batch, and where the kernel has them UDP GSO on send (a run of
//            frames of one size to one peer goes as one message with
//            UDP_SEGMENT set to exactly that frame size) and UDP GRO on
//            receive (the kernel hands over a run of one flow's datagrams
//            as one buffer and tells the segment size, which the reader
//            splits again). A kernel that refuses either leaves Batch.
//
// Whatever the way, the peer sees the same datagrams in the same order, and
// the reader hands the session exactly one datagram per packet.
//
//   p2p::datagramBatch out;
//   auto room = out.Reserve(frameSize); /* seal into room */ out.Commit(n, peer);
//   sock->SendBatch(out); out.Clear();
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace murvane::p2p {

using udpEndpoint = boost::asio::ip::udp::endpoint;

enum class UDPBatching { Single, Batch, Offload };

// The way sockets use unless told otherwise: MURVANE_UDP_IO=single or
// =batch in the environment (read once per process) names a more modest
// one, for a kernel or a path that misbehaves and for comparisons;
// anything else is Offload.
[[nodiscard]] UDPBatching DefaultUDPBatching();

// What a socket's calls moved (tests check that a way was really taken;
// the benchmark reports it). Shared by every socket given the same one.
struct udpIOCounters {
  std::atomic<uint64_t> sendCalls{0};          // system calls that sent
  std::atomic<uint64_t> sentDatagrams{0};      // datagrams they took
  std::atomic<uint64_t> offloadedSends{0};     // messages with UDP_SEGMENT
  std::atomic<uint64_t> receiveCalls{0};       // system calls that read
  std::atomic<uint64_t> receivedDatagrams{0};  // datagrams they gave
  std::atomic<uint64_t> coalescedReceives{0};  // buffers the kernel coalesced
};

// Datagrams waiting to go out in as few calls as the socket allows. The
// buffer is allocated at the first Reserve and kept.
class datagramBatch {
 public:
  static constexpr size_t kMaxDatagrams = 128;
  static constexpr size_t kBytes = 160 * 1024;

  struct entry {
    uint32_t offset = 0;
    uint32_t length = 0;
    udpEndpoint to;
  };

  // Room for a datagram of n bytes at the end; empty when the batch has no
  // room for it (send and clear it first).
  [[nodiscard]] std::span<uint8_t> Reserve(size_t n);
  // The first n bytes of the room last reserved are a datagram to `to`.
  void Commit(size_t n, const udpEndpoint& to);
  void Clear();

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] const std::vector<entry>& entries() const { return entries_; }
  [[nodiscard]] std::span<const uint8_t> bytes(const entry& e) const {
    return {buf_.get() + e.offset, e.length};
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  std::vector<entry> entries_;
};

namespace internal {

// The segment count of one offloaded message: what the kernel allows, and
// what fits in one IP datagram.
[[nodiscard]] size_t MaxSegments(size_t segment);

// The state of one socket's batched I/O.
struct socketIO {
  UDPBatching mode = UDPBatching::Offload;
  std::atomic<bool> segmentOffload{true};   // UDP_SEGMENT not refused yet
  std::atomic<bool> receiveOffload{false};  // UDP_GRO on
  std::shared_ptr<udpIOCounters> counters;  // may be null
};

// Sends the batch on fd in the socket's way; the datagrams the socket
// took. A destination the socket cannot reach is skipped, as is a
// datagram the system refuses.
size_t SendDatagrams(int fd, bool ipv4Socket, socketIO& io, const datagramBatch& batch);

}  // namespace internal

}  // namespace murvane::p2p
