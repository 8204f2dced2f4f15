// The responder's item admission: the item record of a FILE_START, whether
// the configuration still admits it on the peer-to-peer channel, and the
// route-policy exchange that may come with it.
#include <atomic>

#include <fmt/format.h>

#include "config/policy_exchange.h"
#include "config/routes.h"
#include "core/text.h"
#include "p2p/responder_internal.h"
#include "p2p/session_auth.h"
#include "protocol/kinds.h"

namespace murvane::p2p::internal {

namespace {

constexpr std::string_view kUnknownDevice = "未知设备";

}  // namespace

// sessionPeer takes a pointer to an atomic, while the offer pins a plain optional number. The
// local atomic bridges the two and lives until the call returns; without a pinned generation the
// pointer is null.
bool offerPeer(const OfferOptions& o, const config::Config& cfg) {
  std::optional<std::atomic<uint64_t>> generation;
  if (o.GroupGeneration) {
    generation.emplace(*o.GroupGeneration);
  }
  return sessionPeer(o.Token, o.FromDeviceID, generation ? &*generation : nullptr, cfg);
}

protocol::TransferMeta incomingMeta(const OfferOptions& o, uint16_t fileIdx, const FileStartMeta& m,
                                    WallTime now) {
  protocol::TransferMeta meta;
  // Session "p2p_ab" with file index 2 gives "p2p_ab_2", so items of one session stay apart.
  meta.transfer_id = fmt::format("{}_{}", o.SessionID, fileIdx);
  meta.batch_id = std::string(TrimSpace(m.BatchID));
  // Items of a session that names no batch share one derived from the session id, so they still
  // belong together.
  if (meta.batch_id.empty()) {
    meta.batch_id = "b_" + o.SessionID;
  }
  meta.batch_index = m.BatchIndex;
  // A total of 0 or below becomes 1.
  meta.batch_total = m.BatchTotal < 1 ? 1 : m.BatchTotal;
  meta.from_device_id = m.FromDeviceID;
  meta.from_device_name = std::string(TrimSpace(m.FromDeviceName));
  if (meta.from_device_name.empty()) {
    meta.from_device_name = m.FromDeviceID.empty() ? std::string(kUnknownDevice) : m.FromDeviceID;
  }
  meta.to_device_id = m.ToDeviceID;
  // An unrecognised kind is received as a file. This has to be settled before the filename, whose
  // default depends on it.
  auto kind = protocol::NormalizeKind(m.Kind);
  meta.kind = kind ? *kind : std::string(protocol::kKindFile);
  meta.filename = std::string(TrimSpace(m.Filename));
  if (meta.filename.empty()) {
    meta.filename = meta.kind == protocol::kKindText ? "clipboard.txt" : "file.bin";
  }
  meta.mime_type = m.MimeType;
  meta.size = m.Size;
  meta.mode = "p2p";
  meta.sync_source = protocol::NormalizeSyncSource(m.SyncSource);
  meta.created_at = UnixSeconds(now);
  meta.relay_v = 0;
  meta.chunk_size = 0;
  meta.GroupGeneration = o.GroupGeneration;
  return meta;
}

// The sender named in the item must be the device that made the offer, so one peer cannot send
// under another's id.
bool matches(const OfferOptions& o, const config::Config& cfg, const protocol::TransferMeta& meta) {
  return offerPeer(o, cfg) && meta.from_device_id == o.FromDeviceID &&
         meta.to_device_id == cfg.DeviceID;
}

bool allowed(const OfferOptions& o, const config::Config& cfg, const protocol::TransferMeta& meta) {
  return matches(o, cfg, meta) && config::Accept(cfg, meta.from_device_id, meta.batch_id,
                                                 meta.batch_total, config::ChannelP2P);
}

// Refusals come in two forms: the early returns carry no reply, while a route that declines the
// item answers with RouteDisabledCode. The route is judged last, on the configuration as the
// policy exchange left it.
admission admit(const OfferOptions& o, const Context& ctx, std::span<const uint8_t> payload,
                const protocol::TransferMeta& meta) {
  // Without the configuration the sender would go unchecked.
  if (!o.GetConfig) {
    return {};
  }
  config::Config cfg = o.GetConfig();
  if (!matches(o, cfg, meta)) {
    return {};
  }
  std::optional<config::Policy> kept;
  if (o.Store != nullptr) {
    auto offered = DecodeRouteReply(payload);
    if (!offered) {
      return {};
    }
    auto route = cfg.Routes.find(meta.from_device_id);
    // A missing route counts as 0. With no policy offered either, there is nothing to negotiate
    // and the exchange is skipped.
    int64_t effective = route == cfg.Routes.end() ? 0 : route->second.Effective();
    if (offered->Policy || effective != 0) {
      auto agreed = config::ExchangePolicy(*o.Store, ctx, cfg, meta.from_device_id,
                                           offered->Policy.value_or(config::Policy{}));
      // An agreement with an empty mask refuses the item just as a failed exchange does.
      if (!agreed || agreed->Mask == 0) {
        return {};
      }
      kept = *agreed;
    }
    // The exchange may have changed the routes.
    cfg = o.GetConfig();
    if (!matches(o, cfg, meta)) {
      return {};
    }
  }
  bool ok = allowed(o, cfg, meta);
  // Plain admission needs no reply. An agreed policy is sent back even when the route then refuses
  // the item.
  if (ok && !kept) {
    return {"", true};
  }
  routeReply reply;
  reply.Policy = kept;
  if (!ok) {
    reply.Code = std::string(RouteDisabledCode);
  }
  return {EncodeRouteReply(reply), ok};
}

}  // namespace murvane::p2p::internal
