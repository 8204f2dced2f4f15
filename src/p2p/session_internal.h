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
// Sends a batch of datagrams; how many left.
using BatchSender = std::function<size_t(const datagramBatch&)>;

// The frames a side has sealed and not yet sent, in the order sealed. With
// a batch sender they go out together at Flush (or when the batch is
// full); without one each goes through the single sender as it is sealed.
class frameOutbox {
 public:
  // Seals a frame into the batch; the sealing error (an exhausted counter)
  // when nothing could be sealed.
  [[nodiscard]] Status Queue(SessionAEAD& aead, FrameNonceCounter& counter, uint8_t role,
                             uint8_t type, uint16_t fileIdx, uint32_t seq,
                             std::span<const uint8_t> payload, const udpEndpoint& to,
                             const DatagramSender& send, const BatchSender& sendBatch);
  void Flush(const DatagramSender& send, const BatchSender& sendBatch);
  [[nodiscard]] bool empty() const { return batch_.empty(); }

 private:
  datagramBatch batch_;
};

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
  BatchSender sendBatch{};  // empty: queued frames go one by one through send
  PacketQueue* queue = nullptr;
  SessionAEAD* aead = nullptr;
  FrameNonceCounter* counter = nullptr;
  SessionKey key{};
  std::string sessionID;
  udpEndpoint peer;
  PunchPacket probe{};  // this side's, built once
  PunchPacket ack{};
  windowStats* stats = nullptr;  // may be null

  frameOutbox outbox{};

  // Sends what is queued, then seals and sends one frame at once: whether
  // the socket took it all, or the sealing error (an exhausted counter), in
  // which case nothing was sent.
  [[nodiscard]] Result<bool> SendFrame(uint8_t type, uint16_t fileIdx, uint32_t seq,
                                       std::span<const uint8_t> payload);
  // Seals a frame to go out with the next Flush (DATA: the socket does not
  // tell which of a batch it dropped, and the window resends anyway).
  [[nodiscard]] Status QueueFrame(uint8_t type, uint16_t fileIdx, uint32_t seq,
                                  std::span<const uint8_t> payload);
  void Flush();
  // Answers a valid responder probe with this side's ack, three times, to
  // where it came from; true when the datagram was such a probe.
  bool AnswerProbe(const udpPacket& p);
  bool AnswerProbe(const udpDatagram& d);
  // The frame a datagram holds when it opens and comes from the responder.
  [[nodiscard]] std::optional<Frame> OpenResponderFrame(const udpPacket& p);
  // The same, opened in place.
  [[nodiscard]] std::optional<FrameView> OpenResponderFrame(const udpDatagram& d);

 private:
  bool AnswerProbeFrom(std::span<const uint8_t> data, const udpEndpoint& from);
};

// Flushes a link's queued frames on every way out of a step.
template <typename Link>
class flushOnExit {
 public:
  explicit flushOnExit(Link& link) : link_(link) {}
  ~flushOnExit() { link_.Flush(); }
  flushOnExit(const flushOnExit&) = delete;
  flushOnExit& operator=(const flushOnExit&) = delete;

 private:
  Link& link_;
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
