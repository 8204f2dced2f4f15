// Test and benchmark support: TLS connections that finish their handshake
// and then say nothing, opened asynchronously on one thread of their own so
// that thousands cost the client little. Sources cycle through the given
// local addresses (127.x.y.z each stand for another peer).
//
//   IdleTlsConnections held(port, 3000);
//   EXPECT_EQ(held.handshaken(), 3000u);
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murvane::testing {

class IdleTlsConnections {
 public:
  IdleTlsConnections(int port, size_t n, const std::vector<std::string>& sources = {}) {
    namespace asio = boost::asio;
    SSL_CTX_set_mode(ctx_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    for (size_t i = 0; i < n; ++i) {
      auto s = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io_, ctx_);
      auto* raw = s.get();
      streams_.push_back(std::move(s));
      boost::system::error_code ec;
      raw->next_layer().open(asio::ip::tcp::v4(), ec);
      if (!sources.empty()) {
        raw->next_layer().bind({asio::ip::make_address(sources[i % sources.size()]), 0}, ec);
      }
      if (ec) {
        Done(false);
        continue;
      }
      raw->next_layer().async_connect(ep, [this, raw](const boost::system::error_code& cec) {
        if (cec) {
          Done(false);
          return;
        }
        raw->async_handshake(asio::ssl::stream_base::client,
                             [this](const boost::system::error_code& hec) { Done(!hec); });
      });
    }
    thread_ = std::thread([this] { io_.run(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return finished_ == n; });
  }
  ~IdleTlsConnections() {
    io_.stop();
    thread_.join();
  }
  IdleTlsConnections(const IdleTlsConnections&) = delete;
  IdleTlsConnections& operator=(const IdleTlsConnections&) = delete;

  // Connections whose handshake succeeded.
  [[nodiscard]] size_t handshaken() const { return ok_.load(); }
  // Of those, how many the server has not closed since (a peek sees the
  // end of the stream only on a closed one).
  [[nodiscard]] size_t stillOpen() {
    size_t n = 0;
    for (auto& s : streams_) {
      auto& sock = s->next_layer();
      if (!sock.is_open()) {
        continue;
      }
      char c;
      ssize_t r = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      n += (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ? 1 : 0;
    }
    return n;
  }

 private:
  void Done(bool ok) {
    if (ok) {
      ok_.fetch_add(1);
    }
    std::lock_guard lock(mu_);
    ++finished_;
    cv_.notify_all();
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  std::vector<std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>> streams_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t finished_ = 0;
  std::atomic<size_t> ok_{0};
};

}  // namespace murvane::testing
