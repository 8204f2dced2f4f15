// The route choice of a plain sender: LAN first, what LAN did not deliver
// to the tunnel, the relay only when the tunnel could not even be set up and
// the route still allows it. Every decision is checked again against a fresh
// configuration snapshot, so a change of server, token, device or route
// while a batch waits stops it instead of sending it where the user no
// longer allows.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "p2p/errors.h"
#include "sender/api.h"
#include "sender/direct_send.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/messages.h"
#include "sender/push_results.h"
#include "sender/route_rules.h"
#include "sender/sender.h"

namespace murvane::sender {

namespace {

// Items of a batch that go out one request each, at most this many at once.
constexpr size_t kLANParallelPushes = 4;

// now still describes the channel the batch was decided under.
bool SameChannel(const config::Config& cfg, const config::Config& now, const std::string& peer) {
  return !now.Disconnect && !now.Hidden(peer) && now.ServerURL == cfg.ServerURL &&
         now.Token == cfg.Token && now.DeviceID == cfg.DeviceID &&
         now.GroupGeneration == cfg.GroupGeneration;
}

// The tunnel failures after which nothing can have reached the peer, so
// the relay may still carry the batch.
bool TunnelSetupFailure(const Error& err) {
  for (const Error* e :
       {&p2p::ErrNoLocalCandidates, &p2p::ErrNoPeerCandidates, &p2p::ErrSignalTimeout,
        &p2p::ErrPunchTimeout, &p2p::ErrTargetOffline, &p2p::ErrSocketUnavailable}) {
    if (err.Is(*e)) {
      return true;
    }
  }
  return false;
}

bool Empty(const p2p::BatchResult& r) {
  return r.SessionID.empty() && r.Mode.empty() && r.Bytes == 0 && r.Count == 0 && r.FailedIndex < 0;
}

// An item's body for the tunnel, read through the task's progress reader.
class tunnelBody final : public p2p::BodyReader {
 public:
  tunnelBody(const Context& ctx, const transfer::Task& task, std::shared_ptr<ReadCloser> body)
      : body_(std::move(body)) {
    if (task) {
      std::shared_ptr<ReadCloser> b = body_;
      reader_ = std::make_unique<transfer::TaskReader>(
          task.Reader(ctx, [b](std::span<uint8_t> buf) -> transfer::ReadResult {
            auto n = b->Read(buf);
            if (!n) {
              return {0, n.error()};
            }
            return {*n, std::nullopt};
          }));
    }
  }
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (!reader_) {
      return body_->Read(out);
    }
    auto r = reader_->Read(out);
    if (r.err) {
      return Fail(*r.err);
    }
    return r.n;
  }
  Status Close() override { return body_->Close(); }

 private:
  std::shared_ptr<ReadCloser> body_;
  std::unique_ptr<transfer::TaskReader> reader_;
};

// A direct sender's payload: every read tests the permission again, and a
// failed test stops the tunnel.
class directReader final : public ReadCloser {
 public:
  directReader(std::shared_ptr<ReadCloser> body, std::shared_ptr<directPeer> peer)
      : body_(std::move(body)), peer_(std::move(peer)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    auto n = body_->Read(out);
    if (auto st = peer_->check(); !st) {
      return Fail(st.error());
    }
    return n;
  }
  Status Close() override { return body_->Close(); }

 private:
  std::shared_ptr<ReadCloser> body_;
  std::shared_ptr<directPeer> peer_;
};

}  // namespace

PushOutcome senderEngine::routeBatch(const Context& ctx, const std::string& batchID,
                                     std::vector<uploadItem>& items, protocol::DeviceInfo& target) {
  const config::Config old = getConfig();
  if (TrimSpace(old.Token).empty()) {
    return {{}, Error(std::string(messages::kNoToken))};
  }
  if (old.Hidden(target.device_id)) {
    return {{}, Error(std::string(messages::kTargetHidden))};
  }
  for (auto& item : items) {
    item.task.Note(std::string(messages::kCheckingRoute));
  }
  std::string address = prepareRoute(ctx, target, old);
  if (auto err = ctx.Err()) {
    return {{}, *err};
  }
  const config::Config cur = getConfig();
  if (cur.Token != old.Token || cur.DeviceID != old.DeviceID || cur.Hidden(target.device_id)) {
    return {{}, Error(std::string(messages::kPairingChanged))};
  }
  const int mask = config::Allowed(cur, target.device_id);
  if (mask == 0) {
    return {{}, ErrChannelUnavailable};
  }
  if (mask == config::ChannelLAN) {
    target.LANOnly = true;
  } else if (auto it = cur.Routes.find(target.device_id);
             it != cur.Routes.end() && (it->second.Edit != 0 || it->second.Mask != 0)) {
    target.LANOnly = false;
  }
  if ((mask & config::ChannelLAN) == 0) {
    address.clear();
  }
  if (target.LANOnly && address.empty()) {
    return {{},
            Error::WithCause(std::string(messages::kTargetPrefix) + " " + target.Hint() + " " +
                                 ErrLANSecureFailed.message(),
                             ErrLANSecureFailed)};
  }

  std::vector<uploadItem> remaining = items;
  int64_t lanBytes = 0;
  if (!address.empty()) {
    lanBatchOutcome lan = sendBatchLAN(ctx, batchID, address, cur, target, items);
    if (!lan.err) {
      return {lan.result, std::nullopt};
    }
    const Error& err = *lan.err;
    // These end the batch here: the peer may hold an item, the user
    // cancelled, the peer refused, a file cannot be read, or the caller is
    // gone.
    if (err.Is(ErrLANNoReceipt) || err.Is(transfer::ErrCancelled) || err.Is(ErrAPI) ||
        err.Is(ErrFilePath) || !ctx.Alive()) {
      return {{}, err};
    }
    if (target.LANOnly) {
      return {{}, Error::WithCause(std::string(messages::kLANInterrupted), err)};
    }
    remaining = std::move(lan.remaining);
    lanBytes = lan.bytes;
  }
  PushOutcome wan = routeWAN(ctx, batchID, remaining, cur, target);
  if (!wan.err) {
    wan.result.Bytes += lanBytes;
    wan.result.Count = static_cast<int>(items.size());
  }
  return wan;
}

lanBatchOutcome senderEngine::sendBatchLAN(const Context& ctx, const std::string& batchID,
                                           const std::string& address, const config::Config& cfg,
                                           const protocol::DeviceInfo& target,
                                           const std::vector<uploadItem>& items) {
  HTTPClient client = newPinnedLANClient(io_, target.lan_cert_fp, Duration{0});
  internal::Deferred closeIdle([&client] { client.CloseIdleConnections(); });
  lanBatchOutcome out;

  if (items.size() == 1) {
    PushOutcome one = pushLANItem(ctx, address, client, cfg, target, items[0]);
    if (one.err) {
      out.remaining = items;
      out.err = one.err;
      return out;
    }
    out.result = one.result;
    out.result.Mode = "lan";
    out.result.BatchID = batchID;
    out.result.Count = 1;
    out.result.TargetName = TargetName(target);
    out.bytes = one.result.Bytes;
    return out;
  }

  // Items that upload their chunks in parallel by themselves go one after
  // another; the rest go a few at a time.
  std::vector<size_t> parallel;
  std::vector<size_t> sequential;
  for (size_t i = 0; i < items.size(); ++i) {
    if (lanChunkWorkers(items[i].kind, items[i].size) > 1 && items[i].openRange) {
      sequential.push_back(i);
    } else {
      parallel.push_back(i);
    }
  }
  std::vector<bool> delivered(items.size(), false);
  std::vector<PushResult> results(items.size());
  std::mutex mu;
  std::optional<Error> first;
  auto keep = [&first](const Error& err) {
    // A no-receipt outranks any other error: the batch must not be resent.
    if (!first || err.Is(ErrLANNoReceipt)) {
      first = err;
    }
  };

  if (!parallel.empty()) {
    auto derivedPair = WithCancel(ctx);
    Context derived = derivedPair.first;
    CancelFunc cancel = derivedPair.second;
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (;;) {
        if (!derived.Alive()) {
          return;
        }
        const size_t k = next.fetch_add(1);
        if (k >= parallel.size()) {
          return;
        }
        const size_t i = parallel[k];
        PushOutcome o = pushLANItem(derived, address, client, cfg, target, items[i]);
        std::lock_guard lock(mu);
        if (o.err) {
          keep(*o.err);
          cancel();
          return;
        }
        delivered[i] = true;
        results[i] = std::move(o.result);
      }
    };
    std::vector<std::thread> threads;
    const size_t n = std::min(parallel.size(), kLANParallelPushes);
    threads.reserve(n);
    for (size_t t = 0; t < n; ++t) {
      threads.emplace_back(worker);
    }
    for (auto& t : threads) {
      t.join();
    }
    cancel();
  }

  if (!first) {
    for (size_t i : sequential) {
      if (auto err = ctx.Err()) {
        first = *err;
        break;
      }
      PushOutcome o = pushLANItem(ctx, address, client, cfg, target, items[i]);
      if (o.err) {
        first = *o.err;
        break;
      }
      delivered[i] = true;
      results[i] = std::move(o.result);
    }
  }

  std::string transferID;
  for (size_t i = 0; i < items.size(); ++i) {
    if (delivered[i]) {
      out.bytes += results[i].Bytes;
      if (!results[i].TransferID.empty()) {
        transferID = results[i].TransferID;
      }
    } else {
      out.remaining.push_back(items[i]);
    }
  }
  if (!first && !out.remaining.empty()) {
    first = ctx.Err().value_or(ErrContextCanceled);
  }
  if (first) {
    out.err = first;
    return out;
  }
  out.result.Mode = "lan";
  out.result.TransferID = transferID;
  out.result.BatchID = batchID;
  out.result.Bytes = out.bytes;
  out.result.Count = static_cast<int>(items.size());
  out.result.TargetName = TargetName(target);
  return out;
}

PushOutcome senderEngine::routeWAN(const Context& ctx, const std::string& batchID,
                                   std::vector<uploadItem>& items, const config::Config& cfg,
                                   const protocol::DeviceInfo& target) {
  const int flags = config::Allowed(cfg, target.device_id);
  if (auto err = ctx.Err()) {
    return {{}, *err};
  }
  if (target.LANOnly || !SameChannel(cfg, getConfig(), target.device_id)) {
    return {{}, Error(std::string(messages::kChannelChanged))};
  }

  std::string reason;
  if ((flags & config::ChannelP2P) == 0) {
    reason = messages::kP2PNotEnabled;
  } else if (!target.online) {
    reason = messages::kPeerOffline;
  } else if (disableP2P) {
    reason = messages::kP2PDisabledHere;
  } else {
    for (auto& item : items) {
      if (item.task.State() != transfer::kCancelled) {
        item.task.Route("p2p");
      }
    }
    p2p::BatchOutcome sent = sendP2P(ctx, items, cfg, target);
    if (!sent.Err) {
      return {P2PPushResult(sent.Result, batchID, target), std::nullopt};
    }
    const Error& err = *sent.Err;
    if (err.Is(p2p::ErrDeliveryUnconfirmed)) {
      const int confirmed = std::max(sent.Result.Count, 0);
      if (static_cast<size_t>(confirmed) < items.size()) {
        items[static_cast<size_t>(confirmed)].task.Fail(FriendlyError(ErrLANNoReceipt), nullptr);
      }
      return {{}, ErrLANNoReceipt};
    }
    if (auto ctxErr = ctx.Err()) {
      return {{}, *ctxErr};
    }
    if (err.Is(transfer::ErrCancelled)) {
      return {{}, err};
    }
    if (routeRejected(err) || !Empty(sent.Result) || err.Is(p2p::ErrTransferInterrupted) ||
        err.Is(ErrContextCanceled)) {
      return {{}, directFailure(err)};
    }
    if (!TunnelSetupFailure(err)) {
      return {{}, directFailure(err)};
    }
    reason = p2p::FailureReason(err);
  }

  const config::Config fresh = getConfig();
  const bool relayAllowed = (flags & config::ChannelRelay) != 0 &&
                            SameChannel(cfg, fresh, target.device_id) &&
                            (config::Allowed(fresh, target.device_id) & config::ChannelRelay) != 0;
  if (!relayAllowed) {
    return {{}, Error(reason + std::string(messages::kNoRelaySuffix))};
  }
  for (auto& item : items) {
    item.task.Fallback(reason);
    item.task.Note(std::string(messages::kConnectingRelay));
  }
  return sendBatchRelay(ctx, batchID, items, cfg, target);
}

p2p::BatchOutcome senderEngine::sendP2P(const Context& ctx, const std::vector<uploadItem>& items,
                                        const config::Config& cfg,
                                        const protocol::DeviceInfo& target) {
  p2p::SendOptions o;
  o.Store = store;
  o.ServerURL = cfg.ServerURL;
  o.Token = cfg.Token;
  o.DeviceID = cfg.DeviceID;
  o.DeviceName = cfg.DeviceName;
  o.TargetID = target.device_id;
  o.Items.reserve(items.size());
  for (const auto& item : items) {
    p2p::SendItem si;
    si.Task = item.task;
    si.BatchID = item.batchID;
    si.BatchIndex = item.batchIndex;
    si.BatchTotal = item.batchTotal;
    si.Kind = item.kind;
    si.Filename = item.filename;
    si.MimeType = item.mimeType;
    si.Size = item.size;
    si.SyncSource = item.syncSource;
    si.Open = [ctx, open = item.openBody, task = item.task,
               peer = direct]() -> Result<std::unique_ptr<p2p::BodyReader>> {
      if (peer) {
        if (auto st = peer->check(); !st) {
          return Fail(st.error());
        }
      }
      if (!open) {
        return Fail("open upload stream: no body");
      }
      auto body = open();
      if (!body) {
        return Fail(body.error());
      }
      std::shared_ptr<ReadCloser> reader = std::move(*body);
      if (peer) {
        reader = std::make_shared<directReader>(std::move(reader), peer);
      }
      return std::unique_ptr<p2p::BodyReader>(std::make_unique<tunnelBody>(ctx, task, reader));
    };
    o.Items.push_back(std::move(si));
  }
  o.Client = p2pOfferClient.ControlClient();
  // The offer's status tells a direct send whether a failure is safe to
  // hand to the relay.
  o.Client.after = [](const Context& c, const std::string& url, int status) {
    if (directOfferStatus* offer = OfferStatusFrom(c);
        offer != nullptr && !url.ends_with("/relay/control")) {
      offer->code.store(status);
    }
  };
  if (direct) {
    o.SetupDeadline = direct->setupDeadline;
    direct->generationCopy.store(cfg.GroupGeneration);
    o.GroupGeneration = &direct->generationCopy;
    o.Permission = [peer = direct] { return peer->check(); };
  }
  if (P2PLogf) {
    o.Logf = P2PLogf;
  }
  // A sender given no STUN servers leaves the choice to the tunnel (its
  // built-in list, or MURVANE_STUN_SERVERS); an empty list passed on would
  // mean no STUN query at all, and so no public address to punch towards.
  if (!p2pSTUNServers.empty()) {
    o.STUNServers = p2pSTUNServers;
  }
  o.IncludeLoopback = p2pIncludeLoopback;
  o.PunchTimeout = p2pPunchTimeout;
  o.OfferTimeout = p2pOfferTimeout;
  return options_.SendBatch(ctx, o);
}

}  // namespace murvane::sender
