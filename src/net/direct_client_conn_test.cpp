// The direct client's connection settings and the failures it tells apart:
// the per-host cap, the response-header limit, socket options, the body
// piece size, an answer that comes before the upload is written, a reset in
// the middle of an upload, a pin failure's words and a closed body.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/diagnostics.h"
#include "net/direct_client.h"
#include "net/errors.h"
#include "net/http_server.h"
#include "net/loopback_server.h"

namespace murvane::net {
namespace {

using boost::asio::ip::tcp;
using testing::ServerExchange;
using testing::TestServer;

constexpr auto kHangGuard = std::chrono::seconds(20);
constexpr size_t kMiB = 1024 * 1024;

// Reads one request header from a raw socket, byte by byte so that nothing
// of the body is taken; "" when the peer went away.
std::string ReadHead(tcp::socket& s) {
  std::string head;
  char c;
  boost::system::error_code ec;
  while (head.size() < 64 * 1024 && !head.ends_with("\r\n\r\n")) {
    if (boost::asio::read(s, boost::asio::buffer(&c, 1), ec) != 1) {
      return "";
    }
    head.push_back(c);
  }
  return head;
}

void WriteAllRaw(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

// A body source of n bytes that records the size of the buffers it is
// given.
struct CountingSource {
  explicit CountingSource(uint64_t n) : total(n) {}
  BodySource Make() {
    return [this](std::span<char> buf) -> Result<size_t> {
      piece.store(buf.size());
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - produced));
      std::fill_n(buf.begin(), n, 'u');
      produced += n;
      return n;
    };
  }
  uint64_t total;
  uint64_t produced = 0;
  std::atomic<size_t> piece{0};
};

int ReadProcInt(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

// The descriptor of this process's TCP socket bound to 127.0.0.1:port.
int FindLocalSocket(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        sa.sin_family == AF_INET && ntohs(sa.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(DirectClientConnTest, PerHostCapMakesRequestsWaitForAConnection) {
  constexpr int kRequests = 30;
  constexpr size_t kCap = 24;
  TestServer server(TestServer::Kind::kHttp);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int in_flight = 0;
  int most = 0;
  bool open_gate = false;
  server.Handle("/gate", [&](ServerExchange& ex) {
    std::unique_lock lock(mu);
    ++arrived;
    most = std::max(most, ++in_flight);
    cv.notify_all();
    cv.wait_for(lock, kHangGuard, [&] { return open_gate; });
    --in_flight;
    lock.unlock();
    ex.Respond(200, "through");
  });
  DirectClient client(ClientOptions{.max_idle_per_host = kCap, .max_conns_per_host = kCap});
  std::vector<std::future<Result<BufferedResponse>>> pending;
  for (int i = 0; i < kRequests; ++i) {
    pending.push_back(
        client.FetchAsync(Context::Background(), Request{.url = server.Url("/gate")}, 1024));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return arrived >= static_cast<int>(kCap); }));
  }
  // Give the other six every chance to get through if the cap leaked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.accepted(), static_cast<int>(kCap));

  // A queued request still ends with its context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto queued = client.FetchAsync(ctx, Request{.url = server.Url("/gate")}, 1024);
  cancel();
  ASSERT_EQ(queued.wait_for(kHangGuard), std::future_status::ready);
  auto q = queued.get();
  ASSERT_FALSE(q);
  EXPECT_EQ(Outcome(q), "canceled");

  {
    std::lock_guard lock(mu);
    open_gate = true;
  }
  cv.notify_all();
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "through");
  }
  // The six waited and took connections that came back idle.
  EXPECT_EQ(server.accepted(), static_cast<int>(kCap));
  EXPECT_LE(most, static_cast<int>(kCap));
}

TEST(DirectClientConnTest, ResponseHeaderLimitCountsFromTheWrittenRequest) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/slow", [](ServerExchange& ex) { ex.WaitRelease(); });
  FakeClock clock;
  DirectClient client(ClientOptions{.response_header_timeout = std::chrono::seconds(60)});
  Latch wrote;
  Latch writing;
  Latch body_may_end;
  bool first = true;
  Request req{.method = "POST", .url = server.Url("/slow")};
  req.source = [&](std::span<char> buf) -> Result<size_t> {
    if (first) {
      first = false;
      buf[0] = 'x';
      return size_t{1};
    }
    writing.Fire();
    body_may_end.Wait();  // the upload takes long on the clock
    return size_t{0};
  };
  Context ctx = WithClientTrace(WithClock(Context::Background(), clock),
                                ClientTrace{.wrote_request = [&] { wrote.Fire(); }});
  auto pending = std::async(std::launch::async, [&] { return client.Fetch(ctx, req, 1024); });
  // Connected and writing: the clock may move without ending the dial.
  ASSERT_TRUE(writing.WaitFor(kHangGuard));
  // Writing for longer than the limit does not count.
  clock.Advance(std::chrono::seconds(120));
  body_may_end.Fire();
  ASSERT_TRUE(wrote.WaitFor(kHangGuard));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  EXPECT_NE(r.error().message().find("timeout awaiting response headers"), std::string::npos);
  EXPECT_EQ(Outcome(r), "timeout");
  server.Release();
}

TEST(DirectClientConnTest, NewConnectionsGetTheSocketOptionsAndBodyPieces) {
  std::atomic<uint16_t> peer_port{0};
  Latch checked;
  testing::RawServer server([&](tcp::socket& s) {
    std::string head = ReadHead(s);
    peer_port.store(s.remote_endpoint().port());
    // The body: its length from the header.
    size_t at = head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    std::vector<char> body(length);
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(body), ec);
    WriteAllRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    checked.WaitFor(kHangGuard);  // keeps the connection until the test has looked
  });
  const int kBuffer = 64 * 1024;
  DirectClient client(ClientOptions{.socket_buffer_bytes = kBuffer,
                                    .keep_alive_period = std::chrono::seconds(30),
                                    .body_piece_bytes = 512 * 1024});
  CountingSource source(3 * kMiB);
  Request req{.method = "PUT",
              .url = "http://127.0.0.1:" + std::to_string(server.port()) + "/up",
              .source = source.Make(),
              .content_length = 3 * kMiB};
  auto r = client.Fetch(Context::Background(), std::move(req), 16);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(source.piece.load(), 512u * 1024u);

  int fd = FindLocalSocket(peer_port.load());
  ASSERT_GE(fd, 0);
  // Linux reports twice the size asked for, capped by the system maxima.
  int want_snd = 2 * std::min(kBuffer, ReadProcInt("/proc/sys/net/core/wmem_max"));
  int want_rcv = 2 * std::min(kBuffer, ReadProcInt("/proc/sys/net/core/rmem_max"));
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_SNDBUF), want_snd);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_RCVBUF), want_rcv);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  checked.Fire();
}

// A server that refuses an upload as soon as it has seen the header: plain
// over a raw socket (answer, then an abortive close), or the TLS server
// scaffolding (answer without reading, then it closes).
class EarlyAnswer : public ::testing::TestWithParam<bool> {};

TEST_P(EarlyAnswer, AnswerBeforeTheBodyIsTakenIsTheResponse) {
  const bool tls = GetParam();
  const std::string refusal = R"({"ok":false,"code":"CONFLICT","error":"already have it"})";
  std::unique_ptr<testing::RawServer> raw;
  std::unique_ptr<HttpServer> https;
  testing::TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  std::string url;
  if (tls) {
    auto started = HttpServer::Start(
        {.host = "127.0.0.1", .port = 0, .certPEM = cert.cert_pem, .keyPEM = cert.key_pem},
        [&](ServerRequest&, ResponseWriter& w) {
          w.Respond(409, {{"Content-Type", "application/json"}}, refusal);
        });
    ASSERT_TRUE(started) << started.error().message();
    https = std::move(*started);
    url = "https://127.0.0.1:" + std::to_string(https->Port()) + "/up";
  } else {
    raw = std::make_unique<testing::RawServer>([&](tcp::socket& s) {
      ReadHead(s);
      WriteAllRaw(s, "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(refusal.size()) + "\r\n\r\n" + refusal);
      // Unread body in the socket: closing sends a reset after the answer.
      s.close();
    });
    url = "http://127.0.0.1:" + std::to_string(raw->port()) + "/up";
  }
  DirectClient client;
  std::atomic<bool> wrote{false};
  Context ctx = WithClientTrace(Context::Background(),
                                ClientTrace{.wrote_request = [&] { wrote.store(true); }});
  CountingSource source(20 * kMiB);
  Request req{.method = "POST", .url = url, .source = source.Make(), .content_length = 20 * kMiB};
  req.tls.pinned_fingerprint = cert.fingerprint;
  auto r = client.Fetch(ctx, std::move(req), 4096);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, refusal);
  EXPECT_FALSE(wrote.load());
  EXPECT_LT(source.produced, 20 * kMiB);
  // The rest of the upload would still be on that connection.
  EXPECT_EQ(client.IdleConnections(), 0u);
  if (https) {
    auto [cctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    (void)https->Close(cctx);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, EarlyAnswer, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "tls" : "plain"; });

TEST(DirectClientConnTest, ResetInTheMiddleOfAnUploadIsAWriteFailure) {
  testing::RawServer server([](tcp::socket& s) {
    ReadHead(s);
    std::vector<char> part(kMiB);
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(part), ec);
    // Stop reading until the client's buffers are full, then reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.set_option(boost::asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  });
  DirectClient client;
  CountingSource source(64 * kMiB);
  Request req{.method = "POST",
              .url = "http://127.0.0.1:" + std::to_string(server.port()) + "/up",
              .source = source.Make(),
              .content_length = 64 * kMiB};
  auto r = client.Fetch(Context::Background(), std::move(req), 1024);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWrite)) << r.error().message();
  EXPECT_TRUE(r.error().Is(ErrConnReset) || r.error().Is(ErrBrokenPipe)) << r.error().message();
  EXPECT_FALSE(r.error().Is(ErrRead)) << r.error().message();
  EXPECT_EQ(Outcome(r), "transport");
}

TEST(DirectClientConnTest, PinFailureNamesTheCertificateSeen) {
  testing::TestCert served = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  testing::TestCert other = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestServer server(TestServer::Kind::kHttps, &served);
  server.Handle("/ping", [](ServerExchange& ex) { ex.Respond(200, "pong"); });
  DirectClient client;
  std::string padded_upper = "  " + other.fingerprint + " ";
  for (char& c : padded_upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  Request req{.url = server.Url("/ping")};
  req.tls.pinned_fingerprint = padded_upper;
  auto r = client.Fetch(Context::Background(), req, 64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCertificate));
  EXPECT_NE(r.error().message().find("LAN TLS cert fingerprint mismatch: got " +
                                     served.fingerprint + ", want " + other.fingerprint),
            std::string::npos)
      << r.error().message();
  EXPECT_TRUE(server.requests().empty());

  // The same pin, padded and in upper case, of the served certificate works.
  std::string good = " " + served.fingerprint + "  ";
  for (char& c : good) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  req.tls.pinned_fingerprint = good;
  auto ok = client.Fetch(Context::Background(), req, 64);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "pong");
}

TEST(DirectClientConnTest, ReadingAClosedBodyFails) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/big", [](ServerExchange& ex) { ex.Respond(200, std::string(100000, 'b')); });
  DirectClient client;
  auto r = client.Do(Context::Background(), Request{.url = server.Url("/big")});
  ASSERT_TRUE(r) << r.error().message();
  r->body.Close();
  char buf[16];
  auto n = r->body.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrConnClosed));
}

}  // namespace
}  // namespace murvane::net
