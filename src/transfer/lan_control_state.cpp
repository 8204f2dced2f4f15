// The steps of a task's LAN control state that the registry's own state
// changes run through. The control exchange with the peer builds on these.
#include <algorithm>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "transfer/messages.h"
#include "transfer/registry_internal.h"

namespace murvane::transfer::internal {

namespace {
// A resume click only counts while the peer was heard this recently, and a
// pending click lives this long.
constexpr auto kPresenceWindow = std::chrono::milliseconds(1500);
}  // namespace

void NewPause(LanControlState& lan) {
  auto id = RandomHex(16);
  if (!id) {
    // Without an identity the peer cannot name this pause; it stays local.
    Logf("lan pause id: {}", id.error().message());
    lan.localID.clear();
  } else {
    lan.localID = std::move(*id);
  }
  lan.click.reset();
}

bool LocalAction(Locked& l, const TaskPtr& t, std::string_view state) {
  LanControlState& lan = *t->lan;
  if (state == kPaused) {
    NewPause(lan);
    return false;
  }
  if (state == kRunning && !lan.negotiated) {
    lan.localID.clear();
    return false;
  }
  if (state == kRunning) {
    // A negotiated pause ends only through an exchange with the peer; the
    // click is carried by the next one, or swallowed when none can happen.
    const MonoTime now = l.Mono();
    const bool peerAbsent = !lan.seen || now - *lan.seen > kPresenceWindow;
    if (!Current(l, t) || !lan.CheckPasses() || peerAbsent ||
        (lan.localID.empty() && lan.peerID.empty()) || (t->v.Sending && !lan.wake)) {
      return true;
    }
    lan.click = LanClick{lan.localID, lan.peerID, now + kPresenceWindow};
    if (t->v.Sending) {
      lan.wake->Post();
    }
    return true;
  }
  if (state == kCancelled) {
    lan.click.reset();
    lan.localID.clear();
  }
  return false;
}

Status PersistLocalGapCancel(Locked& l, const TaskPtr& t, std::string_view state) {
  if (state != kCancelled || !Live(*t) || !t->lan || !t->lan->cancelGap) {
    return Ok();
  }
  if (!Current(l, t) || !t->lan->CheckPasses()) {
    return Fail(std::string(kMsgGapNotWaiting));
  }
  Status st = t->lan->cancelGap();
  t->lan->cancelPending = !st.has_value();
  return st;
}

bool ValidPause(std::string_view s) { return IsLowerHex(s, 32); }

bool ValidControl(std::string_view state, std::string_view pause, std::string_view resume) {
  if (state != kRunning && state != kPaused && state != kCancelled) {
    return false;
  }
  if (state == kPaused ? !ValidPause(pause) : !pause.empty()) {
    return false;
  }
  return resume.empty() || ValidPause(resume);
}

void ReleasePause(Locked& l, const TaskPtr& t) {
  LanControlState& lan = *t->lan;
  lan.localID.clear();
  lan.click.reset();
  t->local = std::string(kRunning);
  ReleaseGroup(l, t);
  Signal(l, *t);
}

std::optional<LanClick> TakeClick(Locked& l, LanControlState& lan) {
  std::optional<LanClick> click = std::move(lan.click);
  lan.click.reset();
  if (!click || click->local != lan.localID || click->peer != lan.peerID ||
      l.Mono() > click->until) {
    return std::nullopt;
  }
  return click;
}

void Observe(Locked& l, const TaskPtr& t, std::string_view state, std::string_view pause,
             std::string_view resume) {
  if (!Live(*t) || !t->lan) {
    return;
  }
  // Held here so that the state outlives whatever the change below does.
  std::shared_ptr<LanControlState> lan = t->lan;
  lan->seen = l.Mono();
  lan->negotiated = true;
  lan->peerID = state == kPaused ? std::string(pause) : std::string();
  Change(l, t, state, true);
  if (t->local == kPaused && !resume.empty() && resume == lan->localID) {
    ReleasePause(l, t);
  }
}

}  // namespace murvane::transfer::internal
