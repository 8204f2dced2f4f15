// Inside the tunnel: the data phase of one item, the initiator's reliable
// stream of DATA frames over the punched path.
//
// dataWindow is the phase's state, driven by three events and the time they
// happen at: Fill reads the body ahead into the window's ring of 256 chunk
// slots (chunk k in slot k mod 256, so a chunk's bytes stay put until it is
// acknowledged and no chunk costs a buffer of its own) and sends 1200-byte
// chunks from it
// while the window (the smaller of the congestion window, 32 to 256 chunks,
// and the receiver's window) has room; Handle takes one datagram (a
// responder probe is answered, a SACK of this item moves the cumulative
// acknowledgement, marks chunks held out of order, samples the round trip
// and resends a chunk that has three held chunks above it); Tick asks the
// caller's guard, keeps a paused task from timing out, fails a stalled item
// and resends on the retransmission time-out, cutting the window to three
// quarters at most once per time-out. At most 256 chunks are ever held.
// Each event queues its DATA frames on the link and flushes them when it
// ends, so that they leave in as few calls as the socket allows.
// runDataPhase runs it on the session's queue with a 10 ms ticker on the
// context's clock.
//
//   internal::dataWindow w(deps, now);
//   if (auto st = w.Fill(now); !st) return st;
//   w.Handle(sackDatagram, now); w.Tick(now + 10ms);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/result.h"
#include "p2p/frame_payloads.h"
#include "p2p/send.h"
#include "p2p/session_internal.h"
#include "p2p/trace.h"

namespace murvane::p2p::internal {

inline constexpr int kInitialCwnd = 64;
inline constexpr int kMinCwnd = 32;
inline constexpr int kMaxWindow = 256;
inline constexpr int kMaxCwndStep = 8;
inline constexpr Duration kDataTick = std::chrono::milliseconds(10);
inline constexpr Duration kDefaultInactivityTimeout = std::chrono::seconds(15);

// One sent chunk, held until the cumulative acknowledgement passes it.
struct inflightChunk {
  uint32_t seq = 0;
  std::span<const uint8_t> data;  // in the window's ring
  MonoTime firstSent{};
  MonoTime lastSent{};
  bool acked = false;  // a SACK bitmap reported it held
  int retrans = 0;
};

struct dataPhaseResult {
  uint64_t total = 0;  // content bytes read and sent
  Sha256Digest digest{};
  uint32_t chunks = 0;  // the item's chunk count: FILE_END's Seq
};

class dataWindow {
 public:
  struct Deps {
    sessionLink* link = nullptr;
    uint16_t fileIdx = 0;
    std::function<Status()> guard{};  // the caller's permission test, may be empty
    transfer::Task task{};            // may be absent
    sessionTrace* trace = nullptr;    // may be null
    BodyReader* body = nullptr;
    Duration stallLimit = kDefaultInactivityTimeout;
  };

  dataWindow(Deps deps, MonoTime now);

  // Reads and sends while the window has room; "read file chunk: ..." when
  // the body fails (after the bytes read with the failure went out).
  [[nodiscard]] Status Fill(MonoTime now);
  // One datagram; an error only when a resend cannot be sealed.
  [[nodiscard]] Status Handle(const udpPacket& p, MonoTime now);
  // The same for a datagram in the reader's buffer, opened in place.
  [[nodiscard]] Status HandleInPlace(const udpDatagram& d, MonoTime now);
  // One tick of the 10 ms ticker.
  [[nodiscard]] Status Tick(MonoTime now);

  // Every chunk acknowledged and the body at its end.
  [[nodiscard]] bool Complete() const { return eof_ && unsentBytes() == 0 && ackBase_ == nextSeq_; }
  // The total, digest and chunk count; once, when complete.
  [[nodiscard]] dataPhaseResult Outcome();

  [[nodiscard]] int cwnd() const { return cwnd_; }
  [[nodiscard]] uint32_t peerWindow() const { return peerWindow_; }
  [[nodiscard]] Duration srtt() const { return srtt_; }
  [[nodiscard]] uint32_t ackBase() const { return ackBase_; }
  [[nodiscard]] uint32_t nextSeq() const { return nextSeq_; }
  [[nodiscard]] size_t inflight() const { return inflight_.size(); }
  // The retransmission time-out: 150 ms without a sample, else 2.5 × srtt
  // within 60 to 500 ms.
  [[nodiscard]] Duration rto() const;

 private:
  static constexpr uint64_t kRingBytes = uint64_t{kMaxWindow} * kChunkSize;

  [[nodiscard]] Status Resend(inflightChunk& c, MonoTime now);
  [[nodiscard]] Status Send(MonoTime now);
  // Reads the body into the ring's free room until the window's chunks are
  // there, the room is full, or the body ends or fails.
  void ReadAhead(uint32_t window);
  // Read and not yet sent.
  [[nodiscard]] uint64_t unsentBytes() const {
    const uint64_t sent = uint64_t{nextSeq_} * kChunkSize;
    return readBytes_ > sent ? readBytes_ - sent : 0;
  }
  // A whole chunk is there to send, or the last one.
  [[nodiscard]] bool chunkReady() const {
    return unsentBytes() >= kChunkSize || (unsentBytes() > 0 && (eof_ || readFailed_));
  }
  void Sample(Duration d);
  // Marks the chunks a SACK's bitmap reports held above ack.
  void MarkHeld(uint32_t ack, const SACKBitmap& bitmap, MonoTime now);
  [[nodiscard]] inflightChunk* Find(uint64_t seq);

  Deps d_;
  uint32_t nextSeq_ = 0;
  uint32_t ackBase_ = 0;
  bool eof_ = false;
  std::optional<Error> readFailed_;
  uint64_t readBytes_ = 0;  // of the body, into the ring
  Sha256Hasher digest_;
  std::unique_ptr<uint8_t[]> ring_;     // kRingBytes, at the first read
  std::deque<inflightChunk> inflight_;  // chunks ackBase_ .. nextSeq_ - 1, in order
  int held_ = 0;                        // of them, reported held out of order
  int cwnd_ = kInitialCwnd;
  uint32_t peerWindow_ = kMaxWindow;
  Duration srtt_{0};
  MonoTime lastAdvance_;
  std::optional<MonoTime> lastCut_;
};

// The whole phase on the link's queue under ctx (see above).
[[nodiscard]] Result<dataPhaseResult> runDataPhase(const Context& ctx, dataWindow::Deps deps);

}  // namespace murvane::p2p::internal
