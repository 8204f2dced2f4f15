// The batch send: the initiator's whole session, from the admission checks
// to the three CLOSE frames.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/text.h"
#include "p2p/data_window.h"
#include "p2p/errors.h"
#include "p2p/file_send.h"
#include "p2p/frame_session.h"
#include "p2p/messages.h"
#include "p2p/offer.h"
#include "p2p/punch.h"
#include "p2p/send.h"
#include "p2p/session_auth.h"
#include "p2p/session_internal.h"
#include "p2p/stun.h"
#include "p2p/stun_codec.h"
#include "p2p/trace.h"

namespace murvane::p2p {

namespace {

constexpr int kCloseCopies = 3;

std::string TrimTrailingSlashes(std::string_view s) {
  size_t end = s.find_last_not_of('/');
  return std::string(s.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void NoteAll(const SendOptions& o, std::string_view note) {
  const std::string text(note);
  for (const SendItem& item : o.Items) {
    if (item.Task) {
      item.Task.Note(text);
    }
  }
}

// "P2P 直连后传输中断 (file u): <cause>", matching both.
Error Interrupted(size_t u, const Error& cause) {
  return Error::WithCause(
      fmt::format("{} (file {}): {}", ErrTransferInterrupted.message(), u, cause.message()),
      Error::Join(ErrTransferInterrupted, cause));
}

// What a session holds until it returns, released in reverse on every way
// out: the reader (or, before it, the socket), the set-up context.
struct SessionScope {
  std::shared_ptr<UDPSocket> sock;
  std::function<void()> stopReader;
  CancelFunc cancelSetup;

  ~SessionScope() {
    if (stopReader) {
      stopReader();
    } else if (sock) {
      sock->Close();
    }
    cancelSetup();
  }
};

}  // namespace

BatchOutcome SendBatch(const Context& ctx, const SendOptions& options) {
  return internal::SendBatchIn(ctx, options, internal::SessionEnv{});
}

BatchOutcome internal::SendBatchIn(const Context& ctx, const SendOptions& in,
                                   const SessionEnv& env) {
  // Refusals that need neither a trace nor a socket.
  if (in.Items.empty()) {
    return {{}, ErrEmptyBatch};
  }
  if (TrimSpace(in.ServerURL).empty() || TrimSpace(in.Token).empty()) {
    return {{}, ErrMissingServer};
  }
  // FileIdx is 16 bits: a larger batch would give two items one index.
  if (in.Items.size() > kMaxBatchItems) {
    return {{}, ErrBatchTooLarge};
  }
  // Without the store every check of the peer would pass unchecked.
  if (in.Store == nullptr) {
    return {{}, ErrMissingStore};
  }

  SendOptions o = in;
  Clock& clock = ctx.clock();
  const std::string sessionID = generateSessionID(clock);
  sessionTrace trace = newSessionTrace(o.Logf, clock, "send", sessionID, o.Items[0].BatchID);
  BatchOutcome out;
  auto fail = [&](const Error& e) {
    out.Result.SessionID.clear();
    out.Result.Mode.clear();
    out.Err = e;
    trace.finish(e);
    return out;
  };

  std::atomic<uint64_t> pinned{0};
  if (o.GroupGeneration == nullptr) {
    pinned = o.Store->Get().GroupGeneration;
    o.GroupGeneration = &pinned;
  }

  SessionScope scope;
  Context setup = ctx;
  if (o.SetupDeadline) {
    auto [child, cancel] = WithDeadline(ctx, *o.SetupDeadline);
    setup = child;
    scope.cancelSetup = cancel;
  }

  if (auto st = check(o, setup); !st) {
    return fail(st.error());
  }

  retryHistory& history = env.history != nullptr ? *env.history : DefaultRetryHistory();
  const Duration stunBudget =
      o.STUNTimeout > Duration::zero() ? o.STUNTimeout : kDefaultSTUNTimeout;
  const Duration offerBudget =
      o.OfferTimeout > Duration::zero() ? o.OfferTimeout : kDefaultOfferTimeout;
  const Duration punchBudget =
      o.PunchTimeout > Duration::zero() ? o.PunchTimeout : kDefaultPunchTimeout;
  const Duration stallLimit = o.InactivityTimeout > Duration::zero()
                                  ? o.InactivityTimeout
                                  : internal::kDefaultInactivityTimeout;
  bool retry = history.recent(o.ServerURL, o.DeviceID, o.TargetID, clock.Monotonic());
  trace.event("budgets", fmt::format("retry={} stun_ms={} offer_ms={} punch_ms={}", retry,
                                     Millis(stunBudget), Millis(offerBudget), Millis(punchBudget)));

  auto sock = bindTunedUDP(env.socketCalls);
  if (!sock) {
    return fail(sock.error());
  }
  scope.sock = *sock;

  NoteAll(o, messages::kNoteGather);
  trace.event("gather");
  std::vector<std::string> local = DiscoverCandidates(setup, scope.sock.get(), o.STUNServers,
                                                      stunBudget, o.IncludeLoopback, env.sources);
  if (auto st = setupErr(setup); !st) {
    return fail(st.error());
  }
  local = mergeCandidates(local, o.ExtraCandidates);
  // The relay server takes at most this many; the first are the best.
  if (local.size() > kMaxOfferCandidates) {
    local.resize(kMaxOfferCandidates);
  }
  trace.candidates("local", local);
  if (local.empty()) {
    return fail(ErrNoLocalCandidates);
  }

  NoteAll(o, messages::kNoteOffer);
  trace.event("offer");
  auto answered = postP2POffer(setup, sessionID, local, offerBudget, o);
  if (auto st = setupErr(setup); !st) {
    return fail(st.error());
  }
  if (!answered) {
    Error e = offerFailure(answered.error());
    history.record(o.ServerURL, o.DeviceID, o.TargetID, e, clock.Monotonic());
    return fail(e);
  }

  trace.candidates("peer", *answered);
  std::vector<udpEndpoint> targets = resolveCandidateAddrs(*answered);
  if (targets.empty()) {
    return fail(ErrNoPeerCandidates);
  }

  SessionKey key = DeriveSessionKey(o.Token, sessionID);
  auto aead = NewSessionAEAD(key);
  if (!aead) {
    return fail(Error::Wrap("p2p: init cipher", aead.error()));
  }

  UDPReader reader = startUDPReader(scope.sock);
  scope.stopReader = reader.stop;

  FrameNonceCounter counter;
  internal::sessionLink link;
  link.send = [s = scope.sock](std::span<const uint8_t> data, const udpEndpoint& to) {
    return s->SendTo(data, to);
  };
  link.queue = reader.queue.get();
  link.aead = &*aead;
  link.counter = &counter;
  link.key = key;
  link.sessionID = sessionID;
  link.probe = BuildPunchPacket(key, sessionID, PUNCH_PROBE, RoleInitiator);
  link.ack = BuildPunchPacket(key, sessionID, PUNCH_ACK, RoleInitiator);
  link.stats = env.stats;

  NoteAll(o, messages::kNotePunch);
  trace.event("punch");
  auto peer = initiatorPunch(setup, link, targets, punchBudget);
  history.record(o.ServerURL, o.DeviceID, o.TargetID,
                 peer ? std::nullopt : std::optional<Error>(peer.error()), clock.Monotonic());
  if (!peer) {
    Error e = peer.error();
    if (e.Is(ErrPunchTimeout) && !e.Is(ErrProbeUnconfirmed) &&
        (publicFamilies(local) & publicFamilies(*answered)) == 0) {
      e = Error::Join(ErrNoPairablePublic, e);
    }
    return fail(e);
  }
  trace.connected(*peer);
  link.peer = *peer;

  const std::string controlURL = TrimTrailingSlashes(o.ServerURL) + "/api/v1/relay/control";
  for (size_t u = 0; u < o.Items.size(); ++u) {
    const SendItem& item = o.Items[u];
    if (item.Task && item.Task.State() == transfer::kCancelled) {
      continue;
    }
    if (auto st = check(o, ctx); !st) {
      out.Result.Count = static_cast<int>(u);
      out.Result.FailedIndex = static_cast<int>(u);
      return fail(st.error());
    }
    transfer::StopFunc stopSync;
    if (item.Task) {
      item.Task.Route("p2p");
      if (o.Client.client != nullptr) {
        stopSync = item.Task.Sync(ctx, o.Client, controlURL, o.Token);
      }
    }
    trace.event("file_start", fmt::format("item={}", u));
    auto sent = sendSingleFile(ctx, link, o, trace, static_cast<uint16_t>(u), item, stallLimit);
    if (stopSync) {
      stopSync();
    }
    if (!sent) {
      out.Result.Count = static_cast<int>(u);
      out.Result.FailedIndex = static_cast<int>(u);
      return fail(Interrupted(u, sent.error()));
    }
    ++trace.confirmed;
    trace.event("receipt", fmt::format("item={}", u));
    if (item.Task) {
      item.Task.FinishUpload(
          {.Mode = "p2p", .TransferID = sessionID, .PeerConfirmed = true, .HistoryText = ""});
    }
    out.Result.Bytes += *sent;
  }

  // The responder takes the first that arrives; none is waited for.
  for (int i = 0; i < kCloseCopies; ++i) {
    (void)link.SendFrame(CLOSE, 0, 0, {});
  }
  out.Result.SessionID = sessionID;
  out.Result.Mode = "p2p";
  out.Result.Count = static_cast<int>(o.Items.size());
  trace.finish(std::nullopt);
  return out;
}

}  // namespace murvane::p2p
