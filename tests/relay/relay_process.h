// The murvane-relay executable as the process-level tests start it: a
// temporary data folder, the program started with --data and the test's
// flags, its listening address and token read back from its log and
// config, and a TLS client side that trusts the relay's own certificate.
//
//   RelayProcess relay;
//   ASSERT_TRUE(relay.Start({"--listen", "127.0.0.1:0"}) && relay.WaitListening());
//   auto r = relay.Call("GET", "/api/v1/devices");
//   TlsDevice b(relay, "phone");   // upgrade, hello, welcome
#pragma once

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/eventually.h"
#include "core/files.h"
#include "core/json.h"
#include "core/test_pattern.h"
#include "relayd/http_test_client.h"
#include "relayd/ws_device_session.h"

namespace murvane::e2e {

using ::murvane::testing::Pattern;
using relayd::testing::DeviceIn;

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Answer = relayd::testing::HttpAnswer;

class RelayProcess {
 public:
  RelayProcess() {
    char pattern[] = "/tmp/murvane-relay-e2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) {
      dir_ = pattern;
    }
  }
  ~RelayProcess() {
    Kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  [[nodiscard]] fs::path data() const { return dir_ / "data"; }
  [[nodiscard]] const fs::path& dir() const { return dir_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Starts murvane-relay --data DIR/data with these flags (and
  // --listen 127.0.0.1:0 unless a --listen is among them).
  bool Start(std::vector<std::string> flags = {}, bool withData = true) {
    if (pid_ > 0) {
      return false;
    }
    flags_ = flags;
    std::vector<std::string> args = {MURVANE_RELAY_BINARY};
    if (withData) {
      args.insert(args.end(), {"--data", data().string()});
    }
    bool listen = false;
    for (const auto& f : flags) {
      listen = listen || f == "--listen";
    }
    if (!listen) {
      args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
    }
    args.insert(args.end(), flags.begin(), flags.end());
    ++starts_;
    pid_ = murvane::testing::SpawnChild(
        std::move(args), {.out = "/dev/null", .err = (dir_ / "stderr.txt").string()});
    return pid_ > 0;
  }
  // Starts again on the same port and data folder.
  bool Restart() { return Start(flags_); }

  // The exit status, -1 after a signal, -2 when still running after limit.
  int WaitExit(std::chrono::seconds limit = 20s) {
    return murvane::testing::WaitChildExit(pid_, limit);
  }
  int Stop() { return murvane::testing::StopChild(pid_, 20s); }
  void Kill() { murvane::testing::KillChild(pid_); }

  [[nodiscard]] std::string Log() const {
    return ReadFile(data() / "murvane-relay.log").value_or("");
  }
  // Waits for this start's listening line and takes its port.
  bool WaitListening() {
    std::regex line("murvane-relay listening on 127\\.0\\.0\\.1:(\\d+)");
    return Eventually([&] {
      std::string log = Log();
      size_t n = 0;
      std::string port;
      for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
           it != std::sregex_iterator(); ++it) {
        ++n;
        port = (*it)[1];
      }
      if (n < starts_) {
        return false;
      }
      port_ = std::stoi(port);
      return true;
    });
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string Token(size_t group = 0) const {
    auto text = ReadFile(data() / "relay.json");
    if (!text) {
      return "";
    }
    auto j = OrderedJson::parse(*text, nullptr, false);
    return j.is_object() ? j["groups"][group]["token"].get<std::string>() : "";
  }
  [[nodiscard]] std::string CertPEM() const {
    return ReadFile(data() / "tls" / "cert.pem").value_or("");
  }
  // Threads of the relay process.
  [[nodiscard]] size_t Threads() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
         it != fs::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  // The devices the relay lists to group 0 (null when it does not answer).
  OrderedJson Devices() {
    auto answer = Call("GET", "/api/v1/devices");
    return answer.status == 200 ? answer.json()["devices"] : OrderedJson(nullptr);
  }
  // Whether the relay lists device id, and as online or as offline.
  bool ListsOnline(const std::string& id) {
    const OrderedJson devices = Devices();
    const OrderedJson* d = DeviceIn(devices, id);
    return d != nullptr && d->value("online", false);
  }
  bool ListsOffline(const std::string& id) {
    const OrderedJson devices = Devices();
    const OrderedJson* d = DeviceIn(devices, id);
    return d != nullptr && !d->value("online", true);
  }

  // One request over TLS on a fresh connection, the token of group 0 unless
  // one is given ("-" sends none).
  // source: the local address to send from (127.0.0.1 when empty), as
  // another device on another host would.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}, std::string token = "",
              const std::string& source = "") {
    asio::io_context io;
    ssl::context ctx = ClientContext();
    beast::ssl_stream<tcp::socket> s(io, ctx);
    Answer out;
    beast::error_code ec;
    tcp::endpoint relayAt(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
    s.next_layer().open(tcp::v4(), ec);
    if (!ec && !source.empty()) {
      s.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    }
    if (!ec) {
      s.next_layer().connect(relayAt, ec);
    }
    if (ec) {
      return out;
    }
    s.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    s.handshake(ssl::stream_base::client, ec);
    if (ec) {
      return out;
    }
    if (token.empty()) {
      token = Token();
    }
    return relayd::testing::Exchange(s,
                                     {.method = method,
                                      .target = target,
                                      .token = token == "-" ? std::nullopt : std::optional(token),
                                      .body = body,
                                      .headers = std::move(headers)},
                                     256 << 20);
  }

  [[nodiscard]] ssl::context ClientContext() const {
    ssl::context ctx(ssl::context::tls_client);
    std::string pem = CertPEM();
    ctx.add_certificate_authority(asio::buffer(pem));
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  size_t starts_ = 0;
  std::vector<std::string> flags_;
};

namespace internal {
// Holds the TLS context that the device's stream is built on, so that it
// is made before the stream and outlives it.
struct TlsClientContext {
  ssl::context tls;
};
}  // namespace internal

// A device's session over TLS: the upgrade with the group's token and
// "X-Murvane-Relay: 2", then (unless idle) the hello; the pump's thread
// queues what the server sends. Next and WaitClosed wait 15 s unless told
// otherwise.
class TlsDevice
    : private internal::TlsClientContext,
      public relayd::testing::DeviceSession<websocket::stream<beast::ssl_stream<tcp::socket>>> {
 public:
  struct Options {
    std::string id;
    std::string platform = "windows";
    bool hello = true;
    bool reader = true;
    std::string bindAddress{};  // the client's source address
    std::string token{};        // group 0's when empty
  };
  TlsDevice(RelayProcess& relay, Options o)
      : TlsClientContext{relay.ClientContext()}, DeviceSession(15s, tls) {
    auto& ec = error();
    auto& sock = beast::get_lowest_layer(ws());
    if (!o.bindAddress.empty()) {
      sock.open(tcp::v4());
      sock.bind(tcp::endpoint(asio::ip::make_address(o.bindAddress), 0), ec);
    }
    if (!ec) {
      sock.connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(relay.port())),
          ec);
    }
    if (!ec) {
      ws().next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      ws().next_layer().handshake(ssl::stream_base::client, ec);
    }
    Upgrade(o.token.empty() ? relay.Token() : o.token, true);
    if (!ec && o.hello) {
      // Written before the pump runs, so that it is the session's first
      // message even for a device that reads nothing.
      ws().write(asio::buffer(WriteJson(relayd::testing::HelloMessage(o.id, o.id, o.platform,
                                                                      OrderedJson::array(), ""))),
                 ec);
    }
    if (o.reader) {
      StartReading();
    }
  }
};

}  // namespace murvane::e2e
