// The application core's failure identities.
//
// Each is one value that several steps raise or test; wrapping keeps it
// recognisable with Error::Is. Their texts are what the user sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sender/errors.h"

namespace murvane::app {

// The send flow.
extern const Error errSendChanged;         // group, server or channel changed under a request
extern const Error errSendExpired;         // the request or its draft is out of date
extern const Error errSourceChanged;       // an approved file is no longer the one approved
extern const Error errPeerUnreachable;     // the device cannot be reached for now
extern const Error errExiting;             // the application is pausing to exit
extern const Error errNoOnline;            // no device is online
extern const Error errPresenceUnknown;     // the target's presence could not be learned
extern const Error errServerUnreachable;   // the relay server cannot be reached
extern const Error errPolicySync;          // the channel permissions did not sync
extern const Error errIdentityConflict;    // two devices claim the target's identity
extern const Error errPeerOffline;         // the target is offline
extern const Error errQuotaUnknown;        // the server's storage quota is unknown
extern const Error errLANFailedOnline;     // online target, LAN connection failed
extern const Error errTargetUnreachable;   // the chosen device cannot be reached
extern const Error errNoChannel;           // no channel both sides allow
extern const Error errQuotaFull;           // storage quota full or file too large
extern const Error errPromptFailed;        // the channel dialog could not open
extern const Error errMerged;              // merged into a newer request
extern const Error errRecoveryUnverified;  // the original device could not be checked
extern const Error errRecoveredLAN;        // the LAN came back right before a relay batch
extern const Error errExitBusy;            // new work started while the user asked to quit

// Sealed records and history (drafts, delivery records, the journal). The
// delivery flows share several identities with the send flow and the sender;
// those are aliases, so that one failure has one identity everywhere.
extern const Error errExitDraftFailed;  // a draft could not be sealed or stored
inline const Error& errDraftSave = errExitDraftFailed;
inline const Error& errScopeChanged = errSendChanged;
inline const Error& errRecordExpired = errSendExpired;
// The delivery shelf's "peer unreachable" is the recovery text of the send
// flow, not its "cannot reach the device" text.
inline const Error& errDeliveryPeerUnreachable = errRecoveryUnverified;
inline const Error& errNoReceipt = sender::ErrLANNoReceipt;
inline const Error& errPeerCancelled = sender::ErrLANBatchCancelled;
inline const Error& errNoResumeProof = sender::ErrLANNoContinuation;
inline const Error& errCancelUnknown = sender::ErrLANCancelUnclear;
inline const Error& errServerDisconnected = sender::ErrChannelUnavailable;
extern const Error errLedgerWrite;         // a delivery record could not be stored
extern const Error errCheckHome;           // the batch must be checked on the home page
extern const Error errBatchStopped;        // the batch stopped, delivered items kept
extern const Error errStoppedPending;      // the batch stopped with unconfirmed items
extern const Error errBreakpointFound;     // a LAN breakpoint can be continued
extern const Error errSourceAltered;       // a source changed after the batch began
extern const Error errHistorySave;         // the history could not be written
extern const Error errTextGone;            // a history text is gone or unreadable
extern const Error errTextCleanupPending;  // some history texts could not be removed

// A failure of a user's action on a tracked batch that carries its own
// feedback text. It wraps errDeliveryPeerUnreachable, so a test for that
// error matches it too.
[[nodiscard]] Error recoveryIssue(std::string_view text);
// The text of the recoveryIssue that err is or wraps, if any.
[[nodiscard]] std::optional<std::string> recoveryIssueText(const Error& err);

}  // namespace murvane::app
