// The sender's internals, shared by its sources and its tests; not part of
// its interface (sender/sender.h).
//
// senderEngine is the one class behind every Sender: it implements the
// operations of sender.h and holds the steps under them (the batch of
// items, the pushes, the route choice, the relay and direct sends, LAN
// routes, tracked sends and LAN recovery) and the sender's state. Code of
// the subsystem that holds a Sender reaches them through engineOf.
//
//   std::shared_ptr<senderEngine> e = engineOf(sender::New(source));
//   PushOutcome out = e->routeBatch(ctx, batchID, items, target);
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "p2p/send.h"
#include "protocol/records.h"
#include "sender/http_client.h"
#include "sender/lan_probe.h"
#include "sender/lan_timings.h"
#include "sender/readers.h"
#include "sender/sender.h"
#include "sender/tracked_types.h"
#include "transfer/task.h"

namespace murvane::sender {

namespace internal {

// Runs a function when the scope ends, unless cancelled.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() {
    if (fn_) {
      fn_();
    }
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  void Cancel() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace internal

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

// A LAN address that answered as the device, with a client pinned to it;
// the client holds the sender that made it, so it may outlive the caller's
// reference to that sender.
struct liveLANProbe {
  std::string addr{};
  HTTPClient client{};
  std::optional<bool> pull{};  // the peer's "clipboard_pull_supported"
};
struct pinnedLANProbe {
  std::string addr{};
  HTTPClient client{};
};

// Parts that the subsystem's other headers define.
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

namespace internal {
// Holds the sender's I/O thread; a base of senderEngine so that the thread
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

class senderEngine final : private internal::IoRunner, public Sender {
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

  // A direct sender's online fallback (UseOnlineFallback).
  std::function<std::shared_ptr<Sender>(const Context&)> OnDirectUnavailable;

  ~senderEngine() override;

  // The operations of Sender (sender/sender.h).
  [[nodiscard]] PushOutcome SendText(const Context& ctx, const protocol::DeviceInfo& target,
                                     const std::string& text,
                                     const std::string& syncSource) override;
  [[nodiscard]] PushOutcome SendImageBytes(const Context& ctx, const protocol::DeviceInfo& target,
                                           const std::string& filename, std::string data,
                                           const std::string& syncSource) override;
  [[nodiscard]] PushOutcome SendFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                      const std::vector<std::string>& paths,
                                      const std::string& syncSource) override;
  [[nodiscard]] PushOutcome SendRegularFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                             const std::vector<std::string>& paths,
                                             const std::string& syncSource) override;
  [[nodiscard]] PushOutcome SendSelectedFiles(
      const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
      const std::string& syncSource,
      const std::vector<std::optional<clipboard::FileStatus>>& identities) override;
  [[nodiscard]] Result<protocol::ServerConfigResponse> GetServerConfig(const Context& ctx) override;
  [[nodiscard]] lanProbeResult probeLANDetails(const Context& ctx, bool requireID,
                                               const protocol::DeviceInfo& device) override;
  [[nodiscard]] Result<Presence> ResolvePresence(const Context& ctx, const std::string& id,
                                                 const std::string& pin) override;
  [[nodiscard]] Result<bool> CheckPinnedPresence(const Context& ctx, const std::string& id,
                                                 const std::string& pin) override;
  void CloseIdleConnections() const override { relayClient.CloseIdleConnections(); }
  void GuardRelayUpload(std::function<Result<bool>(const Context&, bool online)> beforeUpload,
                        std::function<void(int64_t batchIndex)> permitFailure,
                        std::function<void(const std::string&, const std::string&, MonoTime,
                                           const std::optional<Error>&)>
                            trace,
                        std::function<void()> bodyEvent) override;
  void CheckBeforeRelayBatch(std::function<Status(const Context&)> check) override;
  void UseOnlineFallback(std::function<std::shared_ptr<Sender>(const Context&)> fallback) override;
  void SetDirectSetupDeadline(MonoTime deadline) override;
  [[nodiscard]] std::vector<protocol::DeviceInfo> SyncLANRoutes(
      const Context& ctx, const std::vector<protocol::DeviceInfo>& peers) override;
  [[nodiscard]] PushOutcome SendTrackedLAN(const Context& ctx, const protocol::DeviceInfo& peer,
                                           const std::string& batchID, int64_t total,
                                           const std::vector<TrackedFile>& files,
                                           const LANRecordFunc& record) override;
  [[nodiscard]] PushOutcome SendTrackedLANWithCancel(const Context& ctx,
                                                     const protocol::DeviceInfo& peer,
                                                     const std::string& batchID, int64_t total,
                                                     const std::vector<TrackedFile>& files,
                                                     const LANRecordFunc& record,
                                                     const LANBatchHooks& hooks) override;
  [[nodiscard]] Result<bool> SupportsLANRecovery(const Context& ctx,
                                                 const protocol::DeviceInfo& peer,
                                                 bool needGap) override;
  [[nodiscard]] LANReceiptAnswer CheckLANReceipt(const Context& ctx,
                                                 const protocol::DeviceInfo& peer,
                                                 const std::string& batchID, int64_t index,
                                                 int64_t total, int64_t size,
                                                 const std::string& digest) override;
  [[nodiscard]] LANReceiptAnswer InspectLANReceipt(const Context& ctx,
                                                   const protocol::DeviceInfo& peer,
                                                   const std::string& batchID, int64_t index,
                                                   int64_t total, int64_t size,
                                                   const std::string& digest) override;
  [[nodiscard]] LANReceiptAnswer LANReceiptStatus(const Context& ctx,
                                                  const protocol::DeviceInfo& peer,
                                                  const std::string& batchID, int64_t index,
                                                  int64_t total, int64_t size,
                                                  const std::string& digest) override;
  [[nodiscard]] Status RecheckLANBatch(const Context& ctx, const protocol::DeviceInfo& peer,
                                       const std::string& batchID, int64_t index, int64_t total,
                                       int64_t size, const std::string& digest) override;
  void EnableLANRecovery() override;
  void SetLANRediscovery(
      std::function<std::vector<protocol::DeviceInfo>(const Context&)> find) override;

  // The relay server's interface (on relayClient).
  [[nodiscard]] Result<std::vector<protocol::DeviceInfo>> FetchDevices(const Context& ctx);
  [[nodiscard]] Result<protocol::ServerConfigResponse> UpdateServerConfig(
      const Context& ctx, int64_t maxOfflineMB, int64_t ttlSeconds) override;

  // LAN probing (sender/lan_probe.h).
  [[nodiscard]] bool LANReachable(const Context& ctx, const protocol::DeviceInfo& device);
  [[nodiscard]] std::string RecheckLAN(const Context& ctx, const protocol::DeviceInfo& device);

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

  // What the server's device list says of id being online.
  [[nodiscard]] Result<bool> CheckPresence(const Context& ctx, const std::string& id);
  // Lets a storage sender's items use the chunked relay upload.
  void EnableOnlineRelay();

  [[nodiscard]] const std::shared_ptr<storageGrant>& Grant() const { return storage; }
  [[nodiscard]] const std::shared_ptr<directPeer>& DirectPeer() const { return direct; }
  [[nodiscard]] const std::shared_ptr<legacyRelayCache>& LegacyRelay() const { return legacyRelay; }
  [[nodiscard]] const Context& Root() const { return options_.Root; }
  [[nodiscard]] config::Config Snapshot() const { return getConfig(); }

  // LAN routes (sender/route_sync.cpp). None of the probes reports an
  // error: nothing answered is an empty address.
  //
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

  // The receipt endpoint of a peer (sender/receipt.h), and whether the peer
  // keeps receipts.
  [[nodiscard]] Result<receiptEndpoint> receiptPeer(const Context& ctx,
                                                    const protocol::DeviceInfo& peer);
  [[nodiscard]] Result<bool> SupportsLANReceipts(const Context& ctx,
                                                 const protocol::DeviceInfo& peer);
  // The receipt query of one item with the gap status (sender/receipt_query.cpp).
  [[nodiscard]] lanInspection inspectLANReceipt(const Context& ctx,
                                                const protocol::DeviceInfo& peer,
                                                const std::string& batchID, int64_t index,
                                                int64_t total, int64_t size,
                                                const std::string& digest, lanGapStatus* status);

  // The recovery session of one item to peer under cfg; an item with a
  // path has its source pinned (sender/lan_recovery.cpp).
  [[nodiscard]] Result<std::shared_ptr<windowsLANSession>> beginLANRecovery(
      const config::Config& cfg, const protocol::DeviceInfo& peer, const uploadItem& item);
  [[nodiscard]] const lanRecoveryTimings& lanTimings() const { return lanTimings_; }

  [[nodiscard]] const HTTPClient& RelayClient() const { return relayClient; }
  [[nodiscard]] const HTTPClient& P2POfferClient() const { return p2pOfferClient; }
  [[nodiscard]] const p2p::SendBatchFunc& Tunnel() const { return options_.SendBatch; }
  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  // The I/O thread, for other senders to share (Options::Io).
  [[nodiscard]] const std::shared_ptr<IoThread>& ioThread() const { return ioThread_; }
  [[nodiscard]] transfer::Registry& registry() const { return *registry_; }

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
  // The seams of tests (sender/sender_testing.h).
  friend void SetChannelForTesting(Sender& s, ChannelFunc channel);
  friend void SetLANProbeTimeoutForTesting(Sender& s, Duration d);
  friend void SetRelayForTesting(Sender& s, RelayFunc relay);
  friend void SetLANRecoveryForTesting(Sender& s, LANRecoveryFunc recovery);
  friend void SetLANTimingsForTesting(Sender& s, const lanRecoveryTimings& t);
  senderEngine(std::function<config::Config()> getConfig, config::Store* store, Options options);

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

// The engine of a sender: every Sender is a senderEngine.
[[nodiscard]] senderEngine& engineOf(Sender& s);
[[nodiscard]] const senderEngine& engineOf(const Sender& s);
[[nodiscard]] std::shared_ptr<senderEngine> engineOf(const std::shared_ptr<Sender>& s);

// "b_" and 12 lower-case hex digits of 6 random bytes; "b_" and the Unix
// time in nanoseconds when the random source fails.
[[nodiscard]] std::string generateBatchID(Clock& clock = SystemClock());

}  // namespace murvane::sender
