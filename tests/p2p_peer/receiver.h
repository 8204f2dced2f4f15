// Test-only: the real responder behind an offer handler, the device at the
// other end of a sending session when a test wants this system's own
// receiving side (p2p::HandleOffer) rather than the scripted Peer.
//
// Each offer starts one session on a thread of its own; the handler waits
// (up to 5 s) for the session's answer and returns it, so the stand-in's
// offer script, the control socket or the relay session pass it back as
// the relay server would. The session then runs on until it ends; its
// result and trace lines are recorded. Closing the receiver cancels every
// session and joins it.
//
//   auto rx = p2ppeer::Receiver::Start({.base = offerOptions});
//   relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*rx)));
//   rx->WaitEnded(1);   rx->Results()[0]  // ok, or why the session ended
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "p2p/offer_handler.h"
#include "p2p_peer/signalling.h"

namespace murvane::p2ppeer {

class Receiver {
 public:
  struct Options {
    // Everything but the offer's own fields (session, sender, candidates,
    // answer), which each offer fills in.
    p2p::OfferOptions base{};
    // Runs one session; p2p::HandleOffer unless a test replaces it.
    p2p::HandleOfferFunc run{};
  };

  [[nodiscard]] static std::unique_ptr<Receiver> Start(Options options);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts a session for the offer; its answer, or nullopt when none came.
  [[nodiscard]] std::optional<Answer> HandleOffer(const Offer& offer);

  // The results of the sessions that ended, in the order they ended.
  [[nodiscard]] std::vector<Status> Results() const;
  [[nodiscard]] std::vector<std::string> Lines() const;
  // The first trace line of a stage, or "".
  [[nodiscard]] std::string Line(const std::string& stage) const;
  // Waits in real time until n sessions have ended.
  bool WaitEnded(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  explicit Receiver(Options options);

  Options options_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Status> results_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;
};

[[nodiscard]] OfferHandler HandlerOf(Receiver& receiver);

}  // namespace murvane::p2ppeer
