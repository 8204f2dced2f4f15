#include "phoneclip/errors.h"

#include <string>

#include "phoneclip/messages.h"

namespace murvane::phoneclip {

const Error ErrChanged = Error::Sentinel(std::string(msg::kChanged));
const Error ErrLANFailed = Error::Sentinel(std::string(msg::kLANFailed));
const Error ErrUnsupported = Error::Sentinel(std::string(msg::kUnsupported));

}  // namespace murvane::phoneclip
