// LAN routes: the periodic sweep that exchanges route policies with the
// peers that answer on the LAN, the probe and the exchange of one peer, the
// step before a batch is routed, the one retry of a batch refused by route,
// and the probes of live requests.
//
// What this changes in the configuration: only a peer's route, and only
// through the store's ExchangePolicy. The probes change nothing stored: the
// addresses and fingerprints of a route live in the callers' copies.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "config/config_json.h"
#include "config/policy_exchange.h"
#include "config/route_sync.h"
#include "core/json.h"
#include "core/text.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/route_rules.h"
#include "sender/sender.h"

namespace murvane::sender {

namespace {

constexpr Duration kExchangeTimeout = std::chrono::seconds(1);
constexpr size_t kPeerRouteReplyLimit = 8192;
// The server's route sync before a batch waits no longer than this.
constexpr Duration kServerRouteSyncLimit = std::chrono::milliseconds(800);
constexpr Duration kLiveProbeTimeout = std::chrono::seconds(1);
constexpr Duration kLiveClientTimeout = std::chrono::seconds(15);
constexpr Duration kPinnedClientTimeout = std::chrono::seconds(12);
// The sweep's peers come from discovery and the relay's roster: it runs at
// most this many jobs at once, however many there are.
constexpr size_t kSweepJobs = 16;

}  // namespace

std::vector<protocol::DeviceInfo> senderEngine::SyncLANRoutes(
    const Context& ctx, const std::vector<protocol::DeviceInfo>& peers) {
  if (store == nullptr || !ctx.Alive()) {
    return {};
  }
  const config::Config cfg = getConfig();
  std::vector<const protocol::DeviceInfo*> todo;
  for (const auto& p : peers) {
    if (p.device_id.empty() || p.device_id == cfg.DeviceID || cfg.Hidden(p.device_id)) {
      continue;
    }
    todo.push_back(&p);
  }
  std::mutex mu;
  std::vector<protocol::DeviceInfo> out;
  std::atomic<size_t> next{0};
  auto job = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= todo.size()) {
        return;
      }
      protocol::DeviceInfo copy = *todo[i];
      const std::string addr = probeRoute(ctx, copy, cfg);
      if (addr.empty() || !exchangeRoute(ctx, addr, cfg, copy)) {
        continue;
      }
      copy.lan_addrs = std::vector<std::string>{addr};
      std::lock_guard lock(mu);
      out.push_back(std::move(copy));
    }
  };
  std::vector<std::thread> threads;
  const size_t n = std::min(todo.size(), kSweepJobs);
  threads.reserve(n);
  for (size_t t = 0; t < n; ++t) {
    threads.emplace_back(job);
  }
  for (auto& t : threads) {
    t.join();
  }
  return out;
}

std::string senderEngine::probeRoute(const Context& ctx, protocol::DeviceInfo& device,
                                     const config::Config& cfg) {
  if (!ctx.Alive()) {
    return "";
  }
  // A snapshot that no longer describes the peer's route must not lead a
  // probe with its old address and fingerprint.
  if (store != nullptr && !config::SameRoutePeer(store->Get(), cfg, device.device_id)) {
    return "";
  }
  adjustFromRoute(device, cfg);
  return probeLAN(ctx, false, device, cfg, lanProbeTimeout).addr;
}

bool senderEngine::exchangeRoute(const Context& ctx, const std::string& addr,
                                 const config::Config& cfg, const protocol::DeviceInfo& device) {
  if (store == nullptr) {
    return false;
  }
  auto offer = config::ExchangePolicy(*store, ctx, cfg, device.device_id, config::Policy{});
  if (!offer || offer->Mask == 0) {
    return false;
  }
  OrderedJson body = OrderedJson::object();
  body["device"] = cfg.DeviceID;
  body["target"] = device.device_id;
  body["policy"] = config::ToJson(*offer);

  HTTPClient client = newPinnedLANClient(io_, device.lan_cert_fp, kExchangeTimeout);
  internal::Deferred closeIdle([&client] { client.CloseIdleConnections(); });
  net::Request req{.method = "POST", .url = "https://" + addr + "/api/v1/routes/peer"};
  req.headers.Set("Authorization", "Bearer " + cfg.Token);
  req.headers.Set("Content-Type", "application/json");
  req.body = WriteJson(body);
  auto r = client.Do(ctx, std::move(req));
  if (!r) {
    return false;
  }
  internal::Deferred closeBody([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  if (r->status != 200 || !r->Body) {
    return false;
  }
  auto text = ReadAtMost(*r->Body, kPeerRouteReplyLimit);
  if (!text) {
    return false;
  }
  auto reply = ParseJson(*text);
  if (!reply || !reply->is_object()) {
    return false;
  }
  std::string replyDevice;
  std::string replyTarget;
  config::Policy policy;
  if (!ReadField(*reply, "device", replyDevice) || !ReadField(*reply, "target", replyTarget)) {
    return false;
  }
  if (auto it = reply->find("policy"); it != reply->end()) {
    if (!config::DecodeJson(*it, "PeerRoute.policy", policy)) {
      return false;
    }
  }
  // The reply must mirror the request.
  if (replyDevice != device.device_id || replyTarget != cfg.DeviceID || policy.Mask == 0) {
    return false;
  }
  auto merged = config::ExchangePolicy(*store, ctx, cfg, device.device_id, policy);
  return merged && merged->Mask != 0;
}

std::string senderEngine::prepareRoute(const Context& ctx, protocol::DeviceInfo& device,
                                       const config::Config& cfg) {
  std::string candidate;
  if (store != nullptr || (config::Allowed(cfg, device.device_id) & config::ChannelLAN) != 0) {
    candidate = probeRoute(ctx, device, cfg);
  }
  if (store != nullptr) {
    const bool exchanged = !candidate.empty() && exchangeRoute(ctx, candidate, cfg, device);
    if (!exchanged && !cfg.ServerURL.empty()) {
      // The route goes up to date through the server instead; the batch
      // waits for it only briefly and whatever its outcome.
      auto current = config::ExchangePolicy(*store, ctx, cfg, device.device_id, config::Policy{});
      if (!current) {
        return "";
      }
      auto limited = WithTimeout(ctx, kServerRouteSyncLimit);
      (void)config::SyncRoutesFor(*store, limited.first, cfg);
      limited.second();
    }
  }
  if (!ctx.Alive()) {
    return "";
  }
  if (store != nullptr && !config::SameRoutePeer(store->Get(), cfg, device.device_id)) {
    return "";
  }
  return candidate;
}

PushOutcome senderEngine::retryRoute(const Context& ctx, const std::string& batchID,
                                     const std::vector<uploadItem>& items,
                                     protocol::DeviceInfo device) {
  std::vector<uploadItem> kept;
  int64_t doneBytes = 0;
  for (const auto& item : items) {
    const std::string state = item.task.State();
    if (state == transfer::kDone) {
      doneBytes += item.size;
    } else if (state != transfer::kFailed && state != transfer::kCancelled) {
      kept.push_back(item);
    }
  }
  if (kept.empty()) {
    return {{}, transfer::ErrCancelled};
  }
  PushOutcome out = routeBatch(ctx, batchID, kept, device);
  if (!out.err) {
    out.result.Count = static_cast<int>(items.size());
    out.result.Bytes += doneBytes;
  }
  return out;
}

liveLANProbe senderEngine::ProbeLiveLAN(const Context& ctx, const config::Config& cfg,
                                        const protocol::DeviceInfo& device) {
  protocol::DeviceInfo d = device;
  adjustFromRoute(d, cfg);
  std::string routeAddr;
  if (auto it = cfg.Routes.find(d.device_id); it != cfg.Routes.end()) {
    routeAddr = it->second.Address;
  }
  if (d.lan_addrs) {
    std::erase_if(*d.lan_addrs, [&routeAddr](const std::string& a) {
      return !liveLANAddress(TrimSpace(a), routeAddr);
    });
  }
  lanProbeResult found = probeLAN(ctx, true, d, cfg, kLiveProbeTimeout);
  if (found.addr.empty()) {
    return {};
  }
  HTTPClient limited = newPinnedLANClient(io_, d.lan_cert_fp, kLiveClientTimeout);
  // Long downloads must not be cut: no whole-request limit, while the
  // connect, handshake and response-header limits stay.
  liveLANProbe out;
  out.addr = found.addr;
  out.client = HTTPClient(limited.Direct(), limited.TLS(), Duration{0}, limited.Decorator())
                   .HeldBy(weak_from_this().lock());
  out.pull = found.pull;
  return out;
}

pinnedLANProbe senderEngine::ProbePinnedLAN(const Context& ctx, const config::Config& cfg,
                                            const protocol::DeviceInfo& device) {
  if (!ctx.Alive()) {
    return {};
  }
  protocol::DeviceInfo d = device;
  adjustFromRoute(d, cfg);
  std::string addr = probeLAN(ctx, false, d, cfg, kLiveProbeTimeout).addr;
  if (addr.empty()) {
    return {};
  }
  return {
      addr,
      newPinnedLANClient(io_, d.lan_cert_fp, kPinnedClientTimeout).HeldBy(weak_from_this().lock())};
}

}  // namespace murvane::sender
