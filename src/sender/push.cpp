// One push of one item: the single request (doPush), the wrapper that ties
// a push to its transfer task (controlled), and the push of one item to a
// LAN peer (pushLANItem).
#include <memory>
#include <string>

#include "net/url.h"
#include "protocol/header_names.h"
#include "sender/api.h"
#include "sender/delivery.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/route_rules.h"
#include "sender/sender.h"
#include "sender/transfer_headers.h"

namespace murvane::sender {

namespace {

// A body read through the task's progress reader: each read first waits
// while the task is held, then counts what it read.
net::BodySource ProgressSource(const Context& ctx, const transfer::Task& task,
                               std::shared_ptr<ReadCloser> body) {
  transfer::ReadFunc inner = [body](std::span<uint8_t> buf) -> transfer::ReadResult {
    auto n = body->Read(buf);
    if (!n) {
      return {0, n.error()};
    }
    return {*n, std::nullopt};
  };
  if (!task) {
    return [inner](std::span<char> buf) -> Result<size_t> {
      auto r = inner(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (r.err) {
        return Fail(*r.err);
      }
      return r.n;
    };
  }
  auto reader = std::make_shared<transfer::TaskReader>(task.Reader(ctx, inner));
  return [reader](std::span<char> buf) -> Result<size_t> {
    auto r = reader->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (r.err) {
      return Fail(*r.err);
    }
    return r.n;
  };
}

}  // namespace

PushOutcome senderEngine::doPush(const Context& ctx, const std::string& url,
                                 const HTTPClient& client, bool lan, const config::Config& cfg,
                                 const protocol::DeviceInfo& target, const uploadItem& item) {
  if (!item.openBody) {
    return {{}, Error("open upload stream: no body")};
  }
  auto opened = item.openBody();
  if (!opened) {
    return {{}, Error::Wrap("open upload stream", opened.error())};
  }
  std::shared_ptr<ReadCloser> body = std::move(*opened);
  internal::Deferred close([&body] { (void)body->Close(); });

  if (auto parsed = net::ParseUrl(url); !parsed) {
    return {{}, Error::Wrap("build push request", parsed.error())};
  }
  net::Request req{.method = "POST", .url = url};
  if (item.size > 0) {
    req.source = ProgressSource(ctx, item.task, body);
    req.content_length = static_cast<uint64_t>(item.size);
  } else if (item.size < 0) {
    req.source = ProgressSource(ctx, item.task, body);  // chunked
  }
  applyMurvaneHeaders(req.headers, cfg, target, item);
  if (storage) {
    req.headers.Set(std::string(protocol::kHeaderPermit), item.permit);
  }
  return doDelivery(ctx, client, std::move(req), item.size, lan, "");
}

PushOutcome uploadItem::controlled(const Context& ctx, const HTTPClient& client,
                                   const std::string& controlURL, const std::string& token,
                                   const std::string& route,
                                   const std::function<PushOutcome(const Context&)>& run) const {
  if (!task) {
    return run(ctx);
  }
  // A cancelled item of a larger batch is passed over; the batch goes on.
  auto cancelled = [this]() -> PushOutcome {
    if (batchTotal < 2) {
      return {{}, transfer::ErrCancelled};
    }
    return {};
  };
  if (task.State() == transfer::kCancelled) {
    return cancelled();
  }
  task.Route(route);
  auto [bound, release] = task.Bind(ctx);
  transfer::StopFunc stop;
  if (!controlURL.empty()) {
    stop = task.Sync(bound, client.ControlClient(), controlURL, token);
  }
  internal::Deferred end([&stop, release = release] {
    if (stop) {
      stop();
    }
    release();
  });
  if (auto st = task.Wait(bound); !st) {
    return {{}, st.error()};
  }
  PushOutcome out = run(bound);
  if (task.State() == transfer::kCancelled) {
    return cancelled();
  }
  if (out.err) {
    // The peer may hold the item: it must not go again by another route.
    if (out.err->Is(ErrLANNoReceipt)) {
      task.Fail(FriendlyError(*out.err), nullptr);
    }
    return out;
  }
  transfer::Receipt receipt;
  receipt.Mode = out.result.Mode;
  receipt.TransferID = out.result.TransferID;
  receipt.PeerConfirmed = out.result.Mode == "lan" || out.result.peerConfirmed;
  receipt.HistoryText = historyText;
  task.FinishUpload(receipt);
  return out;
}

PushOutcome senderEngine::pushLANItem(const Context& ctx, const std::string& addr,
                                      const HTTPClient& client, const config::Config& cfg,
                                      const protocol::DeviceInfo& target, const uploadItem& item) {
  const std::string controlURL = "https://" + addr + "/api/v1/lan/control";
  return item.controlled(ctx, client, controlURL, cfg.Token, "lan", [&](const Context& bound) {
    Context withTask = WithLANTask(bound, item.task);
    const int workers = lanChunkWorkers(item.kind, item.size);
    if (workers > 1 && item.openRange) {
      return pushLANMultipart(withTask, addr, client, workers, cfg, target, item);
    }
    return doPush(withTask, "https://" + addr + "/api/v1/lan/push", client, true, cfg, target,
                  item);
  });
}

}  // namespace murvane::sender
