// The relay session's status, as the tray, the device picker and the send
// flow read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "protocol/records.h"

namespace murvane::relay {

struct Status {
  bool Configured = false;  // a server and a token are set and the PC is connected
  bool Connected = false;   // the current session got its "welcome"
  int OnlinePeers = 0;      // online devices of Devices, this PC not counted
  std::vector<protocol::DeviceInfo> Devices;  // the group's list, in the server's order
  std::string LastError;                      // why the last session ended

  // The settings under which Devices was published; deviceServer is empty
  // while no list is published.
  uint64_t deviceGeneration = 0;
  std::string deviceServer;
  std::string deviceGroup;

  // The status as valid for the settings c: a device list published for
  // another server, another pairing or an older group generation is never
  // shown as current.
  [[nodiscard]] Status ForDeviceGroup(const config::Config& c) const;
};

}  // namespace murvane::relay
