// The sender's shared failure identities.
//
// Each is a single value that more than one step of a send raises or tests;
// wrapping keeps it recognisable with Error::Is. Their texts are what the
// user sees (FriendlyError in sender/api.h gives them back as they are).
//
//   if (err.Is(sender::ErrLANNoReceipt)) { /* do not resend: the peer may hold it */ }
#pragma once

#include "core/error.h"

namespace murvane::sender {

extern const Error ErrLANNoReceipt;          // delivery could not be confirmed
extern const Error ErrChannelUnavailable;    // the route allows no channel
extern const Error ErrLANSecureFailed;       // LAN-only target without a verified address
extern const Error ErrDirectChanged;         // a direct sender's permission changed
extern const Error ErrStorageGrantInvalid;   // a storage grant no longer holds
extern const Error ErrStorageNotAuthorized;  // no storage permit
extern const Error ErrSourceChanged;         // a source file changed during an upload
// Tracked LAN sends: the receiver cancelled the batch; no credential to
// continue the batch; the receiver's cancel is not confirmed; the list of
// files is invalid.
extern const Error ErrLANBatchCancelled;
extern const Error ErrLANNoContinuation;
extern const Error ErrLANCancelUnclear;
extern const Error ErrLANInvalidList;
// ErrSourceChanged for a source found changed: why (a technical detail)
// goes to the log, never into the text the user sees.
[[nodiscard]] Error SourceChangedBecause(const Error& why);
// A file item's body or range could not be opened (the file is gone,
// unreadable or no longer the one selected): another route would fail the
// same way, so a batch does not fall back over it.
extern const Error ErrFilePath;
// err with the identity of ErrFilePath added, its message unchanged.
[[nodiscard]] Error WithFilePathIdentity(const Error& err);

}  // namespace murvane::sender
