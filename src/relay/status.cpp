/*
 * Blanks a status whose device list was published under settings other than the current ones, or
 * once Disconnect is set.
 */
#include "relay/status.h"

#include "config/peer_groups.h"

namespace murvane::relay {

Status Status::ForDeviceGroup(const config::Config& c) const {
  if (deviceServer.empty()) {
    return *this;
  }
  if (deviceGeneration != c.GroupGeneration || deviceServer != c.ServerURL || c.Disconnect ||
      config::WindowsGroupKey(c) != deviceGroup) {
    return Status{};
  }
  return *this;
}

}  // namespace murvane::relay
