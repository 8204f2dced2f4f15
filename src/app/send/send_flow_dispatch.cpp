// The request's second half: the LAN probe, the last route decision, the
// sender built for the route and the final report.
#include <chrono>

#include "app/errors.h"
#include "app/messages.h"
#include "app/notices/notice_attempt.h"
#include "app/notices/notice_messages.h"
#include "app/notices/send_notice.h"
#include "app/peers/target_lists.h"
#include "app/records/draft_shelf.h"
#include "app/send/send_flow.h"
#include "config/routes.h"
#include "core/deferred.h"
#include "core/log.h"
#include "sender/direct_send.h"
#include "sender/storage_grant.h"

namespace murvane::app {

using namespace std::chrono_literals;

namespace {

constexpr Duration kProbeLimit = 1s;
constexpr Duration kDefaultSetup = 15s;

bool sameAddrs(const protocol::DeviceInfo& a, const protocol::DeviceInfo& b) {
  return a.lan_addrs.value_or(std::vector<std::string>{}) ==
         b.lan_addrs.value_or(std::vector<std::string>{});
}

}  // namespace

std::shared_ptr<sender::Sender> lanSendOnly(std::function<config::Config()> get,
                                            sender::Options options) {
  auto blanked = [get = std::move(get)] {
    config::Config c = get();
    c.ServerURL.clear();
    return c;
  };
  auto s = sender::New(std::move(blanked), nullptr, std::move(options));
  s->EnableLANRecovery();
  return s;
}

bool sendSelection::newLANHint(const std::vector<protocol::DeviceInfo>& list) const {
  const protocol::DeviceInfo* found = nullptr;
  for (const auto& d : list) {
    if (d.device_id == peer && d.lan_addrs && !d.lan_addrs->empty()) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) {
    return false;
  }
  std::lock_guard lock(fieldsMu);
  if (discovered) {
    for (const auto& d : *discovered) {
      if (d.device_id == peer && d.last_seen == found->last_seen &&
          d.lan_cert_fp == found->lan_cert_fp && sameAddrs(d, *found)) {
        return false;
      }
    }
  }
  return true;
}

std::pair<int, protocol::DeviceInfo> windowsSends::probe(const Context& x, sendSelection& r) {
  const config::Config k = network();
  if (!r.valid(k)) {
    return {kRouteNone, {}};
  }
  const bool lanAllowed = (config::Allowed(k, r.peer) & kRouteLAN) != 0;
  std::vector<protocol::DeviceInfo> candidates;
  if (lanAllowed) {
    std::optional<std::vector<protocol::DeviceInfo>> set;
    {
      std::lock_guard lock(r.fieldsMu);
      set = r.discovered;
    }
    if (set) {
      candidates = *set;
    } else if (discover) {
      candidates = discover(x, k);
    }
  }
  if (local) {
    auto list = local();
    list.insert(list.end(), candidates.begin(), candidates.end());
    candidates = std::move(list);
  }
  {
    std::lock_guard lock(r.fieldsMu);
    r.discovered = candidates;
  }
  if (lanConflicted(r.peer, k)) {
    return {kRouteNone, {}};
  }
  protocol::DeviceInfo t;
  t.device_id = r.peer;
  if (auto route = k.Routes.find(r.peer); route != k.Routes.end()) {
    t.name = route->second.Name;
  }
  relay::Status st = statusNow();
  const std::vector<protocol::DeviceInfo> merged =
      peerList(st.Devices, lanAllowed ? candidates : std::vector<protocol::DeviceInfo>{}, true, k);
  for (const auto& d : merged) {
    if (d.device_id == r.peer) {
      t = d;
      break;
    }
  }
  if (auto alias = k.Aliases.find(r.peer); alias != k.Aliases.end() && !alias->second.empty()) {
    t.name = alias->second;
  }
  r.peerHint = confirmationHint(merged, k.Aliases, t);
  t.online = t.online && st.Connected && !k.ServerURL.empty() && !k.Disconnect;
  t.LANOnly = false;
  if (!r.matchesPin(t.lan_cert_fp)) {
    return {kRouteNone, {}};
  }
  {
    std::lock_guard lock(r.fieldsMu);
    if (r.pin.empty()) {
      r.pin = t.lan_cert_fp;
    }
  }
  if (!lanAllowed) {
    return {kRouteNone, t};
  }
  if (auto route = k.Routes.find(r.peer);
      route != k.Routes.end() && !route->second.Address.empty()) {
    auto addrs = t.lan_addrs.value_or(std::vector<std::string>{});
    addrs.push_back(route->second.Address);
    t.lan_addrs = std::move(addrs);
    t.lan_cert_fp = route->second.Fingerprint;
  }
  if (!x.Alive() || !r.valid(network())) {
    return {kRouteNone, t};
  }
  t.LANOnly = true;
  if (!r.valid(network()) || !x.Alive() || t.device_id != r.peer) {
    return {kRouteNone, {}};
  }
  std::string addr;
  {
    auto throwaway = sender::New([k] { return k; }, nullptr, throwawayOptions());
    if (!t.device_id.empty()) {
      addr = throwaway->probeLANDetails(x, true, t).addr;
    }
  }
  if (lanConflicted(r.peer, k)) {
    return {kRouteNone, {}};
  }
  if (addr.empty() || !x.Alive() || !r.valid(network())) {
    t.LANOnly = false;
    return {kRouteNone, t};
  }
  return {kRouteLAN, t};
}

windowsSends::Outcome windowsSends::dispatch(const Context& x, sendSelection& r) {
  r.trace = newSendTrace(r.peer);
  // The attempt lives for the whole dispatch; observers installed on its
  // senders hold it weakly.
  std::shared_ptr<sendAttempt> attempt;
  if (notices != nullptr) {
    attempt = notices->begin(r.peer, r.noticeID, !r.draftID.empty(), r.auth, r.content);
  }
  r.notice = attempt.get();
  r.promptDone = std::make_shared<Latch>();
  r.closeOnce = std::make_shared<std::once_flag>();
  auto [c, cancelC] = WithCancel(x);
  Outcome out;
  bool registered = false;
  {
    std::lock_guard lock(mu);
    if (!exiting) {
      active[&r] = cancelC;
      registered = true;
    }
  }
  if (registered) {
    out = dispatchRun(c, r);
  } else {
    out.err = errExiting;
  }
  // In this order: the run's end, the prompt, the report, the trace.
  cancelC();
  if (registered) {
    std::lock_guard lock(mu);
    active.erase(&r);
  }
  batchEnded();
  r.closePrompt();
  // Hooks left on the senders no longer reach the request.
  r.life->end();
  finalReport(r, out.err);
  r.trace->finishRoute(out.err, out.result);
  r.trace->record("finish", "batch", r.trace->startTime(), out.err);
  r.notice = nullptr;
  return out;
}

windowsSends::Outcome windowsSends::dispatchRun(const Context& c, sendSelection& r) {
  const config::Config authCopy = r.auth;
  Outcome out;
  protocol::DeviceInfo lanTarget;
  lanTarget.device_id = r.peer;
  RouteWait wait = waitRoute(c, r, lanTarget);
  if (wait.err) {
    // A restored draft whose channel prompt the user cancelled is dropped;
    // one ended by exit or a configuration change is kept.
    if (!r.draftID.empty() && wait.err->Is(ErrContextCanceled) && c.Alive() && drafts != nullptr) {
      if (auto st = drafts->discard(r.draftID); !st) {
        out.err = st.error();
        return out;
      }
    }
    out.err = wait.err;
    return out;
  }
  if (auto st = r.checkContent(); !st) {
    out.err = st.error();
    return out;
  }
  int route = wait.route;
  protocol::DeviceInfo target = wait.target;
  const bool lanAllowed = (config::Allowed(authCopy, r.peer) & kRouteLAN) != 0;
  auto probeAgain = [&](bool discoverNow) -> std::optional<Error> {
    {
      std::lock_guard lock(r.fieldsMu);
      if (discoverNow) {
        r.discovered.reset();
      } else {
        r.discovered = std::vector<protocol::DeviceInfo>{};
      }
    }
    auto [pc, pcancel] = WithTimeout(c, kProbeLimit);
    auto [code, t] = probe(pc, r);
    pcancel();
    if (!t.device_id.empty() && t.device_id != r.peer) {
      return errIdentityConflict;
    }
    if (code == kRouteLAN) {
      route = kRouteLAN;
      target = t;
    }
    return std::nullopt;
  };
  if (route != kRouteLAN && lanAllowed) {
    if (auto e = probeAgain(true)) {
      out.err = *e;
      return out;
    }
  }
  if (route != kRouteLAN) {
    auto online = publicState(c, r, route);
    if (!online) {
      out.err = c.Err() ? c.Cause().value_or(*c.Err()) : online.error();
      return out;
    }
    target.online = *online;
    if (route == kRouteStorage && lanAllowed && local && r.newLANHint(local())) {
      if (auto e = probeAgain(false)) {
        out.err = *e;
        return out;
      }
    }
  }
  if (route != kRouteLAN) {
    if (target.online) {
      route = (r.offer.WANMask & kRouteP2P) != 0 ? kRouteP2P : kRouteOnline;
    } else if (route == kRoutePublic) {
      out.err = errPeerOffline;
      return out;
    }
  }
  out = sendOnRoute(c, r, route, target);
  if (out.err && out.err->Is(errRecoveredLAN) && !r.hasTasks.load()) {
    if (auto st = r.checkContent(); !st) {
      out = Outcome{.err = st.error()};
      return out;
    }
    std::optional<protocol::DeviceInfo> peer;
    {
      std::lock_guard lock(r.fieldsMu);
      peer = r.recovered;
    }
    out = sendOnRoute(c, r, kRouteLAN, peer.value_or(target));
  }
  return out;
}

void windowsSends::finalReport(sendSelection& r, const std::optional<Error>& err) {
  if (err && !silentSendEnd(*err) && !r.hasTasks.load() && !r.displayID.empty() &&
      !err->Is(errNoOnline) && !err->Is(errPeerUnreachable) &&
      (r.notice == nullptr || r.notice->ref().valid(network()))) {
    r.recordUnsent(*err, senderOptions.Registry != nullptr ? *senderOptions.Registry
                                                           : transfer::DefaultRegistry());
  }
  if (!err) {
    if (r.notice != nullptr) {
      r.notice->finish(std::nullopt);
    }
    return;
  }
  if (err->Is(errNoOnline) || (err->Is(errSendChanged) && !r.valid(network()))) {
    noticeError(*err);
  } else if (r.notice != nullptr) {
    r.notice->finish(err);
  } else if (notify) {
    noticeError(*err);
  }
}

std::function<config::Config()> windowsSends::lanGetter(const Context& c, sendSelection& r) {
  return [this, c, &r, life = r.life] {
    std::shared_lock hold(life->mu);
    if (!life->alive || !c.Alive()) {
      return config::Config{};
    }
    config::Config cur = network();
    if (!r.valid(cur) || lanConflicted(r.peer, cur)) {
      return config::Config{};
    }
    return cur;
  };
}

std::function<config::Config()> windowsSends::relayGetter(const Context& c, sendSelection& r) {
  return [this, c, &r, life = r.life] {
    std::shared_lock hold(life->mu);
    if (!life->alive || !c.Alive()) {
      return config::Config{};
    }
    config::Config cur = network();
    auto route = cur.Routes.find(r.peer);
    bool pendingEdit = route != cur.Routes.end() && route->second.Pending();
    if (!c.Alive() || !r.valid(cur) || pendingEdit || lanConflicted(r.peer, cur)) {
      return config::Config{};
    }
    Hint h = rosterHint(r);
    if (h.err) {
      r.trace->record("guard", "live_push", r.trace->startTime(), h.err);
      return config::Config{};
    }
    return cur;
  };
}

void windowsSends::installGuard(sender::Sender& s, sendSelection& r) {
  auto copy = std::make_shared<guardCopy>();
  copy->sel.clock = r.clock;
  copy->sel.auth = r.auth;
  copy->sel.peer = r.peer;
  copy->sel.content = r.content;
  copy->sel.approved = r.approved;
  {
    std::lock_guard lock(r.fieldsMu);
    copy->sel.pin = r.pin;
    copy->sel.proof = r.proof;
  }
  copy->sel.trace = r.trace;
  auto trace = r.trace;
  s.GuardRelayUpload(
      relayGuard(copy),
      [attempt = r.notice != nullptr ? r.notice->shared_from_this()
                                     : std::shared_ptr<sendAttempt>()](int64_t index) {
        if (attempt) {
          attempt->markUnsent(index);
        }
      },
      [trace](const std::string& stage, const std::string& source, MonoTime started,
              const std::optional<Error>& err) { trace->record(stage, source, started, err); },
      [trace] { trace->bodyStarted(); });
}

// The warning that a LAN file batch goes untracked: the receiver cannot
// answer receipt queries after a restart.
void windowsSends::warnUntracked(sendSelection& r) {
  Logf("send: receiver keeps no receipts, lan batch untracked");
  if (r.notice != nullptr && notices != nullptr) {
    noticeEvent e;
    e.ref = r.notice->ref();
    e.scene = sceneFailure;
    e.title = std::string(messages::kNoRestartCheckTitle);
    e.kind = std::string(notice_text::kFiles);
    e.status = std::string(messages::kNoRestartCheckStatus);
    e.total = static_cast<int64_t>(r.content.Files.size());
    (void)notices->post(std::move(e));
  } else if (notify) {
    notify(std::string(messages::kLANDirectTitle), std::string(messages::kNoRestartCheckText));
  }
}

windowsSends::Outcome windowsSends::sendOnRoute(const Context& c, sendSelection& r, int route,
                                                protocol::DeviceInfo t) {
  const config::Config b = r.auth;
  if (!c.Alive() || r.expired() || !r.valid(network()) || lanConflicted(r.peer, b)) {
    return Outcome{.err = errSendChanged};
  }
  auto stopWatch = r.watchStart(route);
  Deferred stopAtEnd([&] { stopWatch(); });

  // A file batch over the LAN to a receiver that keeps receipts is tracked:
  // its record outlives a broken send, so nothing whose arrival is unknown
  // is ever sent again in whole.
  if (route == kRouteLAN && r.content.Kind == clipboard::kKindFiles && ledger != nullptr) {
    if (auto tracked = sendTracked(c, r, t)) {
      return *tracked;
    }
  }
  if (auto stopped = retireDraft(c, r)) {
    return *stopped;
  }
  auto g = relayGetter(c, r);
  const bool lanAllowed = (config::Allowed(b, r.peer) & kRouteLAN) != 0;
  if (route != kRouteLAN) {
    if (auto stopped = recheckPresence(c, r, route, t)) {
      return *stopped;
    }
  }
  std::shared_ptr<sender::Sender> s = routeSender(c, r, route, g, b);
  if (s == nullptr) {
    return Outcome{.err = errSendChanged};
  }
  if (r.offer.CanStore && route != kRouteLAN && route != kRouteP2P && lanAllowed && local) {
    guardRelayBatch(*s, r);
  }
  return sendContent(c, r, *s, t);
}

// The tracked LAN send; nullopt when the receiver keeps no receipts and the
// batch goes the untracked way.
std::optional<windowsSends::Outcome> windowsSends::sendTracked(const Context& c, sendSelection& r,
                                                               const protocol::DeviceInfo& t) {
  // The tracked send checks its configuration from the task registry's
  // control rounds, under the registry's lock, so its getter takes no lock
  // of the request: it reads copies, and the request's context ends before
  // the request does.
  auto scope = std::make_shared<sendSelection>();
  scope->auth = r.auth;
  scope->peer = r.peer;
  auto tracked = lanSendOnly(
      [this, c, scope] {
        if (!c.Alive()) {
          return config::Config{};
        }
        config::Config cur = network();
        if (!scope->valid(cur) || lanConflicted(scope->peer, cur)) {
          return config::Config{};
        }
        return cur;
      },
      senderOptions);
  auto supported = tracked->SupportsLANRecovery(c, t, false);
  if (!supported) {
    return Outcome{.err = errRecoveryUnverified};
  }
  if (*supported) {
    r.observeUpload(*tracked);
    return initDelivery(c, r, *tracked, t);
  }
  warnUntracked(r);
  return std::nullopt;
}

// From here on the request is no longer saved as a draft at exit; the draft
// it was restored from, if any, is discarded first. nullopt to go on.
std::optional<windowsSends::Outcome> windowsSends::retireDraft(const Context& c, sendSelection& r) {
  {
    std::lock_guard lock(mu);
    if (exiting || !c.Alive()) {
      return Outcome{.err = ErrContextCanceled};
    }
    r.draftable = false;
  }
  if (r.draftID.empty()) {
    return std::nullopt;
  }
  if (!c.Alive() || !r.valid(network())) {
    return Outcome{.err = errSendChanged};
  }
  if (r.expires && r.clock->Monotonic() >= *r.expires) {
    return Outcome{.err = errSendExpired};
  }
  if (drafts != nullptr) {
    if (auto st = drafts->discard(r.draftID); !st) {
      return Outcome{.err = st.error()};
    }
  }
  std::lock_guard lock(mu);
  if (restoring == r.draftID) {
    restoring.clear();
  }
  r.draftID.clear();
  return std::nullopt;
}

// A route through the server goes by presence proven in the last 2 s with
// the hint the user saw; a staler proof is checked again, and a peer found
// online is sent to directly (tunnel, else online relay). nullopt to go on.
std::optional<windowsSends::Outcome> windowsSends::recheckPresence(const Context& c,
                                                                   sendSelection& r, int& route,
                                                                   protocol::DeviceInfo& t) {
  Hint h = activeHint(c, r);
  if (h.err) {
    r.trace->record("guard", "before_route", r.trace->startTime(), h.err);
    return Outcome{.err = h.err};
  }
  sendProof proof = r.proofNow();
  bool stale = !proof.at || clock->Monotonic() - *proof.at > 2s ||
               !(proof.hint == sendHint{h.known, h.online});
  if (stale) {
    auto online = publicState(c, r, route == kRouteStorage ? kRouteStorage : kRoutePublic);
    if (!online) {
      return Outcome{.err = online.error()};
    }
    t.online = *online;
    if (t.online) {
      route = (r.offer.WANMask & kRouteP2P) != 0 ? kRouteP2P : kRouteOnline;
    }
  }
  return std::nullopt;
}

// The sender of a route; nullptr for a route the flow does not know.
std::shared_ptr<sender::Sender> windowsSends::routeSender(const Context& c, sendSelection& r,
                                                          int route,
                                                          const std::function<config::Config()>& g,
                                                          const config::Config& b) {
  std::shared_ptr<sender::Sender> s;
  switch (route) {
    case kRouteLAN:
      s = lanSendOnly(lanGetter(c, r), senderOptions);
      break;
    case kRouteP2P: {
      s = sender::NewDirectSender(store, r.peer, stun, loopback, b, senderOptions);
      auto trace = r.trace;
      s->P2PLogf = [trace](const std::string& line) { trace->directLogf(line); };
      s->SetDirectSetupDeadline(clock->Monotonic() +
                                (setupTimeout > Duration::zero() ? setupTimeout : kDefaultSetup));
      if ((r.offer.WANMask & kRouteOnline) != 0) {
        s->UseOnlineFallback(
            [this, &r, g, b, life = r.life](const Context& fc) -> std::shared_ptr<sender::Sender> {
              std::shared_lock hold(life->mu);
              if (!life->alive) {
                return nullptr;
              }
              if (!fc.Alive() || !checkPublic(fc, r, true)) {
                return nullptr;
              }
              auto online = sender::NewOnlineSender(g, r.peer, b, senderOptions);
              installGuard(*online, r);
              return online;
            });
      }
      break;
    }
    case kRouteOnline:
      s = sender::NewOnlineSender(g, r.peer, b, senderOptions);
      installGuard(*s, r);
      break;
    case kRouteStorage:
      s = sender::NewStorageSender(g, r.peer, b, senderOptions);
      installGuard(*s, r);
      break;
    default:
      break;
  }
  return s;
}

// Before a relay batch starts, the peer is checked once more on the LAN: a
// peer now found there ends the relay send with errRecoveredLAN, so the
// batch goes the LAN way instead.
void windowsSends::guardRelayBatch(sender::Sender& s, sendSelection& r) {
  s.CheckBeforeRelayBatch([this, &r, life = r.life](const Context& bc) -> Status {
    std::shared_lock hold(life->mu);
    if (!life->alive) {
      return tl::unexpected(ErrContextCanceled);
    }
    Hint h = activeHint(bc, r);
    if (h.err) {
      r.trace->record("guard", "after_permit", r.trace->startTime(), h.err);
      return tl::unexpected(*h.err);
    }
    if (!r.newLANHint(local())) {
      return {};
    }
    {
      std::lock_guard lock(r.fieldsMu);
      r.discovered = std::vector<protocol::DeviceInfo>{};
    }
    auto [pc, pcancel] = WithTimeout(bc, kProbeLimit);
    auto [code, pt] = probe(pc, r);
    pcancel();
    if (!pt.device_id.empty() && pt.device_id != r.peer) {
      return tl::unexpected(errIdentityConflict);
    }
    if (code == kRouteLAN) {
      std::lock_guard lock(r.fieldsMu);
      r.recovered = pt;
      return tl::unexpected(errRecoveredLAN);
    }
    return {};
  });
}

// The request's content through s, observed by the upload watch and the
// notice attempt.
windowsSends::Outcome windowsSends::sendContent(const Context& c, sendSelection& r,
                                                sender::Sender& s, const protocol::DeviceInfo& t) {
  r.observeUpload(s);
  if (r.notice != nullptr) {
    s.OnTask = r.notice->observe(s.OnTask);
  }
  {
    std::lock_guard lock(mu);
    r.displayPhase.clear();
  }
  const auto& kind = r.content.Kind;
  if (kind == clipboard::kKindText) {
    return s.SendText(c, t, r.content.Text, "share");
  }
  if (kind == clipboard::kKindFiles) {
    std::vector<std::optional<clipboard::FileStatus>> ids(r.approved.begin(), r.approved.end());
    return s.SendSelectedFiles(c, t, r.content.Files, "share", ids);
  }
  std::string png(r.content.PNGBytes.begin(), r.content.PNGBytes.end());
  return s.SendImageBytes(c, t, "", std::move(png), "clipboard");
}

}  // namespace murvane::app
