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

namespace {

// The refusals that need neither a trace nor a socket.
std::optional<Error> Refusal(const SendOptions& in) {
  if (in.Items.empty()) {
    return ErrEmptyBatch;
  }
  if (TrimSpace(in.ServerURL).empty() || TrimSpace(in.Token).empty()) {
    return ErrMissingServer;
  }
  // FileIdx is 16 bits: a larger batch would give two items one index.
  if (in.Items.size() > kMaxBatchItems) {
    return ErrBatchTooLarge;
  }
  // Without the store every check of the peer would pass unchecked.
  if (in.Store == nullptr) {
    return ErrMissingStore;
  }
  return std::nullopt;
}

// The time limits of the set-up and of a stalled item, defaults filled in.
struct sessionBudgets {
  Duration stun;
  Duration offer;
  Duration punch;
  Duration stall;

  explicit sessionBudgets(const SendOptions& o)
      : stun(o.STUNTimeout > Duration::zero() ? o.STUNTimeout : kDefaultSTUNTimeout),
        offer(o.OfferTimeout > Duration::zero() ? o.OfferTimeout : kDefaultOfferTimeout),
        punch(o.PunchTimeout > Duration::zero() ? o.PunchTimeout : kDefaultPunchTimeout),
        stall(o.InactivityTimeout > Duration::zero() ? o.InactivityTimeout
                                                     : internal::kDefaultInactivityTimeout) {}
};

// One initiator session, its steps in the order they run. Each step either
// leaves what the next one needs in the session or gives the error the
// batch ends with.
class batchSession {
 public:
  batchSession(const Context& ctx, const SendOptions& in, const internal::SessionEnv& env)
      : ctx_(ctx),
        o_(in),
        env_(env),
        clock_(ctx.clock()),
        sessionID_(generateSessionID(clock_)),
        trace_(newSessionTrace(o_.Logf, clock_, "send", sessionID_, o_.Items[0].BatchID)),
        history_(env.history != nullptr ? *env.history : DefaultRetryHistory()),
        budgets_(o_),
        setup_(ctx) {}

  BatchOutcome Run() {
    pinGroupGeneration();
    startSetupDeadline();
    if (auto st = check(o_, setup_); !st) {
      return fail(st.error());
    }
    traceBudgets();
    if (auto st = openSocket(); !st) {
      return fail(st.error());
    }
    auto local = gatherCandidates();
    if (!local) {
      return fail(local.error());
    }
    auto answered = postOffer(*local);
    if (!answered) {
      return fail(answered.error());
    }
    std::vector<udpEndpoint> targets = resolveCandidateAddrs(*answered);
    if (targets.empty()) {
      return fail(ErrNoPeerCandidates);
    }
    if (auto st = startLink(); !st) {
      return fail(st.error());
    }
    if (auto st = punch(targets, *local, *answered); !st) {
      return fail(st.error());
    }
    if (auto st = sendItems(); !st) {
      return fail(st.error());
    }
    return closeSession();
  }

 private:
  BatchOutcome fail(const Error& e) {
    out_.Result.SessionID.clear();
    out_.Result.Mode.clear();
    out_.Err = e;
    trace_.finish(e);
    return out_;
  }

  // Without a generation of the caller's, the session demands the device
  // group of this moment to the end.
  void pinGroupGeneration() {
    if (o_.GroupGeneration == nullptr) {
      pinned_ = o_.Store->Get().GroupGeneration;
      o_.GroupGeneration = &pinned_;
    }
  }

  void startSetupDeadline() {
    if (o_.SetupDeadline) {
      auto [child, cancel] = WithDeadline(ctx_, *o_.SetupDeadline);
      setup_ = child;
      scope_.cancelSetup = cancel;
    }
  }

  void traceBudgets() {
    retry_ = history_.recent(o_.ServerURL, o_.DeviceID, o_.TargetID, clock_.Monotonic());
    trace_.event("budgets", fmt::format("retry={} stun_ms={} offer_ms={} punch_ms={}", retry_,
                                        Millis(budgets_.stun), Millis(budgets_.offer),
                                        Millis(budgets_.punch)));
  }

  Status openSocket() {
    auto sock = bindTunedUDP(env_.socketCalls);
    if (!sock) {
      return Fail(sock.error());
    }
    scope_.sock = *sock;
    return Ok();
  }

  // This side's candidates: STUN and the interfaces, then the extra ones,
  // at most as many as the relay server takes.
  Result<std::vector<std::string>> gatherCandidates() {
    NoteAll(o_, messages::kNoteGather);
    trace_.event("gather");
    std::vector<std::string> local = DiscoverCandidates(
        setup_, scope_.sock.get(), o_.STUNServers, budgets_.stun, o_.IncludeLoopback, env_.sources);
    if (auto st = setupErr(setup_); !st) {
      return Fail(st.error());
    }
    local = mergeCandidates(local, o_.ExtraCandidates);
    // The relay server takes at most this many; the first are the best.
    if (local.size() > kMaxOfferCandidates) {
      local.resize(kMaxOfferCandidates);
    }
    trace_.candidates("local", local);
    if (local.empty()) {
      return Fail(ErrNoLocalCandidates);
    }
    return local;
  }

  // The peer's candidates from the relay server's answer; a failed offer
  // is remembered in the retry history.
  Result<std::vector<std::string>> postOffer(const std::vector<std::string>& local) {
    NoteAll(o_, messages::kNoteOffer);
    trace_.event("offer");
    auto answered = postP2POffer(setup_, sessionID_, local, budgets_.offer, o_);
    if (auto st = setupErr(setup_); !st) {
      return Fail(st.error());
    }
    if (!answered) {
      Error e = offerFailure(answered.error());
      history_.record(o_.ServerURL, o_.DeviceID, o_.TargetID, e, clock_.Monotonic());
      return Fail(e);
    }
    trace_.candidates("peer", *answered);
    return answered;
  }

  // The session key and cipher, the reader, and the link every later step
  // sends and receives through.
  Status startLink() {
    key_ = DeriveSessionKey(o_.Token, sessionID_);
    auto aead = NewSessionAEAD(key_);
    if (!aead) {
      return Fail(Error::Wrap("p2p: init cipher", aead.error()));
    }
    aead_.emplace(std::move(*aead));

    UDPReader reader = startUDPReader(scope_.sock);
    scope_.stopReader = reader.stop;
    queue_ = reader.queue;

    link_.send = [s = scope_.sock](std::span<const uint8_t> data, const udpEndpoint& to) {
      return s->SendTo(data, to);
    };
    link_.sendBatch = [s = scope_.sock](const datagramBatch& batch) { return s->SendBatch(batch); };
    link_.queue = queue_.get();
    link_.aead = &*aead_;
    link_.counter = &counter_;
    link_.key = key_;
    link_.sessionID = sessionID_;
    link_.probe = BuildPunchPacket(key_, sessionID_, PUNCH_PROBE, RoleInitiator);
    link_.ack = BuildPunchPacket(key_, sessionID_, PUNCH_ACK, RoleInitiator);
    link_.stats = env_.stats;
    return Ok();
  }

  // The punched path to the peer; its outcome goes to the retry history.
  Status punch(const std::vector<udpEndpoint>& targets, const std::vector<std::string>& local,
               const std::vector<std::string>& answered) {
    NoteAll(o_, messages::kNotePunch);
    trace_.event("punch");
    auto peer = initiatorPunch(setup_, link_, targets, budgets_.punch);
    history_.record(o_.ServerURL, o_.DeviceID, o_.TargetID,
                    peer ? std::nullopt : std::optional<Error>(peer.error()), clock_.Monotonic());
    if (!peer) {
      Error e = peer.error();
      if (e.Is(ErrPunchTimeout) && !e.Is(ErrProbeUnconfirmed) &&
          (publicFamilies(local) & publicFamilies(answered)) == 0) {
        e = Error::Join(ErrNoPairablePublic, e);
      }
      return Fail(e);
    }
    trace_.connected(*peer);
    link_.peer = *peer;
    return Ok();
  }

  // Every item in order, each confirmed by its receipt before the next;
  // cancelled items are passed over.
  Status sendItems() {
    const std::string controlURL = TrimTrailingSlashes(o_.ServerURL) + "/api/v1/relay/control";
    for (size_t u = 0; u < o_.Items.size(); ++u) {
      const SendItem& item = o_.Items[u];
      if (item.Task && item.Task.State() == transfer::kCancelled) {
        continue;
      }
      if (auto st = check(o_, ctx_); !st) {
        failedAt(u);
        return st;
      }
      auto sent = sendItem(u, item, controlURL);
      if (!sent) {
        failedAt(u);
        return Fail(Interrupted(u, sent.error()));
      }
      ++trace_.confirmed;
      trace_.event("receipt", fmt::format("item={}", u));
      if (item.Task) {
        item.Task.FinishUpload(
            {.Mode = "p2p", .TransferID = sessionID_, .PeerConfirmed = true, .HistoryText = ""});
      }
      out_.Result.Bytes += *sent;
    }
    return Ok();
  }

  // One item under its task's control sync.
  Result<int64_t> sendItem(size_t u, const SendItem& item, const std::string& controlURL) {
    transfer::StopFunc stopSync;
    if (item.Task) {
      item.Task.Route("p2p");
      if (o_.Client.client != nullptr) {
        stopSync = item.Task.Sync(ctx_, o_.Client, controlURL, o_.Token);
      }
    }
    trace_.event("file_start", fmt::format("item={}", u));
    auto sent =
        sendSingleFile(ctx_, link_, o_, trace_, static_cast<uint16_t>(u), item, budgets_.stall);
    if (stopSync) {
      stopSync();
    }
    return sent;
  }

  void failedAt(size_t u) {
    out_.Result.Count = static_cast<int>(u);
    out_.Result.FailedIndex = static_cast<int>(u);
  }

  BatchOutcome closeSession() {
    // The responder takes the first that arrives; none is waited for.
    for (int i = 0; i < kCloseCopies; ++i) {
      (void)link_.SendFrame(CLOSE, 0, 0, {});
    }
    out_.Result.SessionID = sessionID_;
    out_.Result.Mode = "p2p";
    out_.Result.Count = static_cast<int>(o_.Items.size());
    trace_.finish(std::nullopt);
    return out_;
  }

  const Context& ctx_;
  SendOptions o_;
  const internal::SessionEnv& env_;
  Clock& clock_;
  const std::string sessionID_;
  sessionTrace trace_;
  retryHistory& history_;
  const sessionBudgets budgets_;
  BatchOutcome out_;
  std::atomic<uint64_t> pinned_{0};
  bool retry_ = false;
  // Released in reverse order of these members: the link before the cipher
  // and the queue, the scope (reader, socket, set-up context) last.
  SessionScope scope_;
  Context setup_;
  SessionKey key_{};
  std::optional<SessionAEAD> aead_;
  std::shared_ptr<PacketQueue> queue_;
  FrameNonceCounter counter_;
  internal::sessionLink link_;
};

}  // namespace

BatchOutcome internal::SendBatchIn(const Context& ctx, const SendOptions& in,
                                   const SessionEnv& env) {
  if (auto refused = Refusal(in)) {
    return {{}, *refused};
  }
  return batchSession(ctx, in, env).Run();
}

}  // namespace murvane::p2p
