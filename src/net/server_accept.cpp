// Accepting connections: each is tuned for bulk transfer and counted against
// the server's caps: one over the cap of its remote address is closed at
// once; at the cap in all, the oldest connection that has not yet completed
// a request header is evicted for it (else it is closed). A shortage of
// descriptors or memory backs off instead of spinning; an ended connection
// gives its place back. Also the count of each address's requests in
// handlers.
#include "net/http_server_internal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>

namespace murvane::net {

namespace {

// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string HostPort(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  return addr.is_v6() ? "[" + host + "]:" + std::to_string(ep.port())
                      : host + ":" + std::to_string(ep.port());
}

}  // namespace

void HttpServer::Impl::Tune(tcp::socket& sock) const {
  int fd = sock.native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (options.socketBufferBytes > 0) {
    int size = options.socketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (options.keepAlivePeriod > Duration{0}) {
    int secs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(options.keepAlivePeriod).count());
    secs = std::max(secs, 1);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

void HttpServer::Impl::Accept() {
  auto self = shared_from_this();
  acceptor.async_accept(
      io, [self](const error_code& ec, tcp::socket sock) { self->OnAccept(ec, std::move(sock)); });
}

void HttpServer::Impl::OnAccept(const error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || shuttingDown.load()) {
    return;
  }
  if (ec) {
    if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
        ec.value() == ENOMEM) {
      // Out of descriptors or memory: the pending connection stays in the
      // backlog, so accepting again at once would only spin.
      auto self = shared_from_this();
      backoff.expires_after(kAcceptBackoff);
      backoff.async_wait([self](const error_code& wec) {
        if (!wec && !self->shuttingDown.load()) {
          self->Accept();
        }
      });
      return;
    }
    Accept();
    return;
  }
  error_code epErr;
  auto remote = sock.remote_endpoint(epErr);
  if (epErr) {
    Accept();
    return;
  }
  std::string hostPort = HostPort(remote);
  std::string peer = hostPort.substr(0, hostPort.rfind(':'));
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mu);
    size_t& fromPeer = perPeer[peer];
    bool admit = fromPeer < options.maxConnectionsPerPeer;
    if (admit && conns.size() - evicting >= options.maxConnections) {
      evicted = EvictOldestFresh();
      admit = evicted != nullptr;
    }
    if (!admit) {
      if (fromPeer == 0) {
        perPeer.erase(peer);
      }
      // Over a bound: closed at once, before any byte is read.
      error_code ignored;
      sock.close(ignored);
    } else {
      Tune(sock);
      conn = std::make_shared<Connection>(shared_from_this(), std::move(sock), hostPort, peer);
      ++fromPeer;
      conns.emplace(conn.get(), conn);
      auto& place = conn->place();
      place.freshAt = fresh.insert(fresh.end(), conn.get());
      place.fresh = true;
    }
  }
  if (evicted) {
    // Outside the lock: its end comes back through Ended.
    evicted->Kill();
  }
  if (conn) {
    changed.Notify();
    conn->Start();
  }
  Accept();
}

std::shared_ptr<Connection> HttpServer::Impl::EvictOldestFresh() {
  while (!fresh.empty()) {
    Connection* oldest = fresh.front();
    fresh.pop_front();
    auto& place = oldest->place();
    place.fresh = false;
    auto it = conns.find(oldest);
    if (it == conns.end()) {
      continue;
    }
    place.evicted = true;
    ++evicting;
    return it->second;
  }
  return nullptr;
}

void HttpServer::Impl::HeaderCompleted(Connection* c) {
  std::lock_guard lock(mu);
  auto& place = c->place();
  if (place.fresh) {
    fresh.erase(place.freshAt);
    place.fresh = false;
  }
}

bool HttpServer::Impl::TakeHandlerSlot(Connection* c) {
  std::lock_guard lock(mu);
  auto& place = c->place();
  if (place.holdsHandler) {
    return true;
  }
  size_t& n = inHandlers[c->peer()];
  if (n >= maxHandlersPerPeer) {
    if (n == 0) {
      inHandlers.erase(c->peer());
    }
    return false;
  }
  ++n;
  place.holdsHandler = true;
  return true;
}

void HttpServer::Impl::ReleaseHandlerSlot(Connection* c) {
  std::lock_guard lock(mu);
  ReleaseHandlerSlotLocked(c);
}

void HttpServer::Impl::ReleaseHandlerSlotLocked(Connection* c) {
  auto& place = c->place();
  if (!place.holdsHandler) {
    return;
  }
  place.holdsHandler = false;
  auto it = inHandlers.find(c->peer());
  if (it != inHandlers.end() && --it->second == 0) {
    inHandlers.erase(it);
  }
}

void HttpServer::Impl::Ended(Connection* c) {
  {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it != conns.end()) {
      auto& place = c->place();
      if (place.fresh) {
        fresh.erase(place.freshAt);
        place.fresh = false;
      }
      if (place.evicted) {
        place.evicted = false;
        --evicting;
      }
      ReleaseHandlerSlotLocked(c);
      auto peerIt = perPeer.find(c->peer());
      if (peerIt != perPeer.end() && --peerIt->second == 0) {
        perPeer.erase(peerIt);
      }
      // The map's reference may be the last one: drop it outside the lock.
      auto keep = std::move(it->second);
      conns.erase(it);
      asio::post(io, [keep = std::move(keep)] {});
    }
  }
  changed.Notify();
}

}  // namespace murvane::net
