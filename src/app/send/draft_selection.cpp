#include "app/send/draft_selection.h"

#include <memory>

#include "app/notices/notice_attempt.h"

namespace murvane::app {

namespace {

// The shelf keeps wall-clock times; a request keeps times of its monotonic
// clock. Both read the same clock, so the distance from now carries over.
WallTime toWall(const Clock& clock, MonoTime t) { return clock.Now() + (t - clock.Monotonic()); }
MonoTime toMono(const Clock& clock, WallTime t) { return clock.Monotonic() + (t - clock.Now()); }

}  // namespace

draftSource draftSourceOf(const sendSelection& r) {
  draftSource s;
  s.noticeKey = r.notice != nullptr ? r.notice->id() : r.noticeID;
  s.auth = r.auth;
  s.peer = r.peer;
  s.content = r.content;
  s.approved = r.approved;
  if (r.expires) {
    s.expires = toWall(*r.clock, *r.expires);
  }
  s.displayID = r.displayID;
  s.offerTarget = r.offer.Target;
  s.summary = r.summary();
  // validity reads only the settings and the peer: a copy of those answers
  // as the request would, without reaching back into it.
  auto copy = std::make_shared<sendSelection>();
  copy->auth = r.auth;
  copy->peer = r.peer;
  s.valid = [copy](const config::Config& c) { return copy->valid(c); };
  return s;
}

void restoreSelection(sendSelection& r, const restoredDraft& d) {
  r.noticeID = d.noticeID;
  r.peer = d.peer;
  r.auth = d.auth;
  r.content = d.content;
  r.approved = d.approved;
  r.expires = toMono(*r.clock, d.expires);
  r.draftID = d.draftID;
  r.displayID = d.displayID;
  r.deadline = toMono(*r.clock, d.deadline);
}

}  // namespace murvane::app
