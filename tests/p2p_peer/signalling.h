// Test-only: the ways an offer reaches a p2p_peer and its answer goes back.
//
// - OfferRoute: the stand-in server's script for POST /api/v1/p2p/offer,
//   playing the relay server: it hands the offer to a handler (a Peer in
//   this process, or one behind a control socket) and answers 200 with the
//   handler's candidates; an offer the handler leaves unanswered gets, like
//   the relay server, 504 "P2P_TIMEOUT" after 2.5 s (on the stand-in's
//   clock).
// - ControlServer / OfferOverControl: one JSON line each way on a Unix
//   socket, so a p2p_peer process can be reached (and killed) from a test.
// - RelaySession (relay_session.h): the peer's session at the relay server.
//
//   relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(HandlerOf(*peer)));
//   relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(ControlHandler(path)));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "p2p_peer/p2p_peer.h"
#include "standin/standin.h"

namespace murvane::p2ppeer {

using OfferHandler = std::function<std::optional<Answer>(const Offer&)>;

[[nodiscard]] OfferHandler HandlerOf(Peer& peer);

// The "p2p_offer" message form of an offer and the "p2p_answer" of an
// answer, as the relay server's session carries them.
[[nodiscard]] OrderedJson OfferMessage(const Offer& offer);
[[nodiscard]] Result<Offer> OfferFromMessage(const OrderedJson& j);
[[nodiscard]] OrderedJson AnswerMessage(const std::string& sessionID, const Answer& answer);

inline constexpr Duration kRelayOfferTimeout = std::chrono::milliseconds(2500);

[[nodiscard]] standin::Responder OfferRoute(OfferHandler handler,
                                            Duration unanswered = kRelayOfferTimeout);

// Serves offers on a Unix socket: each connection sends one offer message
// line and gets one line back, the answer message or {"type":"silence"}.
class ControlServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ControlServer>> Start(const std::string& path,
                                                                    OfferHandler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer() = default;
  void Run();
  std::string path_;
  OfferHandler handler_;
  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// One offer to the ControlServer at path; nullopt when it stays silent.
[[nodiscard]] Result<std::optional<Answer>> OfferOverControl(const std::string& path,
                                                             const Offer& offer);
[[nodiscard]] OfferHandler ControlHandler(const std::string& path);

}  // namespace murvane::p2ppeer
