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
// startUDPReader starts the socket's only reader once STUN is done: it polls
// the socket and an eventfd, copies each datagram (empty ones and ones
// without a source are dropped) into a queue of 1024 and, when the queue is
// full, waits for room or the stop signal: no datagram is dropped for lack
// of room. The stop function may be called any number of times from any
// thread: the first call signals the eventfd, waits for the reader to leave
// and then closes the socket; the reader closes the queue exactly once on
// its way out, whatever ended it.
//
//   auto sock = p2p::bindTunedUDP();
//   if (!sock) return Fail(sock.error());          // matches ErrSocketUnavailable
//   auto reader = p2p::startUDPReader(*sock);
//   WaitAny({&ctx.Done(), reader.queue.get()}); while (auto p = reader.queue->TryPop()) ...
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

namespace murvane::p2p {

using udpEndpoint = boost::asio::ip::udp::endpoint;

// a.b.c.d for ::ffff:a.b.c.d; every other address unchanged.
[[nodiscard]] boost::asio::ip::address NormalizeAddress(const boost::asio::ip::address& a);
[[nodiscard]] udpEndpoint NormalizeEndpoint(const udpEndpoint& e);

// One received datagram: exactly its bytes, and its (normalised) source.
struct udpPacket {
  Bytes data;
  udpEndpoint addr;
};

// The system calls of a socket's life that tests replace (a failing
// socket(), a counting close()). The defaults are the C library's.
struct SocketCalls {
  std::function<int(int domain, int type, int protocol)> socket;
  std::function<int(int fd)> close;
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

  // Sends one datagram; true when the socket took all of it.
  [[nodiscard]] bool SendTo(std::span<const uint8_t> data, const udpEndpoint& to);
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

 private:
  friend Result<std::shared_ptr<UDPSocket>> bindTunedUDP(const SocketCalls& calls);
  UDPSocket(int fd, bool ipv4, uint16_t port, std::function<int(int)> close)
      : fd_(fd), ipv4_(ipv4), port_(port), close_(std::move(close)) {}

  // Sends hold it shared; Close holds it exclusively, so that no send ever
  // writes to a descriptor number that was closed and reused.
  mutable std::shared_mutex mu_;
  int fd_;
  bool ipv4_;
  uint16_t port_;
  std::function<int(int)> close_;
};

inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// See above. Fails with "P2P UDP 套接字不可用: <call>: <system text>",
// matching ErrSocketUnavailable.
[[nodiscard]] Result<std::shared_ptr<UDPSocket>> bindTunedUDP();
[[nodiscard]] Result<std::shared_ptr<UDPSocket>> bindTunedUDP(const SocketCalls& calls);

// The reader's queue: filled by the reader, drained by one session loop,
// which waits on it with WaitAny (ready while a packet is queued or once it
// is closed).
class PacketQueue final : public Waitable {
 public:
  static constexpr size_t kCapacity = 1024;

  // Reader side. Waits for room; false once Stop was called.
  bool Push(udpPacket packet);
  // Ends every wait of Push for good.
  void Stop();
  // No packets after those already queued.
  void Close();

  // Consumer side.
  [[nodiscard]] std::optional<udpPacket> TryPop();
  // Closed and drained: the socket is gone.
  [[nodiscard]] bool Finished() const;
  [[nodiscard]] size_t Size() const;
  // How often Close ran (tests of the once-only close).
  [[nodiscard]] int Closes() const;

  bool TryAcquire() override;
  void Subscribe(const std::shared_ptr<internal::Waiter>& w) override;
  void Unsubscribe(const std::shared_ptr<internal::Waiter>& w) override;

 private:
  void WakeLocked();

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<udpPacket> packets_;
  bool stopped_ = false;
  bool closed_ = false;
  int closes_ = 0;
  std::vector<std::shared_ptr<internal::Waiter>> waiters_;
};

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
