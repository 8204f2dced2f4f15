#include "sender/sender.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "p2p/errors.h"
#include "protocol/kinds.h"
#include "protocol/pairing.h"
#include "sender/api.h"
#include "sender/direct_send.h"
#include "sender/errors.h"
#include "sender/files.h"
#include "sender/internal.h"
#include "sender/kinds.h"
#include "sender/messages.h"
#include "sender/relay_upload.h"
#include "sender/route_rules.h"
#include "sender/sender_testing.h"
#include "sender/storage_grant.h"

namespace murvane::sender {

IoThread::IoThread() : guard_(boost::asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        // The thread may be detached (the last reference went on it): its
        // OpenSSL state goes before anything can wait for it.
        ReleaseThreadCryptoState();
        return;
      } catch (const std::exception& e) {
        Logf("sender io: unexpected exception: {}", e.what());
      }
    }
  });
}

IoThread::~IoThread() {
  guard_.reset();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last reference went on the I/O thread itself: it ends on its own
    // once its work is done.
    thread_.detach();
    return;
  }
  thread_.join();
}

namespace internal {

IoRunner::IoRunner(std::shared_ptr<IoThread> shared)
    : ioThread_(shared ? std::move(shared) : std::make_shared<IoThread>()), io_(ioThread_->io()) {}

}  // namespace internal

namespace {

// The label a task shows for its peer.
std::string PeerLabel(const protocol::DeviceInfo& target) {
  if (target.name.empty() || target.name == target.device_id) {
    return std::string(messages::kDeviceLabel);
  }
  return target.name;
}

// "clipboard_" + local date and time + ".png".
std::string DefaultImageName(Clock& clock) {
  time_t t = static_cast<time_t>(UnixSeconds(clock.Now()));
  struct tm local {};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "clipboard_%04d%02d%02d_%02d%02d%02d.png", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

// Readers over bytes held once for every stream opened on them.
void BytesReaders(uploadItem& item, std::shared_ptr<const std::string> data) {
  item.openBody = [data]() -> Result<std::unique_ptr<ReadCloser>> { return OpenBytes(data); };
  item.openRange = [data](int64_t offset, int64_t length) -> Result<std::unique_ptr<ReadCloser>> {
    return OpenBytes(data, static_cast<uint64_t>(std::max<int64_t>(offset, 0)),
                     static_cast<uint64_t>(std::max<int64_t>(length, 0)));
  };
}

}  // namespace

std::string generateBatchID(Clock& clock) {
  auto hex = RandomHex(6);
  if (!hex) {
    return "b_" + std::to_string(UnixNanos(clock.Now()));
  }
  return "b_" + *hex;
}

senderEngine::senderEngine(std::function<config::Config()> getConfigFn, config::Store* storePtr,
                           Options options)
    : IoRunner(options.Io),
      getConfig(std::move(getConfigFn)),
      store(storePtr),
      options_(std::move(options)) {
  registry_ = options_.Registry != nullptr ? options_.Registry : &transfer::DefaultRegistry();
  if (!options_.SendBatch) {
    options_.SendBatch = p2p::SendBatch;
  }
  net::ClientOptions relay;
  relay.io = &io_;
  relay.resolver = options_.Resolver;
  relay.dial_timeout = std::chrono::seconds(15);
  relay.tls_handshake_timeout = std::chrono::seconds(15);
  relay.response_header_timeout = std::chrono::seconds(60);
  relay.idle_timeout = std::chrono::seconds(90);
  relay.max_idle_total = 32;
  relay.max_idle_per_host = 16;
  relay.max_conns_per_host = 24;
  relay.keep_alive_period = std::chrono::seconds(30);
  // A relay chunk (512 KiB) goes out in one piece: each piece is a hand-over
  // from the I/O thread to the sending thread and back.
  relay.body_piece_bytes = 512 * 1024;
  net::TlsConfig relayTLS;
  relayTLS.roots = options_.RelayRoots;
  relayClient = HTTPClient(std::make_shared<net::DirectClient>(relay), relayTLS, Duration{0});

  net::ClientOptions offer;
  offer.io = &io_;
  offer.resolver = options_.Resolver;
  offer.dial_timeout = std::chrono::seconds(3);
  offer.tls_handshake_timeout = std::chrono::seconds(3);
  offer.response_header_timeout = std::chrono::seconds(4);
  offer.idle_timeout = std::chrono::seconds(60);
  offer.keep_alive_period = std::chrono::seconds(30);
  p2pOfferClient = HTTPClient(std::make_shared<net::DirectClient>(offer), relayTLS, Duration{0});

  lanProbeTimeout = kLANProbeTimeout;
  legacyRelay = std::make_shared<legacyRelayCache>();
}

senderEngine::~senderEngine() {
  // The clients go before the I/O thread that runs them (IoRunner, a base).
  relayClient = HTTPClient();
  p2pOfferClient = HTTPClient();
}

std::shared_ptr<Sender> New(std::function<config::Config()> getConfig, config::Store* store,
                            Options options) {
  return std::shared_ptr<Sender>(new senderEngine(std::move(getConfig), store, std::move(options)));
}

// Sender's constructor is private to senderEngine, so every Sender is one.
senderEngine& engineOf(Sender& s) { return static_cast<senderEngine&>(s); }

const senderEngine& engineOf(const Sender& s) { return static_cast<const senderEngine&>(s); }

std::shared_ptr<senderEngine> engineOf(const std::shared_ptr<Sender>& s) {
  return std::static_pointer_cast<senderEngine>(s);
}

void SetChannelForTesting(Sender& s, senderEngine::ChannelFunc channel) {
  engineOf(s).channelForTesting_ = std::move(channel);
}

void SetLANProbeTimeoutForTesting(Sender& s, Duration d) { engineOf(s).lanProbeTimeout = d; }

void SetRelayForTesting(Sender& s, senderEngine::RelayFunc relay) {
  engineOf(s).relayForTesting_ = std::move(relay);
}

void SetLANRecoveryForTesting(Sender& s, senderEngine::LANRecoveryFunc recovery) {
  engineOf(s).lanRecovery = std::move(recovery);
}

void SetLANTimingsForTesting(Sender& s, const lanRecoveryTimings& t) {
  engineOf(s).lanTimings_ = t;
}

Result<std::string> senderEngine::newBatchID(const Context& ctx,
                                             const protocol::DeviceInfo& target) {
  std::string id = generateBatchID(ctx.clock());
  // A grant serves exactly one batch: the one claimed here.
  if (storage && !storage->claim(id, target)) {
    return Fail(ErrStorageGrantInvalid);
  }
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  return id;
}

PushOutcome senderEngine::SendText(const Context& ctx, const protocol::DeviceInfo& target,
                                   const std::string& text, const std::string& syncSource) {
  if (text.empty()) {
    return {{}, Error(std::string(messages::kEmptyText))};
  }
  auto batchID = newBatchID(ctx, target);
  if (!batchID) {
    return {{}, batchID.error()};
  }
  uploadItem item;
  item.batchID = *batchID;
  item.batchIndex = 0;
  item.batchTotal = 1;
  item.kind = "text";
  item.filename = "clipboard.txt";
  item.mimeType = "text/plain; charset=utf-8";
  item.size = static_cast<int64_t>(text.size());
  item.syncSource = protocol::NormalizeSyncSource(syncSource);
  BytesReaders(item, std::make_shared<const std::string>(text));
  // Shared text goes into the history, but never pairing material.
  if (syncSource == "share" && !protocol::ContainsPairingMaterial(text, getConfig().Token)) {
    item.historyText = text;
  }
  std::vector<uploadItem> items;
  items.push_back(std::move(item));
  return sendBatch(ctx, *batchID, std::move(items), target);
}

PushOutcome senderEngine::SendImageBytes(const Context& ctx, const protocol::DeviceInfo& target,
                                         const std::string& filename, std::string data,
                                         const std::string& syncSource) {
  if (data.empty()) {
    return {{}, Error(std::string(messages::kEmptyImage))};
  }
  std::string name = TrimSpace(filename).empty() ? DefaultImageName(ctx.clock()) : filename;
  auto batchID = newBatchID(ctx, target);
  if (!batchID) {
    return {{}, batchID.error()};
  }
  uploadItem item;
  item.batchID = *batchID;
  item.batchIndex = 0;
  item.batchTotal = 1;
  item.kind = "image";
  item.filename = name;
  item.mimeType = "image/png";
  item.size = static_cast<int64_t>(data.size());
  item.syncSource = protocol::NormalizeSyncSource(syncSource);
  BytesReaders(item, std::make_shared<const std::string>(std::move(data)));
  std::vector<uploadItem> items;
  items.push_back(std::move(item));
  return sendBatch(ctx, *batchID, std::move(items), target);
}

PushOutcome senderEngine::SendFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                    const std::vector<std::string>& paths,
                                    const std::string& syncSource) {
  auto expanded = ExpandFilePaths(paths);
  if (!expanded) {
    return {{}, expanded.error()};
  }
  return sendFilesWithIdentity(ctx, target, *expanded, syncSource, std::nullopt);
}

PushOutcome senderEngine::SendRegularFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                           const std::vector<std::string>& paths,
                                           const std::string& syncSource) {
  return sendFilesWithIdentity(ctx, target, paths, syncSource, std::nullopt);
}

PushOutcome senderEngine::SendSelectedFiles(
    const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
    const std::string& syncSource,
    const std::vector<std::optional<clipboard::FileStatus>>& identities) {
  if (paths.size() != identities.size()) {
    return {{}, Error(std::string(messages::kSelectionChanged))};
  }
  return sendFilesWithIdentity(ctx, target, paths, syncSource, identities);
}

PushOutcome senderEngine::sendFilesWithIdentity(
    const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
    const std::string& syncSource,
    const std::optional<std::vector<std::optional<clipboard::FileStatus>>>& identities) {
  // Only a selection proves which files the user meant; a special sender
  // sends nothing without one.
  if (!identities && storage) {
    return {{}, ErrStorageGrantInvalid};
  }
  if (!identities && direct) {
    return {{}, ErrDirectChanged};
  }
  if (paths.empty()) {
    return {{}, Error(std::string(messages::kNoFiles))};
  }
  auto batchID = newBatchID(ctx, target);
  if (!batchID) {
    return {{}, batchID.error()};
  }
  const std::string source = protocol::NormalizeSyncSource(syncSource);
  std::vector<uploadItem> items;
  items.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    std::optional<clipboard::FileStatus> picked;
    if (identities) {
      if (i >= identities->size() || !(*identities)[i] || !S_ISREG((*identities)[i]->mode)) {
        return {{}, Error(std::string(messages::kInvalidSelection))};
      }
      picked = (*identities)[i];
    }
    auto info = relaySourceInfo(path);
    if (!info) {
      return {{},
              Error::WithCause(std::string(messages::kCannotRead) + " " + BaseName(path) + ": " +
                                   info.error().message(),
                               info.error())};
    }
    if (picked && !clipboard::SameFile(*info, *picked)) {
      return {{}, Error(std::string(messages::kSourceReplaced))};
    }
    if (!S_ISREG(info->mode)) {
      return {{}, Error(std::string(messages::kNotRegular))};
    }
    uploadItem item;
    item.batchID = *batchID;
    item.batchIndex = static_cast<int64_t>(i);
    item.batchTotal = static_cast<int64_t>(paths.size());
    item.filename = BaseName(path);
    auto [kind, mime] = DetectKindAndMime(item.filename);
    item.kind = kind;
    item.mimeType = mime;
    item.size = static_cast<int64_t>(info->size);
    item.source = *info;
    item.sourcePath = path;
    item.syncSource = source;
    item.openBody = [path, picked]() -> Result<std::unique_ptr<ReadCloser>> {
      auto f = openSelectedFile(path, picked);
      if (!f) {
        return Fail(WithFilePathIdentity(f.error()));
      }
      return std::unique_ptr<ReadCloser>(std::make_unique<bufferedFileCloser>(std::move(*f)));
    };
    item.openRange = [path, picked](int64_t offset,
                                    int64_t length) -> Result<std::unique_ptr<ReadCloser>> {
      auto f = openSelectedFile(path, picked);
      if (!f) {
        return Fail(WithFilePathIdentity(f.error()));
      }
      return std::unique_ptr<ReadCloser>(
          std::make_unique<sectionFileCloser>(std::move(*f), offset, length));
    };
    items.push_back(std::move(item));
  }
  return sendBatch(ctx, *batchID, std::move(items), target);
}

PushOutcome senderEngine::runChannel(const Context& ctx, const std::string& batchID,
                                     std::vector<uploadItem>& items, protocol::DeviceInfo& target) {
  if (channelForTesting_) {
    return channelForTesting_(ctx, batchID, items, target);
  }
  if (direct) {
    PushOutcome out = sendDirect(ctx, batchID, items, getConfig(), target);
    p2pOfferClient.CloseIdleConnections();
    return out;
  }
  if (storage) {
    PushOutcome out = sendBatchRelay(ctx, batchID, items, getConfig(), target);
    relayClient.CloseIdleConnections();
    return out;
  }
  const protocol::DeviceInfo given = target;
  PushOutcome out = routeBatch(ctx, batchID, items, target);
  // A peer whose route refused the LAN may agree once the routes are
  // exchanged again: what is left goes once more, with the route as given.
  if (store != nullptr && ctx.Alive() && out.err && routeRejected(*out.err) &&
      !out.err->Is(p2p::ErrRouteDisabled)) {
    out = retryRoute(ctx, batchID, items, given);
  }
  return out;
}

PushOutcome senderEngine::sendBatch(const Context& ctx, const std::string& batchID,
                                    std::vector<uploadItem> items, protocol::DeviceInfo target) {
  config::Config cfg = getConfig();
  if (storage && !storage->valid(batchID, cfg, target)) {
    return {{}, ErrStorageGrantInvalid};
  }
  if (direct) {
    if (!direct->allowed(cfg) || target.LANOnly || target.device_id != direct->target) {
      return {{}, ErrDirectChanged};
    }
    if (!target.online) {
      return {{}, p2p::ErrTargetOffline};
    }
  }
  if (target.device_id == cfg.DeviceID) {
    return {{}, Error(std::string(messages::kSelfTarget))};
  }
  // The before-batch check of a storage sender runs with the first item's
  // permit in hand; a refused permit is left for the push to report.
  if (storage && storage->beforeBatch && !items.empty()) {
    auto permit = authorizeStorage(ctx, storage->onlineOnly, cfg, target, items[0]);
    if (permit) {
      items[0].permit = *permit;
      if (auto st = storage->beforeBatch(ctx); !st) {
        relayClient.CloseIdleConnections();
        return {{}, st.error()};
      }
    } else {
      items[0].permitErr = permit.error();
    }
  }

  const std::string label = PeerLabel(target);
  for (auto& item : items) {
    item.task = registry_->BeginForPeer(batchID, item.batchIndex, item.batchTotal, item.filename,
                                        label, item.size, true, target.device_id, cfg.DeviceID);
    if (OnTask) {
      OnTask(item.task, item.kind, item.sourcePath);
    }
  }

  PushOutcome sent = runChannel(ctx, batchID, items, target);

  // Every task ends settled: what the channel left running is failed or
  // finished here.
  int cancelled = 0;
  const std::string note = FriendlyError(sent.err);
  for (auto& item : items) {
    std::string state = item.task.State();
    if (state == transfer::kDone || state == transfer::kFailed) {
      continue;
    }
    if (state == transfer::kCancelled) {
      ++cancelled;
      continue;
    }
    if (sent.err) {
      std::function<void()> retry;
      if (plain()) {
        // The retry runs under the root context and keeps this sender alive
        // until it is over, so one near exit ends with the root's cancel.
        uploadItem again = item;
        again.task = {};
        retry = [self = engineOf(shared_from_this()), batchID, again = std::move(again), target] {
          std::vector<uploadItem> one;
          one.push_back(again);
          (void)self->sendBatch(self->options_.Root, batchID, std::move(one), target);
        };
      }
      item.task.Fail(note, std::move(retry));
    } else {
      transfer::Receipt receipt;
      receipt.HistoryText = item.historyText;
      item.task.FinishUpload(receipt);
    }
  }
  if (!items.empty() && cancelled == static_cast<int>(items.size())) {
    return {{}, transfer::ErrCancelled};
  }
  sent.result.Count = std::max(0, sent.result.Count - cancelled);
  return sent;
}

}  // namespace murvane::sender
