// Test-only: a small HTTP or HTTPS server on 127.0.0.1 that hands every
// request to a control handler and records what it received, and a
// self-signed certificate made at test time.
//
//   TestHttpServer server(true, [&](const ControlRequest& r) { return reg.LANControlV1(r); });
//   ControlClient client{&direct, {.pinned_fingerprint = server.fingerprint()}};
//   task.Sync(ctx, client, server.Url("/api/v1/lan/control"), "tok");
#pragma once

#include <utility>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"
#include "transfer/lan_control.h"

namespace murvane::transfer::testing {

// Serves blocking HTTP with one accept thread and one further thread per connection, each of which
// reads requests in a loop until the peer closes, an error occurs or keep-alive ends. A request is
// recorded first, then answered by the handler, and counted as answered after the write, so
// waiting tests can rely on that order. One mutex guards the records, the answered count and the
// lists of sockets and threads. With TLS on, a fresh certificate is made before listening starts,
// and its fingerprint lets a client pin it.
struct TestCert {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;
};

// A self-signed ECDSA P-256 certificate for 127.0.0.1.
inline TestCert MakeTestCert() {
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      throw std::runtime_error(std::string("test cert: ") + what);
    }
  };
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Validity starts five minutes back, so a small clock difference does not make the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("control test"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, which makes it self-signed.
  // Signing comes last because it covers every field set above.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
  auto bioText = [](BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is
    // freed.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  };
  TestCert out;
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  out.certPem = bioText(certBio);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(keyBio);
  unsigned char* der = nullptr;
  // With a null der, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases it
  // below.
  const int len = i2d_X509(cert, &der);
  check(len > 0, "der");
  out.fingerprint = net::CertFingerprintDER(
      std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

class TestHttpServer {
 public:
  using Handler = std::function<ControlResponse(const ControlRequest&)>;

  TestHttpServer(bool tls, Handler handler)
      : tls_(tls), handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    if (tls_) {
      cert_ = MakeTestCert();
      ssl_.use_certificate_chain(asio::buffer(cert_.certPem));
      ssl_.use_private_key(asio::buffer(cert_.keyPem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port; it is read back after the bind for Url.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, because the loop uses the acceptor and the TLS context set up above.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestHttpServer() {
    // Set before the shutdown calls, so an accept loop that wakes sees it and returns.
    stopping_.store(true);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      // Released before the joins, since connection threads take the same mutex to record and
      // count requests and could otherwise never finish.
      std::lock_guard lock(mu_);
      for (int fd : fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    // Joined first because only this thread appends to threads_; afterwards the list can be walked
    // without the lock.
    acceptThread_.join();
    for (auto& t : threads_) {
      t.join();
    }
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] std::string Url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  // Empty for a plain HTTP server, which makes no certificate.
  [[nodiscard]] const std::string& fingerprint() const { return cert_.fingerprint; }

  [[nodiscard]] std::vector<ControlRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  [[nodiscard]] size_t Threads() const {
    std::lock_guard lock(mu_);
    // The extra one is the accept thread. Ended connections stay in the list until destruction, so
    // three connections give 4 even after they close.
    return threads_.size() + 1;
  }
  [[nodiscard]] size_t Count() const {
    std::lock_guard lock(mu_);
    // Counts requests received, including those whose handler is still running; WaitForCount goes
    // by answered ones.
    return seen_.size();
  }
  // Blocks (real time) until n requests were answered.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping and after each wake-up, so a count already reached
    // returns at once; false means the timeout passed first.
    return cv_.wait_for(lock, timeout, [&] { return answered_ >= n; });
  }

 private:
  void AcceptLoop() {
    while (!stopping_.load()) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_.load()) {
        return;
      }
      std::lock_guard lock(mu_);
      // The descriptor is taken before the socket is moved into the thread below.
      fds_.push_back(sock.native_handle());
      threads_.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket sock) {
    boost::system::error_code ec;
    if (tls_) {
      // The stream only refers to the socket, which stays owned here and is closed below, also
      // after a failed handshake.
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(sock, ssl_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) {
        ServeHttp(stream);
      }
    } else {
      ServeHttp(sock);
    }
    sock.close(ec);
  }

  template <typename Stream>
  void ServeHttp(Stream& stream) {
    namespace http = boost::beast::http;
    // Kept across requests, because a read may already have taken in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) {
        return;
      }
      ControlRequest cr;
      cr.method = std::string(req.method_string());
      std::string target(req.target());
      // Drops the query: for "/api?x=1" the mark is at 4, leaving "/api". Without a mark, find
      // gives npos and the whole target stays.
      cr.path = target.substr(0, target.find('?'));
      for (const auto& f : req) {
        cr.headers.Add(std::string(f.name_string()), std::string(f.value()));
      }
      if (auto len = req.find(http::field::content_length); len != req.end()) {
        cr.contentLength = std::stoll(std::string(len->value()));
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(cr);
      }
      // Called without the mutex, so a handler may block or call Requests itself. Connections run
      // it concurrently, so it must guard its own shared state.
      ControlResponse out = handler_(cr);
      http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
      for (const auto& f : out.headers.fields()) {
        // set replaces a field of the same name, so the last of several duplicates wins.
        res.set(f.name, f.value);
      }
      res.body() = out.body;
      // Derives the content length from the body, so the body must be in place first.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      {
        std::lock_guard lock(mu_);
        // Counted even when the write failed, so a client that hung up does not leave WaitForCount
        // waiting.
        ++answered_;
      }
      cv_.notify_all();
      if (ec || !req.keep_alive()) {
        return;
      }
    }
  }

  bool tls_;
  Handler handler_;
  TestCert cert_;
  // Must stay declared before acceptor_, which is constructed from it.
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ControlRequest> seen_;
  size_t answered_ = 0;
  std::vector<int> fds_;
  std::list<std::thread> threads_;
};

}  // namespace murvane::transfer::testing
