// Test-only: raw clients of the HTTP server on 127.0.0.1, plain or over
// TLS, that can stop anywhere inside a request. Compiled into net_test only.
//
//   RawClient c(server->Port(), /*tls=*/true, "127.0.0.2");
//   c.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
//   c.Read(seconds(10), "\r\n\r\n");
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace murvane::net::testing {

// A TCP connection to 127.0.0.1:port, from source when one is given
// (another 127.x.y.z stands for another peer); -1 when it fails.
inline int ConnectLoopback(int port, const std::string& source = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client of 127.0.0.1 that writes raw request bytes, plain or over TLS,
// so a test can stop anywhere inside a request.
class RawClient {
 public:
  RawClient(int port, bool tls, const std::string& source = {})
      : fd_(ConnectLoopback(port, source)) {
    // A write to a connection the server has closed must fail, not end the
    // test process.
    ::signal(SIGPIPE, SIG_IGN);
    if (fd_ < 0 || !tls) {
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      handshakeFailed_ = true;
    }
    // Reads must never block past their wait: a record such as a session
    // ticket makes the socket readable without bringing any data.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0 && !handshakeFailed_; }

  bool Send(std::string_view data) {
    if (ssl_ == nullptr) {
      return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(data.size());
    }
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        return false;
      }
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, 10'000) <= 0) {
        return false;
      }
    }
    return true;
  }

  // What arrives within wait of real time; stops early at the end of the
  // stream or once until has been seen.
  std::string Read(Duration wait, std::string_view until = {}) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!eof_ && (until.empty() || got_.find(until) == std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
          continue;
        }
      }
      char buf[16384];
      int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                              : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        bool again = ssl_ != nullptr ? SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ
                                     : n < 0 && errno == EAGAIN;
        ERR_clear_error();
        if (again) {
          continue;
        }
        eof_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the server ended the connection (within wait).
  bool ClosedWithin(Duration wait) {
    Read(wait, "\x01\x02never");
    return eof_;
  }
  void Clear() { got_.clear(); }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshakeFailed_ = false;
  bool eof_ = false;
  std::string got_;
};

}  // namespace murvane::net::testing
