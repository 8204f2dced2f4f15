// Test-only: one blocking HTTP/1.1 request and its answer on a stream the
// caller has connected (plain or TLS), shared by the relay server's unit
// tests and the tests that run the relay server as a process.
//
//   HttpAnswer a = Exchange(sock, {.method = "GET", .target = "/api/v1/devices",
//                                  .token = token}, 64 << 20);
#pragma once

#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"

namespace murvane::relayd::testing {

struct HttpAnswer {
  int status = 0;                              // 0 when the request could not be sent or answered
  std::map<std::string, std::string> headers;  // the last value of each name
  std::map<std::string, int> headerCount;
  std::string body;
  [[nodiscard]] OrderedJson json() const { return OrderedJson::parse(body, nullptr, false); }
};

struct HttpCall {
  std::string method;
  std::string target;
  std::optional<std::string> token{};  // sent as "Bearer <token>" when set
  std::string body{};
  std::map<std::string, std::string> headers{};
};

// Writes the request (an empty POST says Content-Length: 0) and reads the
// answer, its body up to bodyLimit bytes (none for HEAD).
template <typename Stream>
HttpAnswer Exchange(Stream& stream, const HttpCall& call, uint64_t bodyLimit) {
  namespace beast = boost::beast;
  namespace http = boost::beast::http;
  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (call.token) {
    req.set(http::field::authorization, "Bearer " + *call.token);
  }
  for (const auto& [k, v] : call.headers) {
    req.set(k, v);
  }
  req.body() = call.body;
  req.prepare_payload();
  if (call.method == "POST" && call.body.empty()) {
    req.content_length(0);
  }
  beast::error_code ec;
  http::write(stream, req, ec);
  HttpAnswer out;
  if (ec) {
    return out;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  if (call.method == "HEAD") {
    parser.skip(true);
  }
  http::read(stream, buf, parser, ec);
  if (ec) {
    return out;
  }
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    out.headers[name] = std::string(f.value());
    ++out.headerCount[name];
  }
  out.body = res.body();
  return out;
}

}  // namespace murvane::relayd::testing
