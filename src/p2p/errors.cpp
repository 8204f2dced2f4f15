/*
 * Defines the session's error values and sorts failures by them. offerFailure joins an
 * unclassified offer error with a signalling error, and FailureReason later picks the display text
 * by testing identities with Error::Is. Because the join keeps the cause, one error can match
 * several values, so the order of the tests decides the result.
 */
#include "p2p/errors.h"

#include <array>
#include <string>

#include "core/context.h"
#include "net/errors.h"
#include "p2p/messages.h"

namespace murvane::p2p {

// The initialiser of a global in another file must not use these values, since the order in which
// different files' globals are set up is not fixed.
const Error ErrRouteDisabled = Error::Sentinel(std::string(messages::kRouteDisabled));
const Error ErrTargetOffline = Error::Sentinel(std::string(messages::kTargetOffline));
const Error ErrNoLocalCandidates = Error::Sentinel(std::string(messages::kNoLocalCandidates));
const Error ErrNoPeerCandidates = Error::Sentinel(std::string(messages::kNoPeerCandidates));
const Error ErrNoPairablePublic = Error::Sentinel(std::string(messages::kNoPairablePublic));
const Error ErrProbeUnconfirmed = Error::Sentinel(std::string(messages::kProbeUnconfirmed));
const Error ErrPunchTimeout = Error::Sentinel(std::string(messages::kPunchTimeout));
const Error ErrSignalTimeout = Error::Sentinel(std::string(messages::kSignalTimeout));
const Error ErrSignalFailed = Error::Sentinel(std::string(messages::kSignalFailed));
const Error ErrAnswerSendFailed = Error::Sentinel(std::string(messages::kAnswerSendFailed));
const Error ErrSocketUnavailable = Error::Sentinel(std::string(messages::kSocketUnavailable));
const Error ErrFileStartAckTimeout = Error::Sentinel(std::string(messages::kFileStartAckTimeout));
const Error ErrFirstDataAckTimeout = Error::Sentinel(std::string(messages::kFirstDataAckTimeout));
const Error ErrPeerCannotReceive = Error::Sentinel(std::string(messages::kPeerCannotReceive));
const Error ErrTransferInterrupted = Error::Sentinel(std::string(messages::kTransferInterrupted));
const Error ErrDeliveryUnconfirmed = Error::Sentinel(std::string(messages::kDeliveryUnconfirmed));

std::string FailureReason(const Error& err) {
  // Tested ahead of the table because AwaitReceipt joins this error with whatever ended the wait,
  // and a cause found in the table would hide that the file may have arrived.
  if (err.Is(ErrDeliveryUnconfirmed)) {
    return std::string(messages::kReasonUnconfirmed);
  }
  // The specific errors first: a punch failure is a join of one of them
  // and ErrPunchTimeout.
  const std::array<const Error*, 15> ordered = {
      &ErrRouteDisabled,       &ErrTargetOffline,     &ErrNoLocalCandidates,
      &ErrNoPeerCandidates,    &ErrNoPairablePublic,  &ErrProbeUnconfirmed,
      &ErrPunchTimeout,        &ErrSignalTimeout,     &ErrSignalFailed,
      &ErrAnswerSendFailed,    &ErrSocketUnavailable, &ErrFileStartAckTimeout,
      &ErrFirstDataAckTimeout, &ErrPeerCannotReceive, &ErrTransferInterrupted,
  };
  for (const Error* known : ordered) {
    if (err.Is(*known)) {
      // The matched value's own text is returned, so context added by wrapping does not reach the
      // display.
      return known->message();
    }
  }
  return std::string(messages::kReasonFailed);
}

std::string FailureReason(const std::optional<Error>& err) {
  return err ? FailureReason(*err) : std::string();
}

Error offerFailure(const Error& err) {
  // Errors that already have a class leave first: a join of ErrTargetOffline and net::ErrTimeout
  // comes back as it is instead of gaining ErrSignalTimeout.
  if (err.Is(ErrRouteDisabled) || err.Is(ErrTargetOffline) || err.Is(ErrSignalTimeout) ||
      err.Is(ErrContextCanceled)) {
    return err;
  }
  if (err.Is(ErrDeadlineExceeded) || err.Is(net::ErrTimeout)) {
    return Error::Join(ErrSignalTimeout, err);
  }
  return Error::Join(ErrSignalFailed, err);
}

}  // namespace murvane::p2p
