// Route sync: send what this device holds, reconcile the server's answer on
// a private copy of the routes, and write back only routes nobody touched
// while the request ran.
#include "config/route_sync.h"

#include <utility>

#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/config_json.h"
#include "config/routes.h"
#include "core/json.h"
#include "core/log.h"
#include "net/diagnostics.h"
#include "net/direct_client.h"
#include "net/url.h"

namespace murvane::config {
namespace {

using Routes = std::map<std::string, Route>;

// The parts of an answer this client reads; absent and null maps stay
// nullopt, which is not the same as an empty object.
struct syncAnswer {
  int64_t version = 0;
  std::optional<std::map<std::string, Policy>> policies;
  std::optional<std::map<std::string, routeMeta>> routes;
};

Status DecodeJson(const OrderedJson& v, std::string_view where, syncAnswer& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  Status st = ReadField(v, "version", out.version, where);
  if (st) st = ReadField(v, "policies", out.policies, where);
  if (st) st = ReadField(v, "routes", out.routes, where);
  return st;
}

std::atomic<bool> plain_http_warned{false};

void WarnPlainHttpOnce(const net::Url& url) {
  if (!plain_http_warned.exchange(true)) {
    Logf("route sync: {} is plain http, the pairing token travels unencrypted", url.display);
  }
}

// Ends the derived context however the sync returns.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// The server sorts nothing for us: keys of every object in the body go out
// in byte order, which nlohmann::json (a std::map underneath) gives. The
// policy's keys come from its one encoder.
Json SortedPolicy(const Policy& p) {
  const OrderedJson ordered = ToJson(p);
  Json o = Json::object();
  for (const auto& [key, value] : ordered.items()) {
    o[key] = value;
  }
  return o;
}

std::string RequestBody(const Config& cfg) {
  const std::string& self = cfg.DeviceID;
  Json changes = Json::object();
  Json policies = Json::object();
  for (const auto& [peer, r] : cfg.Routes) {
    if (!validRoutePeer(self, peer)) {
      continue;
    }
    // A route the server has never confirmed announces its whole policy
    // mask as an edit, so the server learns it.
    const int64_t edit = r.Revision == 0 && !r.Source.empty() ? r.Effective() : r.Edit;
    Json change = Json::object();
    change["edit"] = edit;
    change["rev"] = r.Revision;
    changes[peer] = std::move(change);
    const Policy p = r.policy(self, peer);
    if (p.valid(self, peer)) {
      policies[peer] = SortedPolicy(p);
    }
  }
  Json body = Json::object();
  body["changes"] = std::move(changes);
  body["device"] = self;
  body["policies"] = std::move(policies);
  body["version"] = kRouteSyncVersion;
  return WriteJson(body);
}

Route RouteOrZero(const Routes& routes, const std::string& peer) {
  auto it = routes.find(peer);
  return it == routes.end() ? Route{} : it->second;
}

std::optional<Route> FindRoute(const Routes& routes, const std::string& peer) {
  auto it = routes.find(peer);
  if (it == routes.end()) {
    return std::nullopt;
  }
  return it->second;
}

// The server's policies (protocol 2): merged like a peer's, then the route
// takes the server's revision and, when both sides now hold the same policy
// and the server still waits for the peer, stays pending.
Status MergeServerPolicies(const Config& cfg, const syncAnswer& answer, int64_t now, Routes& next) {
  const std::string& self = cfg.DeviceID;
  for (const auto& [peer, q] : *answer.policies) {
    const routeMeta m = answer.routes->contains(peer) ? answer.routes->at(peer) : routeMeta{};
    if (!q.valid(self, peer) || m.Revision < 0) {
      return Fail(std::string(messages::kRouteSyncBadPolicy));
    }
    Route n = merge(self, peer, now, RouteOrZero(next, peer), q);
    n.Revision = m.Revision;
    if (n.policy(self, peer) == q && m.Waiting == peer) {
      n.Waiting = peer;
    }
    next[peer] = std::move(n);
  }
  return Ok();
}

// The server's route records for peers it sent no policy for (all of them
// under protocol 1).
Status ReconcileServerRoutes(const Config& cfg, const syncAnswer& answer, const Clock& clock,
                             Routes& next) {
  const std::string& self = cfg.DeviceID;
  const bool has_policies = answer.version >= 2;
  for (const auto& [peer, m] : *answer.routes) {
    if (has_policies && answer.policies->contains(peer) && answer.policies->at(peer).Mask != 0) {
      continue;
    }
    if (m.Mask < 1 || m.Mask > kAllChannels || m.Revision < 0 || !validRoutePeer(self, peer)) {
      return Fail(std::string(messages::kRouteSyncBadRoute));
    }
    Route r = RouteOrZero(next, peer);
    const bool local_newer =
        r.Revision > m.Revision ||
        (r.Revision == m.Revision && !r.Source.empty() && r.Effective() != m.Mask);
    if ((r.Edit != 0 && r.Edit != m.Mask) || local_newer) {
      // Keep what this side holds and announce it again next time.
      r.Edit = r.Effective();
    } else if (r.Effective() != m.Mask) {
      // The server's mask can only have come from the peer: take it as the
      // peer's edit, newer than anything this side holds.
      Policy n = r.policy(self, peer);
      if (peer < self) {
        n.A = Bump(n.A);
      } else {
        n.B = Bump(n.B);
      }
      n.At = UnixMillis(clock.Now());
      n.Source = peer;
      n.Mask = m.Mask;
      r.apply(n);
    } else {
      r.Mask = m.Mask;
      r.Edit = 0;
    }
    r.Revision = m.Revision;
    r.Waiting = m.Waiting == peer ? peer : std::string();
    next[peer] = std::move(r);
  }
  return Ok();
}

// An older server that no longer lists a route has forgotten it: announce
// it again from scratch on the next sync.
void ForgetUnlistedRoutes(const syncAnswer& answer, Routes& next) {
  for (auto& [peer, r] : next) {
    if (!answer.routes->contains(peer) && r.Revision > 0) {
      r.Revision = 0;
      r.Edit = r.Effective();
    }
  }
}

Result<Routes> Reconcile(const Config& cfg, const syncAnswer& answer, const Clock& clock) {
  if (!answer.routes || (answer.version >= 2 && !answer.policies)) {
    return Fail(std::string(messages::kRouteSyncNoPolicies));
  }
  Routes next = cfg.Routes;
  if (answer.version >= 2) {
    if (auto st = MergeServerPolicies(cfg, answer, UnixMillis(clock.Now()), next); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = ReconcileServerRoutes(cfg, answer, clock, next); !st) {
    return Fail(st.error());
  }
  if (answer.version < 2) {
    ForgetUnlistedRoutes(answer, next);
  }
  return next;
}

// Posts the body and returns the decoded answer.
Result<syncAnswer> Exchange(const Context& ctx, const Config& cfg) {
  const std::string url = std::string(TrimTrailingSlashes(cfg.ServerURL)) + "/api/v1/routes";
  auto parsed = net::ParseUrl(url);
  if (!parsed) {
    return Fail(Error::WithCause(std::string(messages::kRouteSyncBadAddress), parsed.error()));
  }
  if (!parsed->tls) {
    WarnPlainHttpOnce(*parsed);
  }
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Add("Authorization", "Bearer " + cfg.Token);
  req.headers.Add("Content-Type", "application/json");
  req.body = RequestBody(cfg);

  auto resp = net::DefaultDirectClient().Do(ctx, std::move(req));
  net::Observe(ctx, resp);
  if (!resp) {
    if (auto err = ctx.Err()) {
      return Fail(*err);
    }
    return Fail(Error::WithCause(std::string(messages::kRouteSyncUnreachable), resp.error()));
  }
  if (resp->status != 200) {
    return Fail(fmt::format("{}{}", messages::kRouteSyncHttpStatus, resp->status));
  }
  auto bad_answer = [](const Error& cause) {
    return Fail(Error::Wrap(messages::kRouteSyncBadAnswer, cause));
  };
  // A longer answer is refused rather than cut short.
  auto text = resp->body.ReadAll(kRouteSyncMaxAnswerBytes);
  if (!text) {
    return bad_answer(text.error());
  }
  auto json = ParseJson(*text);
  if (!json) {
    return bad_answer(json.error());
  }
  syncAnswer answer;
  if (auto st = DecodeJson(*json, "route sync answer", answer); !st) {
    return bad_answer(st.error());
  }
  return answer;
}

// Stores the reconciled routes that differ from the snapshot, each only
// while the store's route is still the snapshot's.
Status StoreReconciled(Store& s, const Context& ctx, const Config& cfg, const Routes& next) {
  auto updated = s.updateIf([&](Config& c) {
    if (!ctx.Alive()) {
      return false;
    }
    if (!sameGroup(c, cfg) || c.ServerURL != cfg.ServerURL || c.Disconnect) {
      return false;
    }
    bool changed = false;
    for (const auto& [peer, n] : next) {
      const std::optional<Route> before = FindRoute(cfg.Routes, peer);
      if (before == n || FindRoute(c.Routes, peer) != before) {
        continue;
      }
      put(c, peer, n);
      changed = true;
    }
    return changed;
  });
  if (!updated) {
    return Fail(updated.error());
  }
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  return Ok();
}

}  // namespace

Status syncRoutes(Store& s, const Context& ctx, const Config& cfg) {
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  if (cfg.ServerURL.empty() || cfg.Token.empty()) {
    return Ok();
  }
  auto [sync_ctx, cancel] = WithTimeout(ctx, kRouteSyncTimeout);
  CancelOnExit cancel_on_exit{cancel};

  auto answer = Exchange(sync_ctx, cfg);
  if (!answer) {
    return Fail(answer.error());
  }
  auto next = Reconcile(cfg, *answer, sync_ctx.clock());
  if (!next) {
    return Fail(next.error());
  }
  if (*next == cfg.Routes) {
    return Ok();
  }
  return StoreReconciled(s, sync_ctx, cfg, *next);
}

Status SyncRoutes(Store& s, const Context& ctx) { return syncRoutes(s, ctx, s.Network()); }

Status SyncRoutesFor(Store& s, const Context& ctx, const Config& cfg) {
  const Config view = s.Network();
  if (!sameGroup(view, cfg) || view.ServerURL != cfg.ServerURL || cfg.Disconnect) {
    return Ok();
  }
  return syncRoutes(s, ctx, view);
}

namespace internal {
void ResetPlainHttpWarningForTesting() { plain_http_warned.store(false); }
}  // namespace internal

}  // namespace murvane::config
