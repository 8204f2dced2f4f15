/*
 * Answers requests with JSON and reads bounded bodies for the relay's handlers. The readers send
 * the refusal themselves through Refuse, so a caller that gets nullopt must return without
 * answering again.
 */
#include "relayd/http_util.h"

#include <vector>

namespace murvane::relayd {

void Refuse(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
            protocol::Headers headers) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = false;
  // An empty code leaves the field out instead of sending an empty string.
  if (!code.empty()) {
    j["code"] = code;
  }
  j["error"] = message;
  headers.Set("Content-Type", "application/json");
  w.Respond(status, headers, WriteJson(j));
}

void AnswerJson(net::ResponseWriter& w, int status, const OrderedJson& body) {
  w.Respond(status, {{"Content-Type", "application/json"}}, WriteJson(body));
}

std::optional<std::string> ReadBody(net::ServerRequest& req, net::ResponseWriter& w, size_t limit) {
  // A request that declares no length skips this check and is bounded by the running count below.
  if (auto n = req.contentLength(); n && (*n < 0 || static_cast<uint64_t>(*n) > limit)) {
    Refuse(w, 413, "BODY_TOO_LARGE", "request body too large");
    return std::nullopt;
  }
  std::string body;
  std::vector<uint8_t> buf(16 << 10);
  for (;;) {
    auto n = req.ReadBody(buf);
    if (!n) {
      Refuse(w, 400, "BAD_BODY", "read body: " + n.error().message());
      return std::nullopt;
    }
    if (*n == 0) {
      return body;
    }
    // Checked before appending, so body never grows past limit. With a limit of 65536, four full
    // 16384-byte reads pass and one byte more is refused.
    if (body.size() + *n > limit) {
      Refuse(w, 413, "BODY_TOO_LARGE", "request body too large");
      return std::nullopt;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::optional<OrderedJson> ReadJsonBody(net::ServerRequest& req, net::ResponseWriter& w,
                                        size_t limit) {
  auto body = ReadBody(req, w, limit);
  if (!body) {
    return std::nullopt;
  }
  auto parsed = ParseJson(*body);
  if (!parsed || !parsed->is_object()) {
    Refuse(w, 400, "INVALID_JSON", "request body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace murvane::relayd
