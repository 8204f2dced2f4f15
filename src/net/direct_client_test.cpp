// The direct client against real servers on 127.0.0.1: reuse, TLS checks,
// streaming, limits, redirects, the asynchronous form and cancellation.
#include "net/direct_client.h"

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "net/diagnostics.h"
#include "net/errors.h"
#include "net/loopback_server.h"
#include "net/url.h"

namespace murvane::net {
namespace {

using testing::ServerExchange;
using testing::TestCert;
using testing::TestServer;

// Upper bound for waits on something that should happen soon. A bounded wait followed by an
// assertion turns a lost event into a failed test instead of a run that never ends.
constexpr auto kHangGuard = std::chrono::seconds(20);
constexpr size_t kMiB = 1024 * 1024;

// Deterministic bytes: the i-th byte of every stream in these tests.
char PatternByte(uint64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); }

// Pattern and PatternByte agree at each offset, so a source can make its bytes piece by piece and
// still be checked against the whole string. The i / 251 term breaks the period of 256: byte 0 is
// 0 but byte 256 is 1, so data shifted by 256 bytes does not compare equal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = PatternByte(i);
  }
  return s;
}

// Makes the test certificate its own trust anchor, so a server that presents it passes
// verification without a pin. The name or address check still applies.
std::shared_ptr<const RootStore> Roots(const TestCert& cert) {
  auto roots = RootStore::FromPem(cert.cert_pem);
  EXPECT_TRUE(roots) << roots.error().message();
  return *roots;
}

// Counts connections and reuse through the trace.
struct ConnCounter {
  // Atomic because the hook runs on the exchange's strand, on an I/O thread, while the test reads
  // the counts from its own thread.
  std::atomic<int> fresh{0};
  std::atomic<int> reused{0};
  // The hook keeps a pointer to this counter, so the counter has to outlive the requests made with
  // the returned context. The conditional picks the counter itself, not its value: r true raises
  // reused, r false raises fresh.
  Context Attach(const Context& ctx) {
    return WithClientTrace(ctx,
                           ClientTrace{.got_conn = [this](bool r) { ++(r ? reused : fresh); }});
  }
};

void AddEchoRoutes(TestServer& s) {
  s.Handle("/hello", [](ServerExchange& ex) { ex.Respond(200, "hello", {{"X-Greeting", "yes"}}); });
  // Method, header and body come back in one string, so a single comparison covers all three. The
  // lookup uses the lower-case name although the test sends X-Test. A request without that header
  // gives two spaces in a row, as in "GET  ".
  s.Handle("/echo", [](ServerExchange& ex) {
    const auto& r = ex.request();
    auto it = r.headers.find("x-test");
    ex.Respond(200, r.method + " " + (it == r.headers.end() ? "" : it->second) + " " + r.body);
  });
}

// The parameter is the kind of server, and the test bodies are the same for both. They give the
// server a certificate and the request its roots even in the plain run, so no test has to branch
// on the scheme.
class OverHttpAndHttps : public ::testing::TestWithParam<TestServer::Kind> {};

TEST_P(OverHttpAndHttps, GetAndPostShareOneKeptAliveConnection) {
  // A proxy setting in the environment must change nothing: the client
  // never uses one (this one points at a port nobody listens on).
  std::string proxy = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  // Set before the client is made, so that settings read at construction would take effect as well
  // as settings read for each request. Either way the requests below would then go to the dead
  // port and fail.
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);

  TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestServer server(GetParam(), &cert);
  AddEchoRoutes(server);
  DirectClient client;
  ConnCounter counter;
  Context ctx = counter.Attach(Context::Background());

  Request get{.url = server.Url("/hello")};
  get.tls.roots = Roots(cert);
  auto first = client.Fetch(ctx, get, 1024);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->headers.Get("x-greeting").value_or(""), "yes");
  EXPECT_EQ(first->content_length, 5u);

  // Same host, port and TLS settings as the GET, so this request may take the connection the GET
  // left idle. A difference in trust settings would rule that out, as
  // PinnedAndSystemConnectionsAreNotShared checks.
  Request post{.method = "POST", .url = server.Url("/echo"), .body = "ping"};
  post.headers.Add("X-Test", "42");
  post.tls.roots = Roots(cert);
  auto second = client.Fetch(ctx, post, 1024);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "POST 42 ping");

  // The server's accept count and the client's trace are independent witnesses: one connection was
  // opened, the GET got it fresh and the POST got it from the pool. It is idle again at the end
  // because the second body was read to its end too.
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(counter.fresh.load(), 1);
  EXPECT_EQ(counter.reused.load(), 1);
  EXPECT_EQ(client.IdleConnections(), 1u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The port belongs in Host because it is not the scheme's default; UrlTest below shows port 80
  // being left out.
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[1].headers["content-length"], "4");
  EXPECT_EQ(seen[0].sni, "");  // no SNI for an address

  // The environment belongs to the whole process, so tests that run later in this binary would
  // otherwise inherit the dead proxy.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
}

TEST_P(OverHttpAndHttps, LargeBodyReadsTakeWhatIsThereAndNeverWaitToFill) {
  // A read into a large buffer may take many records that have come, but
  // returns what is there rather than wait for the rest; a body of known
  // length read whole is byte for byte what was sent, and one cut short of
  // its length fails.
  TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestServer server(GetParam(), &cert);
  const std::string data = Pattern(3 * kMiB + 11);
  // The client's progress drives the server: the handler sends 100 bytes and then waits on this
  // promise. The shared future can be copied, so the handler holds a copy of its own to wait on.
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  server.Handle("/trickle", [&, seen](ServerExchange& ex) {
    // The header is written by hand because it announces the full 3,145,739 bytes while only the
    // first 100 follow for now.
    ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
    ex.WriteRaw(std::string_view(data).substr(0, 100));
    // The rest only once the client holds the first bytes.
    if (seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      ex.WriteRaw(std::string_view(data).substr(100));
    }
  });
  server.Handle("/whole", [&](ServerExchange& ex) { ex.Respond(200, data); });
  server.Handle("/short", [&](ServerExchange& ex) {
    ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
    ex.WriteRaw(std::string_view(data).substr(0, kMiB));
    ex.Close();
  });
  DirectClient client;
  auto request = [&](const std::string& path) {
    Request r{.url = server.Url(path)};
    r.tls.roots = Roots(cert);
    return r;
  };

  auto r = client.Do(Context::Background(), request("/trickle"));
  ASSERT_TRUE(r) << r.error().message();
  std::string got(data.size(), '\0');
  auto first = r->body.Read(std::span<char>(got.data(), got.size()));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_GT(*first, 0u);
  // The buffer has room for the whole body, but no more than 100 bytes have been sent at this
  // point. A read that waited to fill the buffer would sit here until the handler's ten seconds
  // ran out.
  EXPECT_LE(*first, 100u);
  // Must come after the first read and before the loop. Earlier, the rest could arrive in time for
  // the first read and the limit of 100 would prove nothing; later, the loop would wait for bytes
  // the handler is still holding back.
  firstSeen.set_value();
  size_t total = *first;
  while (total < got.size()) {
    auto n = r->body.Read(std::span<char>(got.data() + total, got.size() - total));
    ASSERT_TRUE(n) << n.error().message();
    // Zero means the end of the body, so it may not appear while bytes are still owed. Without
    // this check the loop would also spin forever on a body that ended early.
    ASSERT_GT(*n, 0u);
    total += *n;
  }
  EXPECT_TRUE(got == data);
  // Reading on after the last byte gives zero, not an error. This read may reuse the front of got
  // only because the comparison with data is already done.
  auto end = r->body.Read(std::span<char>(got.data(), 1));
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);

  // The limit is exactly the body's size, so this also shows that the limit is inclusive.
  auto whole = client.Fetch(Context::Background(), request("/whole"), data.size());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(whole->body == data);
  // The server announces 3,145,739 bytes, sends 1,048,576 and closes. Fetch has to fail here,
  // since returning the part that came would pass a truncated body off as a whole one.
  auto cut = client.Fetch(Context::Background(), request("/short"), data.size());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrUnexpectedEOF)) << cut.error().message();

  // Read in large pieces, a short body hands out every byte that came
  // before the read that fails.
  auto partial = client.Do(Context::Background(), request("/short"));
  ASSERT_TRUE(partial) << partial.error().message();
  size_t before = 0;
  Result<size_t> n = size_t{0};
  // The loop ends on an error or on zero, and n lives outside it so that the checks below can tell
  // which. Each piece is compared at its offset before that offset moves on, so a repeated or
  // skipped byte shows up in the piece where it happens.
  while ((n = partial->body.Read(std::span<char>(got.data(), got.size()))) && *n > 0) {
    EXPECT_TRUE(std::string_view(got.data(), *n) == std::string_view(data).substr(before, *n));
    before += *n;
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrUnexpectedEOF)) << n.error().message();
  // Every byte of the first MiB was handed out before the error. A failure met after some bytes
  // were already read has to be kept for the next read; Exchange holds it in direct_error_.
  EXPECT_EQ(before, kMiB);
}

TEST_P(OverHttpAndHttps, ABodyEndsWhereItsFramingSaysAndTheNextAnswerIsLeftAlone) {
  // Each answer is written in one piece together with a stray answer
  // after it, so that both arrive in the same segments: reads into a
  // buffer larger than both must end at the first body's end, and the
  // stray answer must not become the answer to the next request.
  TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestServer server(GetParam(), &cert);
  AddEchoRoutes(server);
  // A complete, valid answer of the same length as "hello", so a client that took it for the next
  // answer would succeed with the wrong body. Only comparing the body's content reveals that.
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"small", Pattern(100), false},       // comes in with the header
      {"large", Pattern(kMiB + 5), false},  // mostly read after the header
      {"chunked", Pattern(70'000), true},   // framed by its chunks
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // The references stay good because c names an element of the constant vector, not a copy made
    // for the loop, and the vector is neither changed nor moved while requests run.
    server.Handle("/" + c.name, [&c, &stray](ServerExchange& ex) {
      std::string answer = "HTTP/1.1 200 OK\r\n";
      if (c.chunked) {
        char size[32];
        // Chunk sizes are written in hexadecimal: 70,000 bytes become 11170. The whole body goes
        // out as one chunk, and the chunk of size zero marks its end.
        std::snprintf(size, sizeof(size), "%zx", c.body.size());
        answer += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + c.body +
                  "\r\n0\r\n\r\n";
      } else {
        answer += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
      }
      // One write for both answers, so the stray bytes are likely to be at hand when the body's
      // last read is made. Two writes would make it more likely that the client finishes before
      // they arrive.
      ex.WriteRaw(answer + stray);
    });
  }
  server.Handle("/big", [](ServerExchange& ex) { ex.Respond(200, Pattern(2 * kMiB + 3)); });
  DirectClient client;
  ConnCounter counter;
  Context ctx = counter.Attach(Context::Background());
  auto request = [&](const std::string& path) {
    Request r{.url = server.Url(path)};
    r.tls.roots = Roots(cert);
    return r;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.Do(ctx, request("/" + c.name));
    ASSERT_TRUE(r) << r.error().message();
    std::string got;
    // Larger than the body and the stray answer together, so only the framing can stop a read at
    // the right place. For the empty body it still leaves 64 KiB, so zero from Read means the end
    // and not a lack of room.
    std::vector<char> buf(c.body.size() + 64 * 1024);
    for (;;) {
      auto n = r->body.Read(std::span<char>(buf));
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) {
        break;
      }
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body);
    // The stray bytes may still be in the socket, in the client's buffer or inside the TLS layer.
    // A connection in that state must not serve this request; Conn::LooksAlive and
    // Conn::TlsHoldsMore describe the two places to look.
    auto next = client.Fetch(ctx, request("/hello"), 1024);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "hello");
  }

  // A body of known length read to its end leaves its connection for the
  // next request.
  const int fresh = counter.fresh.load();
  // The counters have been running since the first case, so the checks below compare against these
  // starting values.
  const int reused = counter.reused.load();
  auto big = client.Do(ctx, request("/big"));
  ASSERT_TRUE(big) << big.error().message();
  // The limit of 4 MiB is well above the 2,097,155 bytes sent, so it plays no part in the result.
  auto whole = big->body.ReadAll(4 * kMiB);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(*whole == Pattern(2 * kMiB + 3));
  auto after = client.Fetch(ctx, request("/hello"), 1024);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, "hello");
  EXPECT_EQ(counter.fresh.load() + counter.reused.load(), fresh + reused + 2);
  // Both requests were reuses and no dial happened. The request for /big took the connection the
  // last /hello left, which had nothing after its answer, and the final /hello took it again once
  // the big body was read to its end.
  EXPECT_EQ(counter.reused.load(), reused + 2);
}

INSTANTIATE_TEST_SUITE_P(Schemes, OverHttpAndHttps,
                         ::testing::Values(TestServer::Kind::kHttp, TestServer::Kind::kHttps),
                         [](const auto& param_info) {
                           // The name becomes part of the test's full name, where GoogleTest
                           // accepts only letters, digits and underscores.
                           return param_info.param == TestServer::Kind::kHttp ? "http" : "https";
                         });

TEST(DirectClientTest, ConnectionClosedByServerWhileIdleIsNotReused) {
  TestServer server(TestServer::Kind::kHttp);
  // Answers as if it kept the connection, then closes it.
  server.Handle("/bye", [](ServerExchange& ex) {
    // The answer does not announce the close, so the client has reason to keep the connection.
    // Whether it notices the close when it takes the connection from the pool or only when the
    // next request fails on it, the request has to end up on a new one.
    ex.Respond(200, "bye");
    ex.Close();
  });
  DirectClient client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.Fetch(Context::Background(), Request{.url = server.Url("/bye")}, 1024);
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().message();
    EXPECT_EQ(r->body, "bye");
  }
  // One connection for each of the three requests, and none of the requests failed on the way.
  EXPECT_EQ(server.accepted(), 3);
}

TEST(DirectClientTest, CertificateChecks) {
  TestCert local = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestCert other = testing::MakeTestCert({"other.example"}, {});
  struct Case {
    std::string name;
    const TestCert* served;
    bool via_localhost;  // URL host "localhost" instead of 127.0.0.1
    std::function<void(TlsConfig&)> configure;
    bool ok;
    std::string sni;  // what the server saw, when ok
  };
  const std::vector<Case> cases = {
      {"trusted, address in the certificate", &local, false,
       [&](TlsConfig& t) { t.roots = Roots(local); }, true, ""},
      {"trusted, name in the certificate, sent as SNI", &local, true,
       [&](TlsConfig& t) { t.roots = Roots(local); }, true, "localhost"},
      {"trusted but names another host", &other, false,
       [&](TlsConfig& t) { t.roots = Roots(other); }, false, ""},
      {"trusted, caller names the expected server", &other, false,
       [&](TlsConfig& t) {
         // The expected name replaces the URL's address both in the name check and in the SNI. The
         // case above has the same roots without it and fails.
         t.roots = Roots(other);
         t.server_name = "other.example";
       },
       true, "other.example"},
      {"untrusted, not pinned", &other, false, [](TlsConfig&) {}, false, ""},
      {"pinned fingerprint, neither trusted nor named", &other, false,
       [&](TlsConfig& t) { t.pinned_fingerprint = other.fingerprint; }, true, ""},
      {"pinned fingerprint in upper case", &other, false,
       [&](TlsConfig& t) {
         t.pinned_fingerprint = other.fingerprint;
         for (char& c : t.pinned_fingerprint) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
       },
       true, ""},
      {"pinned fingerprint of another certificate", &other, false,
       [&](TlsConfig& t) { t.pinned_fingerprint = local.fingerprint; }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so that no pooled connection or earlier verification
    // carries over and the request list starts empty.
    TestServer server(TestServer::Kind::kHttps, c.served);
    AddEchoRoutes(server);
    DirectClient client;
    std::string url = c.via_localhost
                          ? "https://localhost:" + std::to_string(server.port()) + "/hello"
                          : server.Url("/hello");
    // Each case changes only the TLS settings of a request that is otherwise the same, so a
    // different result comes from those settings, the certificate served or the host in the URL.
    Request req{.url = url};
    c.configure(req.tls);
    auto r = client.Fetch(Context::Background(), req, 1024);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "hello");
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].sni, c.sni);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrCertificate)) << r.error().message();
      EXPECT_EQ(Outcome(r), "tls_handshake");
      // The failure has to come before the request is written; otherwise its headers would already
      // have gone to a server that was not verified.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(DirectClientTest, PinnedAndSystemConnectionsAreNotShared) {
  // A connection verified by a pin must not serve a request that asks for
  // verification against trust anchors, and the other way round.
  TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestServer server(TestServer::Kind::kHttps, &cert);
  AddEchoRoutes(server);
  DirectClient client;
  Request pinned{.url = server.Url("/hello")};
  pinned.tls.pinned_fingerprint = cert.fingerprint;
  // Leaves an idle connection to the server in the pool, verified by the pin alone.
  ASSERT_TRUE(client.Fetch(Context::Background(), pinned, 1024));
  // Same URL, but neither a pin nor roots. Had it been given the idle connection it would have
  // succeeded, so the certificate error shows that it made its own connection and checked that
  // one.
  auto system = client.Fetch(Context::Background(), Request{.url = server.Url("/hello")}, 1024);
  ASSERT_FALSE(system);
  EXPECT_TRUE(system.error().Is(ErrCertificate));
}

TEST(DirectClientTest, StreamedUpload) {
  TestCert cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
  TestServer server(TestServer::Kind::kHttps, &cert);
  server.Handle("/upload", [](ServerExchange& ex) {
    const auto& r = ex.request();
    auto te = r.headers.find("transfer-encoding");
    // The answer reports what the server received: the hash, the size and the transfer encoding,
    // with a dash when there was none. One comparison then covers both content and framing.
    ex.Respond(200, Sha256Hex(r.body) + " " + std::to_string(r.body.size()) + " " +
                        (te == r.headers.end() ? "-" : te->second));
  });
  const size_t size = 4 * kMiB + 123;
  const std::string expected_hash = Sha256Hex(Pattern(size));

  struct Case {
    std::string name;
    // Without a declared length the client cannot send Content-Length, so the body goes out
    // chunked; with one it is sent under that length.
    std::optional<uint64_t> declared;
    std::string framing;
  };
  for (const Case& c :
       {Case{"chunked", std::nullopt, "chunked"}, Case{"with Content-Length", size, "-"}}) {
    SCOPED_TRACE(c.name);
    DirectClient client;
    uint64_t produced = 0;
    std::thread::id source_thread;
    Request req{.method = "PUT", .url = server.Url("/upload")};
    req.tls.roots = Roots(cert);
    req.content_length = c.declared;
    // The source captures locals by reference, which works because Fetch blocks until the request
    // is over. It also writes source_thread without a lock, which relies on being called on this
    // same thread, as the last check confirms.
    req.source = [&](std::span<char> buf) -> Result<size_t> {
      source_thread = std::this_thread::get_id();
      // At most 10,000 bytes per call, so the client has to cope with pieces that do not fill its
      // buffer. Once produced reaches size the result is zero, which tells the client that the
      // body is complete.
      size_t n = std::min<uint64_t>(buf.size(), std::min<uint64_t>(size - produced, 10'000));
      for (size_t i = 0; i < n; ++i) {
        buf[i] = PatternByte(produced + i);
      }
      produced += n;
      return n;
    };
    auto r = client.Fetch(Context::Background(), std::move(req), 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, expected_hash + " " + std::to_string(size) + " " + c.framing);
    // The blocking form pulls the source on the caller's thread.
    EXPECT_EQ(source_thread, std::this_thread::get_id());
  }
}

TEST(DirectClientTest, UploadNotMatchingItsDeclaredLengthIsRefused) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/upload", [](ServerExchange& ex) { ex.Respond(200, "stored"); });
  // The source gives 20 bytes, so a declared 10 means that it yields too much, and a declared 30
  // that it ends ten bytes short. Both count as a bad request, not as a failure of the connection.
  for (uint64_t declared : {uint64_t{10}, uint64_t{30}}) {
    SCOPED_TRACE(declared);
    DirectClient client;
    bool given = false;
    Request req{.method = "POST", .url = server.Url("/upload"), .content_length = declared};
    req.source = [&](std::span<char> buf) -> Result<size_t> {
      // Gives its 20 bytes once and then reports the end, which is how the client learns that a
      // declared 30 will not be reached.
      if (given) {
        return size_t{0};
      }
      given = true;
      std::fill_n(buf.begin(), 20, 'x');
      return size_t{20};
    };
    auto r = client.Fetch(Context::Background(), std::move(req), 1024);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBadRequest)) << r.error().message();
  }
  // The server lists no request for either length, so a body that does not match its declaration
  // is not taken for a complete upload.
  EXPECT_TRUE(server.requests().empty());
}

TEST(DirectClientTest, StreamedDownloadInBoundedReads) {
  TestServer server(TestServer::Kind::kHttp);
  const size_t size = 5 * kMiB + 7;
  const std::string data = Pattern(size);
  server.Handle("/download", [&](ServerExchange& ex) {
    ex.WriteRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The 5,242,887 bytes go out as 52 chunks of 100,000, each headed 186a0, and a last one of
    // 42,887, headed a787.
    for (size_t off = 0; off < size; off += 100'000) {
      size_t n = std::min<size_t>(100'000, size - off);
      char line[32];
      std::snprintf(line, sizeof(line), "%zx\r\n", n);
      ex.WriteRaw(line);
      ex.WriteRaw(std::string_view(data).substr(off, n));
      ex.WriteRaw("\r\n");
    }
    ex.WriteRaw("0\r\n\r\n");
  });
  DirectClient client;
  auto r = client.Do(Context::Background(), Request{.url = server.Url("/download")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  Sha256Hasher hasher;
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    // The span is 7,000 bytes although the vector is larger, and Read must stay within the span.
    // As 7,000 does not divide 100,000, reads cannot line up with the chunks throughout, so the
    // chunk framing has to be removed in the middle of reads.
    auto n = r->body.Read(std::span<char>(buf.data(), 7000));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_LE(*n, 7000u);
    if (*n == 0) {
      break;
    }
    hasher.Update(std::string_view(buf.data(), *n));
    total += *n;
  }
  EXPECT_EQ(total, size);
  EXPECT_EQ(HexEncode(hasher.Finish()), Sha256Hex(data));
  // Read to its end, the connection went back for the next request.
  EXPECT_EQ(client.IdleConnections(), 1u);
}

TEST(DirectClientTest, LimitsAreEnforced) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/sized", [](ServerExchange& ex) { ex.Respond(200, std::string(5000, 'a')); });
  server.Handle("/chunked", [](ServerExchange& ex) {
    ex.WriteRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      // 3e8 is 1,000 in hexadecimal, so five chunks give 5,000 bytes, the same size as /sized.
      // This answer announces no length, so its limit can only be checked as the bytes come in.
      ex.WriteRaw("3e8\r\n" + std::string(1000, 'b') + "\r\n");
    }
    ex.WriteRaw("0\r\n\r\n");
  });
  server.Handle("/fat-header", [](ServerExchange& ex) {
    // Here the header itself is too large, while the body is empty. The body limit in the case
    // cannot be what refuses it, so the error must be the header's own.
    ex.WriteRaw("HTTP/1.1 200 OK\r\nX-Fat: " + std::string(2 * kMiB, 'h') +
                "\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    std::string path;
    size_t limit;
    const Error* refused;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"/sized", 4999, &ErrBodyTooLarge},        {"/sized", 5000, nullptr},
      {"/chunked", 4999, &ErrBodyTooLarge},      {"/chunked", 5000, nullptr},
      {"/fat-header", 1024, &ErrHeaderTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    DirectClient client;
    // The blocking and the asynchronous form run the same case on one client, and the checks below
    // hold both to the same result.
    auto blocking =
        client.Fetch(Context::Background(), Request{.url = server.Url(c.path)}, c.limit);
    auto async =
        client.FetchAsync(Context::Background(), Request{.url = server.Url(c.path)}, c.limit).get();
    for (const auto* r : {&blocking, &async}) {
      if (c.refused == nullptr) {
        ASSERT_TRUE(*r) << r->error().message();
        // Comparing with the limit works because the accepted cases set it to exactly the body's
        // size of 5,000.
        EXPECT_EQ((*r)->body.size(), c.limit);
      } else {
        ASSERT_FALSE(*r);
        EXPECT_TRUE(r->error().Is(*c.refused)) << r->error().message();
      }
    }
  }
}

TEST(DirectClientTest, RedirectIsReturnedNotFollowed) {
  // The target is a working server, so a client that followed the redirect would get a 200 and the
  // test would notice.
  TestServer elsewhere(TestServer::Kind::kHttp);
  elsewhere.Handle("/landing", [](ServerExchange& ex) { ex.Respond(200, "landed"); });
  TestServer server(TestServer::Kind::kHttp);
  std::string target = elsewhere.Url("/landing");
  server.Handle("/moved", [&](ServerExchange& ex) { ex.Respond(302, "", {{"Location", target}}); });
  DirectClient client;
  Request req{.url = server.Url("/moved")};
  req.headers.Add("Authorization", "Bearer secret-token");
  auto r = client.Fetch(Context::Background(), req, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location").value_or(""), target);
  EXPECT_EQ(Outcome(r), "http_302");
  // Not even a connection was made to the target, so the Authorization header cannot have reached
  // it.
  EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST(DirectClientTest, ManyConcurrentAsyncRequestsOnOneIoThread) {
  constexpr int kRequests = 40;
  TestServer server(TestServer::Kind::kHttp);
  // Answers only once every request is in: a client that ran them one after
  // another would never get there.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  server.Handle("/gate", [&](ServerExchange& ex) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // wait_for returns the predicate's value: true once all 40 have arrived, false if the time
    // runs out first. The 504 then makes the body check below fail instead of leaving the test
    // hanging.
    bool all = cv.wait_for(lock, kHangGuard, [&] { return arrived >= kRequests; });
    lock.unlock();
    ex.Respond(all ? 200 : 504, ex.request().target);
  });
  server.Handle("/hang", [](ServerExchange& ex) { ex.WaitRelease(); });

  // The latches are declared ahead of the client's block because callbacks and hooks fire them
  // from the I/O thread, and they have to outlive the client.
  Latch all_done;
  Latch wrote;
  boost::asio::io_context io;
  // Keeps run() from returning while no work is queued, which is the state before the first
  // request starts.
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  {
    // The client is given the test's io_context, so its work runs on the single thread above. That
    // is what the thread check below relies on.
    DirectClient client(ClientOptions{.io = &io, .max_idle_per_host = kRequests});
    std::mutex results_mu;
    std::vector<std::string> bodies;
    std::vector<std::thread::id> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < kRequests; ++i) {
      client.AsyncFetch(
          Context::Background(), Request{.url = server.Url("/gate?i=" + std::to_string(i))}, 1024,
          [&](Result<BufferedResponse> r) {
            {
              std::lock_guard lock(results_mu);
              bodies.push_back(r ? std::to_string(r->status) + " " + r->body : r.error().message());
              threads.push_back(std::this_thread::get_id());
            }
            // Counted after the result is stored, so the count reaches 40 only when all 40 results
            // are in the vectors. The increment is atomic, so exactly one callback sees that value
            // and fires the latch.
            if (++done == kRequests) {
              all_done.Fire();
            }
          });
    }
    // One more, cancelled through its context while it waits for its answer.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto hung =
        client.FetchAsync(WithClientTrace(ctx, ClientTrace{.wrote_request = [&] { wrote.Fire(); }}),
                          Request{.url = server.Url("/hang")}, 1024);

    ASSERT_TRUE(all_done.WaitFor(kHangGuard));
    // Cancelling before the request is written could end the dial or the write instead of the wait
    // for the answer, which is the state meant here.
    ASSERT_TRUE(wrote.WaitFor(kHangGuard));
    cancel();
    ASSERT_EQ(hung.wait_for(kHangGuard), std::future_status::ready);
    auto hung_result = hung.get();
    ASSERT_FALSE(hung_result);
    EXPECT_EQ(Outcome(hung_result), "canceled");

    // The answers arrive in no fixed order. Reading the vectors without the lock is fine by now,
    // since the last store happened before all_done was fired.
    std::sort(bodies.begin(), bodies.end());
    for (const auto& b : bodies) {
      EXPECT_EQ(b.rfind("200 /gate?i=", 0), 0u) << b;
    }
    for (const auto& id : threads) {
      EXPECT_EQ(id, io_thread.get_id());
    }
    EXPECT_EQ(server.accepted(), kRequests + 1);
  }
  server.Release();
  // Without this reset run() would not return and the join would block. The client is already gone
  // at this point, so its shutdown took place while the I/O thread was still running.
  work.reset();
  io_thread.join();
}

TEST(DirectClientTest, CancelEndsABlockedBodyRead) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/trickle", [](ServerExchange& ex) {
    // Announces 1,000 bytes and sends five, so the client has a body that is neither finished nor
    // broken off.
    ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    ex.WaitRelease();
  });
  DirectClient client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = client.Do(ctx, Request{.url = server.Url("/trickle")});
  ASSERT_TRUE(r) << r.error().message();
  std::string got;
  char buf[64];
  // The five bytes may come in more than one read, so the loop collects them before the blocking
  // read is tried.
  while (got.size() < 5) {
    auto n = r->body.Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first");
  // The rest never comes; the next read waits until the context ends.
  auto blocked = std::async(std::launch::async, [&] { return r->body.Read(buf); });
  // The cancel may arrive while the read waits or just before it starts. Both have to end with the
  // same error.
  cancel();
  ASSERT_EQ(blocked.wait_for(kHangGuard), std::future_status::ready);
  auto n = blocked.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrContextCanceled)) << n.error().message();
  // A body that was not read to its end leaves its connection unfit for another request, so it
  // must not be in the pool.
  EXPECT_EQ(client.IdleConnections(), 0u);
  server.Release();
}

TEST(DirectClientTest, ClientShutdownEndsRunningRequests) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/hang", [](ServerExchange& ex) { ex.WaitRelease(); });
  std::future<Result<BufferedResponse>> pending;
  Latch wrote;  // outlives the client, whose I/O thread fires it
  {
    // The client is destroyed at the end of this block with the request still running. The future
    // lives outside it, so the result can be examined afterwards.
    DirectClient client;
    Context ctx =
        WithClientTrace(Context::Background(), ClientTrace{.wrote_request = [&] { wrote.Fire(); }});
    pending = client.FetchAsync(ctx, Request{.url = server.Url("/hang")}, 1024);
    // Makes sure the shutdown meets a request that is waiting for its answer, not one that has yet
    // to connect.
    ASSERT_TRUE(wrote.WaitFor(kHangGuard));
  }
  ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClientClosed)) << r.error().message();
  server.Release();
}

TEST(DirectClientTest, ConnectAndHandshakeLimitsRunOnTheContextClock) {
  // A server that takes the ClientHello and never answers it.
  testing::RawServer silent([](boost::asio::ip::tcp::socket& s) {
    // Taking the first record lets the client's handshake begin. The blocking read after it keeps
    // the connection open, so the client sees silence and not a close.
    testing::ReadOneTlsRecord(s);
    char byte;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&byte, 1), ec);  // until the client gives up
  });
  testing::StuckListener stuck;
  struct Case {
    std::string name;
    std::string url;
    bool handshake;  // wait for the handshake to start, else the connect
    std::string outcome;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"connect limit", "http://127.0.0.1:" + std::to_string(stuck.port()) + "/", false, "connect",
       "connect"},
      {"handshake limit", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", true,
       "timeout", "tls_handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Latch started;
    // The two limits differ, and each case below moves the clock by exactly its own, 30 seconds
    // for the connect and 10 for the handshake.
    DirectClient client(ClientOptions{.dial_timeout = std::chrono::seconds(30),
                                      .tls_handshake_timeout = std::chrono::seconds(10)});
    ClientTrace trace;
    if (c.handshake) {
      trace.tls_handshake_start = [&] { started.Fire(); };
    } else {
      trace.connect_start = [&](const std::string&) { started.Fire(); };
    }
    auto [ctx, obs] =
        Capture(WithClientTrace(WithClock(Context::Background(), clock), std::move(trace)));
    // ctx is a structured binding, so the init-capture gives the lambda a plain copy of its own.
    // Fetch blocks, hence the second thread: this one has to move the clock.
    auto pending = std::async(std::launch::async, [&, ctx = ctx] {
      return client.Fetch(ctx, Request{.url = c.url}, 1024);
    });
    ASSERT_TRUE(started.WaitFor(kHangGuard));
    // Only the fake clock moves, so a limit of 30 seconds costs the test no real time. The wait on
    // started comes first so that the step being timed is already under way.
    clock.Advance(c.handshake ? std::chrono::seconds(10) : std::chrono::seconds(30));
    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
    // Passes the result to the capture made above, and has to run before Source is read.
    Observe(ctx, r);
    // Both cases are timeouts by their error, yet the outcomes differ: a connect that runs out
    // counts as a connect failure, a handshake as a timeout. The source is what names the
    // handshake.
    EXPECT_EQ(Outcome(r), c.outcome);
    EXPECT_EQ(obs->Source(), c.source);
  }
}

TEST(DirectClientTest, ErrorMessagesCarryNoSecrets) {
  DirectClient client;
  // Nobody listens on the port, so the request fails and yields an error text that names the URL.
  Request req{.url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) +
                     "/pair?token=s3cret-query"};
  req.headers.Add("Authorization", "Bearer s3cret-header");
  auto r = client.Fetch(Context::Background(), req, 1024);
  ASSERT_FALSE(r);
  // The query and the header value share one marker, so a single search covers both. The path has
  // to remain, or the message would not say which request failed.
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("/pair"), std::string::npos) << r.error().message();
}

TEST(DirectClientTest, RequestsThatCannotBeSentAreRefusedBeforeAnyTraffic) {
  TestServer server(TestServer::Kind::kHttp);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string name;
    Request req;
  };
  std::vector<Case> cases;
  cases.push_back({"other scheme", Request{.url = "ftp://127.0.0.1/"}});
  // The URL points at the running server, so if the user info were merely ignored the request
  // would connect and the accept count would show it.
  cases.push_back({"user info", Request{.url = "http://user:pw@127.0.0.1:" +
                                               std::to_string(server.port()) + "/"}});
  cases.push_back({"space in target", Request{.url = base + "/a b"}});
  // The highest port is 65535, so this number has to be refused and not cut down to 16 bits, which
  // would give 34463.
  cases.push_back({"bad port", Request{.url = "http://127.0.0.1:99999/"}});
  // The space would split the request line and turn part of the method into the target.
  cases.push_back({"bad method", Request{.method = "GET /x", .url = base + "/"}});
  Request injected{.url = base + "/"};
  // Written out unchanged, the line break would end this header and start a second one that the
  // caller never added as such.
  injected.headers.Add("X-Note", "a\r\nX-Evil: 1");
  cases.push_back({"line break in a header value", injected});
  Request host{.url = base + "/"};
  // The client derives Host from the URL, so one supplied by the caller is refused, not merged or
  // sent twice.
  host.headers.Add("Host", "elsewhere.example");
  cases.push_back({"caller's Host header", host});
  DirectClient client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.Fetch(Context::Background(), c.req, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(Outcome(r), "transport") << r.error().message();
  }
  // The refusals came before any connection to the server, which fits Exchange::Prepare failing
  // without any I/O.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(UrlTest, Components) {
  struct Case {
    std::string in, host, host_port, host_header, target, display;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"https://Relay.Example/v1/x?token=abc#frag", "relay.example", "relay.example:443",
       "relay.example", "/v1/x?token=abc", "https://relay.example/v1/x", 443},
      {"http://[::1]:8080?q=1", "::1", "[::1]:8080", "[::1]:8080", "/?q=1", "http://[::1]:8080/",
       8080},
      {"http://10.0.0.5:80", "10.0.0.5", "10.0.0.5:80", "10.0.0.5", "/", "http://10.0.0.5/", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_port, c.host_port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->display, c.display);
  }
}

}  // namespace
}  // namespace murvane::net

namespace murvane::net {
namespace {

using testing::ServerExchange;
using testing::TestServer;

// Interim answers reach the trace with their headers; a hook's error ends
// the request with that error.
TEST(DirectClientTest, InterimAnswersReachTheTraceAndCanEndTheRequest) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/wait", [](ServerExchange& ex) {
    // An interim answer has no body, so the final answer's status line follows directly. The
    // client has to report the 102 and read on until the 200.
    ex.WriteRaw("HTTP/1.1 102 Processing\r\nX-State: pending\r\n\r\n");
    ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  DirectClient client;
  std::vector<std::string> seen;
  Context traced = WithClientTrace(
      Context::Background(),
      ClientTrace{.got_1xx_response = [&](int status, const Headers& h) -> Status {
        seen.push_back(std::to_string(status) + " " + std::string(h.Get("X-State").value_or("")));
        // Success from the hook lets the request continue to its final answer.
        return Ok();
      }});
  auto r = client.Fetch(traced, Request{.url = server.Url("/wait")}, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // Exactly one entry: the final 200 is not reported through this hook.
  EXPECT_EQ(seen, std::vector<std::string>{"102 pending"});

  // Static, so the lambda below can use it without a capture. Is then recognises this very error
  // in the one Fetch returns, whatever text was put around it.
  static const Error kRefused = Error::Sentinel("interim refused");
  Context refusing = WithClientTrace(
      Context::Background(), ClientTrace{.got_1xx_response = [](int, const Headers&) -> Status {
        return Fail(kRefused);
      }});
  auto refused = client.Fetch(refusing, Request{.url = server.Url("/wait")}, 1024);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kRefused)) << refused.error().message();
}

// A request may lift the client's response-header limit for itself.
TEST(DirectClientTest, ARequestMayLiftTheHeaderLimit) {
  TestServer server(TestServer::Kind::kHttp);
  server.Handle("/slow", [](ServerExchange& ex) {
    // Three times the client's limit of 100 ms, measured in real time because this test uses no
    // fake clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ex.Respond(200, "late");
  });
  DirectClient client(ClientOptions{.response_header_timeout = std::chrono::milliseconds(100)});
  auto limited = client.Fetch(Context::Background(), Request{.url = server.Url("/slow")}, 1024);
  EXPECT_FALSE(limited);
  // Zero in the request means no limit, not a limit that has already run out. It overrides the
  // client's option for this request alone, so the same handler now has time to answer.
  auto lifted = client.Fetch(
      Context::Background(),
      Request{.url = server.Url("/slow"), .response_header_timeout = Duration{0}}, 1024);
  ASSERT_TRUE(lifted) << lifted.error().message();
  EXPECT_EQ(lifted->body, "late");
}

}  // namespace
}  // namespace murvane::net
