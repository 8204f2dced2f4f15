// windowsLANCache: the peers of the current device group seen on the local
// network in the last minute, each with the address at which it last
// answered and the certificate it presented.
//
// Three sources feed it: a UDP discovery pass (scan), unicast re-checks of
// peers that stopped answering discovery for a few seconds, and the
// observations of every LAN probe of the sender (observe, installed in the
// root context under lanObservationKey). It hands the send flow the peers
// usable right now (snapshot), blocks device ids whose answers contradict
// each other for a minute (conflicted), and gives an interrupted tracked
// delivery the candidates to look for its peer at a new address
// (recoveryCandidates). It never fails: anything that goes wrong gives an
// empty or shorter list. Its lock is never held during network work.
//
//   app::windowsLANCache cache({.generation = store.Network().GroupGeneration,
//                               .current = [&] { return store.Network(); }});
//   store.OnChange([&](config::Config c) { cache.changed(c); });
//   auto peers = cache.refresh(ctx, store.Network());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/signals.h"
#include "lan/discovery.h"
#include "protocol/records.h"
#include "sender/lan_probe.h"

namespace murvane::app {

// Ages in seconds: visible to the send flow up to 15, kept up to 59.
inline constexpr int64_t kLANVisibleSeconds = 15;
inline constexpr int64_t kLANKeepSeconds = 60;
inline constexpr int64_t kLANConflictSeconds = 60;
inline constexpr int64_t kLANRecheckPeriodicSeconds = 4;
inline constexpr int64_t kLANRecheckSeconds = 8;
inline constexpr int64_t kLANRecheckSpacingSeconds = 3;
inline constexpr size_t kLANMaxRechecks = 4;
inline constexpr Duration kLANDiscoveryWait = std::chrono::milliseconds(500);

// Whether cfg lets p be reached and recovered over the LAN: a real peer,
// not hidden or removed, the LAN allowed, its route without an address or a
// conflict and pinned to p's certificate or to none, and p with a
// certificate and at least one address.
[[nodiscard]] bool canRecoverLAN(const config::Config& cfg, const protocol::DeviceInfo& p);

struct windowsLANEntry {
  protocol::DeviceInfo peer;
  int64_t retryAfter = 0;  // Unix second before which no re-check starts
  bool checking = false;   // a re-check of this entry is running
};

struct lanRefresh {
  uint64_t generation = 0;
  bool periodic = false;
  size_t joined = 0;  // callers waiting for this scan besides its owner
  Latch done;
};

using lanUDPFunc = std::function<lan::DiscoveryResult(const Context&, const std::string& token,
                                                      int port, Duration timeout)>;
using lanOnLinkFunc =
    std::function<std::set<std::string>(const std::vector<protocol::DeviceInfo>&)>;
// One re-check probe: the address at which the device answered naming its
// own id, or "" when none did.
using lanProbeFunc = std::function<std::string(const Context&, const protocol::DeviceInfo&)>;
// Makes the probe of one re-check pass for a configuration.
using lanProberFactory = std::function<lanProbeFunc(const config::Config&)>;

// A throwaway sender over cfg whose probe requires the reply to name the
// device's id.
[[nodiscard]] lanProbeFunc senderProber(const config::Config& cfg);

struct lanCacheOptions {
  uint64_t generation = 0;
  std::function<config::Config()> current{};
  lanUDPFunc udp{};                 // default: lan::DiscoverPeersForCache
  lanOnLinkFunc onLink{};           // default: lan::LocalHintIPs
  std::function<WallTime()> now{};  // default: the system clock
  std::function<void()> onVisible{};
  lanProberFactory prober{};  // default: senderProber
};

class windowsLANCache {
 public:
  explicit windowsLANCache(lanCacheOptions options);
  windowsLANCache(const windowsLANCache&) = delete;
  windowsLANCache& operator=(const windowsLANCache&) = delete;

  // Configuration listener: a newer group generation empties the cache; the
  // same one drops entries that stopped being recoverable.
  void changed(const config::Config& cfg);
  // Whether id is blocked for contradicting answers under cfg's generation.
  [[nodiscard]] bool conflicted(const config::Config& cfg, const std::string& id);
  // The peers seen in the last 15 seconds.
  [[nodiscard]] std::vector<protocol::DeviceInfo> snapshot();
  // scan, not periodic: the send flow's discover source.
  [[nodiscard]] std::vector<protocol::DeviceInfo> refresh(const Context& ctx,
                                                          const config::Config& cfg);
  // One discovery pass shared by every concurrent caller of one generation.
  [[nodiscard]] std::vector<protocol::DeviceInfo> scan(const Context& ctx, bool periodic,
                                                       const config::Config& cfg);
  // What a LAN probe of p reports: a function of the answering address, or
  // an empty function when the sighting cannot count.
  [[nodiscard]] sender::lanFound observe(const config::Config& cfg, const protocol::DeviceInfo& p);
  // observe as the observer to put in the root context. The cache must
  // outlive every context that carries it.
  [[nodiscard]] sender::lanObserver observer();

  void setOnVisible(std::function<void()> fn);
  // How many callers wait for the scan in flight besides the one running it.
  [[nodiscard]] size_t scanJoiners();

 private:
  using entryRef = std::shared_ptr<windowsLANEntry>;

  [[nodiscard]] int64_t nowUnix() const;
  [[nodiscard]] bool stillCurrent(const config::Config& cfg) const;
  [[nodiscard]] std::vector<protocol::DeviceInfo> discover(const Context& ctx,
                                                           const config::Config& cfg);
  [[nodiscard]] std::vector<std::string> recheck(const Context& ctx,
                                                 const std::vector<protocol::DeviceInfo>& peers,
                                                 const config::Config& cfg);

  std::mutex mu_;
  uint64_t generation_ = 0;
  std::shared_ptr<lanRefresh> flight_;
  std::map<std::string, int64_t> conflicts_;
  std::map<std::string, entryRef> peers_;
  std::function<config::Config()> current_;
  lanUDPFunc udp_;
  lanOnLinkFunc onLink_;
  std::function<WallTime()> now_;
  std::function<void()> onVisible_;
  lanProberFactory prober_;
};

// The delivery a rediscovery serves: its validity under a configuration,
// its peer and the certificate it was made with.
struct lanRecoveryDelivery {
  std::function<bool(const config::Config&)> valid{};
  std::string peer{};
  std::string certificate{};
};

// The rediscovery function of a tracked LAN delivery made under C: the
// peer's devices from discover (or, when that finds none, local) with the
// delivery's certificate, while the delivery stays valid, the peer the same
// and its route without a manual address.
[[nodiscard]] std::function<std::vector<protocol::DeviceInfo>(const Context&)> recoveryCandidates(
    lanRecoveryDelivery delivery, config::Config C, std::function<config::Config()> network,
    std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>
        discover,
    std::function<std::vector<protocol::DeviceInfo>()> local);

}  // namespace murvane::app
