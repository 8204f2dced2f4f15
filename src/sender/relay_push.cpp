// The relay batch push: the items of a batch through the relay server,
// several at a time, their outcomes folded into one; per item the storage
// upload (with a grant), the chunked relay upload (a file to an online
// target) or the legacy push: one request, or the relay multipart upload.
#include <algorithm>
#include <thread>
#include <vector>

#include "core/text.h"
#include "net/url.h"
#include "protocol/header_names.h"
#include "protocol/records.h"
#include "sender/api.h"
#include "sender/delivery.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/multipart.h"
#include "sender/push_results.h"
#include "sender/relay_upload.h"
#include "sender/route_rules.h"
#include "sender/sender.h"
#include "sender/storage_grant.h"
#include "sender/transfer_headers.h"

namespace murvane::sender {

namespace {

constexpr int64_t kRelayMultipartChunk = 524288;
constexpr size_t kInitReplyLimit = 65536;
// Items of a batch in flight at once.
constexpr int kRelayItemWorkers = 4;

std::string ServerBase(const std::string& server) {
  return std::string(config::TrimTrailingSlashes(server));
}

bool ClientRefusal(const Error& err) {
  auto api = AsAPIError(err);
  return api && api->StatusCode >= 400 && api->StatusCode <= 499;
}

std::string RelayChunkURL(const std::string& base, const std::string& id, int64_t index) {
  return base + "/api/v1/relay/multipart/" + escapePathSegment(id) + "/" + std::to_string(index);
}

}  // namespace

PushOutcome Sender::sendBatchRelay(const Context& ctx, const std::string& batchID,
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
  const int workers = std::max(1, std::min({n, budget, kRelayItemWorkers}));
  const int each = budget / workers;
  std::vector<PushOutcome> outcomes(items.size());
  std::atomic<size_t> nextItem{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        const size_t i = nextItem.fetch_add(1);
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

PushOutcome Sender::pushRelayItem(const Context& ctx, int threads, const config::Config& cfg,
                                  const protocol::DeviceInfo& target, const uploadItem& item) {
  if (storage) {
    return pushStorage(ctx, threads, cfg, target, item);
  }
  const bool legacyOnly = legacyRelay && legacyRelay->contains(cfg.ServerURL, ctx.clock());
  if (target.online && item.kind != "text" && item.size > 0 && item.openRange && !legacyOnly) {
    relayUpload up = newRelayUpload(shared_from_this(), cfg, target, item, threads);
    return up.send(ctx);
  }
  const std::string control = ServerBase(cfg.ServerURL) + "/api/v1/relay/control";
  return item.controlled(ctx, relayClient, control, cfg.Token, "stream", [&](const Context& bound) {
    return pushRelayLegacy(bound, threads, cfg, target, item);
  });
}

PushOutcome Sender::pushRelayLegacy(const Context& ctx, int threads, const config::Config& cfg,
                                    const protocol::DeviceInfo& target, const uploadItem& item) {
  const int workers = EffectiveMultipartWorkers(item.size, threads, item.kind);
  if (workers > 1 && item.openRange) {
    return pushMultipart(ctx, workers, cfg, target, item);
  }
  return doPush(ctx, ServerBase(cfg.ServerURL) + "/api/v1/relay/push", relayClient, false, cfg,
                target, item);
}

PushOutcome Sender::pushMultipart(const Context& ctx, int workers, const config::Config& cfg,
                                  const protocol::DeviceInfo& target, const uploadItem& item) {
  const std::string base = ServerBase(cfg.ServerURL);
  const std::string initURL = base + "/api/v1/relay/multipart/init";
  if (auto parsed = net::ParseUrl(initURL); !parsed) {
    return {{}, Error::Wrap("build multipart init request", parsed.error())};
  }
  net::Request init{.method = "POST", .url = initURL};
  applyMurvaneHeaders(init.headers, cfg, target, item);
  if (storage) {
    init.headers.Set(std::string(protocol::kHeaderPermit), item.permit);
  }
  init.headers.Set(std::string(protocol::kHeaderChunkSize), std::to_string(kRelayMultipartChunk));
  init.headers.Set(std::string(protocol::kHeaderChunkCount),
                   std::to_string(chunkPlan::CountFor(item.size, kRelayMultipartChunk)));
  auto r = relayClient.Do(ctx, std::move(init));
  if (!r) {
    return {{}, Error::Wrap("multipart init", r.error())};
  }
  internal::Deferred closeInit([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  if (r->status != 200) {
    std::string body;
    if (r->Body) {
      body = ReadAtMost(*r->Body, kAPIErrorBodyLimit).value_or("");
    }
    Error api = parseAPIError(r->status, body);
    auto fields = AsAPIError(api);
    // A server without multipart takes the item in one request; a storage
    // grant's permit is for this upload only, so it never falls back.
    if (!storage && r->status == 404 && fields && fields->Code.empty()) {
      return doPush(ctx, base + "/api/v1/relay/push", relayClient, false, cfg, target, item);
    }
    return {{}, api};
  }
  auto body = r->Body ? ReadAtMost(*r->Body, kInitReplyLimit) : Result<std::string>(std::string());
  if (!body) {
    return {{}, Error::Wrap("decode multipart init response", body.error())};
  }
  auto reply = protocol::DecodeRecord<protocol::MultipartInitResponse>(*body);
  if (!reply) {
    return {{}, Error::Wrap("decode multipart init response", reply.error())};
  }
  if (!reply->ok || TrimSpace(reply->transfer_id).empty()) {
    return {{}, APIError{200, reply->code, reply->error}.ToError()};
  }
  const std::string transferID = reply->transfer_id;
  if (storage && (storage->onlineOnly || item.onlineOnly) && reply->mode != "stream") {
    return {{}, ErrStorageNotAuthorized};
  }
  if (auto st = checkNegotiatedRelay(ctx, item); !st) {
    return {{}, st.error()};
  }

  // The server's chunk size is taken as it comes: the pool hands out
  // indexes from a counter and the geometry cannot overflow, so even a
  // chunk size of 1 costs no memory per chunk.
  const chunkPlan plan = chunkPlan::For(item.size, reply->chunk_size, kRelayMultipartChunk);
  chunkPool pool;
  pool.workers = workers < 1 ? 6 : workers;
  pool.attempts = storage ? 1 : kChunkAttempts;
  pool.final = ClientRefusal;
  pool.put = [&](const Context& c, int64_t index, int64_t offset, int64_t length) {
    return uploadMultipartChunkWithClient(
        c, relayClient, cfg.Token, RelayChunkURL(base, transferID, index), offset, item, length);
  };
  if (auto failed = runChunkPool(ctx, plan, pool)) {
    return {{}, *failed};
  }
  if (auto st = item.task.Wait(ctx); !st) {
    return {{}, st.error()};
  }
  const std::string completeURL =
      base + "/api/v1/relay/multipart/" + escapePathSegment(transferID) + "/complete";
  if (auto parsed = net::ParseUrl(completeURL); !parsed) {
    return {{}, Error::Wrap("build multipart complete request", parsed.error())};
  }
  net::Request complete{.method = "POST", .url = completeURL};
  complete.headers.Set("Authorization", "Bearer " + cfg.Token);
  return doDelivery(ctx, relayClient, std::move(complete), item.size, false, transferID);
}

}  // namespace murvane::sender
