/*
 * Remembers devices seen on the local network and hands them out as candidates for a direct
 * connection. Entries come from discovery passes, from rechecks of ageing entries and from probes
 * that other senders report through the observer. One mutex guards the entries, the conflict
 * deadlines and the scan in flight; it is released during network calls, so results are checked
 * against the current settings and entries again before they are stored. Entries are replaced by
 * new objects when a sighting is stored, so comparing pointers shows whether one changed
 * meanwhile.
 */
#include "app/peers/lan_cache.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/text.h"
#include "sender/sender.h"

namespace murvane::app {

namespace {

using protocol::DeviceInfo;

// The shared empty list lets a device without addresses answer by reference too.
const std::vector<std::string>& Addrs(const DeviceInfo& d) {
  static const std::vector<std::string> kNone;
  return d.lan_addrs ? *d.lan_addrs : kNone;
}

bool HasAddr(const DeviceInfo& d, const std::string& a) {
  const auto& list = Addrs(d);
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Ignores ASCII case, so "AB12" matches "ab12". Two empty fingerprints also match; callers that
// need a certificate test for that themselves.
bool SameFingerprint(std::string_view a, std::string_view b) { return EqualFoldAscii(a, b); }

const config::Route& RouteOf(const config::Config& cfg, const std::string& id) {
  static const config::Route kEmpty;
  auto it = cfg.Routes.find(id);
  return it == cfg.Routes.end() ? kEmpty : it->second;
}

// The IP text of an "ip:port" (or "[ip6]:port") address, or "" when it is
// not one.
std::string AddressIP(std::string_view addr) {
  // Splits at the last colon, since an IPv6 host holds colons of its own: "[fe80::1]:80" gives
  // host "[fe80::1]" and port "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= addr.size()) {
    return "";
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole port text, so "80x" is refused, as are 0 and 65536.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return "";
  }
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  std::string ip(bracketed ? host.substr(1, host.size() - 2) : host);
  unsigned char buf[16];
  // Brackets decide the family. A bare "fe80::1:80" splits into "fe80::1" and "80", is then read
  // as IPv4 and fails.
  if (bracketed ? ::inet_pton(AF_INET6, ip.c_str(), buf) == 1
                : ::inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    return ip;
  }
  return "";
}

bool OnLinkAddr(const std::string& addr, const std::set<std::string>& onLink) {
  std::string ip = AddressIP(addr);
  return !ip.empty() && onLink.count(ip) != 0;
}

// The deadline itself is already free: an id blocked until 100 is blocked at 99 and not at 100.
bool Blocked(const std::map<std::string, int64_t>& conflicts, const std::string& id, int64_t now) {
  auto it = conflicts.find(id);
  return it != conflicts.end() && now < it->second;
}

}  // namespace

// The gate for cached devices, applied again whenever settings may have changed. A route with a
// configured address or a recorded conflict rules the device out, and a stored fingerprint must
// match the one the device shows. Without a certificate or an address there is nothing to recover.
bool canRecoverLAN(const config::Config& cfg, const DeviceInfo& p) {
  if (p.device_id.empty() || p.device_id == cfg.DeviceID) return false;
  if (cfg.Hidden(p.device_id) || config::WindowsRemoved(cfg, p.device_id)) return false;
  if ((config::Allowed(cfg, p.device_id) & config::ChannelLAN) == 0) return false;
  const auto& route = RouteOf(cfg, p.device_id);
  if (route.Conflict != 0 || !route.Address.empty()) return false;
  if (!route.Fingerprint.empty() && !SameFingerprint(route.Fingerprint, p.lan_cert_fp)) {
    return false;
  }
  return !p.lan_cert_fp.empty() && !Addrs(p).empty();
}

// The sender works on a copy of cfg, so later changes to the settings do not reach its probes. The
// returned function shares ownership and keeps the sender alive.
lanProbeFunc senderProber(const config::Config& cfg) {
  std::shared_ptr<sender::Sender> s = sender::New([cfg] { return cfg; });
  return [s](const Context& ctx, const DeviceInfo& d) {
    return s->probeLANDetails(ctx, /*requireID=*/true, d).addr;
  };
}

// Hooks left empty get the real network, clock and prober. The current hook gets no default and
// must be set, as stillCurrent calls it without a test.
windowsLANCache::windowsLANCache(lanCacheOptions o)
    : generation_(o.generation),
      current_(std::move(o.current)),
      udp_(std::move(o.udp)),
      onLink_(std::move(o.onLink)),
      now_(std::move(o.now)),
      onVisible_(std::move(o.onVisible)),
      prober_(std::move(o.prober)) {
  if (!udp_) {
    udp_ = [](const Context& ctx, const std::string& token, int port, Duration timeout) {
      return lan::DiscoverPeersForCache(ctx, token, port, timeout);
    };
  }
  if (!onLink_) {
    onLink_ = [](const std::vector<DeviceInfo>& d) { return lan::LocalHintIPs(d); };
  }
  if (!now_) {
    now_ = [] { return SystemClock().Now(); };
  }
  if (!prober_) {
    prober_ = senderProber;
  }
}

int64_t windowsLANCache::nowUnix() const { return UnixSeconds(now_()); }

// Compares only what ties a scan to its group: generation, token and this PC's id. Other edits do
// not stop a scan; they are caught per device by SameRoutePeer and canRecoverLAN.
bool windowsLANCache::stillCurrent(const config::Config& cfg) const {
  config::Config cur = current_();
  return cur.GroupGeneration == cfg.GroupGeneration && cur.Token == cfg.Token &&
         cur.DeviceID == cfg.DeviceID;
}

void windowsLANCache::setOnVisible(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onVisible_ = std::move(fn);
}

size_t windowsLANCache::scanJoiners() {
  std::lock_guard lock(mu_);
  return flight_ ? flight_->joined : 0;
}

// A newer generation empties the cache, conflicts included. An older one is a late call and is
// ignored. Within the same generation only the entries the new settings no longer allow are
// dropped.
void windowsLANCache::changed(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (cfg.GroupGeneration > generation_) {
    peers_.clear();
    conflicts_.clear();
    generation_ = cfg.GroupGeneration;
    return;
  }
  if (cfg.GroupGeneration < generation_) {
    return;
  }
  std::erase_if(peers_, [&](const auto& kv) { return !canRecoverLAN(cfg, kv.second->peer); });
}

bool windowsLANCache::conflicted(const config::Config& cfg, const std::string& id) {
  std::lock_guard lock(mu_);
  return cfg.GroupGeneration == generation_ && Blocked(conflicts_, id, nowUnix());
}

std::vector<DeviceInfo> windowsLANCache::snapshot() {
  std::lock_guard lock(mu_);
  config::Config cur = current_();
  if (cur.GroupGeneration != generation_) {
    return {};
  }
  int64_t now = nowUnix();
  std::vector<DeviceInfo> out;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const windowsLANEntry& e = *it->second;
    int64_t age = now - e.peer.last_seen;
    // A negative age means the clock was set back; such an entry is dropped, since its age can no
    // longer be judged.
    if (age < 0 || age >= kLANKeepSeconds || !canRecoverLAN(cur, e.peer)) {
      it = peers_.erase(it);
      continue;
    }
    // Entries past the visible age but within the keep age stay in the cache unseen, where a
    // recheck can still bring them back.
    if (age <= kLANVisibleSeconds) {
      DeviceInfo copy = e.peer;  // the copy owns its own address list
      copy.LANChecking = e.checking;
      out.push_back(std::move(copy));
    }
    ++it;
  }
  return out;
}

std::vector<DeviceInfo> windowsLANCache::refresh(const Context& ctx, const config::Config& cfg) {
  return scan(ctx, /*periodic=*/false, cfg);
}

// Lets callers of one generation share a single discovery. The first becomes the leader and runs
// it without the lock; the others wait for it and read the cache. The leader gets the pass's own
// result, which can hold devices the cache does not keep.
std::vector<DeviceInfo> windowsLANCache::scan(const Context& ctx, bool periodic,
                                              const config::Config& cfg) {
  if (!ctx.Alive() || !stillCurrent(cfg)) {
    return {};
  }
  std::unique_lock lock(mu_);
  // A flight of another generation is not joined but replaced, as its answers belong to another
  // group.
  if (!flight_ || flight_->generation != cfg.GroupGeneration) {
    auto flight = std::make_shared<lanRefresh>();
    flight->generation = cfg.GroupGeneration;
    flight->periodic = periodic;
    flight_ = flight;
    lock.unlock();
    auto found = discover(ctx, cfg);
    lock.lock();
    // A scan of another generation may have taken the slot meanwhile; that one must stay.
    if (flight_ == flight) {
      flight_.reset();
    }
    lock.unlock();
    // Fired only after discover has stored its entries, so the joiners it wakes find them in the
    // cache.
    flight->done.Fire();
    return found;
  }

  // Join the scan in flight and take what it left in the cache.
  std::shared_ptr<lanRefresh> flight = flight_;
  // Joining can turn a running scan into a periodic one: discover reads this flag after its
  // network wait, when it picks the recheck threshold.
  if (periodic) {
    flight->periodic = true;
  }
  ++flight->joined;
  lock.unlock();
  WaitAny({&flight->done, &ctx.Done()});
  lock.lock();
  --flight->joined;
  lock.unlock();
  // The wait also ends on cancellation of the joiner's own context; without a finished scan it has
  // nothing to return.
  if (!flight->done.Fired()) {
    return {};
  }
  auto peers = snapshot();
  // The settings may have moved on during the wait, so a device must fit both those the caller
  // passed and those in force now.
  config::Config cur = current_();
  std::erase_if(peers, [&](const DeviceInfo& p) {
    return !config::SameRoutePeer(cur, cfg, p.device_id) || !canRecoverLAN(cfg, p) ||
           !canRecoverLAN(cur, p);
  });
  return peers;
}

std::vector<DeviceInfo> windowsLANCache::discover(const Context& ctx, const config::Config& cfg) {
  if (!ctx.Alive() || TrimSpace(cfg.Token).empty() || !stillCurrent(cfg)) {
    return {};
  }
  // Runs without the lock, as it can block for the whole discovery wait. The checks before it are
  // therefore repeated once the lock is held.
  lan::DiscoveryResult found = udp_(ctx, cfg.Token, lan::kDiscoveryPort, kLANDiscoveryWait);

  std::unique_lock lock(mu_);
  config::Config cur = current_();
  if (!ctx.Alive() || cfg.GroupGeneration != generation_ || !stillCurrent(cfg)) {
    return {};
  }
  int64_t now = nowUnix();
  std::erase_if(conflicts_, [&](const auto& kv) { return now >= kv.second; });
  // An id reported as conflicting loses its entry and is blocked for a while, so that neither a
  // later answer nor an observed probe puts it back at once.
  for (const auto& id : found.conflicts) {
    peers_.erase(id);
    conflicts_[id] = now + kLANConflictSeconds;
  }
  // Discovery times belong to one pass. Clearing them first leaves a time only on entries this
  // pass stores anew.
  for (auto& [_, e] : peers_) {
    e->peer.LANDiscovery = Duration(0);
  }

  std::vector<DeviceInfo> result;
  for (const DeviceInfo& d : found.devices) {
    const std::string& id = d.device_id;
    if (id.empty() || id == cfg.DeviceID || cur.Hidden(id) || config::WindowsRemoved(cur, id) ||
        !config::SameRoutePeer(cur, cfg, id)) {
      continue;
    }
    if (Blocked(conflicts_, id, now)) {
      continue;
    }
    if (auto it = peers_.find(id); it != peers_.end()) {
      const DeviceInfo& old = it->second->peer;
      if (now - old.last_seen < kLANKeepSeconds && now - d.last_seen < kLANKeepSeconds &&
          !SameFingerprint(old.lan_cert_fp, d.lan_cert_fp)) {
        // Two fresh sightings with different certificates: someone else
        // answers for this id.
        peers_.erase(it);
        conflicts_[id] = now + kLANConflictSeconds;
        continue;
      }
      // An answer older than the sighting already held must not set the entry back.
      if (d.last_seen < old.last_seen) {
        continue;
      }
    }
    const auto& route = RouteOf(cur, id);
    if (!route.Fingerprint.empty() && !SameFingerprint(route.Fingerprint, d.lan_cert_fp)) {
      continue;
    }
    result.push_back(d);
    // The old entry goes even when the new sighting may not be cached, for example because the
    // route now has a fixed address. The device is still in the result, but no outdated entry
    // stays behind.
    peers_.erase(id);
    if (canRecoverLAN(cur, d) && canRecoverLAN(cfg, d)) {
      peers_[id] = std::make_shared<windowsLANEntry>(windowsLANEntry{d, 0, false});
    }
  }

  // Read under the lock, since a periodic joiner may have set the flag while the network call ran.
  const int64_t threshold =
      flight_ && flight_->periodic && flight_->generation == cfg.GroupGeneration
          ? kLANRecheckPeriodicSeconds
          : kLANRecheckSeconds;
  std::vector<entryRef> selected;
  std::vector<DeviceInfo> toCheck;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const entryRef& e = it->second;
    int64_t age = now - e->peer.last_seen;
    if (age < 0 || age >= kLANKeepSeconds || !canRecoverLAN(cur, e->peer)) {
      it = peers_.erase(it);
      continue;
    }
    // Picks entries old enough to need proof that they still answer, up to a fixed number per
    // pass. The retry time is set before the probe, so an entry that does not answer also waits
    // before its next turn. selected and toCheck grow together, so their indexes match.
    if (age >= threshold && !e->checking && now >= e->retryAfter &&
        selected.size() < kLANMaxRechecks && config::SameRoutePeer(cur, cfg, it->first) &&
        canRecoverLAN(cfg, e->peer)) {
      e->checking = true;
      e->retryAfter = now + kLANRecheckSpacingSeconds;
      selected.push_back(e);
      toCheck.push_back(e->peer);
    }
    ++it;
  }
  if (selected.empty()) {
    return result;
  }

  // Notes which entry object stood behind each result before the lock is released; a null marks a
  // device that was not cached.
  std::map<std::string, entryRef> remembered;
  for (const auto& d : result) {
    auto it = peers_.find(d.device_id);
    remembered[d.device_id] = it == peers_.end() ? nullptr : it->second;
  }
  lock.unlock();

  std::vector<std::string> answers = recheck(ctx, toCheck, cfg);

  lock.lock();
  // Comes before the early return below; otherwise an abandoned pass would leave its entries
  // marked as checking and they would not be picked again.
  for (const auto& e : selected) {
    e->checking = false;
  }
  cur = current_();
  if (!ctx.Alive() || cfg.GroupGeneration != generation_ || !stillCurrent(cfg)) {
    return {};
  }
  auto entryNow = [&](const std::string& id) -> entryRef {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second;
  };
  // A different pointer means that an observed probe, another scan or a settings change touched
  // the device during the probes, so this pass's copy is out of date.
  std::erase_if(result, [&](const DeviceInfo& d) {
    return entryNow(d.device_id) != remembered[d.device_id] ||
           !config::SameRoutePeer(cur, cfg, d.device_id);
  });
  now = nowUnix();
  for (size_t i = 0; i < selected.size(); ++i) {
    const entryRef& e = selected[i];
    const std::string& a = answers[i];
    const std::string& id = e->peer.device_id;
    // An empty answer means the probe was skipped or gave no address. The entry keeps its old time
    // and ages out unless something else confirms it.
    if (a.empty() || entryNow(id) != e || !config::SameRoutePeer(cur, cfg, id) ||
        !canRecoverLAN(cur, e->peer)) {
      continue;
    }
    int64_t age = now - e->peer.last_seen;
    if (age >= kLANKeepSeconds || age < threshold || !HasAddr(e->peer, a)) {
      continue;
    }
    DeviceInfo seen = e->peer;
    seen.LANDiscovery = Duration(0);
    seen.last_seen = now;
    // Narrows the entry to the one address that answered; the others were not proven.
    seen.lan_addrs = std::vector<std::string>{a};
    peers_[id] = std::make_shared<windowsLANEntry>(windowsLANEntry{seen, 0, false});
    result.push_back(std::move(seen));
  }
  return result;
}

// Probes the peers in parallel, one thread each, and returns one answer per peer in the same
// order. A peer with no address on a local link gets no thread and keeps an empty slot.
std::vector<std::string> windowsLANCache::recheck(const Context& ctx,
                                                  const std::vector<DeviceInfo>& peers,
                                                  const config::Config& cfg) {
  // These probes must not report back into the cache that started them.
  Context quiet = sender::WithLANObserver(ctx, sender::lanObserver{});
  std::set<std::string> onLink = onLink_(peers);
  lanProbeFunc probe = prober_(cfg);
  std::vector<std::string> slots(peers.size());
  std::vector<std::thread> probes;
  for (size_t i = 0; i < peers.size(); ++i) {
    DeviceInfo copy = peers[i];
    std::vector<std::string> kept;
    for (const auto& a : Addrs(copy)) {
      if (OnLinkAddr(a, onLink)) {
        kept.push_back(a);
      }
    }
    if (kept.empty() || copy.device_id.empty()) {
      continue;
    }
    copy.LANOnly = true;
    copy.lan_addrs = std::move(kept);
    // Each thread writes only its own slot, and the vector is not resized, so no lock is needed.
    // The threads hold references to locals, which is why they are all joined before the return.
    probes.emplace_back(
        [&probe, &quiet, &slots, i, copy = std::move(copy)] { slots[i] = probe(quiet, copy); });
  }
  for (auto& t : probes) {
    t.join();
  }
  return slots;
}

// Works in two steps around a probe: the call notes the entry held now, and the returned callback
// stores the address that worked. A device whose certificate differs from the cached one gets an
// empty callback. The callback keeps this, so the cache must outlive it.
sender::lanFound windowsLANCache::observe(const config::Config& cfg, const DeviceInfo& p) {
  entryRef entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(p.device_id); it != peers_.end()) {
      entry = it->second;
    }
    if (entry && !SameFingerprint(entry->peer.lan_cert_fp, p.lan_cert_fp)) {
      return {};
    }
  }
  if (!canRecoverLAN(cfg, p)) {
    return {};
  }
  return [this, cfg, p, entry](const std::string& a) {
    if (!HasAddr(p, a)) {
      return;
    }
    // An address the entry already holds is accepted as it is; a new one must lie on a local link.
    if (!entry || !HasAddr(entry->peer, a)) {
      if (!OnLinkAddr(a, onLink_({p}))) {
        return;
      }
    }
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      int64_t now = nowUnix();
      auto it = peers_.find(p.device_id);
      entryRef held = it == peers_.end() ? nullptr : it->second;
      // The entry must be the same object as when the probe began, or still be absent if there was
      // none. Otherwise something newer was stored or the entry was dropped, and this older
      // finding must not overwrite that.
      if (generation_ != cfg.GroupGeneration || held != entry ||
          Blocked(conflicts_, p.device_id, now)) {
        return;
      }
      config::Config cur = current_();
      if (!config::SameRoutePeer(cur, cfg, p.device_id) || !canRecoverLAN(cur, p)) {
        return;
      }
      if (entry && now < entry->peer.last_seen) {
        return;
      }
      DeviceInfo seen = p;
      // A probe reaching the peer at an address its entry already holds
      // confirms the latest discovery pass rather than replacing it: the
      // pass's answer time stays (the next pass resets it). Elsewhere the
      // observation has no discovery time of its own.
      seen.LANDiscovery = entry && HasAddr(entry->peer, a) ? entry->peer.LANDiscovery : Duration(0);
      seen.last_seen = now;
      seen.lan_addrs = std::vector<std::string>{a};
      seen.LANChecking = false;
      seen.online = false;
      seen.LANOnly = false;
      seen.LANFound = false;
      peers_[p.device_id] = std::make_shared<windowsLANEntry>(windowsLANEntry{seen, 0, false});
      // Only a device that was not visible before calls for a notification; renewing a visible one
      // stays quiet.
      if (!entry || now - entry->peer.last_seen > kLANVisibleSeconds) {
        notify = onVisible_;
      }
    }
    // Called once the lock is released, so the hook may call snapshot, which locks mu_ itself.
    if (notify) {
      notify();
    }
  };
}

sender::lanObserver windowsLANCache::observer() {
  return [this](const config::Config& cfg, const DeviceInfo& p) { return observe(cfg, p); };
}

// Builds the function that looks up addresses for one interrupted delivery. Its answers are
// limited to the delivery's peer with the delivery's certificate and are marked for LAN use only.
std::function<std::vector<DeviceInfo>(const Context&)> recoveryCandidates(
    lanRecoveryDelivery delivery, config::Config C, std::function<config::Config()> network,
    std::function<std::vector<DeviceInfo>(const Context&, const config::Config&)> discover,
    std::function<std::vector<DeviceInfo>()> local) {
  return [delivery = std::move(delivery), C = std::move(C), network = std::move(network),
          discover = std::move(discover),
          local = std::move(local)](const Context& ctx) -> std::vector<DeviceInfo> {
    // Tested before the discovery, after it and before the answer, because the delivery or the
    // settings can change while the network is being asked. A delivery without a valid hook counts
    // as not valid.
    auto valid = [&] {
      if (!ctx.Alive()) return false;
      config::Config cur = network();
      return delivery.valid && delivery.valid(cur) &&
             config::SameRoutePeer(cur, C, delivery.peer) &&
             RouteOf(cur, delivery.peer).Address.empty();
    };
    if (!valid()) return {};
    std::vector<DeviceInfo> found;
    if (discover) found = discover(ctx, C);
    if (!valid()) return {};
    // The local list is a fallback for an empty discovery only. If discovery found just other
    // devices, the filter below leaves nothing and local is not asked.
    if (found.empty() && local) found = local();
    std::vector<DeviceInfo> kept;
    for (const auto& d : found) {
      if (d.device_id != delivery.peer || !SameFingerprint(d.lan_cert_fp, delivery.certificate) ||
          !canRecoverLAN(C, d)) {
        continue;
      }
      DeviceInfo copy = d;
      copy.lan_addrs = Addrs(d);
      copy.LANOnly = true;
      kept.push_back(std::move(copy));
    }
    if (!valid()) return {};
    return kept;
  };
}

}  // namespace murvane::app
