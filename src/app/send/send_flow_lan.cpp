// What the send flow asks of the LAN peer cache. Without a cache no peer is
// conflicted.
#include "app/peers/lan_cache.h"
#include "app/send/send_flow.h"

namespace murvane::app {

bool windowsSends::lanConflicted(const std::string& id, const config::Config& cfg) const {
  return lan != nullptr && lan->conflicted(cfg, id);
}

}  // namespace murvane::app
