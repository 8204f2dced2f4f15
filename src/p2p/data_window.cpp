/*
 * Carries one item's body from the reader to the link: ReadAhead fills the ring and hashes the
 * bytes, Send queues a chunk as a span into that ring, and the chunk stays in inflight_ until a
 * SACK's Next passes it. Sequence numbers tie it together, since inflight_[i] is chunk ackBase_ +
 * i and its bytes start at seq * kChunkSize in the body. Progress seen by HandleInPlace feeds the
 * round trip, the window and the stall timer that Tick reads. runDataPhase makes the calls one
 * after another from a single loop, and the class has no lock of its own.
 */
#include "p2p/data_window.h"

#include <algorithm>

#include <fmt/format.h>

#include "p2p/errors.h"

namespace murvane::p2p::internal {

namespace {

using std::chrono::milliseconds;

constexpr Duration kMinRTO = milliseconds(60);
constexpr Duration kMaxRTO = milliseconds(500);
constexpr Duration kNoSampleRTO = milliseconds(150);
constexpr Duration kMinFastResendGap = milliseconds(25);
constexpr int kHeldAboveForLoss = 3;

// A function-local static is built at the first call, so it does not depend on the order in which
// other files' globals are initialised.
const Error& ErrStalled() {
  static const Error e("p2p transfer stalled (inactivity timeout)");
  return e;
}

}  // namespace

dataWindow::dataWindow(Deps deps, MonoTime now) : d_(std::move(deps)), lastAdvance_(now) {
  if (d_.stallLimit <= Duration::zero()) {
    d_.stallLimit = kDefaultInactivityTimeout;
  }
}

Duration dataWindow::rto() const {
  // Zero stands for "no sample yet". Sample drops anything below one tick, and an average of
  // values of at least one tick cannot round down to zero, so the state does not come back.
  if (srtt_ == Duration::zero()) {
    return kNoSampleRTO;
  }
  // 2.5 times the round trip: 24 ms or less ends at the 60 ms floor, 100 ms gives 250 ms, and 200
  // ms or more ends at 500 ms.
  Duration r = srtt_ * 5 / 2;
  return std::clamp(r, kMinRTO, kMaxRTO);
}

void dataWindow::Sample(Duration d) {
  if (d < Duration(1)) {
    return;
  }
  // The new sample weighs one eighth: an average of 10 ms and a sample of 18 ms give 11 ms.
  srtt_ = srtt_ == Duration::zero() ? d : (d + 7 * srtt_) / 8;
}

inflightChunk* dataWindow::Find(uint64_t seq) {
  if (seq < ackBase_ || seq >= uint64_t{ackBase_} + inflight_.size()) {
    return nullptr;
  }
  return &inflight_[static_cast<size_t>(seq - ackBase_)];
}

Status dataWindow::Resend(inflightChunk& c, MonoTime now) {
  if (auto st = d_.link->QueueFrame(DATA, d_.fileIdx, c.seq, c.data); !st) {
    return st;
  }
  // Both timers of a chunk run from its latest copy. A retrans above zero also bars it from
  // Sample, because an acknowledgement does not tell which copy it answers.
  c.lastSent = now;
  ++c.retrans;
  if (windowStats* st = d_.link->stats) {
    ++st->dataFrames;
    ++st->resends;
  }
  return Ok();
}

void dataWindow::ReadAhead(uint32_t window) {
  if (!ring_) {
    // Left uninitialised: only what the body wrote is ever sent.
    ring_.reset(new uint8_t[kRingBytes]);
  }
  const uint64_t base = uint64_t{ackBase_} * kChunkSize;
  const uint64_t wanted = (uint64_t{ackBase_} + window) * kChunkSize;
  while (!eof_ && !readFailed_ && readBytes_ < wanted) {
    // Cannot wrap below zero: base passes readBytes_ only when a short last chunk is acknowledged,
    // and such a chunk is sent only once eof_ or readFailed_ is set, which ends the loop.
    const uint64_t held = readBytes_ - base;
    if (held >= kRingBytes) {
      break;
    }
    const uint64_t at = readBytes_ % kRingBytes;
    // One read stops at the ring's end. With 307,000 bytes read and 100 chunks acknowledged,
    // 120,200 bytes are free but only 200 lie before the end at 307,200; the next pass goes on at
    // offset 0.
    const uint64_t room = std::min(kRingBytes - held, kRingBytes - at);
    std::span<uint8_t> into(ring_.get() + at, static_cast<size_t>(room));
    auto got = d_.body->Read(into);
    if (!got) {
      readFailed_ = got.error();
      break;
    }
    if (*got == 0) {
      eof_ = true;
      break;
    }
    // Hashed once, in body order, as the bytes arrive; resends do not touch the digest.
    digest_.Update(into.first(*got));
    readBytes_ += *got;
  }
}

// Needs chunkReady(). The ring is a whole number of chunks long, so a chunk does not wrap and one
// span covers it.
Status dataWindow::Send(MonoTime now) {
  const uint64_t from = uint64_t{nextSeq_} * kChunkSize;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkSize, readBytes_ - from));
  std::span<const uint8_t> chunk(ring_.get() + from % kRingBytes, n);
  inflight_.push_back(inflightChunk{nextSeq_, chunk, now, now, false, 0});
  if (windowStats* st = d_.link->stats) {
    st->maxInflight = std::max(st->maxInflight, inflight_.size());
    ++st->dataFrames;
  }
  if (auto st = d_.link->QueueFrame(DATA, d_.fileIdx, nextSeq_, chunk); !st) {
    return st;
  }
  ++nextSeq_;
  return Ok();
}

Status dataWindow::Fill(MonoTime now) {
  flushOnExit flush(*d_.link);
  // Clamped to 1..256, so a larger window from the receiver cannot outgrow the ring.
  const auto window = static_cast<uint32_t>(
      std::clamp(std::min<int64_t>(cwnd_, peerWindow_), int64_t{1}, int64_t{kMaxWindow}));
  while (nextSeq_ - ackBase_ < window) {
    if (!chunkReady()) {
      ReadAhead(window);
      if (!chunkReady()) {
        break;
      }
    }
    if (auto st = Send(now); !st) {
      return st;
    }
  }
  // The bytes read before a failure went out first.
  if (readFailed_ && unsentBytes() == 0) {
    return Fail(Error::Wrap("read file chunk", *readFailed_));
  }
  return Ok();
}

Status dataWindow::Handle(const udpPacket& p, MonoTime now) {
  // HandleInPlace opens the frame inside its buffer, and p is const.
  Bytes copy = p.data;
  return HandleInPlace(udpDatagram{copy, p.addr}, now);
}

Status dataWindow::HandleInPlace(const udpDatagram& d, MonoTime now) {
  flushOnExit flush(*d_.link);
  if (d_.link->AnswerProbe(d)) {
    return Ok();
  }
  auto frame = d_.link->OpenResponderFrame(d);
  if (!frame || frame->FileIdx != d_.fileIdx || frame->Type != SACK) {
    return Ok();
  }
  auto sack = DecodeSACK(frame->Payload);
  // A Next beyond what was sent is dropped before it can touch the window or ackBase_.
  if (!sack || sack->Next > nextSeq_) {
    return Ok();
  }
  // A window of zero counts as one, so a chunk can still go out and draw the SACK that reopens it.
  peerWindow_ = sack->Window == 0 ? 1 : sack->Window;

  const uint32_t ack = sack->Next;
  if (ack > ackBase_) {
    if (ackBase_ == 0 && d_.trace != nullptr) {
      d_.trace->event("first_data_ack", fmt::format("item={}", d_.fileIdx));
    }
    uint32_t advanced = ack - ackBase_;
    for (uint32_t i = 0; i < advanced && !inflight_.empty(); ++i) {
      const inflightChunk& c = inflight_.front();
      // Chunks already marked by MarkHeld gave their sample then.
      if (c.retrans == 0 && !c.acked) {
        Sample(now - c.firstSent);
      }
      if (c.acked) {
        --held_;
      }
      inflight_.pop_front();
    }
    ackBase_ = ack;
    lastAdvance_ = now;
    cwnd_ =
        std::min(kMaxWindow, cwnd_ + static_cast<int>(std::min<uint32_t>(advanced, kMaxCwndStep)));
  }

  MarkHeld(ack, sack->Bitmap, now);

  // A chunk with three held chunks above it is taken as lost; with fewer
  // held in all there is none.
  if (held_ < kHeldAboveForLoss) {
    return Ok();
  }
  int heldAbove = 0;
  const Duration gap = std::max(srtt_, kMinFastResendGap);
  // Walks from the newest chunk down. With 12, 13 and 14 held and 10 expected, the count reaches
  // three at 12, so 11 and then 10 are resent.
  for (size_t i = inflight_.size(); i-- > 0;) {
    inflightChunk& c = inflight_[i];
    if (c.acked) {
      ++heldAbove;
      continue;
    }
    if (heldAbove < kHeldAboveForLoss || (c.retrans > 0 && now - c.lastSent < gap)) {
      continue;
    }
    // A refusal only stops the resends here; Tick asks the guard again and returns its error.
    if (d_.guard) {
      if (auto st = d_.guard(); !st) {
        break;
      }
    }
    if (auto st = Resend(c, now); !st) {
      return st;
    }
  }
  return Ok();
}

void dataWindow::MarkHeld(uint32_t ack, const SACKBitmap& bitmap, MonoTime now) {
  for (size_t byte = 0; byte < bitmap.size(); ++byte) {
    if (bitmap[byte] == 0) {
      continue;  // most of a bitmap is empty: eight chunks at a time
    }
    for (size_t bit = 0; bit < 8; ++bit) {
      if ((bitmap[byte] & (1u << bit)) == 0) {
        continue;
      }
      // Bit 0 stands for ack + 1, as ack itself is the missing chunk: with ack 10, bit 1 of byte 0
      // is chunk 12.
      uint64_t seq = uint64_t{ack} + 1 + byte * 8 + bit;
      if (seq >= nextSeq_) {
        return;
      }
      inflightChunk* c = Find(seq);
      if (c != nullptr && !c->acked) {
        c->acked = true;
        ++held_;
        lastAdvance_ = now;
        if (c->retrans == 0) {
          Sample(now - c->firstSent);
        }
      }
    }
  }
}

Status dataWindow::Tick(MonoTime now) {
  flushOnExit flush(*d_.link);
  if (d_.guard) {
    if (auto st = d_.guard(); !st) {
      return st;
    }
  }
  // Comes after the guard, so a refusal still ends a paused item. Moving lastAdvance_ gives the
  // resumed task a full stall limit.
  if (d_.task && d_.task.Held()) {
    lastAdvance_ = now;
    return Ok();
  }
  if (now - lastAdvance_ > d_.stallLimit) {
    return Fail(ackBase_ == 0 ? ErrFirstDataAckTimeout : ErrStalled());
  }
  const Duration timeout = rto();
  bool resent = false;
  for (inflightChunk& c : inflight_) {
    if (c.acked || now - c.lastSent < timeout) {
      continue;
    }
    if (auto st = Resend(c, now); !st) {
      return st;
    }
    resent = true;
    if (windowStats* st = d_.link->stats) {
      ++st->timeoutResends;
    }
  }
  // Repeated cuts go from 64 to 48, 36 and then the floor of 32.
  if (resent && (!lastCut_ || now - *lastCut_ >= timeout)) {
    cwnd_ = std::max(kMinCwnd, cwnd_ * 3 / 4);
    lastCut_ = now;
  }
  return Fill(now);
}

dataPhaseResult dataWindow::Outcome() { return {readBytes_, digest_.Finish(), nextSeq_}; }

Result<dataPhaseResult> runDataPhase(const Context& ctx, dataWindow::Deps deps) {
  Clock& clock = ctx.clock();
  // Taken before deps is moved into the window.
  PacketQueue& queue = *deps.link->queue;
  dataWindow w(std::move(deps), clock.Monotonic());
  if (auto st = w.Fill(clock.Monotonic()); !st) {
    return Fail(st.error());
  }
  Ticker ticker(clock, kDataTick);
  for (;;) {
    if (w.Complete()) {
      return w.Outcome();
    }
    auto ready = WaitAny({&ctx.Done(), &queue, &ticker.C()});
    // The cases follow the order of the WaitAny list; no value at all is handled like the
    // context's end.
    switch (ready.value_or(0)) {
      case 0:
        return Fail(ctx.Err().value_or(ErrContextCanceled));
      case 1: {
        while (auto d = queue.Next()) {
          if (auto st = w.HandleInPlace(*d, clock.Monotonic()); !st) {
            return Fail(st.error());
          }
        }
        // Asked only after the queue was drained, so datagrams that came before the close are
        // still handled.
        if (queue.Finished()) {
          return Fail("p2p socket closed during transfer");
        }
        if (auto st = w.Fill(clock.Monotonic()); !st) {
          return Fail(st.error());
        }
        break;
      }
      default:
        if (auto st = w.Tick(clock.Monotonic()); !st) {
          return Fail(st.error());
        }
        break;
    }
  }
}

}  // namespace murvane::p2p::internal
