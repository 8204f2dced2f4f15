/*
 * Captures a pull source together with the configuration it was offered under, and decides later
 * whether that offer or a running selection still stands. makePullChoice copies the configuration
 * and the device; valid compares that copy with a fresh network view. selectionPredicate does the
 * like for a selection, holding its own copy of the starting configuration. The toJson functions
 * render a status and the choice nested in it.
 */
#include "app/pull/pull_choice.h"

#include "config/peer_groups.h"
#include "config/routes.h"

namespace murvane::app {

namespace {

int64_t routeConflict(const config::Config& c, const std::string& id) {
  auto it = c.Routes.find(id);
  return it == c.Routes.end() ? 0 : it->second.Conflict;
}

}  // namespace

bool pullChoice::valid(const config::Config& cfg) const {
  const config::Config v = config::NetworkConfig(cfg);
  // The mask must be equal, not merely sufficient: a changed mask retires the offer even if it
  // allows more than before.
  return config::SameRoutePeer(v, auth, ID) && v.ServerURL == Server &&
         v.Disconnect == Disconnect && config::Allowed(v, ID) == Mask && routeConflict(v, ID) == 0;
}

pullChoice makePullChoice(const config::Config& cfg, const protocol::DeviceInfo& d,
                          bool relayOnly) {
  pullChoice c;
  c.RelayOnly = relayOnly;
  c.auth = cfg;
  c.peer = d;
  c.ID = d.device_id;
  c.Platform = d.platform;
  c.Server = cfg.ServerURL;
  c.Group = cfg.GroupGeneration;
  c.PeerVersion = config::WindowsPeerVersion(cfg, d.device_id);
  c.Mask = config::Allowed(cfg, d.device_id);
  c.Disconnect = cfg.Disconnect;
  return c;
}

nlohmann::ordered_json toJson(const pullChoice& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["RelayOnly"] = c.RelayOnly;
  j["ID"] = c.ID;
  j["Platform"] = c.Platform;
  j["Server"] = c.Server;
  j["Group"] = c.Group;
  j["PeerVersion"] = c.PeerVersion;
  j["Mask"] = c.Mask;
  j["Disconnect"] = c.Disconnect;
  return j;
}

nlohmann::ordered_json toJson(const phonePullStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.Progress.empty()) {
    j["Progress"] = s.Progress;
  }
  j["ID"] = s.ID;
  j["Message"] = s.Message;
  if (s.Choice) {
    j["Choice"] = toJson(*s.Choice);
  }
  if (s.Silent) {
    j["Silent"] = true;
  }
  return j;
}

std::function<bool(const config::Config&)> selectionPredicate(const config::Config& cfg) {
  return [start = cfg](const config::Config& given) {
    const config::Config v = config::NetworkConfig(given);
    if (v.GroupGeneration != start.GroupGeneration || v.Token != start.Token ||
        v.DeviceID != start.DeviceID || v.Disconnect != start.Disconnect) {
      return false;
    }
    // Disconnect is already known to be equal on both sides, so this one flag speaks for both; the
    // server matters only while connected.
    return v.Disconnect || v.ServerURL == start.ServerURL;
  };
}

}  // namespace murvane::app
