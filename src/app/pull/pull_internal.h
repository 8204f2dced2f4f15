// What startOwned hands the pull task it starts.
#pragma once

#include "app/pull/phone_pull.h"

namespace murvane::app {

struct desktopPhonePull::taskArgs {
  config::Config cfg;  // the network view the request was checked under
  phoneclip::TracePtr trace;
  protocol::DeviceInfo source;
  bool relayOnly = false;
  Context ctx = Context::Background();
  CancelFunc cancel;
  int64_t ticket = 0;
  config::Store* store = nullptr;
  deviceProvider devices;
  const pullShortcut* shortcut = nullptr;
  uint32_t revision = 0;
  command cmd;
};

}  // namespace murvane::app
