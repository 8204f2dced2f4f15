// The engine's network parts bound to a sender: its live and pinned LAN
// probes, and the process-wide direct client for the relay.
#include "phoneclip/network.h"

#include "sender/internal.h"

namespace murvane::phoneclip {

Network NetworkOf(const std::shared_ptr<sender::Sender>& s) {
  Network n;
  std::weak_ptr<sender::Sender> weak = s;
  n.probeLive = [weak](const Context& ctx, const config::Config& cfg,
                       const protocol::DeviceInfo& d) -> LANProbe {
    auto held = weak.lock();
    if (!held) {
      return {};
    }
    auto found = sender::engineOf(*held).ProbeLiveLAN(ctx, cfg, d);
    return {found.addr, found.client, found.pull};
  };
  n.probePinned = [weak](const Context& ctx, const config::Config& cfg,
                         const protocol::DeviceInfo& d) -> LANProbe {
    auto held = weak.lock();
    if (!held) {
      return {};
    }
    auto found = sender::engineOf(*held).ProbePinnedLAN(ctx, cfg, d);
    return {found.addr, found.client, std::nullopt};
  };
  return n;
}

}  // namespace murvane::phoneclip
