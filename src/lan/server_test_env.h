// Test-only: a LAN server on 127.0.0.1 with a real receive store, and a raw
// TLS client that can stop anywhere inside a request.
//
//   ServerEnv env(&fakeClock);            // or nullptr for the system clock
//   RawTlsClient c(env.server->Port());
//   c.Send(env.PushHead("b1", "a.bin", 1000) + "first bytes");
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
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/store.h"
#include "core/executor.h"
#include "lan/server.h"
#include "lan/test_util.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"

namespace murvane::lan::testing {

class RawTlsClient {
 public:
  // source: the local address to connect from (another 127.x.y.z stands
  // for another peer); the system's choice when empty.
  explicit RawTlsClient(int port, const std::string& source = {}) {
    // A write to a connection the server has closed must fail, not kill
    // the test process.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return;
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    // Reads never block past their wait: a session ticket makes the socket
    // readable without bringing any data.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawTlsClient() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
    }
    ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  bool Send(std::string_view data) {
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

  // What has arrived, waiting up to wait of real time for a whole answer
  // (header and its Content-Length of body) or the end of the stream.
  const std::string& Read(Duration wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!eof_ && !complete()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
          break;
        }
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        bool again = SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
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
  // Whether the server ended the connection within wait (what arrives
  // meanwhile is kept).
  bool ClosedWithin(Duration wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
          continue;
        }
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        bool again = SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        if (!again) {
          eof_ = true;
        }
        continue;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return eof_;
  }
  // Forgets what has arrived, so that the next answer reads as the first.
  void Clear() { got_.clear(); }
  // The answer's status, 0 while none has come.
  [[nodiscard]] int status() const {
    return got_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got_.c_str() + 9) : 0;
  }
  [[nodiscard]] std::string body() const {
    auto end = got_.find("\r\n\r\n");
    return end == std::string::npos ? "" : got_.substr(end + 4);
  }

 private:
  bool complete() const {
    auto end = got_.find("\r\n\r\n");
    if (end == std::string::npos) {
      return false;
    }
    auto cl = got_.find("Content-Length: ");
    size_t length = cl < end ? std::strtoul(got_.c_str() + cl + 16, nullptr, 10) : 0;
    return got_.size() >= end + 4 + length;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

// An authenticated ping of a ServerEnv server (token "tok-123").
inline constexpr std::string_view kPing =
    "GET /api/v1/lan/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-123\r\n\r\n";

// kPing on a fresh connection (from source when given); its status (0:
// none).
inline int Ping(int port, const std::string& source = {}) {
  RawTlsClient c(port, source);
  if (!c.connected() || !c.Send(kPing)) {
    return 0;
  }
  c.Read(std::chrono::seconds(10));
  return c.status();
}

// The threads of this process.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// What a test may change of the server it gets.
struct ServerEnvOptions {
  Clock* clock = nullptr;
  std::string host = "127.0.0.1";
  // Where the staging area lives (dir/staging when empty).
  std::filesystem::path stagingRoot = {};
  std::function<void(ServerOptions&)> tweak = nullptr;
};

// A server for "win-self" with token "tok-123", receiving into dir/Received.
// clock drives the server and the task registry; the receive store keeps the
// system clock.
class ServerEnv {
 public:
  explicit ServerEnv(Clock* clock, std::string host = "127.0.0.1")
      : ServerEnv(ServerEnvOptions{.clock = clock, .host = std::move(host)}) {}
  explicit ServerEnv(ServerEnvOptions options)
      : registry(options.clock != nullptr ? *options.clock : SystemClock(), executor) {
    Clock* clock = options.clock;
    std::vector<std::string> ips;
    auto bundle = LoadOrCreateCert(dir.path() / "id", SystemClock(), &ips);
    EXPECT_TRUE(bundle) << bundle.error().message();
    cert = bundle.value_or(CertBundle{});
    config::Config cfg;
    cfg.DeviceID = "win-self";
    cfg.DeviceName = "My PC";
    cfg.Token = "tok-123";
    cfg.ReceiveDir = (dir.path() / "Received").string();
    store = std::make_unique<config::Store>(dir.path() / "config.json", cfg);
    stagingRoot = options.stagingRoot.empty() ? dir.path() / "staging" : options.stagingRoot;
    auto staged = receiver::NewStaging(stagingRoot);
    EXPECT_TRUE(staged) << staged.error().message();
    staging = std::move(*staged);
    memory = std::make_shared<platform::MemoryClipboard>();
    clip = std::make_shared<clipboard::WinClipboard>(memory);
    receiver::AggregatorOptions o;
    o.cache = staging.get();
    o.clip = clip;
    o.echoGuard = &echo;
    o.getConfig = [this] { return store->Get(); };
    o.executor = &executor;
    aggregator = receiver::NewAggregator(o);
    ServerOptions so{.port = 0,
                     .cert = &cert,
                     .getConfig = [this] { return store->Get(); },
                     .ingestor = aggregator.get(),
                     .registry = &registry,
                     .clock = clock,
                     .host = std::move(options.host)};
    if (options.tweak) {
      options.tweak(so);
    }
    auto srv = Server::start(std::move(so));
    EXPECT_TRUE(srv) << srv.error().message();
    if (srv) {
      server = std::move(*srv);
    }
  }
  ~ServerEnv() {
    if (server) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
      (void)server->Close(ctx);
      cancel();  // no deadline left armed to fire during the process's exit
    }
    aggregator->Close();
  }
  ServerEnv(const ServerEnv&) = delete;
  ServerEnv& operator=(const ServerEnv&) = delete;

  // The item headers of a file push or upload start from "phone-1".
  static std::string ItemHeaders(const std::string& batch, const std::string& name, int64_t size) {
    return "X-Murvane-Kind: file\r\nX-Murvane-Batch-Id: " + batch +
           "\r\nX-Murvane-Batch-Index: 0\r\nX-Murvane-Batch-Total: 1\r\n"
           "X-Murvane-From-Id: phone-1\r\nX-Murvane-To-Id: win-self\r\n"
           "X-Murvane-Filename: " +
           name + "\r\nX-Murvane-Size: " + std::to_string(size) + "\r\n";
  }
  // The request head of a push with a body of size bytes.
  static std::string PushHead(const std::string& batch, const std::string& name, int64_t size) {
    return "POST /api/v1/lan/push HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Authorization: Bearer tok-123\r\n" +
           ItemHeaders(batch, name, size) + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  }
  [[nodiscard]] std::filesystem::path Received(const std::string& name) const {
    return dir.path() / "Received" / name;
  }

  TempDir dir;
  std::filesystem::path stagingRoot;
  CertBundle cert;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<receiver::Staging> staging;
  std::shared_ptr<platform::MemoryClipboard> memory;
  std::shared_ptr<clipboard::WinClipboard> clip;
  clipboard::EchoGuard echo;
  Executor executor{4};
  transfer::Registry registry;
  std::shared_ptr<receiver::Aggregator> aggregator;
  std::unique_ptr<Server> server;
};

}  // namespace murvane::lan::testing
