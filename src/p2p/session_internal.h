// Inside the tunnel: what one sending session shares between its steps
// (socket, queue, cipher, counter, peer), the tickers and timers its loops
// wait on, and the seams tests use to run a session against fixtures.
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/signals.h"
#include "p2p/frame.h"
#include "p2p/frame_session.h"
#include "p2p/retry_history.h"
#include "p2p/send.h"
#include "p2p/stun.h"
#include "p2p/udp_socket.h"

namespace murvane::p2p::internal {

// Posts to its slot every period on the clock, in step with its start (a
// late tick does not shift later ones); ticks the consumer misses coalesce
// into one, as the slot holds one wake-up.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  [[nodiscard]] WakeSlot& C();
  void Stop();

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// Fires its latch once, d after it was made, on the clock.
class OneShot {
 public:
  OneShot(Clock& clock, Duration d);
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  [[nodiscard]] Latch& C() { return *fired_; }

 private:
  std::shared_ptr<Latch> fired_;
  std::shared_ptr<Timer> timer_;
};

// Sends one datagram; true when all of it left.
using DatagramSender = std::function<bool(std::span<const uint8_t>, const udpEndpoint&)>;

// What the counters of a session saw (tests and the benchmark read it).
struct windowStats {
  uint64_t dataFrames = 0;      // DATA frames sent, first sends and resends
  uint64_t resends = 0;         // resent DATA frames
  uint64_t timeoutResends = 0;  // of them, resent on the retransmission time-out
  size_t maxInflight = 0;       // the most chunk buffers held at once
};

// The session as its steps use it. Every frame goes to peer, sealed with
// role initiator and the session's next counter value.
struct sessionLink {
  DatagramSender send;
  PacketQueue* queue = nullptr;
  SessionAEAD* aead = nullptr;
  FrameNonceCounter* counter = nullptr;
  SessionKey key{};
  std::string sessionID;
  udpEndpoint peer;
  PunchPacket probe{};  // this side's, built once
  PunchPacket ack{};
  windowStats* stats = nullptr;  // may be null

  // Seals and sends one frame: whether the socket took it all, or the
  // sealing error (an exhausted counter), in which case nothing was sent.
  [[nodiscard]] Result<bool> SendFrame(uint8_t type, uint16_t fileIdx, uint32_t seq,
                                       std::span<const uint8_t> payload);
  // Answers a valid responder probe with this side's ack, three times, to
  // where it came from; true when the datagram was such a probe.
  bool AnswerProbe(const udpPacket& p);
  // The frame a datagram holds when it opens and comes from the responder.
  [[nodiscard]] std::optional<Frame> OpenResponderFrame(const udpPacket& p);
};

// Where a session gets what tests replace.
struct SessionEnv {
  CandidateSources sources = SystemCandidateSources();
  SocketCalls socketCalls = SystemSocketCalls();
  retryHistory* history = nullptr;  // nullptr: DefaultRetryHistory()
  windowStats* stats = nullptr;
};

[[nodiscard]] BatchOutcome SendBatchIn(const Context& ctx, const SendOptions& options,
                                       const SessionEnv& env);

}  // namespace murvane::p2p::internal
