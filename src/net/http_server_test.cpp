#include <utility>

#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/signals.h"
#include "net/loopback_server.h"
#include "net/server_test_client.h"

namespace murvane::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ConnectLoopback;
using testing::RawClient;

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler handler, Clock* clock = nullptr) {
    auto cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
    HttpServerOptions o;
    o.host = "127.0.0.1";
    o.certPEM = cert.cert_pem;
    o.keyPEM = cert.key_pem;
    o.clock = clock;
    auto s = HttpServer::Start(o, [this, handler](ServerRequest& req, ResponseWriter& w) {
      calls_.fetch_add(1);
      handler(req, w);
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  static void Hello(ServerRequest&, ResponseWriter& w) {
    w.Respond(200, {{"Content-Type", "text/plain"}}, "hello");
  }

  std::atomic<int> calls_{0};
  // Before the server, so that it outlives it.
  FakeClock clock_;
  std::unique_ptr<HttpServer> server_;
};

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(HttpServerTest, HeaderAndIdleTimeoutsRunOnTheServersClock) {
  FakeClock& clock = clock_;
  StartServer(Hello, &clock);

  // A header that never completes is cut after 15 s.
  RawClient slow(server_->Port(), true);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Send("GET /x HTTP/1.1\r\nHost: loc"));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(14));
  EXPECT_FALSE(slow.ClosedWithin(milliseconds(100)));
  clock.Advance(seconds(1));
  EXPECT_TRUE(slow.ClosedWithin(seconds(10)));
  EXPECT_EQ(calls_.load(), 0);

  // A kept-alive connection may sit idle for 60 s, and no longer.
  RawClient idle(server_->Port(), true);
  ASSERT_TRUE(idle.Send(kGet));
  ASSERT_NE(idle.Read(seconds(10), "hello").find("hello"), std::string::npos);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(clock.PendingTimers(), 1u) << "only the idle timer is armed";
  clock.Advance(seconds(59));
  EXPECT_FALSE(idle.ClosedWithin(milliseconds(100)));
  clock.Advance(seconds(1));
  EXPECT_TRUE(idle.ClosedWithin(seconds(10)));
}

TEST_F(HttpServerTest, AHandlerMayRunPastTheHeaderTimeout) {
  // The header deadline ends with the header: a long upload on a fresh
  // connection is not cut after 15 s.
  FakeClock& clock = clock_;
  Latch entered, release;
  StartServer(
      [&](ServerRequest&, ResponseWriter& w) {
        entered.Fire();
        release.Wait();
        w.Respond(200, {}, "late");
      },
      &clock);
  RawClient c(server_->Port(), true);
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(entered.WaitFor(seconds(10)));
  clock.Advance(seconds(20));
  release.Fire();
  EXPECT_NE(c.Read(seconds(10), "late").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, CloseWaitsForARunningHandler) {
  Latch entered, release;
  StartServer([&](ServerRequest& req, ResponseWriter& w) {
    if (req.path() == "/slow") {
      entered.Fire();
      release.Wait();
    }
    w.Respond(200, {}, "done");
  });
  const int port = server_->Port();
  RawClient idle(port, true);
  ASSERT_TRUE(idle.Send(kGet));
  ASSERT_NE(idle.Read(seconds(10), "done").find("done"), std::string::npos);
  RawClient busy(port, true);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(seconds(10)));

  Latch closed;
  Status result = Ok();
  std::thread closer([&] {
    result = server_->Close(Context::Background());
    closed.Fire();
  });
  // Idle connections are closed and no new one is taken while the running
  // handler finishes its answer.
  EXPECT_TRUE(idle.ClosedWithin(seconds(10)));
  for (int i = 0; i < 100 && ConnectLoopback(port) >= 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_LT(ConnectLoopback(port), 0);
  EXPECT_FALSE(closed.Fired());
  release.Fire();
  std::string answer = busy.Read(seconds(10), "done");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(closed.WaitFor(seconds(10)));
  closer.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(HttpServerTest, CloseForcesHandlersOnceItsContextEnds) {
  Latch entered;
  std::atomic<bool> returned{false};
  StartServer([&](ServerRequest& req, ResponseWriter& w) {
    entered.Fire();
    req.context().Done().Wait();
    w.Respond(200, {}, "too late");
    returned.store(true);
  });
  RawClient c(server_->Port(), true);
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(entered.WaitFor(seconds(10)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  Status result = server_->Close(ctx);
  // Every handler thread has been joined by the time Close returns.
  EXPECT_TRUE(returned.load());
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrContextCanceled)) << result.error().message();
  EXPECT_EQ(server_->OpenConnections(), 0u);
  EXPECT_TRUE(c.ClosedWithin(seconds(10)));
  EXPECT_EQ(c.Read(milliseconds(0)).find("too late"), std::string::npos);
}

TEST_F(HttpServerTest, WhatIsNotATlsHttp1RequestIsRefusedCleanly) {
  StartServer(Hello);
  struct Case {
    std::string name;
    bool tls;
    std::string request;
    std::string expect;  // the start of the answer; "" for none
  };
  for (const auto& c : std::vector<Case>{
           {"plain http on the TLS port", false, std::string(kGet), ""},
           {"HTTP/1.0 is answered, then closed", true, "GET /x HTTP/1.0\r\n\r\n",
            "HTTP/1.1 200 OK"},
           {"a broken request line", true, "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
       }) {
    calls_.store(0);
    RawClient client(server_->Port(), c.tls);
    ASSERT_TRUE(client.connected()) << c.name;
    client.Send(c.request);
    EXPECT_TRUE(client.ClosedWithin(seconds(10))) << c.name;
    std::string got = client.Read(milliseconds(0));
    if (c.expect.empty()) {
      EXPECT_EQ(got.find("HTTP/"), std::string::npos) << c.name;
      EXPECT_EQ(calls_.load(), 0) << c.name;
    } else {
      EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name << ": " << got;
    }
  }
  // The server goes on serving.
  RawClient after(server_->Port(), true);
  ASSERT_TRUE(after.Send(kGet));
  EXPECT_NE(after.Read(seconds(10), "hello").find("hello"), std::string::npos);
}

TEST_F(HttpServerTest, ExpectContinue) {
  StartServer([](ServerRequest& req, ResponseWriter& w) {
    if (req.path() == "/refuse") {
      w.Respond(401, {}, "no");
      return;
    }
    std::string body;
    std::array<uint8_t, 4096> buf{};
    for (;;) {
      auto n = req.ReadBody(buf);
      if (!n || *n == 0) {
        break;
      }
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    w.Respond(200, {}, "got " + std::to_string(body.size()));
  });
  const std::string head = "Host: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";

  // The body is asked for only when the handler reads it.
  RawClient reader(server_->Port(), true);
  ASSERT_TRUE(reader.Send("POST /read HTTP/1.1\r\n" + head));
  ASSERT_NE(reader.Read(seconds(10), "\r\n\r\n").find("HTTP/1.1 100 Continue\r\n\r\n"),
            std::string::npos);
  reader.Clear();
  ASSERT_TRUE(reader.Send("12345"));
  EXPECT_NE(reader.Read(seconds(10), "got 5").find("got 5"), std::string::npos);

  // A refusal before the body never invites it afterwards: the client was
  // told nothing but the answer, and the connection ends with it.
  RawClient refused(server_->Port(), true);
  ASSERT_TRUE(refused.Send("POST /refuse HTTP/1.1\r\n" + head));
  EXPECT_TRUE(refused.ClosedWithin(seconds(10)));
  std::string got = refused.Read(milliseconds(0));
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 401") << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
}

// A handler that cuts a request's reads ends its connection, even when the
// body was all in: the answer must say so, or a pooled client reuses a
// connection the server is about to close.
TEST_F(HttpServerTest, ACutRequestIsAnsweredWithConnectionClose) {
  StartServer([](ServerRequest& req, ResponseWriter& w) {
    std::array<uint8_t, 16> buf{};
    while (req.ReadBody(buf).value_or(0) > 0) {
    }
    if (req.path() == "/cut") {
      req.CutReads();
    }
    w.Respond(200, {}, "ok");
  });
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "kept");
    RawClient client(server_->Port(), true);
    ASSERT_TRUE(client.Send(std::string("POST /") + (cut ? "cut" : "kept") +
                            " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"));
    std::string got = client.Read(seconds(10), "ok");
    ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, cut) << got;
    EXPECT_EQ(client.ClosedWithin(cut ? seconds(10) : milliseconds(300)), cut);
  }
}

TEST_F(HttpServerTest, AnEarlyAnswerSurvivesTheCloseUnderAStillSendingClient) {
  // The handler refuses without reading; the client, like curl, first sends
  // its whole body (far more than the server drains) and only then reads.
  // Closing under its incoming bytes would reset the connection: the
  // client's sending fails and it never sees the answer.
  HttpServerOptions o;
  o.host = "127.0.0.1";
  o.plain = true;
  auto started = HttpServer::Start(
      o, [](ServerRequest&, ResponseWriter& w) { w.Respond(413, {}, "too large"); });
  ASSERT_TRUE(started) << started.error().message();
  server_ = std::move(*started);
  const std::string body(4 << 20, 'x');
  for (int round = 0; round < 3; ++round) {
    int fd = ConnectLoopback(server_->Port());
    ASSERT_GE(fd, 0);
    std::string request =
        "PUT /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(sent, request.size()) << "round " << round << ": " << std::strerror(errno);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << "round " << round << ": " << got.substr(0, 100);
  }
}

}  // namespace
}  // namespace murvane::net
