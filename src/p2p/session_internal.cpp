#include "p2p/session_internal.h"

namespace murvane::p2p::internal {

struct Ticker::State {
  std::mutex mu;
  bool stopped = false;
  Clock* clock = nullptr;
  Duration period{0};
  MonoTime next{};
  std::shared_ptr<Timer> timer;
  WakeSlot slot;
};

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->period = period;
  state_->next = clock.Monotonic() + period;
  Arm(state_);
}

Ticker::~Ticker() { Stop(); }

WakeSlot& Ticker::C() { return state_->slot; }

void Ticker::Arm(const std::shared_ptr<State>& s) {
  std::lock_guard lock(s->mu);
  if (s->stopped) {
    return;
  }
  Duration wait = s->next - s->clock->Monotonic();
  std::weak_ptr<State> weak = s;
  s->timer = s->clock->AfterFunc(wait, [weak] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    {
      std::lock_guard inner(self->mu);
      if (self->stopped) {
        return;
      }
      MonoTime now = self->clock->Monotonic();
      do {
        self->next += self->period;
      } while (self->next <= now);
    }
    self->slot.Post();
    Arm(self);
  });
}

void Ticker::Stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
  }
  if (timer) {
    timer->Stop();
  }
}

OneShot::OneShot(Clock& clock, Duration d) : fired_(std::make_shared<Latch>()) {
  std::weak_ptr<Latch> weak = fired_;
  timer_ = clock.AfterFunc(d, [weak] {
    if (auto l = weak.lock()) {
      l->Fire();
    }
  });
}

OneShot::~OneShot() {
  if (timer_) {
    timer_->Stop();
  }
}

Status frameOutbox::Queue(SessionAEAD& aead, FrameNonceCounter& counter, uint8_t role, uint8_t type,
                          uint16_t fileIdx, uint32_t seq, std::span<const uint8_t> payload,
                          const udpEndpoint& to, const DatagramSender& send,
                          const BatchSender& sendBatch) {
  const size_t size = kFrameOverhead + payload.size();
  std::span<uint8_t> room = batch_.Reserve(size);
  if (room.empty()) {
    Flush(send, sendBatch);
    room = batch_.Reserve(size);
  }
  if (room.empty()) {
    // Larger than any batch: sealed on its own.
    auto frame = SealFrame(aead, type, role, fileIdx, seq, counter, payload);
    if (!frame) {
      return Fail(frame.error());
    }
    (void)send(*frame, to);
    return Ok();
  }
  auto sealed = SealFrameInto(aead, type, role, fileIdx, seq, counter, payload, room);
  if (!sealed) {
    return Fail(sealed.error());
  }
  batch_.Commit(*sealed, to);
  if (!sendBatch) {
    Flush(send, sendBatch);
  }
  return Ok();
}

void frameOutbox::Flush(const DatagramSender& send, const BatchSender& sendBatch) {
  if (batch_.empty()) {
    return;
  }
  if (sendBatch) {
    (void)sendBatch(batch_);
  } else {
    for (const auto& e : batch_.entries()) {
      (void)send(batch_.bytes(e), e.to);
    }
  }
  batch_.Clear();
}

Result<bool> sessionLink::SendFrame(uint8_t type, uint16_t fileIdx, uint32_t seq,
                                    std::span<const uint8_t> payload) {
  Flush();
  auto frame = SealFrame(*aead, type, RoleInitiator, fileIdx, seq, *counter, payload);
  if (!frame) {
    return Fail(frame.error());
  }
  return send(*frame, peer);
}

Status sessionLink::QueueFrame(uint8_t type, uint16_t fileIdx, uint32_t seq,
                               std::span<const uint8_t> payload) {
  return outbox.Queue(*aead, *counter, RoleInitiator, type, fileIdx, seq, payload, peer, send,
                      sendBatch);
}

void sessionLink::Flush() { outbox.Flush(send, sendBatch); }

bool sessionLink::AnswerProbe(const udpPacket& p) { return AnswerProbeFrom(p.data, p.addr); }

bool sessionLink::AnswerProbe(const udpDatagram& d) { return AnswerProbeFrom(d.data, d.addr); }

bool sessionLink::AnswerProbeFrom(std::span<const uint8_t> data, const udpEndpoint& from) {
  PunchCheck c = VerifyPunchPacket(key, sessionID, data);
  if (!c.ok || c.kind != PUNCH_PROBE || c.role != RoleResponder) {
    return false;
  }
  Flush();
  for (int i = 0; i < 3; ++i) {
    (void)send(ack, from);
  }
  return true;
}

std::optional<Frame> sessionLink::OpenResponderFrame(const udpPacket& p) {
  auto frame = OpenFrame(*aead, p.data);
  if (!frame || frame->Role != RoleResponder) {
    return std::nullopt;
  }
  return std::move(*frame);
}

std::optional<FrameView> sessionLink::OpenResponderFrame(const udpDatagram& d) {
  auto frame = OpenFrameInPlace(*aead, d.data);
  if (!frame || frame->Role != RoleResponder) {
    return std::nullopt;
  }
  return *frame;
}

}  // namespace murvane::p2p::internal
