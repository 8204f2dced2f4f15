// The application core's failure identities.
//
// Each is one value that several steps raise or test; wrapping keeps it
// recognisable with Error::Is. Their texts are what the user sees.
#pragma once

#include "core/error.h"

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

}  // namespace murvane::app
