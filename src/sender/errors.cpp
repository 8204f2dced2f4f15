#include "sender/errors.h"

#include <string>

#include "core/log.h"
#include "sender/messages.h"

namespace murvane::sender {

const Error ErrLANNoReceipt = Error::Sentinel(std::string(messages::kLANNoReceipt));
const Error ErrChannelUnavailable = Error::Sentinel(std::string(messages::kChannelUnavailable));
const Error ErrLANSecureFailed = Error::Sentinel(std::string(messages::kLANSecureFailed));
const Error ErrDirectChanged = Error::Sentinel(std::string(messages::kDirectChanged));
const Error ErrStorageGrantInvalid = Error::Sentinel(std::string(messages::kStorageGrantInvalid));
const Error ErrStorageNotAuthorized = Error::Sentinel(std::string(messages::kStorageNotAuthorized));
const Error ErrSourceChanged = Error::Sentinel(std::string(messages::kSourceChanged));
const Error ErrLANBatchCancelled = Error::Sentinel(std::string(messages::kLANBatchCancelled));
const Error ErrLANNoContinuation = Error::Sentinel(std::string(messages::kLANNoContinuation));
const Error ErrLANCancelUnclear = Error::Sentinel(std::string(messages::kLANCancelUnclear));
const Error ErrLANInvalidList = Error::Sentinel(std::string(messages::kLANInvalidList));
const Error ErrFilePath = Error::Sentinel("file path error");

Error SourceChangedBecause(const Error& why) {
  Logf("source file changed: {}", why.message());
  return ErrSourceChanged;
}

Error WithFilePathIdentity(const Error& err) {
  return Error::WithCause(err.message(), Error::Join(err, ErrFilePath));
}

}  // namespace murvane::sender
