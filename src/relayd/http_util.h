// Small answering helpers shared by the relay's handlers: refusals as the
// clients read them (`ErrorResponse` JSON: {"ok":false,"code":…,"error":…}),
// JSON answers, and bounded JSON bodies.
//
//   auto body = relayd::ReadJsonBody(req, w, 64 << 10);   // answered on failure
//   if (!body) return;
//   relayd::AnswerJson(w, 200, {{"ok", true}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http_server.h"

namespace murvane::relayd {

inline constexpr size_t kDefaultJsonLimit = 64 << 10;

// {"ok":false,"code":code,"error":message}; extra headers are optional.
void Refuse(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
            protocol::Headers headers = {});
void AnswerJson(net::ResponseWriter& w, int status, const OrderedJson& body);

// Reads the whole body, at most limit bytes. Answers and returns nullopt on
// failure: 413 BODY_TOO_LARGE past the limit (the declared length is
// checked before any byte is read), 400 on a broken body.
[[nodiscard]] std::optional<std::string> ReadBody(net::ServerRequest& req, net::ResponseWriter& w,
                                                  size_t limit);
// ReadBody, then a JSON object: 400 INVALID_JSON when it is not one.
[[nodiscard]] std::optional<OrderedJson> ReadJsonBody(net::ServerRequest& req,
                                                      net::ResponseWriter& w,
                                                      size_t limit = kDefaultJsonLimit);

}  // namespace murvane::relayd
