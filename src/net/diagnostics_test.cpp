// How real request failures against loopback servers are classified, through
// Outcome alone and through an Observation.
#include "net/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "net/direct_client.h"
#include "net/loopback_server.h"

namespace murvane::net {
namespace {

using testing::RawServer;
using testing::ServerExchange;
using testing::StuckListener;
using testing::TestCert;
using testing::TestServer;

// Real time allowed for each latch wait and for the result to arrive. It is separate from the
// request's own five-second deadline, which runs on the FakeClock and passes only when a case
// calls Advance.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Answers every lookup with "no such host" without asking anyone.
class FailingResolver final : public Resolver {
 public:
  void Resolve(const std::string& host, Done done) override {
    // Counted before done runs, so the count is in place by the time the request that asked can
    // finish.
    ++calls;
    done(Fail(DnsError(host, "no such host")));
  }
  // Atomic because the lookup may run on the client's thread while the test thread reads the
  // count.
  std::atomic<int> calls{0};
};

// What the test does to the running request.
enum class Trigger {
  kNone,
  kDeadlineAfterConnectStart,  // the context's deadline passes while connecting
  kDeadlineAfterWrite,         // ... while waiting for the answer
  kCancelAfterConnectStart,
  kCancelAfterWrite,
};

// The servers one case talks to, built afresh for each case. raw and stuck stay null until the url
// function of a case that needs them creates them. cert is declared before https, which is given
// its address, so https is destroyed first.
struct Env {
  TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  std::unique_ptr<TestServer> http = std::make_unique<TestServer>(TestServer::Kind::kHttp);
  std::unique_ptr<TestServer> https;
  std::unique_ptr<RawServer> raw;
  std::unique_ptr<StuckListener> stuck;

  Env() {
    https = std::make_unique<TestServer>(TestServer::Kind::kHttps, &cert);
    for (TestServer* s : {http.get(), https.get()}) {
      // Holds the answer back until the test calls Release, so the request stays waiting for a
      // response that only a deadline or a cancel can end.
      s->Handle("/hang", [](ServerExchange& ex) { ex.WaitRelease(); });
      s->Handle("/503", [](ServerExchange& ex) { ex.Respond(503, "busy"); });
      s->Handle("/999", [](ServerExchange& ex) {
        ex.WriteRaw("HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n");
      });
      s->Handle("/partial", [](ServerExchange& ex) {
        // Announces 1000 bytes but sends the ten of "only ten b", so the close comes with 990
        // bytes still owed and cannot pass for the end of the body.
        ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b");
        ex.Close();
      });
      s->Handle("/reset", [](ServerExchange& ex) { ex.Reset(); });
    }
  }
};

struct FailureCase {
  std::string name;
  // Called once env exists and before the request is made, so a case can start its own listener
  // here and put the port in the URL.
  std::function<std::string(Env&)> url;
  Trigger trigger;
  std::string outcome;  // Outcome of the result alone
  std::string source;   // Source of the observation after Observe
};

// Each case starts one request on another thread, applies its trigger from this thread, then
// compares two answers: Outcome of the bare result, and Source of the observation, which also
// knows how the handshake went.
TEST(DiagnosticsTest, RealFailuresAreClassified) {
  const std::vector<FailureCase> cases = {
      {"nothing listening",
       [](Env&) { return "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/"; },
       Trigger::kNone, "connect", "connect"},
      {"connect times out",
       [](Env& e) {
         // Stored in env, so the listener outlives this function and is still there while the
         // client connects.
         e.stuck = std::make_unique<StuckListener>();
         return "http://127.0.0.1:" + std::to_string(e.stuck->port()) + "/";
       },
       Trigger::kDeadlineAfterConnectStart, "connect", "connect"},
      {"answer times out", [](Env& e) { return e.http->Url("/hang"); },
       Trigger::kDeadlineAfterWrite, "timeout", "timeout"},
      {"plain HTTP listener on an https URL", [](Env& e) { return e.http->Url("/", true); },
       Trigger::kNone, "tls_handshake", "tls_handshake"},
      {"certificate fails verification", [](Env& e) { return e.https->Url("/503"); },
       Trigger::kNone, "tls_handshake", "tls_handshake"},
      {"TLS listener closes mid-handshake",
       [](Env& e) {
         e.raw = std::make_unique<RawServer>([](boost::asio::ip::tcp::socket& s) {
           // Taking the client's first record means the handshake has begun before the socket is
           // shut down. The result alone then looks like any closed connection,
           // "connection_closed"; only the flag in the observation turns it into "tls_handshake".
           // This is the one case in the table whose two codes differ.
           testing::ReadOneTlsRecord(s);
           boost::system::error_code ec;
           s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
         });
         return "https://127.0.0.1:" + std::to_string(e.raw->port()) + "/";
       },
       Trigger::kNone, "connection_closed", "tls_handshake"},
      {"server closes mid-answer", [](Env& e) { return e.http->Url("/partial"); }, Trigger::kNone,
       "connection_closed", "connection_closed"},
      {"cancelled while waiting for the answer", [](Env& e) { return e.http->Url("/hang"); },
       Trigger::kCancelAfterWrite, "canceled", "canceled"},
      {"cancelled while connecting",
       [](Env& e) {
         e.stuck = std::make_unique<StuckListener>();
         return "http://127.0.0.1:" + std::to_string(e.stuck->port()) + "/";
       },
       Trigger::kCancelAfterConnectStart, "canceled", "canceled"},
      {"503", [](Env& e) { return e.http->Url("/503"); }, Trigger::kNone, "http_503", "http_503"},
      {"404", [](Env& e) { return e.http->Url("/missing"); }, Trigger::kNone, "http_404",
       "http_404"},
      {"status outside 100..599", [](Env& e) { return e.http->Url("/999"); }, Trigger::kNone,
       "http", "http"},
      {"resolver fails", [](Env&) { return std::string("http://relay.invalid:8080/"); },
       Trigger::kNone, "dns", "dns"},
      {"connection reset after the request", [](Env& e) { return e.http->Url("/reset"); },
       Trigger::kNone, "transport", "transport"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client: its I/O thread fires the latches and
    // arms timers on the clock.
    FakeClock clock;
    Latch connect_started;
    Latch wrote;
    Env env;
    auto resolver = std::make_shared<FailingResolver>();
    DirectClient client(ClientOptions{.resolver = resolver});
    std::string url = c.url(env);

    // The five seconds are shorter than the client's default connect limit (30 s) and handshake
    // limit (10 s), so in the deadline cases it is the context that ends the request.
    auto [timed, cancel] =
        WithTimeout(WithClock(Context::Background(), clock), std::chrono::seconds(5));
    Context traced = WithClientTrace(
        timed, ClientTrace{
                   .connect_start = [&](const std::string&) { connect_started.Fire(); },
                   .wrote_request = [&] { wrote.Fire(); },
               });
    // ctx is the last child and carries the deadline, the latch hooks and the observation
    // together, so both Fetch and Observe must be given this one.
    auto [ctx, obs] = Capture(traced);

    // Fetch blocks, so it runs on its own thread while this one waits for a latch and pulls the
    // trigger. The task takes its own copy of ctx.
    auto pending = std::async(std::launch::async, [&, ctx = ctx] {
      return client.Fetch(ctx, Request{.url = url}, 1 << 20);
    });
    switch (c.trigger) {
      case Trigger::kNone:
        break;
      case Trigger::kDeadlineAfterConnectStart:
        // Moving the clock before the connect has started could end the request at an earlier
        // step, and the case would no longer test a blocked connect.
        ASSERT_TRUE(connect_started.WaitFor(kHangGuard));
        clock.Advance(std::chrono::seconds(5));
        break;
      case Trigger::kDeadlineAfterWrite:
        // With the whole request written, only the answer is outstanding, which is why the same
        // five seconds give "timeout" here and "connect" in the case above.
        ASSERT_TRUE(wrote.WaitFor(kHangGuard));
        clock.Advance(std::chrono::seconds(5));
        break;
      case Trigger::kCancelAfterConnectStart:
        ASSERT_TRUE(connect_started.WaitFor(kHangGuard));
        cancel();
        break;
      case Trigger::kCancelAfterWrite:
        ASSERT_TRUE(wrote.WaitFor(kHangGuard));
        cancel();
        break;
    }
    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
    auto result = pending.get();
    if (!result) {
      SCOPED_TRACE(result.error().message());
    }
    // Source reads what this call stores; without it every case would get the fallback "http".
    Observe(ctx, result);
    EXPECT_EQ(Outcome(result), c.outcome) << (result ? "no error" : result.error().message());
    EXPECT_EQ(obs->Source(), c.source);
    // Only the relay.invalid case needs a name looked up, and a failed lookup must not be
    // repeated. A count above zero in another case would mean that its URL reached the resolver.
    EXPECT_EQ(resolver->calls.load(), c.outcome == "dns" ? 1 : 0);
    // Lets a /hang handler that is still waiting go on before env is destroyed; the client's side
    // of the request has already ended.
    env.http->Release();
    env.https->Release();
  }
}

TEST(DiagnosticsTest, SourceIsHttpBeforeAnyRequest) {
  auto [ctx, obs] = Capture(Context::Background());
  EXPECT_EQ(obs->Source(), "http");
}

TEST(DiagnosticsTest, ObserveWithoutObservationDoesNothing) {
  // Nothing to record into; the call must neither crash nor attach anything.
  Error e("boom");
  Observe(Context::Background(), nullptr, &e);
  EXPECT_EQ(ContextObservation(Context::Background()), nullptr);
}

TEST(DiagnosticsTest, LaterSuccessClearsAnEarlierHandshakeFailure) {
  // The flag follows the latest handshake: a failed one and then a good one
  // under the same context leave no "tls_handshake" behind for a later error.
  TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestServer server(TestServer::Kind::kHttps, &cert);
  server.Handle("/reset", [](ServerExchange& ex) { ex.Reset(); });
  // The test certificate serves as its own root, so a request given these roots accepts the server
  // and one without them does not.
  auto roots = RootStore::FromPem(cert.cert_pem);
  ASSERT_TRUE(roots);
  DirectClient client;
  auto [ctx, obs] = Capture(Context::Background());

  // No roots are set, so verification fails and the request ends before the /reset handler is
  // reached.
  auto bad = client.Fetch(ctx, Request{.url = server.Url("/reset")}, 1024);
  Observe(ctx, bad);
  EXPECT_EQ(obs->Source(), "tls_handshake");
  EXPECT_TRUE(obs->tlsFailed.load());

  Request trusted{.url = server.Url("/reset")};
  // Same URL and same context, but the certificate now verifies, so a second, successful handshake
  // takes place and the handler then resets the connection.
  trusted.tls.roots = *roots;
  auto reset = client.Fetch(ctx, trusted, 1024);
  Observe(ctx, reset);
  // The second request has to fail too: Observe looks at the flag only when there is an error.
  // Were the flag still set, the reset would be recorded as "tls_handshake" instead of
  // "transport".
  EXPECT_FALSE(obs->tlsFailed.load());
  EXPECT_EQ(obs->Source(), "transport");
}

}  // namespace
}  // namespace murvane::net
