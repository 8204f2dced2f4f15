#include "p2p/offer.h"

#include <fmt/format.h>

#include "net/direct_client.h"
#include "net/url.h"
#include "p2p/errors.h"
#include "protocol/records.h"

namespace murvane::p2p {

std::string offerURL(std::string_view server) {
  size_t end = server.find_last_not_of('/');
  std::string base(server.substr(0, end == std::string_view::npos ? 0 : end + 1));
  return base + "/api/v1/p2p/offer";
}

Result<std::vector<std::string>> parseOfferAnswer(int status, std::string_view body,
                                                  std::string_view sessionID) {
  if (status == 200) {
    auto answer = protocol::DecodeRecord<protocol::P2POfferResponse>(body);
    if (!answer) {
      return Fail(Error::Wrap("decode p2p offer response", answer.error()));
    }
    if (answer->ok && answer->session_id == sessionID) {
      return std::move(answer->candidates);
    }
    return Fail(ErrSignalFailed);
  }
  auto refusal = protocol::DecodeRecord<protocol::ErrorResponse>(body);
  if (refusal) {
    if (status == 409 && refusal->code == "ROUTE_DISABLED") {
      return Fail(ErrRouteDisabled);
    }
    if (status == 409 && refusal->code == "TARGET_OFFLINE") {
      return Fail(ErrTargetOffline);
    }
    if (status == 504 && refusal->code == "P2P_TIMEOUT") {
      return Fail(ErrSignalTimeout);
    }
  }
  return Fail(fmt::format("p2p offer HTTP {}", status));
}

Result<std::vector<std::string>> postP2POffer(const Context& setup, const std::string& sessionID,
                                              const std::vector<std::string>& candidates,
                                              Duration budget, const SendOptions& options) {
  auto [ctx, cancel] =
      WithTimeout(setup, budget > Duration::zero() ? budget : kDefaultOfferTimeout);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  protocol::P2POfferRequest offer{.session_id = sessionID,
                                  .from_device_id = options.DeviceID,
                                  .to_device_id = options.TargetID,
                                  .candidates = candidates};
  net::Request req;
  req.method = "POST";
  req.url = offerURL(options.ServerURL);
  if (auto url = net::ParseUrl(req.url); !url) {
    return Fail(url.error());
  }
  req.body = protocol::EncodeRecord(offer);
  req.headers.Set("Authorization", "Bearer " + options.Token);
  req.headers.Set("Content-Type", "application/json");
  req.tls = options.Client.tls;

  auto transport = [](const Error& e) { return Error::Wrap("p2p offer request", e); };
  if (options.Client.client == nullptr) {
    return Fail(transport(Error("no HTTP client")));
  }
  if (options.Client.before) {
    if (auto st = options.Client.before(req); !st) {
      return Fail(transport(st.error()));
    }
  }
  // The client never follows a redirect: a 3xx answer comes back as it is.
  const std::string url = req.url;
  auto resp = options.Client.client->Do(ctx, std::move(req));
  if (!resp) {
    return Fail(transport(resp.error()));
  }
  if (options.Client.after) {
    options.Client.after(ctx, url, resp->status);
  }
  std::string body;
  char buf[8192];
  while (body.size() < kMaxOfferAnswerBytes) {
    size_t want = std::min(sizeof buf, kMaxOfferAnswerBytes - body.size());
    auto n = resp->body.Read(std::span<char>(buf, want));
    // A failed read leaves what was read; the answer is judged on that.
    if (!n || *n == 0) {
      break;
    }
    body.append(buf, *n);
  }
  resp->body.Close();
  return parseOfferAnswer(resp->status, body, sessionID);
}

}  // namespace murvane::p2p
