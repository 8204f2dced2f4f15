#include "app/pull/pull_wiring.h"

#include "app/pull/pull_messages.h"
#include "config/peer_groups.h"
#include "core/log.h"

namespace murvane::app {

namespace {

constexpr Duration kStatusPoll = std::chrono::milliseconds(50);

}  // namespace

phonePullFns defaultPullCommand(desktopPhonePull& owner) {
  phonePullFns fns;
  desktopPhonePull* o = &owner;
  fns.shortcut = [o](const Context& root, config::Store& store,
                     std::function<std::vector<protocol::DeviceInfo>()> candidates,
                     relayPullConfirm /*confirm*/, std::function<void(const std::string&)> notify) {
    const config::Config cfg = store.Network();
    const auto listed = candidates ? candidates() : std::vector<protocol::DeviceInfo>{};
    bool hasDefault = false;
    for (const auto& d : listed) {
      hasDefault = hasDefault || (!cfg.DefaultPullID.empty() && d.device_id == cfg.DefaultPullID);
    }
    if (!hasDefault) {
      LogLine(pull_messages::kPullUnavailable);
      return;
    }
    command cmd;
    cmd.ID = cfg.DefaultPullID;
    cmd.State = "default";
    cmd.Version = cfg.GroupGeneration;
    cmd.PeerVersion = config::WindowsPeerVersion(cfg, cfg.DefaultPullID);
    cmd.Value = cfg.ServerURL;
    cmd.ListVersion = cfg.WindowsListVersion;
    auto ticket = o->startOwned(root, store, candidates, nullptr, cmd);
    if (!ticket) {
      if (notify) {
        notify(ticket.error().message());
      }
      return;
    }
    do {
      phonePullStatus s = o->status();
      if (s.ID != *ticket) {
        return;  // a newer pull owns the status
      }
      if (!s.Message.empty()) {
        if (notify) {
          notify(s.Message);
        }
        return;
      }
    } while (root.SleepFor(kStatusPoll));
  };
  return fns;
}

}  // namespace murvane::app
