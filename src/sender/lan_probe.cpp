#include <any>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/signals.h"
#include "core/text.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/sender.h"

namespace murvane::sender {

namespace {

const lanObservationKey kObservation{};

// What the pings bring back: one answer each, an empty one when they fail.
struct ProbeAnswers {
  std::mutex mu;
  std::deque<lanProbeResult> answers;
  WakeSlot arrived;

  void Put(lanProbeResult r) {
    {
      std::lock_guard lock(mu);
      answers.push_back(std::move(r));
    }
    arrived.Post();
  }
  std::deque<lanProbeResult> Take() {
    std::lock_guard lock(mu);
    return std::exchange(answers, {});
  }
};

// The first JSON value of text (what follows it is not looked at).
std::optional<OrderedJson> FirstValue(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    OrderedJson j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Context WithLANObserver(const Context& parent, lanObserver observer) {
  return WithValue(parent, &kObservation, std::move(observer));
}

const lanObserver* LANObserverFrom(const Context& ctx) {
  const std::any* v = ctx.Value(&kObservation);
  return v == nullptr ? nullptr : std::any_cast<lanObserver>(v);
}

std::optional<lanProbeResult> ReadPingReply(std::string_view body, std::string_view address,
                                            std::string_view wantID, bool requireID) {
  auto j = FirstValue(body.substr(0, std::min(body.size(), kPingReplyLimit)));
  if (!j || !j->is_object()) {
    return std::nullopt;
  }
  protocol::LANPingResponse reply;
  if (!protocol::DecodeMessage(*j, reply) || !reply.ok) {
    return std::nullopt;
  }
  if (reply.device_id.empty() && requireID) {
    return std::nullopt;
  }
  if (!reply.device_id.empty() && !wantID.empty() && reply.device_id != wantID) {
    return std::nullopt;  // another device holds that address
  }
  lanProbeResult r;
  r.addr = std::string(address);
  r.identified = !wantID.empty() && reply.device_id == wantID;
  if (auto it = j->find("clipboard_pull_supported"); it != j->end() && it->is_boolean()) {
    r.pull = it->get<bool>();
  }
  return r;
}

lanProbeResult senderEngine::probeLANDetails(const Context& ctx, bool requireID,
                                             const protocol::DeviceInfo& device) {
  if (!device.lan_addrs || device.lan_addrs->empty() || !isValidCertFP(device.lan_cert_fp)) {
    return {};
  }
  return probeLAN(ctx, requireID, device, getConfig(), lanProbeTimeout);
}

lanProbeResult senderEngine::probeLAN(const Context& ctx, bool requireID,
                                      const protocol::DeviceInfo& device, const config::Config& cfg,
                                      Duration timeout) {
  if (!device.lan_addrs || device.lan_addrs->empty() || !isValidCertFP(device.lan_cert_fp)) {
    return {};
  }
  if (TrimSpace(cfg.Token).empty()) {
    return {};
  }
  if (device.LANOnly && timeout < kLANOnlyProbeFloor) {
    timeout = kLANOnlyProbeFloor;
  }
  if (timeout <= Duration{0}) {
    timeout = kLANProbeTimeout;
  }
  auto [pctx, cancel] = WithTimeout(ctx, timeout);
  HTTPClient client = newPinnedLANClient(io_, device.lan_cert_fp, timeout);

  lanFound found;
  if (const lanObserver* observer = LANObserverFrom(ctx); observer != nullptr && *observer) {
    found = (*observer)(cfg, device);
  }

  std::vector<std::string> addresses;
  std::set<std::string> seen;
  for (const auto& raw : *device.lan_addrs) {
    std::string a(TrimSpace(raw));
    if (a.empty() || !seen.insert(a).second) {
      continue;
    }
    if (addresses.size() == kMaxProbeAddresses) {
      break;
    }
    addresses.push_back(std::move(a));
  }
  if (addresses.empty()) {
    cancel();
    return {};
  }

  auto answers = std::make_shared<ProbeAnswers>();
  const std::string wantID = device.device_id;
  for (const auto& a : addresses) {
    net::Request req{.url = "https://" + a + "/api/v1/lan/ping"};
    req.headers.Set("Authorization", "Bearer " + cfg.Token);
    req.tls = client.TLS();
    // The reply is read whole up to a bound, then only its first bytes are
    // looked at.
    client.Direct()->AsyncFetch(pctx, std::move(req), 64 * 1024,
                                [answers, a, wantID, requireID](Result<net::BufferedResponse> r) {
                                  std::optional<lanProbeResult> got;
                                  if (r && r->status == 200) {
                                    got = ReadPingReply(r->body, a, wantID, requireID);
                                  }
                                  answers->Put(got.value_or(lanProbeResult{}));
                                });
  }

  lanProbeResult winner;
  size_t empty = 0;
  while (winner.addr.empty() && empty < addresses.size()) {
    auto which = WaitAny({&answers->arrived, &pctx.Done()});
    for (auto& r : answers->Take()) {
      if (!r.addr.empty()) {
        if (winner.addr.empty()) {
          winner = std::move(r);
        }
      } else {
        ++empty;
      }
    }
    if (winner.addr.empty() && which == 1u) {
      break;  // the budget ran out, or ctx ended
    }
  }
  if (!winner.addr.empty() && found && winner.identified && pctx.Alive()) {
    found(winner.addr);
  }
  cancel();
  client.CloseIdleConnections();
  return winner;
}

bool senderEngine::LANReachable(const Context& ctx, const protocol::DeviceInfo& device) {
  return !probeLANDetails(ctx, false, device).addr.empty();
}

std::string senderEngine::RecheckLAN(const Context& ctx, const protocol::DeviceInfo& device) {
  if (device.device_id.empty()) {
    return "";
  }
  return probeLANDetails(ctx, true, device).addr;
}

}  // namespace murvane::sender
