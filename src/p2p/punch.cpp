#include "p2p/punch.h"

#include <set>

#include "p2p/errors.h"
#include "p2p/stun_codec.h"

namespace murvane::p2p {

Status setupErr(const Context& ctx) {
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  if (auto deadline = ctx.Deadline(); deadline && !(ctx.clock().Monotonic() < *deadline)) {
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

Result<udpEndpoint> initiatorPunch(const Context& setup, internal::sessionLink& link,
                                   std::vector<udpEndpoint> targets, Duration budget) {
  if (auto st = setupErr(setup); !st) {
    return Fail(st.error());
  }
  if (budget <= Duration::zero()) {
    budget = kDefaultPunchTimeout;
  }
  // Each target is probed every 80 ms: an answer may not make that list as
  // long as it likes.
  if (targets.size() > kMaxPunchTargets) {
    targets.resize(kMaxPunchTargets);
  }
  Clock& clock = setup.clock();
  auto volley = [&] {
    for (const udpEndpoint& t : targets) {
      (void)link.send(link.probe, t);
    }
  };
  volley();
  std::set<udpEndpoint> known;
  for (udpEndpoint& t : targets) {
    t = NormalizeEndpoint(t);
    known.insert(t);
  }
  const size_t limit = targets.size() + kMaxLearnedTargets;
  const MonoTime deadline = clock.Monotonic() + budget;
  internal::Ticker ticker(clock, kPunchInterval);
  internal::OneShot timer(clock, budget);
  bool probeSeen = false;
  auto timedOut = [&] {
    return probeSeen ? Error::Join(ErrProbeUnconfirmed, ErrPunchTimeout) : ErrPunchTimeout;
  };

  for (;;) {
    auto ready = WaitAny({&setup.Done(), link.queue, &ticker.C(), &timer.C()});
    switch (ready.value_or(0)) {
      case 0:
        return Fail(setup.Err().value_or(ErrContextCanceled));
      case 1:
        while (auto p = link.queue->Next()) {
          PunchCheck c = VerifyPunchPacket(link.key, link.sessionID, p->data);
          // Frames that come this early, and this side's own packets, are
          // dropped.
          if (!c.ok || c.role != RoleResponder) {
            continue;
          }
          if (auto st = setupErr(setup); !st) {
            return Fail(st.error());
          }
          if (!(clock.Monotonic() < deadline)) {
            return Fail(timedOut());
          }
          if (c.kind == PUNCH_ACK) {
            return p->addr;
          }
          for (int i = 0; i < 3; ++i) {
            (void)link.send(link.ack, p->addr);
          }
          if (known.count(p->addr) == 0 && targets.size() < limit) {
            known.insert(p->addr);
            targets.push_back(p->addr);
            (void)link.send(link.probe, p->addr);
          }
          probeSeen = true;
        }
        if (link.queue->Finished()) {
          return Fail(ErrSocketUnavailable);
        }
        break;
      case 2:
        // A tick due at the budget's own moment races the budget's timer;
        // nothing goes out once the budget is spent, so the count of
        // volleys does not depend on which of the two wakes first.
        if (!(clock.Monotonic() < deadline)) {
          return Fail(timedOut());
        }
        volley();
        break;
      default:
        return Fail(timedOut());
    }
  }
}

}  // namespace murvane::p2p
