// What the send flow asks of the LAN peer cache, one member per question, so
// that the cache can be wired in one place. Without a cache no peer is
// conflicted.
#include "app/send_flow.h"

namespace murvane::app {

bool windowsSends::lanConflicted(const std::string& /*id*/, const config::Config& /*cfg*/) const {
  return false;
}

}  // namespace murvane::app
