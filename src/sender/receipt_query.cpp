// Receipt queries: the inspection of one item's receipt at the receiver,
// the strict judgement of its reply, the partial state it may carry, and the
// public queries built on it. Every judgement fails closed: a reply that is
// not exactly one of the accepted shapes is ErrLANNoReceipt.
#include <algorithm>
#include <string>

#include "core/encoding.h"
#include "core/id_patterns.h"
#include "net/url.h"
#include "protocol/header_names.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/lan_tracked.h"
#include "sender/multipart.h"
#include "sender/receipt.h"
#include "sender/sender.h"

namespace murvane::sender {

namespace {

constexpr Duration kQueryTimeout = std::chrono::seconds(5);
constexpr int64_t kMinPartialChunk = 262144;
constexpr int64_t kMaxPartialChunk = 16777216;
constexpr int64_t kMaxPartialChunks = 65536;

lanInspection NoReceipt() { return {false, std::nullopt, ErrLANNoReceipt}; }

bool Has(const receiptFields& f, const std::string& key) { return f.contains(key); }

bool TransferIDText(std::string_view s) { return IsIDToken(s); }

// The item's identity in the reply, exactly as it was asked.
bool SameIdentity(const receiptFields& f, const receiptEndpoint& ep, const std::string& digest,
                  const uploadItem& item) {
  auto is = [&](const std::string& key, const std::string& want) {
    return receiptString(f, key) == std::optional<std::string>(want);
  };
  auto raw = [&](const std::string& key, int64_t want) {
    return receiptRaw(f, key) == std::optional<std::string>(std::to_string(want));
  };
  return is("batch_id", item.batchID) && is("from_id", ep.cfg.DeviceID) &&
         is("to_id", ep.peer.device_id) && is("sha256", digest) &&
         raw("batch_index", item.batchIndex) && raw("batch_total", item.batchTotal) &&
         raw("bytes", item.size);
}

}  // namespace

bool LANPartial::has(int64_t chunk) const {
  if (chunk < 0 || chunk >= count || static_cast<size_t>(chunk / 8) >= bitmap.size()) {
    return false;
  }
  return ((bitmap[static_cast<size_t>(chunk / 8)] >> (chunk % 8)) & 1) != 0;
}

Result<LANPartial> parseLANPartial(const receiptFields& reply, int64_t size,
                                   const std::optional<LANPartial>& previous) {
  LANPartial p;
  if (Has(reply, "removal_pause_id")) {
    auto id = receiptString(reply, "removal_pause_id");
    if (previous || !id || !IsLowerHex(*id, 32)) {
      return Fail(ErrLANNoReceipt);
    }
    p.removalPause = *id;
  }
  auto transferID = receiptString(reply, "transfer_id");
  if (size <= 0 || !transferID || !TransferIDText(*transferID)) {
    return Fail(ErrLANNoReceipt);
  }
  p.transferID = *transferID;
  auto chunkSize = decodeJSONInteger(receiptRaw(reply, "chunk_size").value_or(""));
  auto count = decodeJSONInteger(receiptRaw(reply, "chunk_count").value_or(""));
  if (!chunkSize || *chunkSize < kMinPartialChunk || *chunkSize > kMaxPartialChunk || !count ||
      *count < 1 || *count > kMaxPartialChunks || *count != (size - 1) / *chunkSize + 1) {
    return Fail(ErrLANNoReceipt);
  }
  p.chunkSize = *chunkSize;
  p.count = *count;
  auto received = receiptString(reply, "received");
  const size_t bytes = static_cast<size_t>((p.count + 7) / 8);
  if (!received || !IsLowerHex(*received, 2 * bytes)) {
    return Fail(ErrLANNoReceipt);
  }
  auto bitmap = HexDecode(*received);
  if (!bitmap || bitmap->size() != bytes) {
    return Fail(ErrLANNoReceipt);
  }
  p.bitmap.assign(bitmap->begin(), bitmap->end());
  if (p.count % 8 != 0 && (p.bitmap.back() >> (p.count % 8)) != 0) {
    return Fail(ErrLANNoReceipt);
  }
  if (previous) {
    if (p.transferID == previous->transferID || p.chunkSize != previous->chunkSize ||
        p.count != previous->count) {
      return Fail(ErrLANNoReceipt);
    }
    for (int64_t i = 0; i < p.count; ++i) {
      if (previous->has(i) && !p.has(i)) {
        return Fail(ErrLANNoReceipt);
      }
    }
  }
  for (int64_t i = 0; i < p.count; ++i) {
    if (p.has(i)) {
      p.ReceivedBytes += std::min(p.chunkSize, size - i * p.chunkSize);
    }
  }
  return p;
}

lanInspection receiptEndpoint::inspectGap(const Context& ctx, const HTTPClient& client,
                                          const std::string& digest,
                                          const std::optional<LANPartial>& partial,
                                          lanGapStatus* status, const uploadItem& item) const {
  const bool resume = partial.has_value();
  const std::string path =
      resume ? "/api/v1/lan/multipart/" + escapePathSegment(partial->transferID) + "/resume"
             : "/api/v1/lan/receipt";
  if (auto st = check(); !st) {
    return {false, std::nullopt, st.error()};
  }
  const std::string url = "https://" + addr + path;
  if (!net::ParseUrl(url)) {
    return {false, std::nullopt, ErrLANSecureFailed};
  }
  net::Request req{.method = resume ? "POST" : "GET", .url = url};
  auto& h = req.headers;
  h.Set("Authorization", "Bearer " + cfg.Token);
  h.Set(std::string(protocol::kHeaderReceipt), "1");
  h.Set(std::string(protocol::kHeaderSHA256), digest);
  h.Set(std::string(protocol::kHeaderFromId), cfg.DeviceID);
  h.Set(std::string(protocol::kHeaderToId), peer.device_id);
  h.Set(std::string(protocol::kHeaderBatchId), item.batchID);
  h.Set(std::string(protocol::kHeaderBatchIndex), std::to_string(item.batchIndex));
  h.Set(std::string(protocol::kHeaderBatchTotal), std::to_string(item.batchTotal));
  h.Set(std::string(protocol::kHeaderSize), std::to_string(item.size));
  if (resume && !partial->removalPause.empty()) {
    h.Set(std::string(protocol::kHeaderRemovalPause), partial->removalPause);
  }
  auto got = receiptJSON(ctx, client, std::move(req));
  if (!got) {
    return {false, std::nullopt, got.error()};
  }
  const receiptFields& f = *got;
  if (auto st = check(); !st) {
    return {false, std::nullopt, st.error()};
  }
  if (auto err = ctx.Err()) {
    return {false, std::nullopt, *err};
  }
  if (!receiptFlag(f, "ok")) {
    return NoReceipt();
  }
  const std::string state = receiptRaw(f, "state").value_or("");
  const bool unknown = !resume && state == R"("unknown")";
  const bool delivered = state == R"("delivered")";
  const bool partialState = state == R"("partial")";
  const int64_t index = item.batchIndex;
  const int64_t total = item.batchTotal;

  if (Has(f, "restart_id")) {
    auto id = receiptString(f, "restart_id");
    if (resume || !gapCapable || index + 1 >= total || !delivered || Has(f, "gap_id") || !id ||
        !IsLowerHex(*id, 32)) {
      return NoReceipt();
    }
    if (status != nullptr) {
      status->restart = *id;
    }
  }
  if (Has(f, "removal_pause_id") && (resume || !partialState || !resumable)) {
    return NoReceipt();
  }
  const bool gapFields = Has(f, "gap_cancelled") || Has(f, "gap_cancel_unconfirmed");
  if (unknown && !gapFields) {
    return {};
  }
  if (gapFields && (resume || !(unknown || delivered) || !gapCapable || total < 2)) {
    return NoReceipt();
  }
  if (!SameIdentity(f, *this, digest, item)) {
    return NoReceipt();
  }
  if (gapCapable && status != nullptr && !resume && (unknown || delivered)) {
    const std::string unconfirmed = receiptRaw(f, "gap_cancel_unconfirmed").value_or("");
    if (!unconfirmed.empty() && unconfirmed != "false") {
      return {delivered, std::nullopt, ErrLANCancelUnclear};
    }
    if (auto cancelled = receiptRaw(f, "gap_cancelled"); cancelled && *cancelled != "false") {
      if (*cancelled != "true") {
        return NoReceipt();
      }
      status->cancelled = true;
    }
    if (unknown) {
      if (status->cancelled && !Has(f, "gap_id")) {
        return {};
      }
      return NoReceipt();
    }
    if (Has(f, "gap_id")) {
      auto id = receiptString(f, "gap_id");
      if (!id || !IsLowerHex(*id, 32)) {
        return NoReceipt();
      }
      status->id = *id;
    }
  }
  if (!resume && delivered) {
    return {true, std::nullopt, std::nullopt};
  }
  if (partialState && resumable) {
    auto p = parseLANPartial(f, item.size, partial);
    if (!p) {
      return {false, std::nullopt, p.error()};
    }
    return {false, std::move(*p), std::nullopt};
  }
  return NoReceipt();
}

lanInspection receiptEndpoint::inspect(const Context& ctx, const HTTPClient& client,
                                       const std::string& digest,
                                       const std::optional<LANPartial>& partial,
                                       const uploadItem& item) const {
  lanGapStatus status;
  lanInspection r = inspectGap(ctx, client, digest, partial, &status, item);
  if (r.err || !status.cancelled) {
    return r;
  }
  if (onStop) {
    auto st = onStop(item.batchIndex, r.delivered);
    return {r.delivered, std::nullopt, st ? std::nullopt : std::optional<Error>(st.error())};
  }
  return {r.delivered, std::nullopt, ErrLANBatchCancelled};
}

lanInspection senderEngine::inspectLANReceipt(const Context& ctx, const protocol::DeviceInfo& peer,
                                              const std::string& batchID, int64_t index,
                                              int64_t total, int64_t size,
                                              const std::string& digest, lanGapStatus* status) {
  if (!validTrackedItem(batchID, index, total, size, digest)) {
    return {false, std::nullopt, ErrLANInvalidList};
  }
  auto ep = receiptPeer(ctx, peer);
  if (!ep) {
    return {false, std::nullopt, ep.error()};
  }
  if (!ep->capable) {
    return NoReceipt();
  }
  if (status != nullptr && status->skipLegacy && !ep->gapCapable) {
    status->legacy = true;
    return {};
  }
  HTTPClient client = newPinnedLANClient(io_, ep->peer.lan_cert_fp, kQueryTimeout);
  internal::Deferred closeIdle([&client] { client.CloseIdleConnections(); });
  uploadItem item;
  item.batchID = batchID;
  item.batchIndex = index;
  item.batchTotal = total;
  item.size = size;
  return ep->inspectGap(ctx, client, digest, std::nullopt, status, item);
}

LANReceiptAnswer senderEngine::CheckLANReceipt(const Context& ctx, const protocol::DeviceInfo& peer,
                                               const std::string& batchID, int64_t index,
                                               int64_t total, int64_t size,
                                               const std::string& digest) {
  lanInspection r = inspectLANReceipt(ctx, peer, batchID, index, total, size, digest, nullptr);
  return {r.delivered, std::nullopt, false, r.err};
}

LANReceiptAnswer senderEngine::InspectLANReceipt(const Context& ctx,
                                                 const protocol::DeviceInfo& peer,
                                                 const std::string& batchID, int64_t index,
                                                 int64_t total, int64_t size,
                                                 const std::string& digest) {
  lanInspection r = inspectLANReceipt(ctx, peer, batchID, index, total, size, digest, nullptr);
  return {r.delivered, std::move(r.partial), false, r.err};
}

LANReceiptAnswer senderEngine::LANReceiptStatus(const Context& ctx,
                                                const protocol::DeviceInfo& peer,
                                                const std::string& batchID, int64_t index,
                                                int64_t total, int64_t size,
                                                const std::string& digest) {
  lanGapStatus status;
  lanInspection r = inspectLANReceipt(ctx, peer, batchID, index, total, size, digest, &status);
  return {r.delivered, std::move(r.partial), !r.err && status.cancelled, r.err};
}

Status senderEngine::RecheckLANBatch(const Context& ctx, const protocol::DeviceInfo& peer,
                                     const std::string& batchID, int64_t index, int64_t total,
                                     int64_t size, const std::string& digest) {
  lanGapStatus status;
  status.skipLegacy = true;
  lanInspection r = inspectLANReceipt(ctx, peer, batchID, index, total, size, digest, &status);
  if (r.err) {
    return Fail(*r.err);
  }
  if (status.cancelled) {
    return Fail(ErrLANBatchCancelled);
  }
  if (status.legacy || r.delivered) {
    return Ok();
  }
  return Fail(ErrLANNoReceipt);
}

}  // namespace murvane::sender
