/*
 * Builds the application core's shared error values from the message texts, and makes and finds
 * recovery issues. A recovery issue is a text whose cause joins a private mark with
 * errDeliveryPeerUnreachable; recoveryIssueText searches an error's causes for that shape and
 * returns the text. The error values are initialised at program start by function calls, so static
 * initialisers in other source files must not read them.
 */
#include "app/errors.h"

#include <string>
#include <vector>

#include "app/messages.h"

namespace murvane::app {

namespace {
Error Named(std::string_view text) { return Error::Sentinel(std::string(text)); }
}  // namespace

const Error errSendChanged = Named(messages::kSendChanged);
const Error errSendExpired = Named(messages::kSendExpired);
const Error errSourceChanged = Named(messages::kSourceChanged);
const Error errPeerUnreachable = Named(messages::kPeerUnreachable);
const Error errExiting = Named(messages::kExiting);
const Error errExitBusy = Named(messages::kExitBusy);
const Error errNoOnline = Named(messages::kNoOnline);
const Error errPresenceUnknown = Named(messages::kPresenceUnknown);
const Error errServerUnreachable = Named(messages::kServerUnreachable);
const Error errPolicySync = Named(messages::kPolicySync);
const Error errIdentityConflict = Named(messages::kIdentityConflict);
const Error errPeerOffline = Named(messages::kPeerOffline);
const Error errQuotaUnknown = Named(messages::kQuotaUnknown);
const Error errLANFailedOnline = Named(messages::kLANFailedOnline);
const Error errTargetUnreachable = Named(messages::kTargetUnreachable);
const Error errNoChannel = Named(messages::kNoChannel);
const Error errQuotaFull = Named(messages::kQuotaFull);
const Error errPromptFailed = Named(messages::kPromptFailed);
const Error errMerged = Named(messages::kMerged);
// Under its alias errDeliveryPeerUnreachable this value is also joined into each recoveryIssue, so
// testing an error for it matches those too.
const Error errRecoveryUnverified = Named(messages::kRecoveryUnverified);
const Error errRecoveredLAN = Named(messages::kLANRecovered);

const Error errExitDraftFailed = Named(messages::kExitDraftFailed);
const Error errLedgerWrite = Named(messages::kLedgerWrite);
const Error errCheckHome = Named(messages::kCheckHome);
const Error errBatchStopped = Named(messages::kBatchStopped);
const Error errStoppedPending = Named(messages::kStoppedPending);
const Error errBreakpointFound = Named(messages::kBreakpointFound);
const Error errSourceAltered = Named(messages::kSourceAltered);
const Error errHistorySave = Named(messages::kHistorySave);
const Error errTextGone = Named(messages::kTextGone);
const Error errTextCleanupPending = Named(messages::kTextCleanupPending);

namespace {
// The mark every recoveryIssue carries beside its cause.
const Error& recoveryIssueMark() {
  // A local static is built on first use and then shared, so the mark put in by recoveryIssue is
  // the one SameAs is later asked about.
  static const Error mark = Error::Sentinel("recovery issue");
  return mark;
}
}  // namespace

Error recoveryIssue(std::string_view text) {
  // The mark has to come first in the join, because the search tests only the join's own cause()
  // against it.
  return Error::WithCause(std::string(text),
                          Error::Join(recoveryIssueMark(), errDeliveryPeerUnreachable));
}

std::optional<std::string> recoveryIssueText(const Error& err) {
  // Walk every wrapped and joined cause; the issue is the error whose cause
  // is the join that starts with the mark.
  std::vector<const Error*> todo{&err};
  // The stack holds pointers into err, so nothing is copied and err must stay alive during the
  // walk. Joined errors are pushed last and so visited before the cause.
  while (!todo.empty()) {
    const Error* e = todo.back();
    todo.pop_back();
    const Error* c = e->cause();
    if (c != nullptr && c->cause() != nullptr && c->cause()->SameAs(recoveryIssueMark())) {
      return e->message();
    }
    if (c != nullptr) {
      todo.push_back(c);
    }
    if (e->joined() != nullptr) {
      todo.push_back(e->joined());
    }
  }
  // A plain errDeliveryPeerUnreachable ends here as well: it has no mark, and so no feedback text
  // of its own.
  return std::nullopt;
}

}  // namespace murvane::app
