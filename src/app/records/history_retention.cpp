// History retention, maintenance and the two-step clearing.
#include "app/errors.h"
#include "app/messages.h"
#include "app/records/history_journal.h"
#include "core/crypto.h"
#include "core/log.h"

namespace murvane::app {

namespace {

// Absent parts are left out; no parts gives no error.
void JoinInto(std::optional<Error>& acc, const Error& part) {
  // The first part becomes the error itself; later ones are joined to it in call order.
  acc = acc ? Error::Join(*acc, part) : part;
}

}  // namespace

bool journal::expiredLocked(WallTime now, const entry& e) const {
  // The journal file still lists this entry because a rewrite failed; the mark keeps it hidden
  // even if the lifetime is raised later.
  if (e.expiredOnDiskError) {
    return true;
  }
  if (!e.At) {
    // A zero time never expires an entry without text; with a text it
    // lies before any retention.
    return !e.TextID.empty();
  }
  // The limit itself counts as expired: under one day, an entry made at 10:00 is due at 10:00 the
  // next day.
  return now >= *e.At + lifetime_;
}

bool journal::expired(WallTime now, const entry& e) const {
  std::lock_guard lock(mu_);
  return expiredLocked(now, e);
}

void journal::expireLocked(WallTime now) {
  if (readOnly_) {
    return;  // filtered in memory only
  }
  std::vector<entry> gone, kept;
  for (const auto& e : entries_) {
    (expiredLocked(now, e) ? gone : kept).push_back(e);
  }
  if (gone.empty()) {
    return;
  }
  // Texts are deleted after the list without them is saved, so a crash between the two leaves an
  // orphan for the sweep and not an entry whose text is missing.
  if (auto st = replaceLocked(std::move(kept)); st) {
    for (const auto& e : gone) {
      deleteText(e);
    }
    return;
  } else {
    Logf("history: {}", st.error().message());
  }
  // The rewrite failed, so the due entries stay in the list but are marked, and their texts go
  // anyway. Being marked they stay due, so the next call tries the rewrite again.
  for (auto& e : entries_) {
    if (expiredLocked(now, e)) {
      e.expiredOnDiskError = true;
      e.preview.clear();
      deleteText(e);
    }
  }
  // Readers must notice the hidden entries, and a pending review of the old state no longer
  // matches.
  ++version_;
  warning_ = std::string(messages::kHistorySave);
}

Status journal::maintain(const config::Store& store, WallTime now, bool onlyIfChanged) {
  std::lock_guard lock(mu_);
  const Duration next = retentionFor(store.Get().CacheRetentionDays);
  if (onlyIfChanged && next == lifetime_) {
    return Ok();
  }
  if (lifetime_ > Duration::zero() && lifetime_ < next) {
    // What was due under the shorter retention does not come back.
    expireLocked(now);
    deps_.registry.ExpireFailures(now - lifetime_);
  }
  lifetime_ = next;
  // sweepOrphans sets the flag anew, so it has to run before expireLocked, whose own failed
  // deletions must still be reported below.
  if (cleanupPending_) {
    sweepOrphans();
  }
  expireLocked(now);
  deps_.registry.ExpireFailures(now - lifetime_);
  if (!warning_.empty()) {
    return Fail(Error(warning_));
  }
  if (cleanupPending_) {
    return Fail(errTextCleanupPending);
  }
  return Ok();
}

Status journal::pruneAfterSave(const config::Store& store, receiver::CacheManager& staging) {
  WallTime now = deps_.clock.Now();
  // Both parts run even if the first fails, and they share one time.
  auto kept = maintain(store, now, false);
  config::Config cfg = store.Get();
  auto pruned = staging.PruneStaging(cfg.CacheRetentionDays, cfg.CacheMaxMB, now);
  if (!kept || !pruned) {
    if (!pruned) {
      Logf("prune staging: {}", pruned.status.error().message());
    }
    return Fail(std::string(messages::kPruneFailed));
  }
  return Ok();
}

Result<OrderedJson> journal::review(const receiveInbox* inbox) {
  std::lock_guard lock(mu_);
  if (unreadable_ || readOnly_) {
    return Fail(std::string(messages::kReviewUnreadable));
  }
  auto token = newTextID();
  if (!token) {
    return Fail(token.error());
  }
  // Records the state the user is about to confirm; clearReviewed compares version, failures and
  // cards with it.
  cleanupReview r;
  r.token = *token;
  r.version = version_;
  r.failures = deps_.registry.FailureIDs();
  if (inbox != nullptr && inbox->ReceiveCards) {
    r.received = inbox->ReceiveCards();
  }
  OrderedJson o = OrderedJson::object();
  o["token"] = r.token;
  o["count"] = entries_.size();
  o["failed"] = r.failures.size();
  o["received"] = r.received.size();
  o["pending"] = cleanupPending_;
  pendingReview_ = std::move(r);
  return o;
}

Status journal::clearLocked(int64_t version) {
  if (version != version_) {
    return Fail(std::string(messages::kClearVersionChanged));
  }
  if (entries_.empty()) {
    return Ok();
  }
  // Copied because replaceLocked swaps out entries_, and the deletions need the old list.
  std::vector<entry> former = entries_;
  if (auto st = replaceLocked({}); !st) {
    Logf("history: {}", st.error().message());
    return Fail(errHistorySave);
  }
  for (const auto& e : former) {
    deleteText(e);
  }
  return Ok();
}

Status journal::clearReviewed(const std::string& token, const receiveInbox* inbox) {
  std::lock_guard lock(mu_);
  std::vector<lan::ReceiveCard> cards;
  if (inbox != nullptr && inbox->ReceiveCards) {
    cards = inbox->ReceiveCards();
  }
  // A mismatch leaves the stored review in place. A match uses it up just below, before the first
  // change, so after a partial failure a new review is needed.
  if (!pendingReview_ || !ConstantTimeEquals(pendingReview_->token, token) ||
      pendingReview_->version != version_ ||
      deps_.registry.FailureIDs() != pendingReview_->failures ||
      cards != pendingReview_->received) {
    return Fail(std::string(messages::kReviewChanged));
  }
  cleanupReview r = std::move(*pendingReview_);
  pendingReview_.reset();
  // Retries older leftovers first, so the flag checked at the end reflects what is still stuck
  // now.
  if (cleanupPending_) {
    sweepOrphans();
  }
  // If the history cannot be cleared, failures and cards stay untouched. After this point one
  // failing part no longer stops the next.
  if (auto st = clearLocked(r.version); !st) {
    return st;
  }
  std::optional<Error> result;
  if (auto st = deps_.registry.DismissFailures(r.failures); !st) {
    JoinInto(result, Error(std::string(messages::kClearFailuresChanged)));
  }
  if (inbox != nullptr && inbox->DismissReceiveCards) {
    if (auto st = inbox->DismissReceiveCards(r.received, false); !st) {
      JoinInto(result, Error(std::string(messages::kClearIncomplete)));
      JoinInto(result, st.error());
    }
  }
  if (cleanupPending_) {
    JoinInto(result, errTextCleanupPending);
  }
  if (result) {
    return Fail(*result);
  }
  return Ok();
}

}  // namespace murvane::app
