// What the pull owner shows the desktop window: the status of the current
// pull (phonePullStatus) and, inside it, a source the tray offers for the
// window or the pull key to start (pullChoice). A choice remembers the
// configuration it was made under, so that starting it later is refused
// once the device, its channel or the server changed (valid).
//
//   auto choice = std::make_shared<app::pullChoice>(app::makePullChoice(cfg, phone, false));
//   if (!choice->valid(store.Network())) { /* the offer is stale */ }
//   nlohmann::ordered_json j = app::toJson(status);
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "protocol/records.h"

namespace murvane::app {

struct pullChoice {
  bool RelayOnly = false;     // only through the relay, with the user's consent
  config::Config auth;        // the network view the choice was made under
  protocol::DeviceInfo peer;  // the device as listed then
  std::string ID;
  std::string Platform;
  std::string Server;        // auth's ServerURL
  uint64_t Group = 0;        // auth's GroupGeneration
  uint64_t PeerVersion = 0;  // the device's WindowsPeers version in auth
  int Mask = 0;              // auth's Allowed for the device
  bool Disconnect = false;

  // Whether the choice may still be started under cfg: the same route peer,
  // server, disconnect state and mask, and no route conflict.
  [[nodiscard]] bool valid(const config::Config& cfg) const;
};

// The choice of d under cfg (a network view).
[[nodiscard]] pullChoice makePullChoice(const config::Config& cfg, const protocol::DeviceInfo& d,
                                        bool relayOnly);

// {"RelayOnly","ID","Platform","Server","Group","PeerVersion","Mask",
// "Disconnect"}; auth and peer stay in this process.
[[nodiscard]] nlohmann::ordered_json toJson(const pullChoice& c);

struct phonePullStatus {
  std::string Progress;
  int64_t ID = 0;
  std::string Message;
  std::shared_ptr<pullChoice> Choice;
  bool Silent = false;
};
// {"Progress","ID","Message","Choice","Silent"}; Progress, Choice and
// Silent left out when empty.
[[nodiscard]] nlohmann::ordered_json toJson(const phonePullStatus& s);

// Whether a running source selection still stands under a configuration:
// the same group generation, token, device id and disconnect state as cfg
// and, while connected, the same server.
[[nodiscard]] std::function<bool(const config::Config&)> selectionPredicate(
    const config::Config& cfg);

}  // namespace murvane::app
