// Test-only: a device's WebSocket session at the relay server as the tests
// drive it, over a plain or a TLS stream, shared by the relay server's unit
// tests and the tests that run the relay server as a process: the upgrade
// with the group's token (and "X-Murvane-Relay: 2" for a version-2 device),
// then what the server sends queued by a WsPump thread and taken by type.
//
//   class Device : public DeviceSession<websocket::stream<tcp::socket>> {
//     ... connect ws().next_layer(); Upgrade(token, true); StartReading(); };
//   auto welcome = device.Next("welcome");
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "relayd/ws_pump.h"

namespace murvane::relayd::testing {

// A hello as a device opens its session with.
inline OrderedJson HelloMessage(const std::string& id, const std::string& name,
                                const std::string& platform, const OrderedJson& lanAddrs,
                                const std::string& lanCertFp) {
  return OrderedJson{{"type", "hello"},      {"device_id", id},       {"name", name},
                     {"platform", platform}, {"lan_addrs", lanAddrs}, {"lan_cert_fp", lanCertFp}};
}

// The device of a list by id, or null.
inline const OrderedJson* DeviceIn(const OrderedJson& devices, const std::string& id) {
  for (const auto& d : devices) {
    if (d.value("device_id", "") == id) {
      return &d;
    }
  }
  return nullptr;
}

// The session on one stream: a subclass connects ws()'s lower layers, then
// calls Upgrade and StartReading; each step is skipped once one failed
// (open() tells).
template <typename Stream>
class DeviceSession {
 public:
  ~DeviceSession() { Close(); }
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  [[nodiscard]] bool open() const { return !ec_; }
  void Send(const OrderedJson& j) { pump_.Send(WriteJson(j)); }
  // The next message of this type (others are skipped), waiting in real
  // time up to limit (the session's default wait when none is given).
  std::optional<OrderedJson> Next(const std::string& type) { return Next(type, wait_); }
  std::optional<OrderedJson> Next(const std::string& type, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (auto m = pump_.Next(until)) {
      auto j = OrderedJson::parse(*m, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) {
        return j;
      }
    }
    return std::nullopt;
  }
  // Waits for the server to end the session; its close code.
  std::optional<int> WaitClosed() { return WaitClosed(wait_); }
  std::optional<int> WaitClosed(std::chrono::milliseconds limit) { return pump_.WaitClosed(limit); }
  void Close() { pump_.Stop(); }

 protected:
  // wait: how long Next and WaitClosed wait by default; streamArgs follow
  // the io_context into the stream's constructor (a TLS context).
  template <typename... StreamArgs>
  explicit DeviceSession(std::chrono::milliseconds wait, StreamArgs&... streamArgs)
      : wait_(wait), ws_(io_, streamArgs...) {}

  // The WebSocket upgrade with the group's token, on the connected stream.
  void Upgrade(const std::string& token, bool v2) {
    if (ec_) {
      return;
    }
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    ws_.set_option(websocket::stream_base::decorator([token, v2](websocket::request_type& r) {
      r.set(http::field::authorization, "Bearer " + token);
      if (v2) {
        r.set("X-Murvane-Relay", "2");
      }
    }));
    ws_.handshake("127.0.0.1", "/api/v1/ws", ec_);
  }
  // Starts the pump's thread: from here on, every read and write runs there.
  void StartReading() {
    if (!ec_) {
      pump_.Start();
    }
  }
  Stream& ws() { return ws_; }
  // The first failure of a set-up step (steps of a subclass record theirs).
  boost::beast::error_code& error() { return ec_; }

 private:
  std::chrono::milliseconds wait_;
  boost::asio::io_context io_;
  Stream ws_;
  WsPump<Stream> pump_{ws_, io_};
  boost::beast::error_code ec_;
};

}  // namespace murvane::relayd::testing
