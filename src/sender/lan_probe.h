// The LAN ping probe's result and the observer that hears what probes find.
//
// A probe (Sender::probeLANDetails) pings every distinct address of a
// device at once over a client pinned to the device's fingerprint and takes
// the first that answers as that device; it never reports an error. A
// context may carry a lanObserver (WithLANObserver): asked with the
// configuration and the device, it gives a callback that hears the address
// of every identified answer. An empty observer keeps a probe silent.
//
//   Context root = sender::WithLANObserver(ctx, [&](const config::Config&, const DeviceInfo& d) {
//     return sender::lanFound([&, id = d.device_id](const std::string& addr) { cache.Saw(id, addr);
//     });
//   });
//   std::string addr = s->probeLANDetails(root, true, device).addr;   // "": nobody answered as it
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "protocol/records.h"

namespace murvane::sender {

// The per-address budget of a probe, and its floor for a LAN-only device.
inline constexpr Duration kLANProbeTimeout = std::chrono::milliseconds(300);
inline constexpr Duration kLANOnlyProbeFloor = std::chrono::seconds(1);
// The largest ping reply read, and the most distinct addresses pinged at
// once (a device's list comes from outside).
inline constexpr size_t kPingReplyLimit = 8192;
inline constexpr size_t kMaxProbeAddresses = 32;

struct lanProbeResult {
  std::string addr{};          // the address that answered; empty: none did
  std::optional<bool> pull{};  // "clipboard_pull_supported" when it was a boolean
  bool identified = false;     // the reply named the expected device
};

using lanFound = std::function<void(const std::string& addr)>;
using lanObserver = std::function<lanFound(const config::Config&, const protocol::DeviceInfo&)>;

// The key under which a context carries its observer.
struct lanObservationKey {};
[[nodiscard]] Context WithLANObserver(const Context& parent, lanObserver observer);
// The observer ctx carries (possibly empty), or nullptr when it carries none.
[[nodiscard]] const lanObserver* LANObserverFrom(const Context& ctx);

// The reply of one ping, as the probe reads it: nullopt when it does not
// count (not an object, "ok" not true, a field of the wrong type, no
// "device_id" while one is required, or another device's id).
[[nodiscard]] std::optional<lanProbeResult> ReadPingReply(std::string_view body,
                                                          std::string_view address,
                                                          std::string_view wantID, bool requireID);

}  // namespace murvane::sender
