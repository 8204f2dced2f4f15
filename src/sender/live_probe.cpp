#include "sender/live_probe.h"

#include "sender/internal.h"

namespace murvane::sender {

LiveProbe ProbeLiveLAN(Sender& s, const Context& ctx, const config::Config& cfg,
                       const protocol::DeviceInfo& device) {
  // Every sender is a senderEngine (sender/internal.h).
  auto* engine = dynamic_cast<senderEngine*>(&s);
  if (engine == nullptr) {
    return {};
  }
  liveLANProbe probed = engine->ProbeLiveLAN(ctx, cfg, device);
  return LiveProbe{.addr = probed.addr, .client = probed.client, .pull = probed.pull};
}

}  // namespace murvane::sender
