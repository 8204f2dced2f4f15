// The HTTP server's defences against hostile peers: body framing it cannot
// read, answers that refuse credentials, the connection cap that makes room
// for a newcomer, one peer's share of the handler pool, and the rate floor
// of a request body (and a body let to gather before its reads wake).
#include <utility>

#include "net/http_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/signals.h"
#include "net/loopback_server.h"
#include "net/server_test_client.h"

namespace murvane::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RawClient;

bool Eventually(const std::function<bool()>& pred, Duration limit = seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The status of the first answer in what a client got (0: none).
int StatusOf(const std::string& got) {
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// Reads a request's whole body; its size, or -1 when a read failed.
int64_t ReadAll(ServerRequest& req) {
  std::array<uint8_t, 4096> buf{};
  int64_t total = 0;
  for (;;) {
    auto n = req.ReadBody(buf);
    if (!n) {
      return -1;
    }
    if (*n == 0) {
      return total;
    }
    total += static_cast<int64_t>(*n);
  }
}

// What a body-reading handler saw: the bytes read, and how the body ended.
struct BodyOutcome {
  std::atomic<int64_t> read{0};
  std::atomic<int> result{0};  // 0 while reading, 1 complete, -1 cut
};

// A handler that reads the body in reads of up to bufBytes, counting them
// into outcome, and answers 200 when it is whole or 408 when a read failed.
Handler CountBody(std::shared_ptr<BodyOutcome> outcome, size_t bufBytes) {
  return [outcome = std::move(outcome), bufBytes](ServerRequest& req, ResponseWriter& w) {
    std::vector<uint8_t> buf(bufBytes);
    for (;;) {
      auto n = req.ReadBody(buf);
      if (!n) {
        outcome->result.store(-1);
        w.Respond(408, {}, "cut");
        return;
      }
      if (*n == 0) {
        outcome->result.store(1);
        w.Respond(200, {}, "complete");
        return;
      }
      outcome->read.fetch_add(static_cast<int64_t>(*n));
    }
  };
}

class HttpServerLimitsTest : public ::testing::Test {
 protected:
  void StartServer(Handler handler, const std::function<void(HttpServerOptions&)>& tweak = {}) {
    auto cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1"});
    HttpServerOptions o;
    o.host = "127.0.0.1";
    o.certPEM = cert.cert_pem;
    o.keyPEM = cert.key_pem;
    if (tweak) {
      tweak(o);
    }
    auto s = HttpServer::Start(o, [this, handler](ServerRequest& req, ResponseWriter& w) {
      calls_.fetch_add(1);
      handler(req, w);
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  std::atomic<int> calls_{0};
  FakeClock clock_;  // before the server, so that it outlives it
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerLimitsTest, ABodyFramingOtherThanOneChunkedIsRefusedAndNothingBehindItIsServed) {
  StartServer([](ServerRequest& req, ResponseWriter& w) {
    int64_t n = ReadAll(req);
    w.Respond(200, {}, req.path() + " read " + std::to_string(n));
  });
  // What follows the head: a chunked body, then a request of its own. A
  // server that takes the head as bodiless serves that second request.
  const std::string rest = "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string fields;
    int status;  // 0: 400 or 501, whichever the parser's grammar gives first
  };
  for (const auto& c : std::vector<Case>{
           {"an unknown coding", "Transfer-Encoding: xchunked\r\n", 501},
           {"identity", "Transfer-Encoding: identity\r\n", 501},
           {"a list ending in chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
           {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", 501},
           {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 0},
           {"beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
       }) {
    SCOPED_TRACE(c.name);
    calls_.store(0);
    RawClient client(server_->Port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("POST /first HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + rest));
    EXPECT_TRUE(client.ClosedWithin(seconds(10)));
    std::string got = client.Read(milliseconds(0));
    if (c.status == 0) {
      EXPECT_TRUE(StatusOf(got) == 400 || StatusOf(got) == 501) << got;
    } else {
      EXPECT_EQ(StatusOf(got), c.status) << got;
    }
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    EXPECT_EQ(calls_.load(), 0);
  }
  // One "chunked", in any case and with white space around it, is read as
  // chunked, and the request behind it is a request of its own.
  RawClient client(server_->Port(), true);
  ASSERT_TRUE(client.Send(
      "POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n" + rest));
  std::string got = client.Read(seconds(10), "/smuggled read 0");
  EXPECT_NE(got.find("/first read 5"), std::string::npos) << got;
  EXPECT_NE(got.find("/smuggled read 0"), std::string::npos) << got;
}

TEST_F(HttpServerLimitsTest, AnAnswerThatRefusesCredentialsEndsItsConnection) {
  StartServer([](ServerRequest& req, ResponseWriter& w) {
    const std::string& p = req.path();
    if (p == "/streamed-401") {
      if (w.WriteHeader(401, {{"Content-Length", "2"}})) {
        (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("no"), 2));
      }
      return;
    }
    w.Respond(std::atoi(p.c_str() + 1), {}, "answer");
  });
  struct Case {
    std::string path;
    bool closes;
  };
  // On a fresh connection: any error ends it, as nothing has shown that
  // the peer holds a credential.
  for (const auto& c : std::vector<Case>{{"/401", true},
                                         {"/403", true},
                                         {"/streamed-401", true},
                                         {"/404", true},
                                         {"/405", true},
                                         {"/200", false}}) {
    SCOPED_TRACE(c.path);
    RawClient client(server_->Port(), true);
    // A body the handler never reads rides along: it must not keep the
    // connection open either.
    ASSERT_TRUE(client.Send("POST " + c.path +
                            " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789"));
    std::string got = client.Read(seconds(10), "\r\n\r\n");
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, c.closes) << got;
    if (c.closes) {
      EXPECT_TRUE(client.ClosedWithin(seconds(10)));
    }
  }
  // After a success, other errors keep the connection; a refused
  // credential still ends it.
  RawClient client(server_->Port(), true);
  for (int status : {200, 404, 409}) {
    client.Clear();
    ASSERT_TRUE(client.Send("GET /" + std::to_string(status) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(StatusOf(client.Read(seconds(10), "answer")), status);
    EXPECT_FALSE(client.ClosedWithin(milliseconds(200))) << status;
  }
  client.Clear();
  ASSERT_TRUE(client.Send("GET /401 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.ClosedWithin(seconds(10)));
  EXPECT_EQ(StatusOf(client.Read(milliseconds(0))), 401);
}

TEST_F(HttpServerLimitsTest, AtTheCapTheOldestSilentConnectionMakesRoom) {
  StartServer([](ServerRequest&, ResponseWriter& w) { w.Respond(200, {}, "hello"); },
              [](HttpServerOptions& o) { o.maxConnections = 4; });
  const int port = server_->Port();
  auto opened = [&](size_t n) {
    return Eventually([&] { return server_->OpenConnections() == n; });
  };
  auto served = [&](RawClient& c) {
    c.Clear();
    return c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n") &&
           c.Read(seconds(10), "hello").find("hello") != std::string::npos;
  };
  // One connection that has been served and waits for its next request,
  // then three that never complete a header: one without a handshake, two
  // after it.
  RawClient kept(port, true);
  ASSERT_TRUE(served(kept));
  std::vector<std::unique_ptr<RawClient>> silent;
  silent.push_back(std::make_unique<RawClient>(port, false));
  ASSERT_TRUE(opened(2));
  for (int i = 0; i < 2; ++i) {
    silent.push_back(std::make_unique<RawClient>(port, true, "127.0.0.2"));
    ASSERT_TRUE(silent.back()->connected());
    ASSERT_TRUE(opened(3 + static_cast<size_t>(i)));
  }

  // At the cap, a newcomer from another address is admitted and the oldest
  // silent connection goes; the served one stays.
  RawClient first(port, true, "127.0.0.3");
  ASSERT_TRUE(first.connected());
  EXPECT_TRUE(silent[0]->ClosedWithin(seconds(10)));
  EXPECT_FALSE(silent[1]->ClosedWithin(milliseconds(100)));
  EXPECT_TRUE(served(first));
  RawClient second(port, true, "127.0.0.3");
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(silent[1]->ClosedWithin(seconds(10)));
  EXPECT_FALSE(silent[2]->ClosedWithin(milliseconds(100)));
  EXPECT_TRUE(served(second));
  EXPECT_TRUE(served(kept));

  // Once every connection has been served, none is evicted: the newcomer
  // is closed instead.
  ASSERT_TRUE(served(*silent[2]));
  ASSERT_TRUE(opened(4));
  EXPECT_FALSE(RawClient(port, true, "127.0.0.4").connected());
  for (RawClient* c : {&kept, &first, &second, silent[2].get()}) {
    EXPECT_TRUE(served(*c));
  }
}

TEST_F(HttpServerLimitsTest, OnePeersRequestsInHandlersAreBoundedAndOthersAreServed) {
  Latch release;
  std::atomic<int> blocked{0};
  StartServer(
      [&](ServerRequest& req, ResponseWriter& w) {
        if (req.path() == "/block") {
          blocked.fetch_add(1);
          (void)release.WaitFor(seconds(20));
        }
        w.Respond(200, {}, "done");
      },
      [](HttpServerOptions& o) {
        o.handlerThreads = 8;
        o.maxHandlersPerPeer = 2;
      });
  const int port = server_->Port();
  const std::string block = "GET /block HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(port, true, "127.0.0.2"));
    ASSERT_TRUE(held.back()->Send(block));
  }
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 2; }));
  // A third from the same address is refused at once, and closed.
  RawClient third(port, true, "127.0.0.2");
  ASSERT_TRUE(third.Send(block));
  EXPECT_TRUE(third.ClosedWithin(seconds(10)));
  std::string got = third.Read(milliseconds(0));
  EXPECT_EQ(StatusOf(got), 429) << got;
  EXPECT_EQ(blocked.load(), 2);
  // Another address is served meanwhile, also with requests that wait.
  RawClient other(port, true, "127.0.0.3");
  ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(StatusOf(other.Read(seconds(10), "done")), 200);
  RawClient otherBlocked(port, true, "127.0.0.3");
  ASSERT_TRUE(otherBlocked.Send(block));
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 3; }));

  // Once its handlers return, the first address has its share again.
  release.Fire();
  for (auto& c : held) {
    EXPECT_EQ(StatusOf(c->Read(seconds(10), "done")), 200);
  }
  RawClient again(port, true, "127.0.0.2");
  ASSERT_TRUE(again.Send(block));
  EXPECT_EQ(StatusOf(again.Read(seconds(10), "done")), 200);
}

TEST_F(HttpServerLimitsTest, OnlyABodyReadThatBlocksPastTheStallLimitIsCut) {
  // The stall limit holds for each blocking read on its own (real time): a
  // body whose pieces each come within it is read whole however long it
  // takes, while one pause longer than the limit cuts the read, also after
  // many quick reads.
  auto outcome = std::make_shared<BodyOutcome>();
  StartServer(CountBody(outcome, 4096),
              [](HttpServerOptions& o) { o.stallTimeout = milliseconds(400); });
  struct Case {
    std::string name;
    int pieces;
    milliseconds gap;  // between pieces
    int pauseAfter;    // pieces after which one long pause comes (-1: none)
    int result;
  };
  constexpr size_t kPiece = 1000;
  for (const auto& c : std::vector<Case>{
           {"12 pieces 100 ms apart (1.2 s in all)", 12, milliseconds(100), -1, 1},
           {"a pause of 1.5 s after 8 quick pieces", 12, milliseconds(20), 8, -1},
       }) {
    SCOPED_TRACE(c.name);
    outcome->read.store(0);
    outcome->result.store(0);
    RawClient client(server_->Port(), true);
    ASSERT_TRUE(client.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(kPiece * static_cast<size_t>(c.pieces)) + "\r\n\r\n"));
    for (int i = 0; i < c.pieces && outcome->result.load() == 0; ++i) {
      std::this_thread::sleep_for(i == c.pauseAfter ? milliseconds(1500) : c.gap);
      if (!client.Send(std::string(kPiece, 'x'))) {
        break;  // cut: the server closed its side
      }
    }
    ASSERT_TRUE(Eventually([&] { return outcome->result.load() != 0; }));
    EXPECT_EQ(outcome->result.load(), c.result);
    if (c.result == 1) {
      EXPECT_EQ(outcome->read.load(), static_cast<int64_t>(kPiece) * c.pieces);
    } else {
      EXPECT_EQ(outcome->read.load(), static_cast<int64_t>(kPiece) * c.pauseAfter);
    }
  }
}

TEST_F(HttpServerLimitsTest, ABodyLetToGatherIsReadWholeAndCutOnlyWhenNothingComes) {
  // With a low-water mark a fast body wakes its reads only once bytes have
  // gathered; a body that slows to a trickle below the mark, for longer
  // than the stall limit, is still read whole, while a pause with nothing
  // coming at all is cut as without the mark.
  auto outcome = std::make_shared<BodyOutcome>();
  StartServer(CountBody(outcome, 64 * 1024), [](HttpServerOptions& o) {
    o.stallTimeout = milliseconds(400);
    o.bodyLowWaterBytes = 128 * 1024;
  });
  struct Case {
    std::string name;
    size_t head;         // sent at once
    int trickle;         // then pieces of 1000 bytes, 100 ms apart
    milliseconds pause;  // then nothing for this long
    size_t tail;         // then sent at once
    int result;
  };
  for (const auto& c : std::vector<Case>{
           {"2 MiB at once", 2 << 20, 0, milliseconds(0), 0, 1},
           {"512 KiB, 2 s of 1000-byte pieces, 300 KiB", 512 * 1024, 20, milliseconds(0),
            300 * 1024, 1},
           {"512 KiB, then nothing for 1.5 s", 512 * 1024, 0, milliseconds(1500), 300 * 1024, -1},
       }) {
    SCOPED_TRACE(c.name);
    outcome->read.store(0);
    outcome->result.store(0);
    const size_t total = c.head + 1000 * static_cast<size_t>(c.trickle) + c.tail;
    RawClient client(server_->Port(), true);
    ASSERT_TRUE(client.Send(
        "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
    ASSERT_TRUE(client.Send(std::string(c.head, 'x')));
    for (int i = 0; i < c.trickle; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
      ASSERT_TRUE(client.Send(std::string(1000, 'y')));
    }
    std::this_thread::sleep_for(c.pause);
    if (outcome->result.load() == 0) {
      (void)client.Send(std::string(c.tail, 'z'));  // fails once cut
    }
    ASSERT_TRUE(Eventually([&] { return outcome->result.load() != 0; }, seconds(60)));
    EXPECT_EQ(outcome->result.load(), c.result);
    EXPECT_EQ(outcome->read.load(), static_cast<int64_t>(c.result == 1 ? total : c.head));
  }
}

TEST_F(HttpServerLimitsTest, ABodySlowerThanTheFloorIsCut) {
  // The floor is 100 bytes a second over each 10 s of waiting for the body,
  // on the server's clock.
  auto outcome = std::make_shared<BodyOutcome>();
  StartServer(
      [count = CountBody(outcome, 65536)](ServerRequest& req, ResponseWriter& w) {
        if (req.path() == "/lifted") {
          req.SetReadStallLimit(Duration{0});
        }
        count(req, w);
      },
      [this](HttpServerOptions& o) {
        o.clock = &clock_;
        o.minBodyRate = 100;
        o.bodyRateWindow = seconds(10);
      });
  struct Case {
    std::string name;
    std::string path;
    size_t bytesPerRound;
    int result;
  };
  constexpr int kRounds = 12;
  for (const auto& c : std::vector<Case>{
           {"a byte every 11 s", "/slow", 1, -1},
           {"2,000 bytes every 11 s", "/steady", 2000, 1},
           {"a byte every 11 s to a handler that judges the pace itself", "/lifted", 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    outcome->read.store(0);
    outcome->result.store(0);
    const size_t length = c.bytesPerRound * kRounds;
    RawClient client(server_->Port(), true);
    ASSERT_TRUE(client.Send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(length) + "\r\n\r\n"));
    // Each round: once the handler has taken what came and waits for more,
    // time passes on the server's clock and the next bytes come.
    for (int round = 0; round < kRounds && outcome->result.load() == 0; ++round) {
      ASSERT_TRUE(Eventually([&] {
        return outcome->read.load() == static_cast<int64_t>(c.bytesPerRound) * round ||
               outcome->result.load() != 0;
      }));
      std::this_thread::sleep_for(milliseconds(20));
      clock_.Advance(seconds(11));
      // A send may meet a connection that was just cut.
      (void)client.Send(std::string(c.bytesPerRound, 'x'));
    }
    ASSERT_TRUE(Eventually([&] { return outcome->result.load() != 0; }));
    EXPECT_EQ(outcome->result.load(), c.result) << "read " << outcome->read.load();
    std::string got = client.Read(seconds(10), "\r\n\r\n");
    EXPECT_EQ(StatusOf(got), c.result == 1 ? 200 : 408) << got;
    if (c.result == -1) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_TRUE(client.ClosedWithin(seconds(10)));
    }
  }
}

}  // namespace
}  // namespace murvane::net
