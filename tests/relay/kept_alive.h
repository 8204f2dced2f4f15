// Test-only: requests to the real murvane-relay over one kept-alive TLS
// connection, for tests and benchmarks that make them by the thousand or
// time them (a fresh connection's handshake costs more than the answer).
//
//   KeptAlive client(relay, relay.Token());
//   int status = client.Get("/api/v1/devices");   // 0: the connection failed
#pragma once

#include <string>
#include <utility>

#include "relay/relay_process.h"

namespace murvane::e2e {

class KeptAlive {
 public:
  KeptAlive(RelayProcess& relay, std::string token)
      : token_(std::move(token)), ctx_(relay.ClientContext()), s_(io_, ctx_) {
    beast::error_code ec;
    s_.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(relay.port())),
        ec);
    if (!ec) {
      s_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      s_.handshake(ssl::stream_base::client, ec);
    }
    ok_ = !ec;
  }
  // The answer's status, 0 when the connection failed.
  int Post(const std::string& target, const std::string& body) {
    return Send(http::verb::post, target, body);
  }
  int Get(const std::string& target) { return Send(http::verb::get, target, ""); }

 private:
  int Send(http::verb method, const std::string& target, const std::string& body) {
    if (!ok_) {
      return 0;
    }
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    http::write(s_, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (!ec) http::read(s_, buf, res, ec);
    ok_ = !ec && res.keep_alive();
    return ec ? 0 : static_cast<int>(res.result_int());
  }

  std::string token_;
  asio::io_context io_;
  ssl::context ctx_;
  beast::ssl_stream<tcp::socket> s_;
  bool ok_ = false;
};

}  // namespace murvane::e2e
