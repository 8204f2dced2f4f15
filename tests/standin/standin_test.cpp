// The stand-in server as its users see it: both ways of trusting it, its
// scripts, its log, and its clock.
#include "standin/standin.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/context.h"
#include "net/direct_client.h"
#include "net/errors.h"

namespace murvane::standin {
namespace {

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

}  // namespace
}  // namespace murvane::standin
