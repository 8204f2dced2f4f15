// The relay server's management interface: the device list and the
// offline storage settings.
#include <sstream>

#include "config/config.h"
#include "core/json.h"
#include "core/text.h"
#include "net/url.h"
#include "sender/api.h"
#include "sender/http_client.h"
#include "sender/internal.h"
#include "sender/messages.h"
#include "sender/sender.h"

namespace murvane::sender {

namespace {

// Byte caps for DecodeLimited: 2097152 for the device list and 65536 for the settings. A list
// above its cap is reported as an error, not as a shortened list.
constexpr size_t kDevicesLimit = 2 * 1024 * 1024;
constexpr size_t kServerConfigLimit = 64 * 1024;

struct Call {
  std::string url;
  std::string token;
};

// The URL and token of a call, or the refusal when either is missing.
Result<Call> Prepare(const config::Config& cfg, std::string_view path) {
  if (TrimSpace(cfg.ServerURL).empty() || TrimSpace(cfg.Token).empty()) {
    return Fail(std::string(messages::kServerNotConfigured));
  }
  return Call{std::string(config::TrimTrailingSlashes(cfg.ServerURL)) + std::string(path),
              cfg.Token};
}

// The first JSON value within the first limit bytes of a 200 reply's body;
// one that does not end within them fails to decode.
template <typename T>
Result<T> DecodeLimited(Response& r, size_t limit) {
  if (!r.Body) {
    return Fail("empty body");
  }
  // The body is closed before the result is looked at, so a failed read releases it too.
  auto text = ReadAtMost(*r.Body, limit);
  (void)r.Body->Close();
  if (!text) {
    return Fail(text.error());
  }
  OrderedJson j;
  try {
    // Extraction stops after one value, so text behind the reply is ignored. The parser's
    // exception is turned into an error here and does not leave the function.
    std::istringstream in(*text);
    in >> j;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  T out{};
  // Well-formed JSON can still fail here, for example when devices holds a string instead of a
  // list.
  if (auto st = protocol::DecodeMessage(j, out); !st) {
    return Fail(st.error());
  }
  return out;
}

}  // namespace

// Errors from building, fetching and decoding each get their own prefix, so the message tells
// which stage went wrong. Prepare's refusal and a reply other than 200 are passed on without one.
Result<std::vector<protocol::DeviceInfo>> senderEngine::FetchDevices(const Context& ctx) {
  auto call = Prepare(getConfig(), "/api/v1/devices");
  if (!call) {
    return Fail(call.error());
  }
  // Parsed just to report a malformed address before anything is sent; the parsed form is not
  // used.
  if (auto url = net::ParseUrl(call->url); !url) {
    return Fail(Error::Wrap("build devices request", url.error()));
  }
  net::Request req{.url = call->url};
  req.headers.Set("Authorization", "Bearer " + call->token);
  auto r = relayClient.Do(ctx, std::move(req));
  if (!r) {
    return Fail(Error::Wrap("fetch devices", r.error()));
  }
  if (r->status != 200) {
    return Fail(ReplyError(*r));
  }
  auto reply = DecodeLimited<protocol::DevicesResponse>(*r, kDevicesLimit);
  if (!reply) {
    return Fail(Error::Wrap("decode devices response", reply.error()));
  }
  // A reply without a list counts as no devices.
  return reply->devices.value_or(std::vector<protocol::DeviceInfo>{});
}

Result<protocol::ServerConfigResponse> senderEngine::GetServerConfig(const Context& ctx) {
  auto call = Prepare(getConfig(), "/api/v1/server/config");
  if (!call) {
    return Fail(call.error());
  }
  net::Request req{.url = call->url};
  req.headers.Set("Authorization", "Bearer " + call->token);
  auto r = relayClient.Do(ctx, std::move(req));
  if (!r) {
    return Fail(r.error());
  }
  if (r->status != 200) {
    return Fail(ReplyError(*r));
  }
  return DecodeLimited<protocol::ServerConfigResponse>(*r, kServerConfigLimit);
}

// A ttlSeconds of 0 is left out of the encoded body: 100 and 0 send {"max_offline_mb":100}. The
// result is the settings as the server reports them, not an echo of the arguments.
Result<protocol::ServerConfigResponse> senderEngine::UpdateServerConfig(const Context& ctx,
                                                                        int64_t maxOfflineMB,
                                                                        int64_t ttlSeconds) {
  auto call = Prepare(getConfig(), "/api/v1/server/config");
  if (!call) {
    return Fail(call.error());
  }
  protocol::ServerConfigUpdateRequest update;
  update.offline_ttl_seconds = ttlSeconds;
  update.max_offline_mb = maxOfflineMB;
  net::Request req{.method = "PUT", .url = call->url, .body = protocol::EncodeRecord(update)};
  req.headers.Set("Authorization", "Bearer " + call->token);
  req.headers.Set("Content-Type", "application/json");
  auto r = relayClient.Do(ctx, std::move(req));
  if (!r) {
    return Fail(r.error());
  }
  if (r->status != 200) {
    return Fail(ReplyError(*r));
  }
  return DecodeLimited<protocol::ServerConfigResponse>(*r, kServerConfigLimit);
}

}  // namespace murvane::sender
