// The live LAN probe of a device as the serving side of a clipboard pull
// uses it: the address at which the device answered its ping, pinned to its
// certificate within 1 s, and a client for further requests to it.
//
//   auto probed = sender::ProbeLiveLAN(*snd, ctx, cfg, device);
//   if (probed.client) (void)probed.client.Do(ctx, std::move(head));
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "protocol/records.h"
#include "sender/http_client.h"
#include "sender/sender.h"

namespace murvane::sender {

struct LiveProbe {
  std::string addr{};          // empty: nobody answered as the device
  HTTPClient client{};         // pinned, without a whole-request limit; holds its sender
  std::optional<bool> pull{};  // the device's "clipboard_pull_supported"
};

// The probe of device under cfg through the sender s (its route's fixed
// address and pin apply).
[[nodiscard]] LiveProbe ProbeLiveLAN(Sender& s, const Context& ctx, const config::Config& cfg,
                                     const protocol::DeviceInfo& device);

}  // namespace murvane::sender
