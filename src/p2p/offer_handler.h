// The tunnel's receiving side: one session per offer that another device
// posted through the relay server.
//
// HandleOffer runs the whole session on the caller's thread as the
// responder: it checks the offer against the configuration, gathers this
// device's candidates on a fresh UDP socket, sends the answer (even an empty
// one) through SendAnswer, derives the session key, punches towards the
// initiator's candidates until PunchTimeout + 1.5 s, and then serves frames
// on a 15 ms tick until the initiator's CLOSE, InactivityTimeout of silence,
// a cancelled item, the end of the context or an error. Every item is
// admitted against the route (the policy exchange included), registered as
// an incoming task synced with the other device, written to the receive
// cache with its SHA-256 computed on the way, verified and handed to the
// receive store, then answered with three receipts. The session trace logs
// every stage and an end line on every way out.
//
// A session id is taken once per process: the key derives from the token
// and the id alone, so a second session for a repeated offer would reuse
// nonces. A repeat (within 10 minutes, the last 1024 ids) opens nothing,
// sends no answer and fails with ErrDuplicateSession.
//
// The relay session holds it as HandleOfferFunc and fills OfferOptions from
// the offer it received; its result only reaches the trace.
//
//   p2p::OfferOptions o{.Store = &store, .GetConfig = [&] { return store.Network(); }, ...};
//   o.SendAnswer = [&](const std::string& id, const std::vector<std::string>& c) { ... };
//   auto st = p2p::HandleOffer(ctx, o);   // returns when the session has ended
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "p2p/trace.h"
#include "receiver/ingestor.h"

namespace murvane::p2p {

// Delivers this side's answer (the session id and the local candidates).
using SendAnswerFunc =
    std::function<Status(const std::string& sessionID, const std::vector<std::string>& candidates)>;

struct OfferOptions {
  // The device-group generation when the offer arrived (absent: none
  // pinned yet). The session pins the current one at its start and
  // refuses every item once the group changes.
  std::optional<uint64_t> GroupGeneration{};
  // The configuration store of the route-policy exchange (none: no
  // exchange).
  config::Store* Store = nullptr;
  // The configuration every check reads; required.
  std::function<config::Config()> GetConfig{};
  // The relay server's control endpoint for the items' task sync.
  std::string ControlURL{};
  std::string SessionID{};
  // The pairing token the offer is bound to.
  std::string Token{};
  // The initiator as the relay server reported it.
  std::string FromDeviceID{};
  std::vector<std::string> RemoteCandidates{};
  SendAnswerFunc SendAnswer{};
  // The receive store. It must also offer CachedFileIngestor,
  // VerifiedFileIngestor and ReceiveTracker (the Aggregator does).
  std::shared_ptr<receiver::TransferIngestor> Ingestor{};
  // nullopt: the built-in list (or MURVANE_STUN_SERVERS); empty: no STUN.
  std::optional<std::vector<std::string>> STUNServers{};
  Duration STUNTimeout{0};  // 600 ms when not positive
  bool IncludeLoopback = false;
  std::vector<std::string> ExtraCandidates{};
  Duration PunchTimeout{0};       // 2 s when not positive; the punch lasts 1.5 s longer
  Duration InactivityTimeout{0};  // 15 s when not positive
  LogFunc Logf{};                 // the session trace's sink (none: no lines)
};

// "p2p responder: missing session_id or token", "... missing SendAnswer
// callback", "... missing Ingestor", "... missing GetConfig" and
// "p2p responder: duplicate session_id".
extern const Error ErrMissingSessionOrToken;
extern const Error ErrMissingSendAnswer;
extern const Error ErrMissingIngestor;
extern const Error ErrMissingGetConfig;
extern const Error ErrDuplicateSession;

// The responder's punch lasts this much longer than the punch budget.
inline constexpr Duration kResponderPunchGrace = std::chrono::milliseconds(1500);
inline constexpr Duration kResponderProbeInterval = std::chrono::milliseconds(80);
inline constexpr Duration kResponderTick = std::chrono::milliseconds(15);

// See above. The session's result: none after the initiator's CLOSE (or
// silence after finished work), otherwise why it ended.
[[nodiscard]] Status HandleOffer(const Context& ctx, const OfferOptions& options);

using HandleOfferFunc = std::function<Status(const Context&, const OfferOptions&)>;

}  // namespace murvane::p2p
