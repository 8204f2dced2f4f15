// Sender: the one engine through which this PC sends content to another
// device.
//
// It turns a send request (a text, the bytes of an image, or files) into a
// batch of items under one batch id, registers one transfer task per item,
// hands the batch to the channel step and settles every task when that
// returns: no task is left running when a send returns. A failed item of a
// plain sender can be retried from the task list; the retry runs under the
// root context given to New and keeps the Sender alive while it runs.
//
// The channel step of a plain sender is the route choice (routeBatch): the
// LAN first (pushes to the peer's pinned address, multipart above 8 MiB),
// what the LAN did not deliver to the tunnel, the relay only when the tunnel
// could not be set up and the route allows it. A batch refused by the
// peer's route is routed once more after the routes were exchanged (with a
// store). An item whose delivery was not confirmed after its whole body went
// out is never sent again by another route: the peer may hold it.
//
// Its HTTP clients share one io_context that the Sender runs: relayClient
// for the server's interface, p2pOfferClient for tunnel offers, and the
// pinned LAN clients it makes per peer. The tunnel is a function value in
// the options (p2p::SendBatch unless they name another).
//
//   auto s = sender::New([&] { return store.Network(); }, &store, {.Root = root});
//   auto sent = s->SendSelectedFiles(ctx, target, paths, "share", identities);
//   if (sent.err) notify(sender::FriendlyError(sent.err));
#pragma once

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clipboard/file_approval.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "p2p/send.h"
#include "protocol/records.h"
#include "sender/http_client.h"
#include "sender/lan_probe.h"
#include "sender/lan_timings.h"
#include "sender/readers.h"
#include "sender/tracked_types.h"
#include "transfer/task.h"

namespace murvane::sender {

// The outcome of a send, in this order.
struct PushResult {
  bool peerConfirmed = false;  // the receiver itself confirmed delivery
  std::string Mode{};          // "lan", "p2p", or the relay's mode
  std::string TransferID{};
  std::string BatchID{};
  int64_t Bytes = 0;  // payload bytes delivered
  int Count = 0;      // items delivered
  std::string TargetName{};
};

// A send's result and, when it failed, its error: a failed send may still
// say how far it got.
struct PushOutcome {
  PushResult result{};
  std::optional<Error> err{};
  [[nodiscard]] bool ok() const { return !err.has_value(); }
};

using OpenBodyFunc = std::function<Result<std::unique_ptr<ReadCloser>>()>;
using OpenRangeFunc = std::function<Result<std::unique_ptr<ReadCloser>>(int64_t, int64_t)>;

// One item of a batch. openBody and openRange may be called any number of
// times from any thread; each call gives an independent stream.
struct uploadItem {
  std::string historyText{};  // kept in the history when the item succeeds
  std::string permit{};       // storage permit
  std::optional<Error> permitErr{};
  bool onlineOnly = false;
  transfer::Task task{};
  std::optional<clipboard::FileStatus> source{};  // the source file at selection
  std::string sourcePath{};
  std::string batchID{};
  int64_t batchIndex = 0;
  int64_t batchTotal = 0;
  std::string kind{};  // "text", "image", "video" or "file"
  std::string filename{};
  std::string mimeType{};
  int64_t size = 0;
  std::string syncSource{};
  OpenBodyFunc openBody{};
  OpenRangeFunc openRange{};

  // Runs one push of this item under its task: passed over (a batch of two
  // or more) or ErrCancelled (a single item) when the task is cancelled
  // before or after; otherwise on the route label, bound to the task (its
  // cancel cancels the push), with the task's control state reported to
  // controlURL (when not empty) until it returns, after any pause. A
  // success finishes the task; ErrLANNoReceipt fails it; any other error
  // leaves it to the caller, which may try another route.
  [[nodiscard]] PushOutcome controlled(const Context& ctx, const HTTPClient& client,
                                       const std::string& controlURL, const std::string& token,
                                       const std::string& route,
                                       const std::function<PushOutcome(const Context&)>& run) const;
};

// What the LAN stage of a batch did: its result when it delivered all, the
// bytes it delivered, the items it did not deliver (in batch order) and its
// error.
struct lanBatchOutcome {
  PushResult result{};
  int64_t bytes = 0;
  std::vector<uploadItem> remaining{};
  std::optional<Error> err{};
};

// A LAN address that answered as the device, with a client pinned to it.
struct liveLANProbe {
  std::string addr{};
  HTTPClient client{};
  std::optional<bool> pull{};  // the peer's "clipboard_pull_supported"
};
struct pinnedLANProbe {
  std::string addr{};
  HTTPClient client{};
};

// What the relay server says of a device (ResolvePresence).
struct Presence {
  bool Online = false;
  std::string Fingerprint{};  // the LAN certificate fingerprint it holds; may be empty
};

// Parts that later steps of the subsystem fill in.
struct storageGrant;
struct directPeer;
class legacyRelayCache;
struct lanRecoverySession;
struct multipartRoute;
class windowsLANSession;
struct lanRejoin;
struct receiptEndpoint;
struct lanGapStatus;
struct lanInspection;

class IoThread;

struct Options {
  // The process's root context: the parent of retries.
  Context Root = Context::Background();
  // The tunnel; empty: p2p::SendBatch.
  p2p::SendBatchFunc SendBatch{};
  // The task registry; nullptr: transfer::DefaultRegistry().
  transfer::Registry* Registry = nullptr;
  // Trust anchors of a private relay server (nullptr: the system's), and a
  // resolver for tests (nullptr: the system's).
  std::shared_ptr<const net::RootStore> RelayRoots{};
  std::shared_ptr<net::Resolver> Resolver{};
  // The I/O thread to run the sender's clients on, shared with other
  // senders (a throw-away probe sender need not start a thread of its own);
  // nullptr: a thread of the sender's own.
  std::shared_ptr<IoThread> Io{};
};

// An io_context run on a thread of its own, until the last sender holding it
// has gone.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  [[nodiscard]] boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

namespace internal {
// Holds the Sender's I/O thread; a base of Sender so that the thread
// outlives every client on it.
class IoRunner {
 public:
  explicit IoRunner(std::shared_ptr<IoThread> shared);
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

 protected:
  std::shared_ptr<IoThread> ioThread_;
  boost::asio::io_context& io_;
};
}  // namespace internal

class Sender : private internal::IoRunner, public std::enable_shared_from_this<Sender> {
 public:
  // The channel step of a batch (the route choice of a plain sender).
  using ChannelFunc =
      std::function<PushOutcome(const Context&, const std::string& batchID,
                                std::vector<uploadItem>& items, protocol::DeviceInfo& target)>;
  // The relay stage of a batch (sendBatchRelay).
  using RelayFunc = std::function<PushOutcome(
      const Context&, const std::string& batchID, std::vector<uploadItem>& items,
      const config::Config& cfg, const protocol::DeviceInfo& target)>;
  using LANRecoveryFunc = std::function<Result<std::shared_ptr<lanRecoverySession>>(
      const config::Config&, const protocol::DeviceInfo&, const uploadItem&)>;

  // Set by the application, before the first send.
  std::function<std::shared_ptr<Sender>(const Context&)> OnDirectUnavailable;
  std::function<void(const std::string&)> P2PLogf;
  std::function<void(const transfer::Task&, const std::string& kind, const std::string& sourcePath)>
      OnTask;

  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sending.
  [[nodiscard]] PushOutcome SendText(const Context& ctx, const protocol::DeviceInfo& target,
                                     const std::string& text, const std::string& syncSource);
  [[nodiscard]] PushOutcome SendImageBytes(const Context& ctx, const protocol::DeviceInfo& target,
                                           const std::string& filename, std::string data,
                                           const std::string& syncSource);
  [[nodiscard]] PushOutcome SendFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                      const std::vector<std::string>& paths,
                                      const std::string& syncSource);
  [[nodiscard]] PushOutcome SendRegularFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                             const std::vector<std::string>& paths,
                                             const std::string& syncSource);
  [[nodiscard]] PushOutcome SendSelectedFiles(
      const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
      const std::string& syncSource,
      const std::vector<std::optional<clipboard::FileStatus>>& identities);

  // The relay server's interface (on relayClient).
  [[nodiscard]] Result<std::vector<protocol::DeviceInfo>> FetchDevices(const Context& ctx);
  [[nodiscard]] Result<protocol::ServerConfigResponse> GetServerConfig(const Context& ctx);
  [[nodiscard]] Result<protocol::ServerConfigResponse> UpdateServerConfig(const Context& ctx,
                                                                          int64_t maxOfflineMB,
                                                                          int64_t ttlSeconds);

  // LAN probing (sender/lan_probe.h).
  [[nodiscard]] bool LANReachable(const Context& ctx, const protocol::DeviceInfo& device);
  [[nodiscard]] std::string RecheckLAN(const Context& ctx, const protocol::DeviceInfo& device);
  [[nodiscard]] lanProbeResult probeLANDetails(const Context& ctx, bool requireID,
                                               const protocol::DeviceInfo& device);

  // The steps under the public operations, for the rest of the subsystem.
  [[nodiscard]] PushOutcome sendFilesWithIdentity(
      const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
      const std::string& syncSource,
      const std::optional<std::vector<std::optional<clipboard::FileStatus>>>& identities);
  [[nodiscard]] PushOutcome sendBatch(const Context& ctx, const std::string& batchID,
                                      std::vector<uploadItem> items, protocol::DeviceInfo target);
  [[nodiscard]] Result<std::string> newBatchID(const Context& ctx,
                                               const protocol::DeviceInfo& target);

  // Pushes (sender/push.cpp, sender/multipart.cpp). The client is the
  // pinned LAN client (upload form) or a client on a LAN upload transport.
  //
  // One request: Content-Length 0 for an empty item, the size when known,
  // chunked when not; the body through the task's progress reader; the
  // transfer headers; the reply judged by doDelivery.
  [[nodiscard]] PushOutcome doPush(const Context& ctx, const std::string& url,
                                   const HTTPClient& client, bool lan, const config::Config& cfg,
                                   const protocol::DeviceInfo& target, const uploadItem& item);
  // One item to a LAN peer at addr under its task: one request, or a
  // multipart upload for an item above 8 MiB that can be opened by range.
  [[nodiscard]] PushOutcome pushLANItem(const Context& ctx, const std::string& addr,
                                        const HTTPClient& client, const config::Config& cfg,
                                        const protocol::DeviceInfo& target, const uploadItem& item);
  // The LAN multipart upload with up to workers chunks at once (4 when
  // below 1); one request when the receiver knows no multipart endpoints.
  [[nodiscard]] PushOutcome pushLANMultipart(const Context& ctx, const std::string& addr,
                                             const HTTPClient& client, int workers,
                                             const config::Config& cfg,
                                             const protocol::DeviceInfo& target,
                                             const uploadItem& item);
  // One chunk PUT: bytes [offset, offset + length) of the item, no transfer
  // headers; the task's progress grows by length on a 200.
  [[nodiscard]] Status uploadMultipartChunkWithClient(const Context& ctx, const HTTPClient& client,
                                                      const std::string& token,
                                                      const std::string& url, int64_t offset,
                                                      const uploadItem& item, int64_t length);

  // The route choice of a plain sender (sender/route.cpp): LAN first, what
  // LAN did not deliver to the tunnel, the relay only when the tunnel could
  // not be set up and the route still allows it.
  [[nodiscard]] PushOutcome routeBatch(const Context& ctx, const std::string& batchID,
                                       std::vector<uploadItem>& items,
                                       protocol::DeviceInfo& target);
  [[nodiscard]] lanBatchOutcome sendBatchLAN(const Context& ctx, const std::string& batchID,
                                             const std::string& address, const config::Config& cfg,
                                             const protocol::DeviceInfo& target,
                                             const std::vector<uploadItem>& items);
  [[nodiscard]] PushOutcome routeWAN(const Context& ctx, const std::string& batchID,
                                     std::vector<uploadItem>& items, const config::Config& cfg,
                                     const protocol::DeviceInfo& target);
  // The hand-off to the tunnel.
  [[nodiscard]] p2p::BatchOutcome sendP2P(const Context& ctx, const std::vector<uploadItem>& items,
                                          const config::Config& cfg,
                                          const protocol::DeviceInfo& target);
  // The relay stage: the items through the relay server, up to 4 at once,
  // their outcomes folded into one.
  [[nodiscard]] PushOutcome sendBatchRelay(const Context& ctx, const std::string& batchID,
                                           std::vector<uploadItem>& items,
                                           const config::Config& cfg,
                                           const protocol::DeviceInfo& target);

  // Relay sends (sender/relay_push.cpp, relay_upload.cpp, storage_grant.cpp,
  // direct_send.cpp). One relay item: the storage upload with a grant, the
  // chunked relay upload for a file to an online target, else the legacy
  // push (one request, or the relay multipart for a large item).
  [[nodiscard]] PushOutcome pushRelayItem(const Context& ctx, int threads,
                                          const config::Config& cfg,
                                          const protocol::DeviceInfo& target,
                                          const uploadItem& item);
  [[nodiscard]] PushOutcome pushRelayLegacy(const Context& ctx, int threads,
                                            const config::Config& cfg,
                                            const protocol::DeviceInfo& target,
                                            const uploadItem& item);
  [[nodiscard]] PushOutcome pushMultipart(const Context& ctx, int workers,
                                          const config::Config& cfg,
                                          const protocol::DeviceInfo& target,
                                          const uploadItem& item);
  [[nodiscard]] PushOutcome pushStorage(const Context& ctx, int workers, const config::Config& cfg,
                                        const protocol::DeviceInfo& target, uploadItem item);
  [[nodiscard]] Result<std::string> authorizeStorage(const Context& ctx, bool online,
                                                     const config::Config& cfg,
                                                     const protocol::DeviceInfo& target,
                                                     const uploadItem& item);
  [[nodiscard]] Status checkNegotiatedRelay(const Context& ctx, const uploadItem& item);
  [[nodiscard]] PushOutcome sendDirect(const Context& ctx, const std::string& batchID,
                                       std::vector<uploadItem>& items, const config::Config& cfg,
                                       const protocol::DeviceInfo& target);
  [[nodiscard]] PushOutcome offerStorage(const Context& ctx, const std::string& batchID,
                                         std::vector<uploadItem>& items,
                                         const protocol::DeviceInfo& target, const Error& cause);

  // Presence (sender/presence.cpp): what the server's device list says of
  // id, checked against the pin and the stored route fingerprint.
  [[nodiscard]] Result<Presence> ResolvePresence(const Context& ctx, const std::string& id,
                                                 const std::string& pin);
  [[nodiscard]] Result<bool> CheckPresence(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<bool> CheckPinnedPresence(const Context& ctx, const std::string& id,
                                                 const std::string& pin);
  void CloseIdleConnections() const { relayClient.CloseIdleConnections(); }

  // Hooks of special senders, installed before the first send, without a
  // lock (sender/presence.cpp): the storage grant's upload guard and
  // before-batch check, the direct sender's online fallback.
  void GuardRelayUpload(std::function<Result<bool>(const Context&, bool online)> beforeUpload,
                        std::function<void(int64_t batchIndex)> permitFailure,
                        std::function<void(const std::string&, const std::string&, MonoTime,
                                           const std::optional<Error>&)>
                            trace,
                        std::function<void()> bodyEvent);
  void CheckBeforeRelayBatch(std::function<Status(const Context&)> check);
  void UseOnlineFallback(std::function<std::shared_ptr<Sender>(const Context&)> fallback);
  // Lets a storage sender's items use the chunked relay upload.
  void EnableOnlineRelay();
  // The end of a direct sender's tunnel set-up.
  void SetDirectSetupDeadline(MonoTime deadline);

  [[nodiscard]] const std::shared_ptr<storageGrant>& Grant() const { return storage; }
  [[nodiscard]] const std::shared_ptr<directPeer>& DirectPeer() const { return direct; }
  [[nodiscard]] const std::shared_ptr<legacyRelayCache>& LegacyRelay() const { return legacyRelay; }
  [[nodiscard]] const Context& Root() const { return options_.Root; }
  [[nodiscard]] config::Config Snapshot() const { return getConfig(); }

  // LAN routes (sender/route_sync.cpp). None of the probes reports an
  // error: nothing answered is an empty address.
  //
  // The periodic sweep: probes every peer but this device, hidden ones and
  // ones without an id, and exchanges route policies with those that
  // answer; the peers whose exchange succeeded, each with the one address
  // that answered.
  [[nodiscard]] std::vector<protocol::DeviceInfo> SyncLANRoutes(
      const Context& ctx, const std::vector<protocol::DeviceInfo>& peers);
  // Probes device (adjusted in place from its stored route) under cfg.
  [[nodiscard]] std::string probeRoute(const Context& ctx, protocol::DeviceInfo& device,
                                       const config::Config& cfg);
  // The policy exchange with the peer at addr; true once the merged policy
  // is in force.
  [[nodiscard]] bool exchangeRoute(const Context& ctx, const std::string& addr,
                                   const config::Config& cfg, const protocol::DeviceInfo& device);
  // The LAN address for a batch (or empty), with the route brought up to
  // date: by the LAN exchange, else by the server's route sync (800 ms).
  [[nodiscard]] std::string prepareRoute(const Context& ctx, protocol::DeviceInfo& device,
                                         const config::Config& cfg);
  // Routes what is left of a batch again: done items count, failed and
  // cancelled ones are left out.
  [[nodiscard]] PushOutcome retryRoute(const Context& ctx, const std::string& batchID,
                                       const std::vector<uploadItem>& items,
                                       protocol::DeviceInfo device);
  // For live clipboard requests and the phone pull: a LAN address of the
  // device that answered within 1 s, with a pinned client without a
  // whole-request limit (live) or with a 12 s one (pinned).
  [[nodiscard]] liveLANProbe ProbeLiveLAN(const Context& ctx, const config::Config& cfg,
                                          const protocol::DeviceInfo& device);
  [[nodiscard]] pinnedLANProbe ProbePinnedLAN(const Context& ctx, const config::Config& cfg,
                                              const protocol::DeviceInfo& device);

  // Tracked LAN sends (sender/lan_tracked.cpp): the files of a batch, in
  // index order, each proven delivered by the receiver's receipt before the
  // next goes; the first item that cannot be proven stops the batch. files
  // may be the whole batch or its tail; total is the whole batch's size.
  // record hears each item's state. A failed send keeps what it delivered
  // in its result.
  [[nodiscard]] PushOutcome SendTrackedLAN(const Context& ctx, const protocol::DeviceInfo& peer,
                                           const std::string& batchID, int64_t total,
                                           const std::vector<TrackedFile>& files,
                                           const LANRecordFunc& record);
  [[nodiscard]] PushOutcome SendTrackedLANWithCancel(const Context& ctx,
                                                     const protocol::DeviceInfo& peer,
                                                     const std::string& batchID, int64_t total,
                                                     const std::vector<TrackedFile>& files,
                                                     const LANRecordFunc& record,
                                                     const LANBatchHooks& hooks);

  // The receipt endpoint of a peer (sender/receipt.h), and whether the peer
  // keeps receipts (SupportsLANReceipts) or, with needGap, also gaps.
  [[nodiscard]] Result<receiptEndpoint> receiptPeer(const Context& ctx,
                                                    const protocol::DeviceInfo& peer);
  [[nodiscard]] Result<bool> SupportsLANRecovery(const Context& ctx,
                                                 const protocol::DeviceInfo& peer, bool needGap);
  [[nodiscard]] Result<bool> SupportsLANReceipts(const Context& ctx,
                                                 const protocol::DeviceInfo& peer);

  // Receipt queries (sender/receipt_query.cpp): what the receiver's receipt
  // book says of one item. Every reply that is not exactly one of the
  // accepted shapes is ErrLANNoReceipt.
  [[nodiscard]] LANReceiptAnswer CheckLANReceipt(const Context& ctx,
                                                 const protocol::DeviceInfo& peer,
                                                 const std::string& batchID, int64_t index,
                                                 int64_t total, int64_t size,
                                                 const std::string& digest);
  [[nodiscard]] LANReceiptAnswer InspectLANReceipt(const Context& ctx,
                                                   const protocol::DeviceInfo& peer,
                                                   const std::string& batchID, int64_t index,
                                                   int64_t total, int64_t size,
                                                   const std::string& digest);
  // Also whether the receiver reports the batch cancelled.
  [[nodiscard]] LANReceiptAnswer LANReceiptStatus(const Context& ctx,
                                                  const protocol::DeviceInfo& peer,
                                                  const std::string& batchID, int64_t index,
                                                  int64_t total, int64_t size,
                                                  const std::string& digest);
  // Nothing when the batch may go on after this item.
  [[nodiscard]] Status RecheckLANBatch(const Context& ctx, const protocol::DeviceInfo& peer,
                                       const std::string& batchID, int64_t index, int64_t total,
                                       int64_t size, const std::string& digest);
  [[nodiscard]] lanInspection inspectLANReceipt(const Context& ctx,
                                                const protocol::DeviceInfo& peer,
                                                const std::string& batchID, int64_t index,
                                                int64_t total, int64_t size,
                                                const std::string& digest, lanGapStatus* status);

  // LAN recovery (sender/lan_recovery.cpp, sender/lan_rejoin.cpp).
  //
  // Turns a plain sender made from a configuration source alone into the
  // LAN-only sender with recovery: its configurations carry no server
  // address, and every LAN upload goes through a recovery session. Does
  // nothing for any other sender or when recovery is already on.
  void EnableLANRecovery();
  // The rediscovery of the peer's addresses that gaps, the wait for the
  // next item and the rejoin use; without one, tracked batches use none.
  void SetLANRediscovery(std::function<std::vector<protocol::DeviceInfo>(const Context&)> find);
  // The recovery session of one item to peer under cfg; an item with a
  // path has its source pinned.
  [[nodiscard]] Result<std::shared_ptr<windowsLANSession>> beginLANRecovery(
      const config::Config& cfg, const protocol::DeviceInfo& peer, const uploadItem& item);
  [[nodiscard]] const lanRecoveryTimings& lanTimings() const { return lanTimings_; }
  void SetLANTimingsForTesting(const lanRecoveryTimings& t) { lanTimings_ = t; }

  [[nodiscard]] const HTTPClient& RelayClient() const { return relayClient; }
  [[nodiscard]] const HTTPClient& P2POfferClient() const { return p2pOfferClient; }
  [[nodiscard]] const p2p::SendBatchFunc& Tunnel() const { return options_.SendBatch; }
  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  // The I/O thread, for other senders to share (Options::Io).
  [[nodiscard]] const std::shared_ptr<IoThread>& ioThread() const { return ioThread_; }
  [[nodiscard]] transfer::Registry& registry() const { return *registry_; }

  // Test seams: the channel step in place of routeBatch, and the probe
  // budget.
  void SetChannelForTesting(ChannelFunc channel) { channelForTesting_ = std::move(channel); }
  void SetLANProbeTimeoutForTesting(Duration d) { lanProbeTimeout = d; }
  // The relay stage in place of sendBatchRelay, and a LAN recovery starter.
  void SetRelayForTesting(RelayFunc relay) { relayForTesting_ = std::move(relay); }
  void SetLANRecoveryForTesting(LANRecoveryFunc recovery) { lanRecovery = std::move(recovery); }

 private:
  friend struct receiptEndpoint;
  friend class windowsLANSession;
  friend struct lanRejoin;
  friend std::shared_ptr<Sender> New(std::function<config::Config()> getConfig,
                                     config::Store* store, Options options);
  friend std::shared_ptr<Sender> NewStorageSender(std::function<config::Config()> source,
                                                  const std::string& target,
                                                  const config::Config& cfg, Options options);
  friend std::shared_ptr<Sender> NewDirectSender(config::Store* store, const std::string& target,
                                                 std::vector<std::string> stunServers,
                                                 bool includeLoopback, const config::Config& cfg,
                                                 Options options);
  friend std::shared_ptr<Sender> NewPresenceClient(const config::Config& cfg, Options options);
  Sender(std::function<config::Config()> getConfig, config::Store* store, Options options);

  [[nodiscard]] PushOutcome runChannel(const Context& ctx, const std::string& batchID,
                                       std::vector<uploadItem>& items,
                                       protocol::DeviceInfo& target);
  [[nodiscard]] bool plain() const { return storage == nullptr && direct == nullptr; }
  // The LAN probe under a given configuration and per-address budget.
  [[nodiscard]] lanProbeResult probeLAN(const Context& ctx, bool requireID,
                                        const protocol::DeviceInfo& device,
                                        const config::Config& cfg, Duration timeout);
  // The multipart flow of both columns: init, chunks, complete.
  [[nodiscard]] PushOutcome multipartUpload(const Context& ctx, const multipartRoute& route,
                                            const config::Config& cfg,
                                            const protocol::DeviceInfo& target,
                                            const uploadItem& item);
  // The LAN multipart upload after the recovery session was made.
  [[nodiscard]] PushOutcome lanMultipartUpload(const Context& ctx, const std::string& addr,
                                               const HTTPClient& client, int workers,
                                               const config::Config& cfg,
                                               const protocol::DeviceInfo& target,
                                               const uploadItem& item, lanRecoverySession* session);

  std::function<config::Config()> getConfig;
  config::Store* store = nullptr;
  std::shared_ptr<storageGrant> storage;
  std::shared_ptr<directPeer> direct;
  HTTPClient relayClient;
  std::shared_ptr<legacyRelayCache> legacyRelay;
  HTTPClient p2pOfferClient;
  Duration lanProbeTimeout{0};
  LANRecoveryFunc lanRecovery;
  std::function<std::vector<protocol::DeviceInfo>(const Context&)> lanRediscovery;
  bool disableP2P = false;
  std::vector<std::string> p2pSTUNServers;
  bool p2pIncludeLoopback = false;
  Duration p2pPunchTimeout{0};
  Duration p2pOfferTimeout{0};

  Options options_;
  transfer::Registry* registry_ = nullptr;
  ChannelFunc channelForTesting_;
  lanRecoveryTimings lanTimings_;
  RelayFunc relayForTesting_;
};

// A plain sender over getConfig (called afresh at every decision) and the
// configuration store (may be null).
[[nodiscard]] std::shared_ptr<Sender> New(std::function<config::Config()> getConfig,
                                          config::Store* store = nullptr, Options options = {});

// "b_" and 12 lower-case hex digits of 6 random bytes; "b_" and the Unix
// time in nanoseconds when the random source fails.
[[nodiscard]] std::string generateBatchID(Clock& clock = SystemClock());

}  // namespace murvane::sender
