// Whether the target is online through the server, verified with the
// server's device list and reconciled with the roster the relay session
// keeps; the storage limits of an offline delivery; the relay guard.
#include <chrono>

#include "app/errors.h"
#include "app/send/send_flow.h"
#include "config/route_sync.h"
#include "config/routes.h"
#include "net/diagnostics.h"
#include "sender/presence.h"
#include "sender/storage_grant.h"

namespace murvane::app {

using namespace std::chrono_literals;

namespace {

constexpr Duration kRequestLimit = 4s;
constexpr Duration kQuotaReadEvery = 4s;
constexpr Duration kProofFresh = 2s;

const char* kindLabel(int kind) {
  switch (kind) {
    case kRouteStorage:
      return "storage";
    case kRoutePublic:
      return "online";
    default:
      return "offer";
  }
}

void trace(const sendSelection& r, const std::string& stage, const std::string& source,
           MonoTime started, const std::optional<Error>& err) {
  if (r.trace) {
    r.trace->record(stage, source, started, err);
  }
}

}  // namespace

Result<bool> sendSelection::presence(const relay::Status& st) const {
  if (!st.Connected) {
    return tl::unexpected(errServerUnreachable);
  }
  const protocol::DeviceInfo* found = nullptr;
  for (const auto& d : st.Devices) {
    if (d.device_id != peer) {
      continue;
    }
    if (found != nullptr || !matchesPin(d.lan_cert_fp)) {
      return tl::unexpected(errIdentityConflict);
    }
    found = &d;
  }
  if (found == nullptr) {
    return tl::unexpected(errPresenceUnknown);
  }
  return found->online;
}

windowsSends::Hint windowsSends::rosterHint(const sendSelection& r) const {
  auto online = r.presence(statusNow().ForDeviceGroup(r.auth));
  if (!online) {
    if (online.error().Is(errPresenceUnknown)) {
      return {};
    }
    return Hint::Failed(online.error());
  }
  return Hint::Of(true, *online);
}

windowsSends::Hint windowsSends::activeHint(const Context& ctx, const sendSelection& r) const {
  config::Config view = network();
  if (!ctx.Alive() || !r.valid(view) || r.expired()) {
    return Hint::Failed(errSendChanged);
  }
  if (auto route = view.Routes.find(r.peer);
      route != view.Routes.end() && route->second.Pending()) {
    return Hint::Failed(errPolicySync);
  }
  if (lanConflicted(r.peer, view)) {
    return Hint::Failed(errIdentityConflict);
  }
  return rosterHint(r);
}

Result<bool> windowsSends::publicState(const Context& ctx, sendSelection& r, int kind) {
  config::Config view = network();
  if (!r.valid(view)) {
    return tl::unexpected(errSendChanged);
  }
  int mask = config::Allowed(view, r.peer);
  if (view.Disconnect || view.ServerURL.empty() || (mask & (kRouteP2P | kRouteOnline)) == 0 ||
      (kind == kRouteStorage && (mask & kRouteOnline) == 0)) {
    return tl::unexpected(errNoChannel);
  }
  MonoTime started = clock->Monotonic();
  Hint h = rosterHint(r);
  if (h.err) {
    trace(r, "preflight", "push", started, h.err);
    return tl::unexpected(*h.err);
  }
  std::optional<Error> syncErr;
  std::string source = "http";
  if (store != nullptr) {
    auto [limited, cancel] = WithTimeout(ctx, kRequestLimit);
    auto [captured, obs] = net::Capture(limited);
    auto st = config::SyncRoutesFor(*store, captured, view);
    if (!st) {
      syncErr = st.error();
    } else if (auto e = limited.Err()) {
      syncErr = *e;
    }
    source = obs->Source();
    cancel();
  }
  if (syncErr &&
      syncErr->message().find(config::messages::kRouteSyncUnreachable) != std::string::npos) {
    syncErr = errServerUnreachable;
  }
  trace(r, "policy", source, started, syncErr);
  if (syncErr) {
    if (syncErr->Is(errServerUnreachable)) {
      return tl::unexpected(*syncErr);
    }
    return tl::unexpected(errPolicySync);
  }
  return resolvePublic(ctx, r, kind, network());
}

Status windowsSends::checkPublic(const Context& ctx, sendSelection& r, bool online) {
  auto state = publicState(ctx, r, online ? kRoutePublic : kRouteStorage);
  if (!state) {
    return tl::unexpected(state.error());
  }
  if (*state != online) {
    return tl::unexpected(errPresenceUnknown);
  }
  return {};
}

namespace {

// What one attempt of resolvePublic leaves to the next.
struct presenceMemory {
  struct Last {
    bool online = false;
    bool ok = false;
    bool operator==(const Last&) const = default;
  } last;
  std::optional<MonoTime> quotaAt;
  protocol::ServerConfigResponse limits;
};

// The roster's hint of an attempt, recorded as a proof not yet verified.
void noteRosterHint(sendSelection& r, const std::string& label, const windowsSends::Hint& h,
                    MonoTime started) {
  {
    std::lock_guard lock(r.fieldsMu);
    r.proof = sendProof{.hint = sendHint{h.known, h.online}, .at = std::nullopt, .online = false};
  }
  trace(r, label,
        std::string("push_") + (!h.known   ? "missing"
                                : h.online ? "online"
                                           : "offline"),
        started, std::nullopt);
}

// The server's answer of an attempt: the presence; or, without one, the
// failure that ends the check, or none when the next attempt may ask again.
struct serverAnswer {
  std::optional<sender::Presence> presence;
  std::optional<Error> err;
  MonoTime at{};
};

serverAnswer askServer(const windowsSends& w, const Context& ctx, sendSelection& r,
                       sender::Sender& client, const std::string& label, MonoTime started) {
  Result<sender::Presence> verified = tl::unexpected(ErrDeadlineExceeded);
  std::string source;
  bool timedOut = false;
  {
    auto [limited, cancel] = WithTimeout(ctx, kRequestLimit);
    auto [captured, obs] = net::Capture(limited);
    verified = client.ResolvePresence(captured, r.peer, r.pinNow());
    timedOut = !verified && limited.Err() && limited.Err()->Is(ErrDeadlineExceeded) && ctx.Alive();
    source = obs->Source();
    cancel();
  }
  serverAnswer out;
  out.at = w.clock->Monotonic();
  trace(r, label, verified ? source + (verified->Online ? "_online" : "_offline") : source, started,
        verified ? std::nullopt : std::optional<Error>(verified.error()));
  if (verified) {
    out.presence = std::move(*verified);
    return out;
  }
  const Error& e = verified.error();
  if (e.Is(sender::ErrIdentityConflict)) {
    out.err = errIdentityConflict;
  } else if (e.Is(sender::ErrPresenceRefused)) {
    out.err = errNoChannel;
  } else if (e.Is(sender::ErrPresenceUnreachable)) {
    out.err = errServerUnreachable;
  } else if (!e.Is(sender::ErrPresenceMissing) && !timedOut) {
    out.err = errPresenceUnknown;
  }
  return out;
}

// The storage step of an offline delivery: the hint to prove; or, without
// one, the failure that ends the check, or none when the next attempt must
// look again.
struct limitsCheck {
  std::optional<sendHint> hint{};
  std::optional<Error> err{};
};

limitsCheck checkOfflineLimits(const windowsSends& w, const Context& ctx, sendSelection& r,
                               sender::Sender& client, const std::string& label, MonoTime started,
                               const windowsSends::Hint& h2, MonoTime verifiedAt,
                               presenceMemory& memory) {
  // The limits are read again only when the last reading is old.
  if (!memory.quotaAt || w.clock->Monotonic() - *memory.quotaAt >= kQuotaReadEvery) {
    auto [limited, cancel] = WithTimeout(ctx, kRequestLimit);
    auto read = client.GetServerConfig(limited);
    cancel();
    std::optional<Error> quotaErr;
    if (!read) {
      quotaErr = read.error();
    } else if (read->offline_ttl_seconds < 1) {
      quotaErr = errQuotaUnknown;
    }
    trace(r, "quota", "http", started, quotaErr);
    if (quotaErr) {
      return {.err = errQuotaUnknown};
    }
    memory.quotaAt = w.clock->Monotonic();
    memory.limits = *read;
  }
  windowsSends::Hint h3 = w.activeHint(ctx, r);
  if (h3.err) {
    trace(r, label, "after_quota", started, h3.err);
    return {.err = *h3.err};
  }
  if ((h3.online && h3.online != h2.online) || w.clock->Monotonic() - verifiedAt > kProofFresh) {
    trace(r, label, "refresh_after_quota", started, std::nullopt);
    if (h3.known == h2.known && h3.online == h2.online) {
      memory.last = presenceMemory::Last{false, true};
    }
    return {};
  }
  sendSelection::Sizes sz = r.sizes();
  const protocol::ServerConfigResponse& limits = memory.limits;
  if (!limits.ok || limits.max_offline_file_bytes <= 0 || limits.max_offline_total_bytes <= 0) {
    return {.err = errQuotaUnknown};
  }
  if (sz.count <= 0 || sz.largest > limits.max_offline_file_bytes ||
      sz.total > limits.max_offline_total_bytes) {
    return {.err = errQuotaFull};
  }
  return {.hint = sendHint{h3.known, h3.online}};
}

}  // namespace

// Up to two attempts, each: the roster's hint, the server's device list,
// the roster again (both must agree, or agree with the attempt before),
// and for an offline delivery the server's storage limits.
Result<bool> windowsSends::resolvePublic(const Context& ctx, sendSelection& r, int kind,
                                         const config::Config& cfg) {
  const std::string label = kindLabel(kind);
  auto client = sender::NewPresenceClient(cfg, throwawayOptions());
  struct CloseIdle {
    sender::Sender& s;
    ~CloseIdle() { s.CloseIdleConnections(); }
  } closeIdle{*client};
  presenceMemory memory;
  for (int attempt = 0; attempt < 2; ++attempt) {
    MonoTime started = clock->Monotonic();
    Hint h = activeHint(ctx, r);
    if (h.err) {
      trace(r, label, "before_roster", started, h.err);
      return tl::unexpected(*h.err);
    }
    noteRosterHint(r, label, h, started);

    serverAnswer verified = askServer(*this, ctx, r, *client, label, started);
    if (verified.err) {
      return tl::unexpected(*verified.err);
    }
    if (!verified.presence) {
      continue;
    }
    {
      std::lock_guard lock(r.fieldsMu);
      if (r.pin.empty()) {
        r.pin = verified.presence->Fingerprint;
      }
    }
    Hint h2 = activeHint(ctx, r);
    if (h2.err) {
      trace(r, label, "after_roster", started, h2.err);
      return tl::unexpected(*h2.err);
    }
    const bool online = verified.presence->Online;
    if (!online && (kind == kRoutePublic || (config::Allowed(cfg, r.peer) & kRouteOnline) == 0)) {
      return tl::unexpected(errPeerOffline);
    }
    const presenceMemory::Last now{online, true};
    bool accept = !h2.known || h2.online == online ||
                  (h.known && h.online == h2.online && memory.last == now);
    if (!accept) {
      trace(r, label, "conflict", started, errPresenceUnknown);
      if (h.known && h.online == h2.online) {
        memory.last = now;
      }
      continue;
    }
    sendHint finalHint{h2.known, h2.online};
    if (!online) {
      limitsCheck checked =
          checkOfflineLimits(*this, ctx, r, *client, label, started, h2, verified.at, memory);
      if (checked.err) {
        return tl::unexpected(*checked.err);
      }
      if (!checked.hint) {
        continue;
      }
      finalHint = *checked.hint;
    }
    std::lock_guard lock(r.fieldsMu);
    r.proof = sendProof{.hint = finalHint, .at = verified.at, .online = online};
    return online;
  }
  return tl::unexpected(errPresenceUnknown);
}

std::function<Result<bool>(const Context&, bool)> windowsSends::relayGuard(
    std::shared_ptr<guardCopy> copy) {
  return [this, copy](const Context& ctx, bool needOnline) -> Result<bool> {
    std::lock_guard lock(copy->mu);
    sendSelection& sel = copy->sel;
    Hint h = activeHint(ctx, sel);
    if (h.err) {
      trace(sel, "guard", "before_payload", sel.trace ? sel.trace->startTime() : clock->Monotonic(),
            h.err);
      return tl::unexpected(*h.err);
    }
    sendProof proof = sel.proofNow();
    if (!proof.at || clock->Monotonic() - *proof.at > kProofFresh ||
        !(proof.hint == sendHint{.known = h.known, .online = h.online})) {
      auto state = publicState(ctx, sel, needOnline ? kRoutePublic : kRouteStorage);
      if (!state) {
        if (state.error().Is(errPeerOffline)) {
          return tl::unexpected(sender::ErrStorageTargetOffline);
        }
        return tl::unexpected(state.error());
      }
      proof = sel.proofNow();
    }
    if (!needOnline || proof.online) {
      return proof.online;
    }
    return tl::unexpected(sender::ErrStorageTargetOffline);
  };
}

}  // namespace murvane::app
