/*
 * Opens the session's UDP socket, sends and receives on it, and runs the thread that feeds its
 * datagrams to a queue. bindTunedUDP tries IPv6 and then IPv4, and hands the descriptor to a
 * UDPSocket, which owns it until Close. Sends and reads hold the socket's lock shared and check
 * the descriptor first, while Close takes it exclusively. The reader thread polls the socket and
 * an eventfd, borrows slabs from the queue's pool, reads into them and pushes the batches.
 * Shutdown has a fixed order: signal, stop the queue, join the thread, then close the socket.
 */
#include "p2p/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "core/text.h"
#include "p2p/errors.h"
#include "p2p/sockaddr.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace murvane::p2p {

namespace ip = boost::asio::ip;

using internal::FromSockaddr;
using internal::ToSockaddr;

namespace {

// The joined errors let a caller match ErrSocketUnavailable with Is, while the message also names
// the call and the system's reason.
Error SystemError(const char* call, int err) {
  Error cause(std::string(call) + ": " + std::strerror(err));
  return Error::WithCause(ErrSocketUnavailable.message() + ": " + cause.message(),
                          Error::Join(ErrSocketUnavailable, cause));
}

// One attempt with one family; the error names the failing call.
Result<std::pair<int, uint16_t>> OpenBound(const SocketCalls& calls, int family, int& err) {
  // err receives the raw errno beside the worded error, because bindTunedUDP chooses its fallback
  // by number.
  int fd = calls.socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return Fail(SystemError("socket", err));
  }
  // errno is saved before close can overwrite it. The descriptor goes back through calls.close, so
  // a replaced close sees failed attempts too.
  auto fail = [&](const char* call) -> Result<std::pair<int, uint16_t>> {
    err = errno;
    calls.close(fd);
    return Fail(SystemError(call, err));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    // Dual-stack whatever the system's default (net.ipv6.bindv6only).
    int off = 0;
    // Has to come before bind: Linux refuses to change this option on a bound socket.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return fail("setsockopt");
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  // The port in ss is still zero from its initialization, which asks the system to pick one;
  // getsockname then tells which.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return fail("bind");
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return fail("getsockname");
  }
  auto bound = FromSockaddr(local, local_len);
  return std::pair{fd, static_cast<uint16_t>(bound ? bound->port() : 0)};
}

}  // namespace

ip::address NormalizeAddress(const ip::address& a) {
  // A dual-stack socket sees IPv4 peers in mapped form. Without this step such a peer would not
  // compare equal to its plain IPv4 endpoint.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

udpEndpoint NormalizeEndpoint(const udpEndpoint& e) {
  return udpEndpoint(NormalizeAddress(e.address()), e.port());
}

SocketCalls SystemSocketCalls() {
  return {[](int domain, int type, int protocol) { return ::socket(domain, type, protocol); },
          [](int fd) { return ::close(fd); }};
}

Result<std::shared_ptr<UDPSocket>> bindTunedUDP() { return bindTunedUDP(SystemSocketCalls()); }

Result<std::shared_ptr<UDPSocket>> bindTunedUDP(const SocketCalls& calls) {
  bool ipv4 = false;
  int err = 0;
  auto opened = OpenBound(calls, AF_INET6, err);
  if (!opened) {
    // A system without IPv6 refuses the family itself; anything else is a
    // real failure worth reporting.
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL && err != EPROTONOSUPPORT) {
      return Fail(opened.error());
    }
    // EADDRNOTAVAIL can come from bind, where the family exists but has no address to use.
    // OpenBound has closed that descriptor by then, so the second attempt starts with nothing left
    // open.
    opened = OpenBound(calls, AF_INET, err);
    if (!opened) {
      return Fail(opened.error());
    }
    ipv4 = true;
  }
  auto [fd, port] = *opened;
  int size = kSocketBufferBytes;
  // The kernel caps both at its maximum; a smaller buffer still works.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The constructor is private, which rules out make_shared. From here on the object owns fd and
  // closes it through calls.close.
  return std::shared_ptr<UDPSocket>(new UDPSocket(fd, ipv4, port, calls));
}

UDPSocket::~UDPSocket() { Close(); }

bool UDPSocket::SendTo(std::span<const uint8_t> data, const udpEndpoint& to) {
  // No address means the target cannot be expressed for this socket's family, such as an IPv6
  // target on an IPv4 socket.
  auto addr = ToSockaddr(to, ipv4_);
  if (!addr) {
    return false;
  }
  std::shared_lock lock(mu_);
  if (fd_ < 0) {
    return false;
  }
  ssize_t n;
  do {
    n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

size_t UDPSocket::SendBatch(const datagramBatch& batch) {
  // Held for the whole batch, so Close waits until its last datagram has been handed over.
  std::shared_lock lock(mu_);
  if (fd_ < 0) {
    return 0;
  }
  return internal::SendDatagrams(fd_, ipv4_, io_, batch);
}

Result<std::optional<udpPacket>> UDPSocket::ReceiveFor(std::chrono::milliseconds timeout,
                                                       size_t max, int wake) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) {
    return Fail("read udp: use of closed network connection");
  }
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
  // A negative timeout would make poll wait forever, hence the clamp to 0. The second entry is
  // left out when there is no wake descriptor.
  int ready = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
  if (ready < 0) {
    if (errno == EINTR) {
      return std::optional<udpPacket>();
    }
    return Fail(std::string("poll: ") + std::strerror(errno));
  }
  // Reading the eventfd resets its count, so that an old signal does not end the next wait at
  // once. A datagram that is ready at the same moment is still read and returned below.
  if (wake >= 0 && p[1].revents != 0) {
    uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
  }
  if (p[0].revents == 0) {
    return std::optional<udpPacket>();
  }
  Bytes buf(max);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n =
      ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    // The conditions Transient accepts in the reader's path. The caller gets nullopt here,
    // possibly well before the timeout has run out.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED ||
        errno == EHOSTUNREACH || errno == ENETUNREACH) {
      return std::optional<udpPacket>();
    }
    return Fail(std::string("read udp: ") + std::strerror(errno));
  }
  auto from = FromSockaddr(ss, len);
  if (!from) {
    return std::optional<udpPacket>();
  }
  buf.resize(static_cast<size_t>(n));
  return std::optional<udpPacket>(udpPacket{std::move(buf), *from});
}

void UDPSocket::Close() {
  // Waits for sends and reads in progress. Setting fd_ to -1 afterwards makes the destructor's own
  // Close harmless.
  std::unique_lock lock(mu_);
  if (fd_ < 0) {
    return;
  }
  close_(fd_);
  fd_ = -1;
}

bool UDPSocket::closed() const {
  std::shared_lock lock(mu_);
  return fd_ < 0;
}

namespace {

// What the reader thread and the stop function share.
struct ReaderState {
  std::shared_ptr<UDPSocket> sock;
  std::shared_ptr<PacketQueue> queue;
  int wake = -1;  // eventfd
  std::thread thread;
  std::once_flag stopped;

  void Run() {
    std::vector<std::shared_ptr<recvSlab>> slabs;
    std::vector<udpBatch> batches;
    for (;;) {
      pollfd fds[2] = {{sock->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      // Looked at before the socket, so a stop wins over datagrams still waiting there.
      if (fds[1].revents != 0) {
        break;
      }
      if ((fds[0].revents & POLLNVAL) != 0) {
        break;
      }
      if (fds[0].revents == 0) {
        continue;
      }
      // Slabs are taken once data is known to be there; an idle reader holds none of the pool's
      // buffers.
      if (!TakeSlabs(slabs)) {
        break;
      }
      batches.clear();
      if (auto st = sock->ReceiveBatches(slabs, batches); !st) {
        break;
      }
      slabs.clear();  // what was not read into goes back to the pool
      bool refused = false;
      for (udpBatch& b : batches) {
        // A read that gave little is copied out, so that a trickle of
        // small datagrams never holds the pool's buffers.
        if (b.payloadBytes() < slabPool::kSlabBytes / 4) {
          b = b.Compacted();
        }
        // Blocks while the queue is full; false means that the queue takes no more, and the rest
        // of the batches is dropped.
        if (!queue->PushBatch(std::move(b))) {
          refused = true;
          break;
        }
      }
      if (refused) {
        break;
      }
    }
    // The single way out of the loop, reached from each break, so the consumer learns of the end
    // whatever caused it.
    queue->Close();
  }

  // The first waits for a free buffer; the others only if at hand.
  bool TakeSlabs(std::vector<std::shared_ptr<recvSlab>>& slabs) {
    auto first = queue->pool()->Acquire();
    if (!first) {
      return false;
    }
    slabs.push_back(std::move(first));
    // Runs for extra slabs with receive offload on; otherwise slabsPerRead is 1 and the first one
    // suffices.
    while (slabs.size() < sock->slabsPerRead()) {
      auto more = queue->pool()->TryAcquire();
      if (!more) {
        break;
      }
      slabs.push_back(std::move(more));
    }
    return true;
  }

  void Stop() {
    // call_once also makes a second caller wait until the first has finished, so the socket is
    // closed when either returns.
    std::call_once(stopped, [this] {
      uint64_t one = 1;
      ssize_t w;
      do {
        w = ::write(wake, &one, sizeof one);
      } while (w < 0 && errno == EINTR);
      // The eventfd wakes a reader in poll, this one a reader waiting on the queue; both are
      // needed before the join. Closing the descriptors comes after it, so that the thread never
      // polls a number that was closed and reused.
      queue->Stop();
      if (thread.joinable()) {
        thread.join();
      }
      sock->Close();
      ::close(wake);
      wake = -1;
    });
  }
};

}  // namespace

UDPReader startUDPReader(std::shared_ptr<UDPSocket> sock) {
  auto state = std::make_shared<ReaderState>();
  state->sock = std::move(sock);
  state->queue = std::make_shared<PacketQueue>();
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0 || state->sock->fd() < 0) {
    // Without a stop signal (or a socket) there is nothing to read: the
    // consumer sees a closed queue at once.
    state->queue->Close();
  } else {
    // Before the thread starts, so that nothing the peer sends from now on
    // misses it.
    state->sock->EnableReceiveOffload();
    // The thread's raw pointer does not keep the state alive. The stop function's shared_ptr does,
    // and calling it joins the thread before the state can go.
    state->thread = std::thread([raw = state.get()] { raw->Run(); });
  }
  return {state->queue, [state] { state->Stop(); }};
}

std::vector<std::string> mergeCandidates(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  out.reserve(a.size() + b.size());
  for (const auto* list : {&a, &b}) {
    for (const std::string& entry : *list) {
      std::string_view t = TrimSpace(entry);
      // Compared after trimming, so " b " in one list and "b" in the other count as one; the first
      // occurrence sets the position.
      if (t.empty() || seen.count(t) != 0) {
        continue;
      }
      out.emplace_back(t);
      seen.insert(t);
    }
  }
  return out;
}

}  // namespace murvane::p2p
