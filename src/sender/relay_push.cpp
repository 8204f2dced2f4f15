// The relay batch push: the items of a batch through the relay server,
// several at a time, their outcomes folded into one; per item the storage
// upload (with a grant), the chunked relay upload (a file to an online
// target) or the legacy push: one request, or the relay multipart upload.
#include <algorithm>
#include <thread>
#include <vector>

#include "protocol/records.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/multipart.h"
#include "sender/push_results.h"
#include "sender/relay_upload.h"
#include "sender/route_rules.h"
#include "sender/sender.h"
#include "sender/storage_grant.h"

namespace murvane::sender {

namespace {

// The chunk size proposed to the server, 512 KiB.
constexpr int64_t kRelayMultipartChunk = 524288;
// Items of a batch in flight at once.
constexpr int kRelayItemWorkers = 4;

// Callers append paths that start with a slash, so trailing ones are removed here to avoid a
// double slash.
std::string ServerBase(const std::string& server) {
  return std::string(config::TrimTrailingSlashes(server));
}

}  // namespace

// A single item gets the whole thread budget, while several share it among a few item threads. One
// failed item does not stop the others; the outcomes are judged after all threads end. An empty
// batch starts one thread that finds no work and yields a "stream" result with a count of 0.
PushOutcome senderEngine::sendBatchRelay(const Context& ctx, const std::string& batchID,
                                         std::vector<uploadItem>& items, const config::Config& cfg,
                                         const protocol::DeviceInfo& target) {
  if (relayForTesting_) {
    return relayForTesting_(ctx, batchID, items, cfg, target);
  }
  const int budget = clampRelayThreads(cfg.RelayMaxThreads);
  if (items.size() == 1) {
    PushOutcome out = pushRelayItem(ctx, budget, cfg, target, items[0]);
    if (out.err) {
      return out;
    }
    out.result.BatchID = batchID;
    out.result.Count = 1;
    out.result.TargetName = TargetName(target);
    return out;
  }
  const int n = static_cast<int>(items.size());
  // With a budget of 12 and 3 items, 3 threads get 4 each. With 6 and 10 items, 4 threads get 1
  // each and the remaining 2 go unused. The lower bound of 1 keeps the division below from
  // dividing by zero.
  const int workers = std::max(1, std::min({n, budget, kRelayItemWorkers}));
  const int each = budget / workers;
  // Sized in advance so that each thread writes only the slot whose index it claimed. That needs
  // no lock, and the slots are read only after the joins.
  std::vector<PushOutcome> outcomes(items.size());
  std::atomic<size_t> nextItem{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        const size_t i = nextItem.fetch_add(1);
        // Once the context has ended, unclaimed items keep an empty outcome with no error.
        if (i >= items.size() || !ctx.Alive()) {
          return;
        }
        outcomes[i] = pushRelayItem(ctx, each, cfg, target, items[i]);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // This must come before the folding, since the empty outcomes of skipped items would otherwise
  // pass for success. It also overrides items that were already delivered.
  if (auto err = ctx.Err()) {
    return {{}, *err};
  }
  // An unconfirmed delivery beats every other failure, a real failure beats
  // a refusal by route, and of refusals the last one is reported.
  for (const auto& o : outcomes) {
    if (o.err && o.err->Is(ErrLANNoReceipt)) {
      return {{}, *o.err};
    }
  }
  for (const auto& o : outcomes) {
    if (o.err && !routeRejected(*o.err)) {
      return {{}, *o.err};
    }
  }
  for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
    if (it->err) {
      return {{}, *it->err};
    }
  }
  PushResult r;
  r.Mode = "stream";
  for (const auto& o : outcomes) {
    // One offline item makes the whole batch offline. The transfer id kept is the last non-empty
    // one in item order, not in order of completion.
    if (o.result.Mode == "offline") {
      r.Mode = "offline";
    }
    if (!o.result.TransferID.empty()) {
      r.TransferID = o.result.TransferID;
    }
    r.Bytes += o.result.Bytes;
  }
  r.Count = n;
  r.BatchID = batchID;
  r.TargetName = TargetName(target);
  return {r, std::nullopt};
}

// Picks the path for one item, with storage taking precedence over the other two.
PushOutcome senderEngine::pushRelayItem(const Context& ctx, int threads, const config::Config& cfg,
                                        const protocol::DeviceInfo& target,
                                        const uploadItem& item) {
  if (storage) {
    return pushStorage(ctx, threads, cfg, target, item);
  }
  const bool legacyOnly = legacyRelay && legacyRelay->contains(cfg.ServerURL, ctx.clock());
  // The chunked upload needs an online target, a non-empty item that is not text, and a source
  // that can be read by range. A server listed in legacyRelay skips it for as long as that entry
  // holds.
  if (target.online && item.kind != "text" && item.size > 0 && item.openRange && !legacyOnly) {
    // shared_from_this requires that the engine is owned by a shared_ptr, otherwise it throws.
    relayUpload up = newRelayUpload(engineOf(shared_from_this()), cfg, target, item, threads);
    return up.send(ctx);
  }
  const std::string control = ServerBase(cfg.ServerURL) + "/api/v1/relay/control";
  // The push runs on the context handed to the callback, not on the outer one.
  return item.controlled(ctx, relayClient, control, cfg.Token, "stream", [&](const Context& bound) {
    return pushRelayLegacy(bound, threads, cfg, target, item);
  });
}

PushOutcome senderEngine::pushRelayLegacy(const Context& ctx, int threads,
                                          const config::Config& cfg,
                                          const protocol::DeviceInfo& target,
                                          const uploadItem& item) {
  const int workers = EffectiveMultipartWorkers(item.size, threads, item.kind);
  // Multipart reads separate ranges of the source, so an item without openRange goes in one
  // request whatever its size.
  if (workers > 1 && item.openRange) {
    return pushMultipart(ctx, workers, cfg, target, item);
  }
  return doPush(ctx, ServerBase(cfg.ServerURL) + "/api/v1/relay/push", relayClient, false, cfg,
                target, item);
}

PushOutcome senderEngine::pushMultipart(const Context& ctx, int workers, const config::Config& cfg,
                                        const protocol::DeviceInfo& target,
                                        const uploadItem& item) {
  multipartRoute route;
  route.base = ServerBase(cfg.ServerURL);
  route.column = "relay";
  route.label = "multipart";
  route.client = &relayClient;
  route.lan = false;
  route.proposedChunkSize = kRelayMultipartChunk;
  if (storage) {
    route.permit = item.permit;
  }
  // Returning nullopt leaves the original error standing. A 404 that carries an API code is a real
  // answer from the server, so it does not trigger the single request.
  route.fallback = [&](int status, const Error& api) -> std::optional<PushOutcome> {
    auto fields = AsAPIError(api);
    // A server without multipart takes the item in one request; a storage
    // grant's permit is for this upload only, so it never falls back.
    if (!storage && status == 404 && fields && fields->Code.empty()) {
      return doPush(ctx, route.base + "/api/v1/relay/push", relayClient, false, cfg, target, item);
    }
    return std::nullopt;
  };
  // Runs on the init reply. An online-only storage item is refused unless the server chose
  // "stream", because any other mode would not be live delivery.
  route.accept = [&](const protocol::MultipartInitResponse& reply, const chunkPlan&) -> Status {
    if (storage && (storage->onlineOnly || item.onlineOnly) && reply.mode != "stream") {
      return Fail(ErrStorageNotAuthorized);
    }
    return checkNegotiatedRelay(ctx, item);
  };
  route.pool.workers = workers < 1 ? 6 : workers;
  // Under a storage grant a chunk gets a single attempt; without one it may be retried.
  route.pool.attempts = storage ? 1 : kChunkAttempts;
  route.pool.final = ClientRefusal;
  return multipartUpload(ctx, route, cfg, target, item);
}

}  // namespace murvane::sender
