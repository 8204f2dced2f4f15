// The one UDP socket of a tunnel session, the task that reads it, and the
// candidate lists around it.
//
// bindTunedUDP opens a socket on the unspecified address with a port the
// system picks: dual-stack IPv6 (IPV6_V6ONLY off, set explicitly) when the
// system has IPv6, else IPv4 only; 4 MiB buffers each way where the system
// allows (Linux caps them at rmem_max/wmem_max; a refusal is ignored). An
// IPv4-mapped address (::ffff:a.b.c.d) is always reported as plain IPv4, and
// IPv4 targets are sent in mapped form on a dual-stack socket.
//
// Sends of one datagram go out at once (SendTo); a session's batches of
// frames go in as few calls as the socket's way allows (SendBatch; the ways
// are those of udp_io.h, chosen per socket by SocketCalls::batching).
//
// startUDPReader starts the socket's only reader once STUN is done (and
// only then asks the kernel to coalesce, so that STUN reads one answer at a
// time): it polls the socket and an eventfd, reads as many datagrams as are
// there into buffers of the session's pool (empty ones and ones without a
// source are dropped, longer ones cut at 2048 bytes) and queues them, at
// most 1024 at once; when the queue is full it waits for room or the stop
// signal: no datagram is dropped for lack of room. The stop function may be
// called any number of times from any thread: the first call signals the
// eventfd, waits for the reader to leave and then closes the socket; the
// reader closes the queue exactly once on its way out, whatever ended it.
//
//   auto sock = p2p::bindTunedUDP();
//   if (!sock) return Fail(sock.error());          // matches ErrSocketUnavailable
//   auto reader = p2p::startUDPReader(*sock);
//   WaitAny({&ctx.Done(), reader.queue.get()}); while (auto d = reader.queue->Next()) ...
//   reader.stop();
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/encoding.h"
#include "core/result.h"
#include "core/signals.h"
#include "p2p/packet_queue.h"
#include "p2p/udp_io.h"

namespace murvane::p2p {

// a.b.c.d for ::ffff:a.b.c.d; every other address unchanged.
[[nodiscard]] boost::asio::ip::address NormalizeAddress(const boost::asio::ip::address& a);
[[nodiscard]] udpEndpoint NormalizeEndpoint(const udpEndpoint& e);

// The system calls of a socket's life that tests replace (a failing
// socket(), a counting close(), a way of moving datagrams, counters of
// what moved). The defaults are the C library's and DefaultUDPBatching().
struct SocketCalls {
  std::function<int(int domain, int type, int protocol)> socket;
  std::function<int(int fd)> close;
  UDPBatching batching = DefaultUDPBatching();
  std::shared_ptr<udpIOCounters> counters{};
};
[[nodiscard]] SocketCalls SystemSocketCalls();

class UDPSocket {
 public:
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Bound to the unspecified IPv4 address (no IPv6 on this system).
  [[nodiscard]] bool boundIPv4() const { return ipv4_; }
  // The port the system chose.
  [[nodiscard]] uint16_t localPort() const { return port_; }

  // The way this socket moves datagrams.
  [[nodiscard]] UDPBatching batching() const { return io_.mode; }

  // Sends one datagram; true when the socket took all of it.
  [[nodiscard]] bool SendTo(std::span<const uint8_t> data, const udpEndpoint& to);
  // Sends a batch in this socket's way; the datagrams the socket took.
  size_t SendBatch(const datagramBatch& batch);
  // Waits up to timeout (real time) for one datagram of at most max bytes
  // and reads it: nullopt when none came in time, or when wake (an eventfd,
  // -1 for none) was signalled first (it is drained then); an error when the
  // read itself failed. Only before the reader starts.
  [[nodiscard]] Result<std::optional<udpPacket>> ReceiveFor(std::chrono::milliseconds timeout,
                                                            size_t max, int wake = -1);
  // Closes the descriptor once; later calls and sends do nothing.
  void Close();
  [[nodiscard]] bool closed() const;

  // The descriptor, for the reader's poll (-1 once closed).
  [[nodiscard]] int fd() const { return fd_; }

  // The reader's side, from its thread only. Asks the kernel to coalesce
  // (Offload only; a refusal leaves single datagrams).
  void EnableReceiveOffload();
  // Reads what is there without waiting into slabs (all of them only when
  // the kernel coalesces; else the first) and appends one batch per slab
  // read into; an error when the read itself failed.
  [[nodiscard]] Status ReceiveBatches(std::span<std::shared_ptr<recvSlab>> slabs,
                                      std::vector<udpBatch>& out);
  // How many slabs one ReceiveBatches call can fill.
  [[nodiscard]] size_t slabsPerRead() const;

 private:
  friend Result<std::shared_ptr<UDPSocket>> bindTunedUDP(const SocketCalls& calls);
  UDPSocket(int fd, bool ipv4, uint16_t port, const SocketCalls& calls)
      : fd_(fd), ipv4_(ipv4), port_(port), close_(calls.close) {
    io_.mode = calls.batching;
    io_.counters = calls.counters;
  }

  // Sends hold it shared; Close holds it exclusively, so that no send ever
  // writes to a descriptor number that was closed and reused.
  mutable std::shared_mutex mu_;
  int fd_;
  bool ipv4_;
  uint16_t port_;
  std::function<int(int)> close_;
  internal::socketIO io_;
};

inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// See above. Fails with "P2P UDP 套接字不可用: <call>: <system text>",
// matching ErrSocketUnavailable.
[[nodiscard]] Result<std::shared_ptr<UDPSocket>> bindTunedUDP();
[[nodiscard]] Result<std::shared_ptr<UDPSocket>> bindTunedUDP(const SocketCalls& calls);

struct UDPReader {
  std::shared_ptr<PacketQueue> queue;
  // Safe to call any number of times from any thread but the reader's.
  std::function<void()> stop;
};

// Starts the reader on sock (see above).
[[nodiscard]] UDPReader startUDPReader(std::shared_ptr<UDPSocket> sock);

// The entries of a, then those of b, trimmed, without empty or repeated ones.
[[nodiscard]] std::vector<std::string> mergeCandidates(const std::vector<std::string>& a,
                                                       const std::vector<std::string>& b);

}  // namespace murvane::p2p
