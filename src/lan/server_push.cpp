// Server: the intake of items: the admission that a push and an upload start
// share (method, token, item headers, receipt book, route) and the
// single-request push.
#include <utility>

#include "config/routes.h"
#include "core/deferred.h"
#include "core/log.h"
#include "lan/messages.h"
#include "lan/server.h"
#include "lan/server_internal.h"
#include "protocol/header_codec.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;

namespace {

// The request body as the ingestor reads it: waits while the task is paused,
// counts progress, tells the idle guard of every byte and holds the body to
// its declared size.
class checkedBody final : public receiver::Reader {
 public:
  checkedBody(ServerRequest& req, int64_t remaining, transfer::Task task, Context ctx,
              std::shared_ptr<IdleGuard> guard)
      : req_(req),
        remaining_(remaining),
        task_(std::move(task)),
        ctx_(std::move(ctx)),
        guard_(std::move(guard)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (auto st = task_.Wait(ctx_); !st) {
      return Fail(st.error());
    }
    // One byte beyond the declared size is enough to tell an overlong body.
    if (remaining_ >= 0 && buf.size() > static_cast<size_t>(remaining_) + 1) {
      buf = buf.first(static_cast<size_t>(remaining_) + 1);
    }
    auto n = req_.ReadBody(buf);
    if (!n) {
      return Fail(n.error());
    }
    if (*n > 0) {
      guard_->MarkProgress();
      task_.Add(static_cast<int64_t>(*n));
    }
    if (remaining_ >= 0) {
      remaining_ -= static_cast<int64_t>(*n);
      if (remaining_ < 0 || (*n == 0 && remaining_ > 0)) {
        return Fail(net::ErrUnexpectedEOF);
      }
    }
    if (*n == 0) {
      if (auto st = task_.Wait(ctx_); !st) {
        return Fail(st.error());
      }
    }
    return *n;
  }

 private:
  ServerRequest& req_;
  int64_t remaining_;
  transfer::Task task_;
  Context ctx_;
  std::shared_ptr<IdleGuard> guard_;
};

}  // namespace

bool Server::admitLAN(ResponseWriter& w, const config::Config& cfg,
                      const protocol::TransferMeta& meta, const std::function<void()>& release) {
  if (exiting_.load()) {
    if (release) {
      release();
    }
    writeError(w, 409, "ROUTE_DISABLED", "");
    return false;
  }
  if (!config::Accept(cfg, meta.from_device_id, meta.batch_id, meta.batch_total, config::ChannelLAN,
                      *clock_)) {
    if (release) {
      release();
    }
    writeError(w, 409, "ROUTE_DISABLED", kMsgRouteDisabled);
    return false;
  }
  return true;
}

transfer::Task Server::incomingFile(const protocol::TransferMeta& meta, const config::Config* cfg,
                                    lanReceipt* entry) {
  if (exiting_.load()) {
    return {};
  }
  if (entry != nullptr) {
    if (transfer::Task batch = entry->batchTask(meta)) {
      return batch;
    }
  }
  transfer::Task task = registry_->Incoming(meta);
  // LAN control needs the receipt book's peers: only with a book attached,
  // and only for an item of another device addressed to this one.
  if (task && cfg != nullptr && receipts() && !meta.from_device_id.empty() &&
      meta.to_device_id == cfg->DeviceID && meta.from_device_id != cfg->DeviceID) {
    task.EnableLANControl({[this, snapshot = *cfg, from = meta.from_device_id]() -> Status {
      if (exiting_.load()) {
        return Fail(errReceiptRevoked);
      }
      return lanPermission(snapshot, getConfig_(), from);
    }});
  }
  return task;
}

void Server::pushWithReceipt(ServerRequest& req, ResponseWriter& w, const config::Config& cfg,
                             protocol::TransferMeta meta, const AdmitResult& admitted) {
  Deferred release([&admitted] {
    if (admitted.release) {
      admitted.release();
    }
  });
  auto id = randomHex(16);
  if (!id) {
    Logf("lan push: random source failed: {}", id.error().message());
    writeError(w, 500, "DELIVERY_UNCONFIRMED", "");
    return;
  }
  meta.transfer_id = "lan_" + *id;
  transfer::Task task = incomingFile(meta, &cfg, admitted.entry.get());
  if (!task) {
    writeEmpty(w, 409);
    return;
  }
  auto [bound, unbind] = task.Bind(req.context());
  auto guard = watchRead(bound, req, task);
  Deferred end([&, unbind = unbind] {
    guard->Stop();
    unbind();
  });
  checkedBody body(req, meta.size, task, bound, guard);
  Status pushed = admitted.entry->push(meta, body, [ctx = bound]() -> Status {
    if (auto err = ctx.Err()) {
      return Fail(*err);
    }
    return Ok();
  });
  task.Finish(pushed.has_value());
  if (!pushed) {
    Logf("lan receipt push {}: {}", meta.transfer_id, pushed.error().message());
    receiptFailure(w, pushed.error());
    return;
  }
  protocol::LANPushResponse r{.ok = true, .mode = "lan", .bytes = meta.size};
  writeJSON(w, 200, protocol::ToJson(r));
}

// The first steps shared by a push and an upload start: the method, the
// token, the item headers and, with a receipt book, its admission. Answers
// the request itself and returns nothing when one of them refuses.
std::optional<Server::BeganItem> Server::beginItem(ServerRequest& req, ResponseWriter& w) {
  auto authorized = authorize(req, w, "POST");
  if (!authorized) {
    return std::nullopt;
  }
  config::Config& cfg = *authorized;
  auto parsed = protocol::ParseTransferMetaFromHeaders(req.headers(), "lan", *clock_);
  if (!parsed) {
    writeError(w, 400, "INVALID_HEADERS", parsed.error().message());
    return std::nullopt;
  }
  BeganItem item{std::move(cfg), std::move(*parsed), {}};
  item.meta.GroupGeneration = item.cfg.GroupGeneration;
  if (auto book = receipts()) {
    item.admitted = book->begin(receiptRequest(req), item.cfg, item.meta);
    if (!item.admitted.admitted) {
      const auto& answer = item.admitted.answer;
      w.Respond(answer.status, answer.headers, answer.body);
      return std::nullopt;
    }
  }
  return item;
}

void Server::handlePush(ServerRequest& req, ResponseWriter& w) {
  auto item = beginItem(req, w);
  if (!item) {
    return;
  }
  auto& [cfg, meta, admitted] = *item;
  if (admitted.entry) {
    pushWithReceipt(req, w, cfg, std::move(meta), admitted);
    return;
  }
  auto releaseOnce = std::make_shared<OnceFunc>(admitted.release);
  Deferred releaseAdmission([&releaseOnce] { (*releaseOnce)(); });
  if (!admitLAN(w, cfg, meta, [&releaseOnce] { (*releaseOnce)(); })) {
    return;
  }
  if (meta.size == -1) {
    meta.size = req.contentLength().value_or(-1);
  }
  auto id = randomHex(16);
  if (!id) {
    Logf("lan push: random source failed: {}", id.error().message());
    writeError(w, 500, "INGEST_FAILED", kMsgPushIngestFailed);
    return;
  }
  meta.transfer_id = "lan_" + *id;
  transfer::Task task = incomingFile(meta, &cfg);
  if (!task) {
    writeEmpty(w, 409);
    return;
  }
  auto [bound, release] = task.Bind(req.context());
  auto guard = watchRead(bound, req, task);
  Deferred end([&, release = release] {
    guard->Stop();
    release();
  });
  checkedBody body(req, meta.size, task, bound, guard);
  auto taken = ingestor_->Ingest(meta, body);
  task.Finish(taken.status.has_value());
  if (!taken.status) {
    Logf("lan push {}: {}", meta.transfer_id, taken.status.error().message());
    writeError(w, 500, "INGEST_FAILED", kMsgPushIngestFailed);
    return;
  }
  protocol::LANPushResponse r{.ok = true, .mode = "lan", .bytes = taken.bytes};
  writeJSON(w, 200, protocol::ToJson(r));
}

}  // namespace murvane::lan
