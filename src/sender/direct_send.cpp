#include "sender/direct_send.h"

#include <fmt/format.h>

#include "core/text.h"
#include "p2p/diagnostics.h"
#include "p2p/errors.h"
#include "sender/errors.h"
#include "sender/http_client.h"
#include "sender/internal.h"
#include "sender/push_results.h"
#include "sender/relay_messages.h"
#include "sender/route_rules.h"
#include "sender/storage_grant.h"

namespace murvane::sender {

namespace {

const char kOfferStatusKey = 0;

std::string ServerBase(const std::string& server) {
  return std::string(config::TrimTrailingSlashes(server));
}

bool EmptyResult(const p2p::BatchResult& r) {
  return r.SessionID.empty() && r.Mode.empty() && r.Bytes == 0 && r.Count == 0 && r.FailedIndex < 0;
}

bool IsAny(const Error& e, std::initializer_list<const Error*> list) {
  for (const Error* x : list) {
    if (e.Is(*x)) {
      return true;
    }
  }
  return false;
}

// The direct peer as the offer client's transport: only the control sync's
// body-less POST and the offer pass, and only while the permission holds.
class directGate final : public Transport {
 public:
  directGate(std::shared_ptr<directPeer> peer, std::shared_ptr<Transport> inner)
      : peer_(std::move(peer)), inner_(std::move(inner)) {}

  Result<Response> RoundTrip(const Context& ctx, net::Request req) override {
    bool control = false;
    if (auto st = Admit(req, control); !st) {
      return Fail(st.error());
    }
    auto r = inner_->RoundTrip(ctx, std::move(req));
    if (r && !control) {
      if (directOfferStatus* status = OfferStatusFrom(ctx)) {
        status->code.store(r->status);
      }
    }
    return r;
  }

  Status BeforeControl(net::Request& req) override {
    bool control = false;
    return Admit(req, control);
  }

 private:
  Status Admit(const net::Request& req, bool& control) const {
    const std::string base = ServerBase(peer_->server) + "/api/v1/";
    control = req.url == base + "relay/control";
    const bool bodyless = req.body.empty() && !req.source;
    const bool offer = req.url == base + "p2p/offer";
    if (req.method != "POST" || !((control && bodyless) || offer)) {
      return Fail(ErrDirectChanged);
    }
    return peer_->check();
  }

  std::shared_ptr<directPeer> peer_;
  std::shared_ptr<Transport> inner_;
};

}  // namespace

bool directAllowed(std::string_view target, const config::Config& c) {
  return routeAllowedWithBit(target, c, config::ChannelP2P);
}

bool directPeer::allowed(const config::Config& c) const {
  return admitted && c.DeviceID == device && c.Token == token && c.GroupGeneration == generation &&
         c.ServerURL == server && directAllowed(target, c);
}

Status directPeer::check() const {
  if (!allowed(get ? get() : config::Config{})) {
    return Fail(ErrDirectChanged);
  }
  return Ok();
}

bool directOfferStatus::safeFailure(const p2p::BatchResult& result, const Error& err) const {
  if (!EmptyResult(result) ||
      IsAny(err, {&p2p::ErrTransferInterrupted, &ErrContextCanceled, &p2p::ErrRouteDisabled,
                  &p2p::ErrDeliveryUnconfirmed, &transfer::ErrCancelled})) {
    return false;
  }
  switch (code.load()) {
    case 0:
      return IsAny(
          err, {&p2p::ErrSignalTimeout, &p2p::ErrNoLocalCandidates, &p2p::ErrSocketUnavailable});
    case 200:
      return IsAny(err, {&p2p::ErrPunchTimeout, &p2p::ErrNoPeerCandidates,
                         &p2p::ErrNoPairablePublic, &p2p::ErrSocketUnavailable});
    case 409:
      return err.Is(p2p::ErrTargetOffline);
    case 504:
      return err.Is(p2p::ErrSignalTimeout);
    default:
      return false;
  }
}

directOfferStatus* OfferStatusFrom(const Context& ctx) {
  if (const std::any* v = ctx.Value(&kOfferStatusKey)) {
    if (const auto* p = std::any_cast<std::shared_ptr<directOfferStatus>>(v)) {
      return p->get();
    }
  }
  return nullptr;
}

std::shared_ptr<Sender> NewDirectSender(config::Store* store, const std::string& target,
                                        std::vector<std::string> stunServers, bool includeLoopback,
                                        const config::Config& cfg, Options options) {
  std::function<config::Config()> source;
  if (store != nullptr) {
    source = [store] { return store->Network(); };
  } else {
    source = [] { return config::Config{}; };
  }
  auto s = std::shared_ptr<senderEngine>(new senderEngine(source, store, std::move(options)));
  s->p2pSTUNServers = std::move(stunServers);
  s->p2pIncludeLoopback = includeLoopback;
  auto peer = std::make_shared<directPeer>();
  peer->device = cfg.DeviceID;
  peer->token = cfg.Token;
  peer->server = cfg.ServerURL;
  peer->target = target;
  peer->generation = cfg.GroupGeneration;
  peer->generationCopy.store(cfg.GroupGeneration);
  peer->admitted = directAllowed(target, cfg);
  peer->relayAdmitted = storageAllowed(target, cfg);
  peer->get = source;
  s->direct = peer;
  s->p2pOfferClient =
      HTTPClient(s->p2pOfferClient.Direct(), s->p2pOfferClient.TLS(), Duration{0},
                 std::make_shared<directGate>(
                     peer, std::make_shared<directTransport>(s->p2pOfferClient.Direct())));
  return s;
}

void senderEngine::SetDirectSetupDeadline(MonoTime deadline) {
  if (direct) {
    direct->setupDeadline = deadline;
  }
}

PushOutcome senderEngine::sendDirect(const Context& ctx, const std::string& batchID,
                                     std::vector<uploadItem>& items, const config::Config& cfg,
                                     const protocol::DeviceInfo& target) {
  size_t live = 0;
  for (auto& item : items) {
    if (item.task.State() != transfer::kCancelled) {
      item.task.Route("p2p");
      ++live;
    }
  }
  if (live == 0) {
    return {{}, transfer::ErrCancelled};
  }
  if (auto err = ctx.Err()) {
    return {{}, *err};
  }
  if (auto st = direct->check(); !st) {
    return {{}, ErrDirectChanged};
  }
  auto status = std::make_shared<directOfferStatus>();
  Context sendCtx = ctx;
  if (OnDirectUnavailable) {
    sendCtx = WithValue(ctx, &kOfferStatusKey, status);
  }
  p2p::BatchOutcome sent = sendP2P(sendCtx, items, cfg, target);
  if (!sent.Err) {
    return {P2PPushResult(sent.Result, batchID, target), std::nullopt};
  }
  const Error& err = *sent.Err;
  if (err.Is(p2p::ErrDeliveryUnconfirmed)) {
    const auto failed = static_cast<size_t>(std::max(sent.Result.Count, 0));
    for (size_t i = failed + 1; i < items.size(); ++i) {
      items[i].task.Fail(std::string(messages::kPreviousDirectBroke), nullptr);
    }
    return {{}, ErrLANNoReceipt};
  }
  if (err.Is(p2p::ErrRouteDisabled)) {
    return {{}, err};
  }
  if (err.Is(ErrDirectChanged) || !direct->check()) {
    return {{}, ErrDirectChanged};
  }
  if (auto ctxErr = ctx.Err()) {
    return {{}, *ctxErr};
  }
  if (err.Is(transfer::ErrCancelled)) {
    return {{}, err};
  }
  if (OnDirectUnavailable && direct->relayAdmitted && status->safeFailure(sent.Result, err) &&
      storageAllowed(target.device_id, getConfig())) {
    return offerStorage(ctx, batchID, items, target, err);
  }
  return {{}, directFailure(err)};
}

PushOutcome senderEngine::offerStorage(const Context& ctx, const std::string& batchID,
                                       std::vector<uploadItem>& items,
                                       const protocol::DeviceInfo& target, const Error& cause) {
  auto [child, cancel] = WithCancel(ctx);
  std::vector<CancelFunc> releases;
  internal::Deferred end([&, cancel = cancel] {
    cancel();
    for (auto& release : releases) {
      release();
    }
  });
  Context bound = child;
  for (auto& item : items) {
    auto [next, release] = item.task.Bind(bound);
    bound = next;
    releases.push_back(release);
    const transfer::View v = item.task.View();
    const std::string state = item.task.State();
    if ((state != transfer::kRunning && state != transfer::kPaused) || v.Batch != batchID ||
        v.Bytes != 0) {
      return {{}, transfer::ErrCancelled};
    }
  }
  if (bound.Err() || !direct->check()) {
    return {{}, ErrDirectChanged};
  }
  const std::string reason = p2p::FailureReason(cause);
  for (auto& item : items) {
    item.task.Note(reason);
  }
  std::shared_ptr<senderEngine> relay = engineOf(OnDirectUnavailable(bound));
  const std::optional<Error> noted = bound.Err();
  cancel();
  if (relay) {
    const auto& grant = relay->Grant();
    if (!grant || grant->onlineOnly != direct->onlineFallback || !grant->claim(batchID, target)) {
      return {{}, ErrStorageGrantInvalid};
    }
  }
  if (noted || ctx.Err()) {
    if (auto err = ctx.Err()) {
      return {{}, *err};
    }
    return {{}, transfer::ErrCancelled};
  }
  if (!relay) {
    return {{}, directFailure(cause)};
  }
  const config::Config now = getConfig();
  if (!direct->allowed(now) || !relay->Grant()->valid(batchID, now, target)) {
    return {{}, ErrStorageGrantInvalid};
  }
  if (P2PLogf) {
    P2PLogf(fmt::format("p2p role=send batch={} stage=fallback online_only={} reason={}",
                        p2p::DiagnosticID(batchID), relay->Grant()->onlineOnly ? "true" : "false",
                        reason));
  }
  for (auto& item : items) {
    item.task.Fallback(reason);
  }
  PushOutcome out = relay->sendBatchRelay(ctx, batchID, items, now, target);
  relay->CloseIdleConnections();
  return out;
}

}  // namespace murvane::sender
