// Test-only: small servers on 127.0.0.1 for the client's tests, and a
// self-signed certificate made at test time. Compiled into net_test only.
//
//   auto cert = MakeTestCert({"localhost"}, {"127.0.0.1"});
//   TestServer server(TestServer::Kind::kHttps, &cert);
//   server.Handle("/hello", [](ServerExchange& ex) { ex.Respond(200, "hello"); });
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/signals.h"

namespace murvane::net::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string der;
  std::string fingerprint;  // lower-case SHA-256 hex of der
};

// A self-signed ECDSA P-256 server certificate naming dns_names and ips.
TestCert MakeTestCert(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ips);

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string sni;  // the server name the client sent, if any
};

// One request as a route sees it; the route answers through it.
class ServerExchange {
 public:
  virtual ~ServerExchange() = default;
  virtual const SeenRequest& request() const = 0;
  // A complete answer with Content-Length.
  void Respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    RespondWith(status, body, headers);
  }
  virtual void RespondWith(int status, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  virtual void WriteRaw(std::string_view bytes) = 0;
  // Closes in order (FIN) after what was written.
  virtual void Close() = 0;
  // Closes abortively (RST).
  virtual void Reset() = 0;
  // Waits until the server is released or stopped.
  virtual void WaitRelease() = 0;
};

class TestServer {
 public:
  enum class Kind { kHttp, kHttps };
  using Route = std::function<void(ServerExchange&)>;

  explicit TestServer(Kind kind, const TestCert* cert = nullptr);
  ~TestServer();

  // Routes by path (the target before any '?'); others get 404.
  void Handle(std::string path, Route route);

  uint16_t port() const { return port_; }
  std::string Url(std::string_view path, bool https_scheme) const;
  std::string Url(std::string_view path) const { return Url(path, kind_ == Kind::kHttps); }
  int accepted() const { return accepted_.load(); }
  std::vector<SeenRequest> requests() const;
  // Wakes every route blocked in WaitRelease.
  void Release() { released_.Fire(); }

 private:
  template <typename Stream>
  void ServeHttp(Stream& stream, boost::asio::ip::tcp::socket& sock, const std::string& sni);
  void ServeConnection(boost::asio::ip::tcp::socket sock);
  void AcceptLoop();

  Kind kind_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<void> tls_;  // the server's ssl::context
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  Latch released_;

  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

// Accepts TCP connections and hands each raw socket to handler on a thread
// of its own.
class RawServer {
 public:
  explicit RawServer(std::function<void(boost::asio::ip::tcp::socket&)> handler);
  ~RawServer();
  uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::function<void(boost::asio::ip::tcp::socket&)> handler_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

// A listener whose accept queue is full, so that a further connect hangs
// (the kernel drops its SYNs) until the client gives up.
class StuckListener {
 public:
  StuckListener();
  ~StuckListener();
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
uint16_t UnusedPort();

// Reads one TLS record (the ClientHello) from sock, so that closing it
// afterwards sends FIN rather than RST.
void ReadOneTlsRecord(boost::asio::ip::tcp::socket& sock);

}  // namespace murvane::net::testing
