// The responder's session: start checks, gathering, the answer, the punch
// and the frame loop with its timers, and the clean-up on every way out.
#include "p2p/offer_handler.h"

#include <fmt/format.h>

#include "core/text.h"
#include "net/direct_client.h"
#include "p2p/data_window.h"
#include "p2p/errors.h"
#include "p2p/frame_session.h"
#include "p2p/offer.h"
#include "p2p/punch.h"
#include "p2p/responder_internal.h"
#include "p2p/stun_codec.h"

namespace murvane::p2p {

const Error ErrMissingSessionOrToken =
    Error::Sentinel("p2p responder: missing session_id or token");
const Error ErrMissingSendAnswer = Error::Sentinel("p2p responder: missing SendAnswer callback");
const Error ErrMissingIngestor = Error::Sentinel("p2p responder: missing Ingestor");
const Error ErrMissingGetConfig = Error::Sentinel("p2p responder: missing GetConfig");
const Error ErrDuplicateSession = Error::Sentinel("p2p responder: duplicate session_id");

Status HandleOffer(const Context& ctx, const OfferOptions& options) {
  return internal::HandleOfferIn(ctx, options, internal::ResponderEnv{});
}

namespace internal {

bool sessionMemo::Take(std::string_view id, MonoTime now) {
  std::lock_guard lock(mu_);
  // An id is queued once, when first taken, so the queue and the map hold
  // the same ids.
  while (!order_.empty() && now - order_.front().first >= kWindow) {
    taken_.erase(order_.front().second);
    order_.pop_front();
  }
  if (taken_.count(id) != 0) {
    return false;
  }
  if (order_.size() >= kCapacity) {
    taken_.erase(order_.front().second);
    order_.pop_front();
  }
  taken_.emplace(std::string(id), now);
  order_.emplace_back(now, std::string(id));
  return true;
}

sessionMemo& DefaultSessionMemo() {
  static sessionMemo* memo = new sessionMemo();
  return *memo;
}

namespace {

constexpr int kAckCopies = 3;
constexpr size_t kFramesPerFlush = 32;

// "P2P 信令应答发送失败: <cause>", matching both.
Error AnswerFailed(const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", ErrAnswerSendFailed.message(), cause.message()),
                          Error::Join(ErrAnswerSendFailed, cause));
}

Error ContextError(const Context& ctx) { return ctx.Err().value_or(ErrContextCanceled); }

// What the session owns until it ends: the socket, then the reader that
// closes it.
struct socketScope {
  std::shared_ptr<UDPSocket> sock;
  std::function<void()> stopReader;
  ~socketScope() {
    if (stopReader) {
      stopReader();
    } else if (sock) {
      sock->Close();
    }
  }
};

struct punchResult {
  udpEndpoint peer;
  std::optional<Frame> start;  // a FILE_START that completed the punch
};

struct sessionParts {
  PacketQueue* queue = nullptr;
  SessionKey key{};
  std::string sessionID;
  PunchPacket probe{};
  PunchPacket ack{};
  responderLink* link = nullptr;
};

void SendAcks(const sessionParts& s, const udpEndpoint& to) {
  s.link->Flush();
  for (int i = 0; i < kAckCopies; ++i) {
    (void)s.link->send(s.ack, to);
  }
}

Result<punchResult> responderPunch(const Context& ctx, const sessionParts& s,
                                   const std::vector<udpEndpoint>& targets,
                                   const std::vector<std::string>& local,
                                   const std::vector<std::string>& remote, Duration budget) {
  Clock& clock = ctx.clock();
  auto volley = [&] {
    for (const udpEndpoint& t : targets) {
      (void)s.link->send(s.probe, t);
    }
  };
  volley();
  Ticker ticker(clock, kResponderProbeInterval);
  OneShot deadline(clock, budget + kResponderPunchGrace);
  for (;;) {
    auto ready = WaitAny({&ctx.Done(), s.queue, &ticker.C(), &deadline.C()});
    switch (ready.value_or(0)) {
      case 0:
        return Fail(ContextError(ctx));
      case 1:
        while (auto p = s.queue->Next()) {
          PunchCheck c = VerifyPunchPacket(s.key, s.sessionID, p->data);
          if (c.ok) {
            if (c.role != RoleInitiator) {
              continue;
            }
            if (c.kind == PUNCH_PROBE) {
              SendAcks(s, p->addr);
            }
            return punchResult{p->addr, std::nullopt};
          }
          auto f = OpenFrameInPlace(*s.link->aead, p->data);
          if (f && f->Role == RoleInitiator && f->Type == FILE_START) {
            return punchResult{p->addr, f->ToFrame()};
          }
        }
        if (s.queue->Finished()) {
          return Fail(ErrSocketUnavailable);
        }
        break;
      case 2:
        volley();
        break;
      default:
        if ((publicFamilies(local) & publicFamilies(remote)) != 0) {
          return Fail(ErrPunchTimeout);
        }
        return Fail(Error::Join(ErrNoPairablePublic, ErrPunchTimeout));
    }
  }
}

// The frame loop; nullopt when the session ended normally.
std::optional<Error> serve(const Context& ctx, const sessionParts& s, frameHandler& handler,
                           std::optional<Frame> start, Duration inactivity) {
  flushOnExit flush(*s.link);
  Clock& clock = ctx.clock();
  MonoTime lastActivity = clock.Monotonic();
  if (start) {
    auto r = handler.handleFrame(*start);
    if (!r) {
      return r.error();
    }
    if (*r) {
      return std::nullopt;
    }
    s.link->Flush();
  }
  Ticker ticker(clock, kResponderTick);
  MonoTime lastTick = clock.Monotonic();

  // One tick: a cancelled or paused item, the inactivity rule, a pending
  // SACK. ended is set when the session is over.
  auto tick = [&](MonoTime t, bool& ended) -> std::optional<Error> {
    lastTick = t;
    if (activeRecvFile* cur = handler.current(); cur != nullptr && cur->task) {
      if (cur->task.State() == transfer::kCancelled) {
        ended = true;
        return transfer::ErrCancelled;
      }
      if (cur->task.Held()) {
        lastActivity = t;
      }
    }
    if (t - lastActivity > inactivity) {
      ended = true;
      if (!handler.finished().empty() && handler.current() == nullptr) {
        // The initiator's CLOSE is taken as lost.
        return std::nullopt;
      }
      return Error::WithCause(
          fmt::format("{}: inactivity timeout", ErrTransferInterrupted.message()),
          ErrTransferInterrupted);
    }
    activeRecvFile* cur = handler.current();
    if (cur != nullptr && (cur->dataSinceAck > 0 || !cur->outOfOrder.empty()) &&
        t - cur->lastAckTime >= kResponderTick) {
      if (auto st = handler.sendSACK(); !st) {
        ended = true;
        return st.error();
      }
    }
    return std::nullopt;
  };

  for (;;) {
    auto ready = WaitAny({&ctx.Done(), s.queue, &ticker.C()});
    const size_t which = ready.value_or(0);
    if (which == 0) {
      return ContextError(ctx);
    }
    if (which == 1) {
      size_t handled = 0;
      while (auto p = s.queue->Next()) {
        // What the frames of a stretch of datagrams answer goes out
        // together, without waiting long behind a steady stream.
        if (++handled % kFramesPerFlush == 0) {
          s.link->Flush();
        }
        PunchCheck c = VerifyPunchPacket(s.key, s.sessionID, p->data);
        if (c.ok) {
          // A late probe is answered; it is no activity of the session.
          if (c.role == RoleInitiator && c.kind == PUNCH_PROBE) {
            SendAcks(s, p->addr);
          }
          continue;
        }
        auto f = OpenFrameInPlace(*s.link->aead, p->data);
        if (!f || f->Role != RoleInitiator) {
          continue;
        }
        lastActivity = clock.Monotonic();
        s.link->peer = p->addr;
        auto r = handler.handleFrame(*f);
        if (!r) {
          return r.error();
        }
        if (*r) {
          return std::nullopt;
        }
      }
      s.link->Flush();
      if (s.queue->Finished()) {
        return ErrSocketUnavailable;
      }
      // A steady stream of datagrams must not starve the tick.
      if (MonoTime now = clock.Monotonic(); now - lastTick < kResponderTick) {
        continue;
      }
    }
    bool ended = false;
    auto err = tick(clock.Monotonic(), ended);
    s.link->Flush();
    if (ended) {
      return err;
    }
  }
}

}  // namespace

Status HandleOfferIn(const Context& ctx, const OfferOptions& in, const ResponderEnv& env) {
  Clock& clock = ctx.clock();
  sessionTrace trace = newSessionTrace(in.Logf, clock, "receive", in.SessionID, "");
  auto finish = [&](const std::optional<Error>& err) -> Status {
    trace.finish(err);
    if (err) {
      return Fail(*err);
    }
    return Ok();
  };

  trace.candidates("peer", in.RemoteCandidates);
  if (TrimSpace(in.SessionID).empty() || TrimSpace(in.Token).empty()) {
    return finish(ErrMissingSessionOrToken);
  }
  if (!in.SendAnswer) {
    return finish(ErrMissingSendAnswer);
  }
  auto store = responderStore::Of(in.Ingestor.get());
  if (!store) {
    return finish(ErrMissingIngestor);
  }
  // Without the configuration the sender would be admitted unchecked.
  if (!in.GetConfig) {
    return finish(ErrMissingGetConfig);
  }

  OfferOptions o = in;
  {
    // From here on every check demands the device group of this moment.
    config::Config cfg = o.GetConfig();
    if (!offerPeer(o, cfg)) {
      return finish(ErrRouteDisabled);
    }
    o.GroupGeneration = cfg.GroupGeneration;
  }
  // The key derives from the token and the id alone: a second session for
  // the same id would seal other plaintexts under the same nonces.
  sessionMemo& memo = env.memo != nullptr ? *env.memo : DefaultSessionMemo();
  if (!memo.Take(o.SessionID, clock.Monotonic())) {
    return finish(ErrDuplicateSession);
  }

  std::optional<Error> result;
  {
    socketScope scope;
    auto sock = bindTunedUDP(env.socketCalls);
    if (!sock) {
      return finish(sock.error());
    }
    scope.sock = *sock;
    const Duration punchBudget =
        o.PunchTimeout > Duration::zero() ? o.PunchTimeout : kDefaultPunchTimeout;
    const Duration inactivity =
        o.InactivityTimeout > Duration::zero() ? o.InactivityTimeout : kDefaultInactivityTimeout;

    trace.event("gather");
    std::vector<std::string> local = DiscoverCandidates(
        ctx, scope.sock.get(), o.STUNServers, o.STUNTimeout, o.IncludeLoopback, env.sources);
    local = mergeCandidates(local, o.ExtraCandidates);
    // The relay server passes at most this many; the first are the best.
    if (local.size() > kMaxOfferCandidates) {
      local.resize(kMaxOfferCandidates);
    }
    trace.candidates("local", local);
    if (auto err = ctx.Err()) {
      return finish(*err);
    }
    if (auto st = o.SendAnswer(o.SessionID, local); !st) {
      return finish(AnswerFailed(st.error()));
    }
    trace.event("answer_sent");
    if (local.empty()) {
      return finish(ErrNoLocalCandidates);
    }

    const SessionKey key = DeriveSessionKey(o.Token, o.SessionID);
    auto aead = NewSessionAEAD(key);
    if (!aead) {
      return finish(Error::Wrap("p2p responder init cipher", aead.error()));
    }
    UDPReader reader = startUDPReader(scope.sock);
    scope.stopReader = reader.stop;

    responderLink link;
    link.send = env.send ? env.send
                         : DatagramSender([sockp = scope.sock](std::span<const uint8_t> data,
                                                               const udpEndpoint& to) {
                             return sockp->SendTo(data, to);
                           });
    if (!env.send) {
      link.sendBatch = [sockp = scope.sock](const datagramBatch& batch) {
        return sockp->SendBatch(batch);
      };
    }
    link.aead = &*aead;
    sessionParts parts;
    parts.queue = reader.queue.get();
    parts.key = key;
    parts.sessionID = o.SessionID;
    parts.probe = BuildPunchPacket(key, o.SessionID, PUNCH_PROBE, RoleResponder);
    parts.ack = BuildPunchPacket(key, o.SessionID, PUNCH_ACK, RoleResponder);
    parts.link = &link;

    trace.event("punch");
    std::vector<udpEndpoint> targets = resolveCandidateAddrs(o.RemoteCandidates);
    // Each target is probed every 80 ms: an offer may not make that list as
    // long as it likes.
    if (targets.size() > kMaxPunchTargets) {
      targets.resize(kMaxPunchTargets);
    }
    auto punched = responderPunch(ctx, parts, targets, local, o.RemoteCandidates, punchBudget);
    if (!punched) {
      return finish(punched.error());
    }
    link.peer = punched->peer;
    trace.connected(punched->peer);

    transfer::Registry& registry =
        env.registry != nullptr ? *env.registry : transfer::DefaultRegistry();
    std::optional<transfer::ControlClient> control = env.control;
    if (!control) {
      control = transfer::ControlClient{&net::DefaultDirectClient(), {}, {}};
    }
    frameHandler handler(ctx, o, link, trace, *store, registry, control);
    result = serve(ctx, parts, handler, std::move(punched->start), inactivity);
    // The handler's end aborts an item still open (and marks the trace
    // failed) before the reader stops and the socket closes.
  }
  return finish(result);
}

}  // namespace internal

}  // namespace murvane::p2p
