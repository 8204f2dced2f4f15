// Server: the requests of a peer about this device rather than an item: its
// pause, resume and cancel requests and the peer route exchange.
#include <array>
#include <utility>

#include "config/config_json.h"
#include "config/policy_exchange.h"
#include "config/routes.h"
#include "core/json.h"
#include "core/text.h"
#include "lan/server.h"
#include "lan/server_internal.h"
#include "protocol/header_names.h"
#include "transfer/lan_control.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;

namespace {

// Reads the whole body up to max bytes; fails when it is longer.
Result<std::string> readLimited(ServerRequest& req, size_t max) {
  std::string out;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = req.ReadBody(buf);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.size() > max) {
      return Fail("http: request body too large");
    }
  }
}

}  // namespace

// Pause, resume and cancel requests of a peer about a transfer with this
// device. Until a receipt book is attached every request goes to the
// registry's legacy handler; the handlers only build the answer, which is
// written here after the registry lock is released. The requests that the
// registry handles end with the upload sweep, so that uploads of a task
// cancelled by the peer go at once; gap requests leave the uploads alone.
void Server::handleLANControl(ServerRequest& req, ResponseWriter& w) {
  if (exiting_.load()) {
    writeEmpty(w, 409);
    return;
  }
  auto [ok, cfg] = authenticate(req);
  if (!ok) {
    writeEmpty(w, 401);
    return;
  }
  const protocol::Headers& h = req.headers();
  auto book = receipts();
  if (book &&
      (h.Value(protocol::kHeaderTask).starts_with("gap:") || h.Has(protocol::kHeaderGapEnd))) {
    ReceiptAnswer gap = book->controlGap(receiptRequest(req), cfg);
    w.Respond(gap.status, gap.headers, gap.body);
    return;
  }
  transfer::ControlRequest control{
      .method = req.method(),
      .path = req.path(),
      .headers = req.headers(),
      .contentLength = req.contentLength(),
      .ctx = req.context(),
  };
  transfer::ControlResponse answer;
  if (!book || !h.Has(protocol::kHeaderControlVersion)) {
    answer = registry_->LANControl(control);
  } else if (h.Value(protocol::kHeaderToId) == cfg.DeviceID &&
             h.Values("Authorization").size() == 1) {
    answer = registry_->LANControlV1(control);
  } else {
    writeEmpty(w, 400);
    return;
  }
  w.Respond(answer.status, answer.headers, answer.body);
  sweepExpiredMultipartSessions();
}

void Server::handlePeerRoute(ServerRequest& req, ResponseWriter& w) {
  auto [ok, cfg] = authenticate(req);
  if (!ok) {
    writeError(w, 401, "UNAUTHORIZED", "");
    return;
  }
  auto invalid = [&] { writeError(w, 400, "INVALID_PEER", ""); };
  auto body = readLimited(req, kPeerRouteMaxBody);
  if (!body) {
    invalid();
    return;
  }
  auto parsed = ParseJson(*body);
  if (!parsed || !parsed->is_object()) {
    invalid();
    return;
  }
  std::string device, target;
  config::Policy policy;
  if (!ReadField(*parsed, "device", device, "PeerRoute") ||
      !ReadField(*parsed, "target", target, "PeerRoute")) {
    invalid();
    return;
  }
  if (auto it = parsed->find("policy"); it != parsed->end()) {
    if (!config::DecodeJson(*it, "PeerRoute.policy", policy)) {
      invalid();
      return;
    }
  }
  if (target != cfg.DeviceID || TrimSpace(device).empty() || device == cfg.DeviceID ||
      device.size() > config::kMaxRoutePeerBytes || device.find('\0') != std::string::npos) {
    invalid();
    return;
  }
  auto merged = config::ExchangePolicy(*store_, req.context(), cfg, device, policy);
  if (!merged) {
    if (merged.error().Is(ErrContextCanceled) || merged.error().Is(ErrDeadlineExceeded)) {
      writeError(w, 409, "ROUTE_SYNC_CANCELLED", "");
    } else {
      writeError(w, 500, "ROUTE_SYNC_FAILED", "");
    }
    return;
  }
  if (merged->Mask == 0) {
    invalid();
    return;
  }
  OrderedJson out = OrderedJson::object();
  out["device"] = cfg.DeviceID;
  out["target"] = device;
  out["policy"] = config::ToJson(*merged);
  writeJSON(w, 200, out);
}

}  // namespace murvane::lan
