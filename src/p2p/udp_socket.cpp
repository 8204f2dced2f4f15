#include "p2p/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

namespace murvane::p2p {

namespace ip = boost::asio::ip;

namespace {

Error SystemError(const char* call, int err) {
  Error cause(std::string(call) + ": " + std::strerror(err));
  return Error::WithCause(ErrSocketUnavailable.message() + ": " + cause.message(),
                          Error::Join(ErrSocketUnavailable, cause));
}

// The address of a sockaddr as the tunnel reports it.
std::optional<udpEndpoint> FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return udpEndpoint(ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return NormalizeEndpoint(
        udpEndpoint(ip::address_v6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port)));
  }
  return std::nullopt;
}

// The sockaddr to send to from a socket of the given kind; nullopt when the
// socket cannot reach that family.
std::optional<std::pair<sockaddr_storage, socklen_t>> ToSockaddr(const udpEndpoint& to,
                                                                 bool ipv4Socket) {
  sockaddr_storage ss{};
  ip::address a = NormalizeAddress(to.address());
  if (ipv4Socket) {
    if (!a.is_v4()) {
      return std::nullopt;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(to.port());
    in->sin_addr.s_addr = htonl(a.to_v4().to_uint());
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  ip::address_v6 v6 = a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(to.port());
  auto bytes = v6.to_bytes();
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  in6->sin6_scope_id = static_cast<uint32_t>(v6.scope_id());
  return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
}

// One attempt with one family; the error names the failing call.
Result<std::pair<int, uint16_t>> OpenBound(const SocketCalls& calls, int family, int& err) {
  int fd = calls.socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return Fail(SystemError("socket", err));
  }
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
  return std::shared_ptr<UDPSocket>(new UDPSocket(fd, ipv4, port, calls.close));
}

UDPSocket::~UDPSocket() { Close(); }

bool UDPSocket::SendTo(std::span<const uint8_t> data, const udpEndpoint& to) {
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

Result<std::optional<udpPacket>> UDPSocket::ReceiveFor(std::chrono::milliseconds timeout,
                                                       size_t max, int wake) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) {
    return Fail("read udp: use of closed network connection");
  }
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
  int ready = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
  if (ready < 0) {
    if (errno == EINTR) {
      return std::optional<udpPacket>();
    }
    return Fail(std::string("poll: ") + std::strerror(errno));
  }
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

bool PacketQueue::Push(udpPacket packet) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return stopped_ || closed_ || packets_.size() < kCapacity; });
  if (stopped_ || closed_) {
    return false;
  }
  packets_.push_back(std::move(packet));
  WakeLocked();
  return true;
}

void PacketQueue::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  room_.notify_all();
}

void PacketQueue::Close() {
  std::lock_guard lock(mu_);
  ++closes_;
  closed_ = true;
  room_.notify_all();
  WakeLocked();
}

std::optional<udpPacket> PacketQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (packets_.empty()) {
    return std::nullopt;
  }
  udpPacket p = std::move(packets_.front());
  packets_.pop_front();
  room_.notify_one();
  return p;
}

bool PacketQueue::Finished() const {
  std::lock_guard lock(mu_);
  return closed_ && packets_.empty();
}

size_t PacketQueue::Size() const {
  std::lock_guard lock(mu_);
  return packets_.size();
}

int PacketQueue::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

bool PacketQueue::TryAcquire() {
  std::lock_guard lock(mu_);
  return closed_ || !packets_.empty();
}

void PacketQueue::Subscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void PacketQueue::Unsubscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  std::erase(waiters_, w);
}

void PacketQueue::WakeLocked() {
  for (const auto& w : waiters_) {
    w->Wake();
  }
}

namespace {

constexpr size_t kReadBuffer = 2048;

// What the reader thread and the stop function share.
struct ReaderState {
  std::shared_ptr<UDPSocket> sock;
  std::shared_ptr<PacketQueue> queue;
  int wake = -1;  // eventfd
  std::thread thread;
  std::once_flag stopped;

  void Run() {
    Bytes buf(kReadBuffer);
    for (;;) {
      pollfd fds[2] = {{sock->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      if (fds[1].revents != 0) {
        break;
      }
      if ((fds[0].revents & POLLNVAL) != 0) {
        break;
      }
      if (fds[0].revents == 0) {
        continue;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(sock->fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          continue;
        }
        // ICMP errors of earlier sends surface here on Linux; they do not
        // end the socket.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
          continue;
        }
        break;
      }
      if (n == 0) {
        continue;
      }
      auto from = FromSockaddr(ss, len);
      if (!from) {
        continue;
      }
      udpPacket p{Bytes(buf.begin(), buf.begin() + n), *from};
      if (!queue->Push(std::move(p))) {
        break;
      }
    }
    queue->Close();
  }

  void Stop() {
    std::call_once(stopped, [this] {
      uint64_t one = 1;
      ssize_t w;
      do {
        w = ::write(wake, &one, sizeof one);
      } while (w < 0 && errno == EINTR);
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
