// Test helpers of the relay server's unit tests: a RelayServer in plain
// mode on 127.0.0.1 (fake clock optional) with two groups in a temporary
// folder, a blocking HTTP client and a device session client whose reader
// thread queues what the server sends.
#pragma once

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "relayd/http_test_client.h"
#include "relayd/server.h"
#include "relayd/ws_device_session.h"

namespace murvane::relayd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr const char* kTokenA = "token-of-group-home-0001";
inline constexpr const char* kTokenB = "token-of-group-work-0002";

// One blocking request on a fresh connection.
inline HttpAnswer Call(int port, const std::string& method, const std::string& target,
                       const std::string& token, const std::string& body = "",
                       std::map<std::string, std::string> headers = {}) {
  asio::io_context io;
  tcp::socket sock(io);
  tcp::resolver resolver(io);
  asio::connect(sock, resolver.resolve("127.0.0.1", std::to_string(port)));
  return Exchange(sock,
                  {.method = method,
                   .target = target,
                   .token = token.empty() ? std::nullopt : std::optional(token),
                   .body = body,
                   .headers = std::move(headers)},
                  64 << 20);
}

// A device's session: the upgrade with its token, then messages queued by
// the pump's thread; Next and WaitClosed wait 10 s unless told otherwise.
class Device : public DeviceSession<websocket::stream<tcp::socket>> {
 public:
  Device(int port, const std::string& token, bool v2 = true)
      : DeviceSession(std::chrono::seconds(10)) {
    tcp::resolver resolver(ws().get_executor());
    asio::connect(ws().next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    Upgrade(token, v2);
    StartReading();
  }
  void Hello(const std::string& id, const std::string& platform = "windows") {
    Send(HelloMessage(id, id + "-name", platform, OrderedJson::array({"192.168.1.9:18443"}), "ab"));
  }
};

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/relayd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  void Start(bool fake = false) {
    RelayServerOptions o;
    o.dataDir = dir_;
    o.config.groups = {{"home", kTokenA}, {"work", kTokenB}};
    o.host = "127.0.0.1";
    o.port = 0;
    o.plain = true;
    if (fake) {
      o.clock = &clock_;
    }
    auto s = RelayServer::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    relay_ = std::move(*s);
    port_ = relay_->Port();
  }
  void Stop() {
    if (relay_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
      (void)relay_->Close(ctx);
      cancel();
      relay_.reset();
    }
  }
  // A welcomed device of group home.
  std::unique_ptr<Device> Welcomed(const std::string& id, const std::string& token = kTokenA,
                                   const std::string& platform = "windows") {
    auto d = std::make_unique<Device>(port_, token);
    EXPECT_TRUE(d->open());
    d->Hello(id, platform);
    EXPECT_TRUE(d->Next("welcome")) << id;
    return d;
  }

  FakeClock clock_;
  std::filesystem::path dir_;
  std::unique_ptr<RelayServer> relay_;
  int port_ = 0;
};

// Moves the fake clock by d once a request holds a wait slot, then by
// small steps while the answer is still out (its timer is armed just after
// the slot is taken).
template <typename T>
T AdvanceUntilReady(FakeClock& clock, const RelayServer& relay, Duration d,
                    std::future<T>& answer) {
  for (int i = 0; i < 500 && relay.WaitsHeld() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(relay.WaitsHeld(), 0);
  clock.Advance(d);
  for (int i = 0;
       i < 300 && answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
       ++i) {
    clock.Advance(std::chrono::milliseconds(100));
  }
  return answer.get();
}

}  // namespace murvane::relayd::testing
