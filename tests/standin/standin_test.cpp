// The stand-in server as its users see it: both ways of trusting it, its
// scripts, its log, its clock, and what it passes through to an upstream
// (requests, an interceptor's own answers, WebSocket sessions).
#include "standin/standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/signals.h"
#include "net/direct_client.h"
#include "net/errors.h"
#include "net/websocket.h"
#include "net/websocket_client.h"
#include "support/eventually.h"

namespace murvane::standin {
namespace {

using e2e::Eventually;

constexpr auto kGuard = std::chrono::seconds(20);

net::Request Get(const Server& s, const std::string& path, bool pin) {
  net::Request r{.url = s.URL(path)};
  if (pin) {
    r.tls.pinned_fingerprint = s.identity().fingerprint;
  } else {
    r.tls.roots = *net::RootStore::FromPem(s.identity().caPEM);
  }
  return r;
}

TEST(StandInTest, TrustedByItsCaOrByItsPinAndScripted) {
  auto started = Server::Start({});
  ASSERT_TRUE(started) << started.error().message();
  Server& s = **started;
  s.Script("/a", std::vector<Answer>{{.status = 201, .headers = {{"X-One", "1"}}, .body = "first"},
                                     {.status = 202, .body = "then"}});
  net::DirectClient client;
  for (bool pin : {false, true}) {
    SCOPED_TRACE(pin ? "pinned" : "CA");
    auto r = client.Fetch(Context::Background(), Get(s, "/a", pin), 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, pin ? 202 : 201);
  }
  auto again = client.Fetch(Context::Background(), Get(s, "/a", true), 1024);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "then");  // the last answer repeats
  auto missing = client.Fetch(Context::Background(), Get(s, "/nothing", true), 1024);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  net::Request post = Get(s, "/a", true);
  post.method = "POST";
  post.body = "payload";
  post.headers.Set("X-Test", "yes");
  ASSERT_TRUE(client.Fetch(Context::Background(), post, 1024));
  auto log = s.Log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4].method, "POST");
  EXPECT_EQ(log[4].body, "payload");
  EXPECT_EQ(log[4].headers.Value("X-Test"), "yes");
  EXPECT_EQ(s.Count("/a"), 4u);
}

TEST(StandInTest, DelayRunsOnItsClockAndCutsAndRoutesWork) {
  FakeClock clock;
  auto started = Server::Start({.clock = &clock});
  ASSERT_TRUE(started);
  Server& s = **started;
  s.Script("/slow", Answer{.body = "late", .delay = std::chrono::seconds(40)});
  s.Script("/cut", Answer{.body = std::string(1000, 'c'), .closeAfter = 10});
  s.Route("/echo", [](const Recorded& r) { return Answer{.body = r.method + ":" + r.body}; });
  net::DirectClient client;
  auto pending = std::async(std::launch::async, [&] {
    return client.Fetch(Context::Background(), Get(s, "/slow", true), 1024);
  });
  ASSERT_TRUE(s.WaitForArrivals("/slow", 1));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(39));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(pending.wait_for(kGuard), std::future_status::ready);
  auto slow = pending.get();
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "late");
  auto log = s.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].answered - log[0].arrival, std::chrono::seconds(40));

  auto cut = client.Fetch(Context::Background(), Get(s, "/cut", true), 4096);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(net::ErrUnexpectedEOF)) << cut.error().message();

  net::Request post = Get(s, "/echo", true);
  post.method = "PUT";
  post.body = "x";
  auto echo = client.Fetch(Context::Background(), post, 1024);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "PUT:x");
}

TEST(StandInTest, GivenIdentityAndConcurrency) {
  Identity own = MakeTestIdentity();
  auto given = IdentityFromPEM(own.certPEM, own.keyPEM);
  ASSERT_TRUE(given);
  auto started = Server::Start({.identity = *given});
  ASSERT_TRUE(started);
  Server& s = **started;
  EXPECT_EQ(s.identity().fingerprint, own.fingerprint);
  Latch open;
  s.Route("/wait", [&](const Recorded&) {
    open.WaitFor(kGuard);
    return Answer{.body = "ok"};
  });
  net::DirectClient client;
  std::vector<std::future<Result<net::BufferedResponse>>> all;
  for (int i = 0; i < 3; ++i) {
    all.push_back(client.FetchAsync(Context::Background(), Get(s, "/wait", true), 64));
  }
  ASSERT_TRUE(s.WaitForArrivals("/wait", 3));
  open.Fire();
  for (auto& f : all) {
    ASSERT_TRUE(f.get());
  }
  EXPECT_EQ(s.MaxConcurrency(), 3);
}

TEST(StandInTest, ForwardedPathsPassThroughAndAreStillRecorded) {
  auto upstream = Server::Start({});
  auto front = Server::Start({});
  ASSERT_TRUE(upstream && front);
  (*upstream)->Route("/api/echo", [](const Recorded& r) {
    return Answer{.status = 201,
                  .headers = {{"X-Seen", r.headers.Value("X-Name")}},
                  .body = r.method + " " + r.target + " " + r.body};
  });
  (*front)->Forward("/api/", {(*upstream)->Port(), (*upstream)->identity().fingerprint});
  (*front)->Script("/api/own", Answer{.body = "scripted"});
  net::DirectClient client;
  net::Request post = Get(**front, "/api/echo?x=1", true);
  post.method = "POST";
  post.headers.Set("X-Name", "n1");
  const std::string body(300000, 'b');
  post.content_length = body.size();
  size_t sent = 0;
  post.source = [&](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), body.size() - sent);
    std::copy_n(body.data() + sent, n, buf.data());
    sent += n;
    return n;
  };
  auto r = client.Fetch(Context::Background(), std::move(post), 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.Get("X-Seen").value_or(""), "n1");
  EXPECT_EQ(r->body, "POST /api/echo?x=1 " + body);
  auto logged = (*front)->Log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].bodyBytes, body.size());
  EXPECT_EQ(logged[0].headers.Value("X-Name"), "n1");

  auto own = client.Fetch(Context::Background(), Get(**front, "/api/own", true), 64);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "scripted") << "a script wins over the forward";
  auto elsewhere = client.Fetch(Context::Background(), Get(**front, "/other", true), 256);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  EXPECT_EQ((*upstream)->Log().size(), 1u);
}

TEST(StandInTest, AnInterceptorAnswersForwardedRequestsItself) {
  auto upstream = Server::Start({});
  auto front = Server::Start({});
  ASSERT_TRUE(upstream && front);
  (*upstream)->Script("/api/item", Answer{.body = "from upstream"});
  (*front)->Forward("/api/", {(*upstream)->Port(), (*upstream)->identity().fingerprint});
  std::atomic<int> asked{0};
  (*front)->Intercept([&](const Recorded& r) -> std::optional<Answer> {
    EXPECT_EQ(r.headers.Value("X-Name"), "n1");
    switch (asked++) {
      case 0:
        return Answer{.status = 502, .body = "dropped"};
      case 1:
        return Answer{.body = std::string(100, 'x'), .closeAfter = 5};
      default:
        return std::nullopt;
    }
  });
  net::DirectClient client;
  auto get = [&] {
    net::Request r = Get(**front, "/api/item", true);
    r.headers.Set("X-Name", "n1");
    return client.Fetch(Context::Background(), r, 1024);
  };
  auto dropped = get();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 502);
  auto cut = get();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(net::ErrUnexpectedEOF)) << cut.error().message();
  auto passed = get();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->body, "from upstream");
  EXPECT_EQ((*upstream)->Log().size(), 1u);
  auto log = (*front)->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].forwarded);
  EXPECT_FALSE(log[1].forwarded);
  EXPECT_TRUE(log[2].forwarded);
}

// A small real upstream: a WebSocket echo on its own HTTPS server, which
// keeps the headers of every upgrade and how each session ended.
class WsUpstream {
 public:
  WsUpstream() : identity_(MakeTestIdentity()) {
    net::HttpServerOptions o;
    o.host = "127.0.0.1";
    o.certPEM = identity_.certPEM;
    o.keyPEM = identity_.keyPEM;
    auto s = net::HttpServer::Start(o, [this](net::ServerRequest& req, net::ResponseWriter& w) {
      if (req.path() != "/ws") {
        w.Respond(401, {}, "no");
        return;
      }
      {
        std::lock_guard lock(mu_);
        upgrades_.push_back(req.headers());
      }
      auto ws = w.AcceptWebSocket(
          {}, {.onOpen = nullptr,
               .onText =
                   [](const std::shared_ptr<net::WebSocketSession>& session, std::string_view m) {
                     if (m == "bye") {
                       session->Close(net::kWsNormal);
                     } else {
                       session->SendText("echo:" + std::string(m));
                     }
                   },
               .onClosed =
                   [this](uint16_t code) {
                     std::lock_guard lock(mu_);
                     closes_.push_back(code);
                     changed_.notify_all();
                   }});
      if (!ws) {
        w.Respond(400, {}, "not an upgrade");
      }
    });
    if (s) {
      server_ = std::move(*s);
    }
  }
  [[nodiscard]] Upstream upstream() const { return {server_->Port(), identity_.fingerprint}; }
  std::vector<protocol::Headers> upgrades() {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  // How the n-th session ended (its close code), once it has.
  std::optional<uint16_t> WaitClosed(size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kGuard, [&] { return closes_.size() > n; })) {
      return std::nullopt;
    }
    return closes_[n];
  }

 private:
  Identity identity_;
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<protocol::Headers> upgrades_;
  std::vector<uint16_t> closes_;
};

std::unique_ptr<net::WebSocket> DialFront(net::DirectClient& client, const Server& front,
                                          const std::string& path = "/ws") {
  net::WebSocketDialOptions o;
  o.headers.Add("Authorization", "Bearer tok");
  o.headers.Add("X-Murvane-Relay", "2");
  o.tls.pinned_fingerprint = front.identity().fingerprint;
  auto ws = net::WebSocket::Dial(Context::Background(), client,
                                 "wss://127.0.0.1:" + std::to_string(front.Port()) + path, o);
  EXPECT_TRUE(ws) << ws.error().message();
  return ws ? std::move(*ws) : nullptr;
}

TEST(StandInTest, WebSocketsPassThroughBothWaysAndEndTogether) {
  WsUpstream up;
  auto front = Server::Start({});
  ASSERT_TRUE(front);
  (*front)->Forward("/", up.upstream());
  net::DirectClient client;

  // Messages both ways, on the client's own headers.
  auto ws = DialFront(client, **front);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText("hi", kGuard));
  auto echo = ws->Read();
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, "echo:hi");
  ASSERT_EQ(up.upgrades().size(), 1u);
  EXPECT_EQ(up.upgrades()[0].Value("Authorization"), "Bearer tok");
  EXPECT_EQ(up.upgrades()[0].Value("X-Murvane-Relay"), "2");
  auto log = (*front)->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/ws");
  EXPECT_TRUE(log[0].forwarded);
  EXPECT_EQ((*front)->OpenWebSockets(), 1u);

  // The upstream closing closes the client's leg with a close frame.
  ASSERT_TRUE(ws->WriteText("bye", kGuard));
  auto ended = ws->Read();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().message().find("websocket: close 1001"), std::string::npos)
      << ended.error().message();
  EXPECT_EQ(up.WaitClosed(0), net::kWsNormal);

  // The client going away ends the upstream's leg.
  auto second = DialFront(client, **front);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->WriteText("one", kGuard));
  ASSERT_TRUE(second->Read());
  second->Close();
  EXPECT_TRUE(up.WaitClosed(1).has_value());
  EXPECT_TRUE(Eventually([&] { return (*front)->OpenWebSockets() == 0; }, kGuard));

  // A cut breaks both legs without a close frame.
  auto third = DialFront(client, **front);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->WriteText("two", kGuard));
  ASSERT_TRUE(third->Read());
  (*front)->CutWebSockets();
  auto cut = third->Read();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().find("websocket: close"), std::string::npos)
      << cut.error().message();
  EXPECT_EQ(up.WaitClosed(2), net::kWsAbnormal);
  EXPECT_EQ((*front)->OpenWebSockets(), 0u);

  // An upgrade the upstream refuses is refused with its status.
  net::WebSocketDialOptions o;
  o.tls.pinned_fingerprint = (*front)->identity().fingerprint;
  auto refused =
      net::WebSocket::Dial(Context::Background(), client,
                           "wss://127.0.0.1:" + std::to_string((*front)->Port()) + "/other", o);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("HTTP 401"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace murvane::standin
