/*
 * Runs a real HttpServer on a loopback port and talks to it through blocking Beast clients, to
 * check how a server session answers, closes, bounds its input and queue, and times out. Start
 * installs one handler that upgrades /ws and treats each text message as a command, so a test
 * steers the server by what it sends. The session callbacks run apart from the test and report
 * through atomic counters and a locked list of close codes, which the tests poll with Eventually.
 * The two timer tests hand the server a FakeClock and move it by hand.
 */
#include <utility>

#include "net/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/signals.h"
#include "net/http_server.h"

namespace murvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A plain WebSocket client on 127.0.0.1 with blocking calls.
class WsClient {
 public:
  // A failed resolve or connect throws here, while a refused upgrade is only kept in ec_, so a
  // test asks open() before it goes on.
  explicit WsClient(int port, const std::string& path = "/ws") {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", path, ec_);
  }
  // Tells of the handshake only until the next call, since Send, SendBinary and Read overwrite
  // ec_.
  [[nodiscard]] bool open() const { return !ec_; }
  void Send(const std::string& text) { ws_.write(asio::buffer(text), ec_); }
  void SendBinary(const std::string& bytes) {
    // The mode stays on the stream, so a Send after this would go out as binary too.
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec_);
  }
  // The next message, or "" once the session ended (code() then says why).
  std::string Read() {
    beast::flat_buffer buf;
    ws_.read(buf, ec_);
    if (ec_) {
      return "";
    }
    return beast::buffers_to_string(buf.data());
  }
  // The code comes from the close frame the server sent; when none arrived it stays at Beast's
  // "none" value.
  [[nodiscard]] int code() const { return ws_.reason().code; }
  beast::error_code ec() const { return ec_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::error_code ec_;
};

// Polls in real time, even in tests with a FakeClock, because the server's threads need real time
// to react. The last call after the deadline catches a condition that came true during the final
// sleep.
template <typename Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return pred();
}

// Linux lists one directory per thread of the process under /proc/self/task.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

class WebSocketTest : public ::testing::Test {
 protected:
  void Start(WebSocketOptions options, Clock* clock = nullptr) {
    HttpServerOptions o;
    o.host = "127.0.0.1";
    o.plain = true;
    o.clock = clock;
    o.maxConnectionsPerPeer = 2'000;
    o.maxConnections = 2'000;
    // options is captured by value because the handler runs long after Start has returned.
    auto s = HttpServer::Start(o, [this, options](ServerRequest& req, ResponseWriter& w) {
      if (req.path() != "/ws") {
        w.Respond(200, {}, "plain");
        return;
      }
      auto ws = w.AcceptWebSocket(
          options,
          {.onOpen = [this](const auto&) { opened_.fetch_add(1); },
           .onText =
               [this](const std::shared_ptr<WebSocketSession>& session, std::string_view m) {
                 if (m == "bye") {
                   session->Close(kWsNormal, "done");
                 } else if (m == "cut") {
                   session->Cut();
                 } else if (m == "big") {
                   session->SendText(std::string(32 << 20, 'b'));
                   // Counted only after SendText has returned, so a test that sees 1 knows the 32
                   // MiB message was handed over.
                   big_.fetch_add(1);
                 } else if (m == "flood") {
                   // 100 messages of 1,000 bytes make 100,000 bytes, ten times the 10,000 byte
                   // queue that RefusalsAndBounds allows.
                   for (int i = 0; i < 100; ++i) {
                     session->SendText(std::string(1000, 'f'));
                   }
                 } else {
                   session->SendText("echo:" + std::string(m));
                 }
               },
           .onClosed =
               [this](uint16_t code) {
                 std::lock_guard lock(mu_);
                 // The code is stored before closed_ rises, so a test that has seen the count can
                 // read codes().back() at once.
                 codes_.push_back(code);
                 closed_.fetch_add(1);
               }},
          {{"X-Test", "yes"}});
      if (!ws) {
        w.Respond(400, {}, ws.error().message());
      }
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  std::vector<uint16_t> codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }

  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> big_{0};
  std::mutex mu_;
  std::vector<uint16_t> codes_;
  // Declared last and so destroyed first, while the counters, the mutex and the list its callbacks
  // use still exist.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(WebSocketTest, EchoesAndClosesOnRequest) {
  Start({});
  WsClient c(server_->Port());
  ASSERT_TRUE(c.open()) << c.ec().message();
  c.Send("hi");
  EXPECT_EQ(c.Read(), "echo:hi");
  c.Send("bye");
  EXPECT_EQ(c.Read(), "");
  EXPECT_EQ(c.code(), kWsNormal);
  ASSERT_TRUE(Eventually([&] { return closed_.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(WebSocketTest, ACutEndsTheSessionWithoutACloseFrame) {
  Start({});
  WsClient c(server_->Port());
  ASSERT_TRUE(c.open()) << c.ec().message();
  c.Send("cut");
  EXPECT_EQ(c.Read(), "");
  // Beast reports error::closed after a proper closing handshake; a bare end of the TCP stream
  // gives another error.
  EXPECT_NE(c.ec(), websocket::error::closed) << "no close frame came";
  ASSERT_TRUE(Eventually([&] { return closed_.load() == 1; }));
  EXPECT_EQ(codes().back(), kWsAbnormal);
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(WebSocketTest, RefusalsAndBounds) {
  WebSocketOptions o;
  o.maxMessageBytes = 1024;
  o.maxQueuedBytes = 10'000;
  Start(o);
  struct Case {
    std::string name;
    std::function<void(WsClient&)> act;
    uint16_t code;
  };
  for (const auto& c : std::vector<Case>{
           {"binary", [](WsClient& ws) { ws.SendBinary("\x01\x02"); }, kWsUnsupported},
           {"too big", [](WsClient& ws) { ws.Send(std::string(2000, 'x')); }, kWsTooBig},
           {"queue past its bound", [](WsClient& ws) { ws.Send("flood"); }, kWsPolicy},
       }) {
    SCOPED_TRACE(c.name);
    // closed_ starts again for each case, but codes_ keeps growing, which is why only its last
    // entry is compared.
    closed_.store(0);
    WsClient ws(server_->Port());
    ASSERT_TRUE(ws.open());
    c.act(ws);
    // Reads past whatever the server sent before it ended the session, such as the first messages
    // of the flood.
    while (!ws.Read().empty()) {
    }
    ASSERT_TRUE(Eventually([&] { return closed_.load() == 1; }));
    // The queue case is judged by the close code the client received, the others by the code the
    // server's onClosed reported.
    if (c.code != kWsPolicy) {
      EXPECT_EQ(codes().back(), c.code);
    } else {
      EXPECT_EQ(ws.code(), c.code);
    }
  }
}

TEST_F(WebSocketTest, PingsAndSilenceRunOnTheServersClock) {
  FakeClock clock;
  WebSocketOptions o;
  o.pingInterval = seconds(30);
  o.silenceTimeout = seconds(90);
  Start(o, &clock);
  WsClient c(server_->Port());
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(Eventually([&] { return opened_.load() == 1; }));
  // The client answers pings only while it reads; without reading it is
  // silent, and the server ends the session after 90 s of silence.
  for (int s = 0; s < 60; s += 30) {
    // Waits for a pending timer before each step, so that the clock does not move before the
    // session has armed its next one. Two steps reach 60 s, still inside the limit; the third,
    // below, reaches 90 s.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(seconds(30));
  }
  EXPECT_EQ(closed_.load(), 0);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(30));
  ASSERT_TRUE(Eventually([&] { return closed_.load() == 1; }));
  EXPECT_EQ(codes().back(), kWsAbnormal);
}

// A session that ends while a message is still being written keeps that
// message's bytes until the write is over, and ends cleanly.
TEST_F(WebSocketTest, ASessionEndedMidWriteEndsCleanly) {
  FakeClock clock;
  WebSocketOptions o;
  o.pingInterval = seconds(30);
  o.silenceTimeout = seconds(90);
  // Twice the size of the "big" answer, so the queue bound does not end the session first.
  o.maxQueuedBytes = 64 << 20;
  Start(o, &clock);
  {
    WsClient c(server_->Port());
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(Eventually([&] { return opened_.load() == 1; }));
    // The client never reads, so the 32 MiB answer stays on its way.
    c.Send("big");
    ASSERT_TRUE(Eventually([&] { return big_.load() == 1; }));
    // Heard at the first tick, then silent for 90 s.
    for (int s = 0; s < 120; s += 30) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(seconds(30));
    }
    ASSERT_TRUE(Eventually([&] { return closed_.load() == 1; }));
  }
  // A fresh session with a working echo shows that the server outlived the interrupted write.
  WsClient next(server_->Port());
  ASSERT_TRUE(next.open());
  next.Send("hi");
  EXPECT_EQ(next.Read(), "echo:hi");
  // The server goes before the clock its session timers run on.
  server_.reset();
}

TEST_F(WebSocketTest, AThousandIdleSessionsHoldNoThread) {
  Start({});
  {  // the pool's first thread, for the upgrade requests
    WsClient first(server_->Port());
    ASSERT_TRUE(first.open());
  }
  size_t before = ThreadCount();
  // Holding the clients here keeps their sessions open while the threads are counted.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<WsClient>(server_->Port()));
    ASSERT_TRUE(clients.back()->open());
  }
  // The first client and the thousand after it.
  ASSERT_TRUE(Eventually([&] { return opened_.load() == 1001; }));
  // An upgrade that comes before the previous one's handler thread is free
  // again may start another pool thread on a loaded machine; the sessions
  // themselves hold none.
  EXPECT_LE(ThreadCount(), before + 4);
  // And a request is still answered at once.
  WsClient again(server_->Port());
  ASSERT_TRUE(again.open());
  again.Send("x");
  EXPECT_EQ(again.Read(), "echo:x");
}

}  // namespace
}  // namespace murvane::net
