// Server: the LAN HTTPS endpoint by which paired devices deliver items to
// this PC and pull its clipboard.
//
// It listens on every IPv4 interface with the device's self-signed identity,
// admits only requests that carry the pairing token (compared in constant
// time before any body is read), and dispatches each path: the ping, the
// peer route exchange, single-request pushes and chunked uploads, and the
// clipboard pull. A push is answered 200 only once the ingestor has staged
// the item; chunked uploads are written in place into a pre-sized file with
// a running SHA-256 and handed over on completion.
//
//   auto srv = lan::Server::start({.port = cfg.LANPort, .cert = bundle, .getConfig = get,
//                                  .ingestor = aggregator.get(), .store = &store});
//   Logf("LAN HTTPS receiver listening on port {}", (*srv)->Port());
//   (*srv)->Close(threeSecondContext);
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/large_buffer.h"
#include "core/result.h"
#include "core/signals.h"
#include "lan/cert.h"
#include "lan/clipboard_pull.h"
#include "lan/idle_guard.h"
#include "lan/receipts.h"
#include "net/http_server.h"
#include "protocol/records.h"
#include "receiver/ingestor.h"
#include "transfer/task.h"

namespace murvane::lan {

inline constexpr Duration kUploadIdleTimeout = std::chrono::seconds(120);
inline constexpr Duration kUploadSweepPeriod = std::chrono::seconds(30);
inline constexpr int64_t kDefaultChunkSize = 4'194'304;
inline constexpr int64_t kMinChunkSize = 262'144;
inline constexpr int64_t kMaxChunkSize = 16'777'216;
inline constexpr int64_t kMaxChunkCount = 65'536;
inline constexpr size_t kMaxUploads = 16;
inline constexpr size_t kPeerRouteMaxBody = 8192;

struct ServerOptions {
  int port = 0;  // the configured LAN port; <= 0 lets the system choose
  const CertBundle* cert = nullptr;
  std::function<config::Config()> getConfig;
  receiver::TransferIngestor* ingestor = nullptr;  // required; outlives the server
  config::Store* store = nullptr;                  // offers the peer route endpoint
  transfer::Registry* registry = nullptr;          // DefaultRegistry() when null
  Clock* clock = nullptr;                          // SystemClock() when null
  // Socket buffers of accepted connections; 0 (the default) keeps the
  // kernel's autotuning: a fixed size also caps the TCP window, which held a
  // loopback push well below what the machine takes. A size > 0 sets it.
  int socketBufferBytes = 0;
  std::string host = "0.0.0.0";
  // Bounds of the HTTPS server (connections in all and per peer, handler
  // threads, header memory) and its thread-start test hook: the defaults of
  // net::HttpServerOptions unless set.
  std::optional<size_t> maxConnections = std::nullopt;
  std::optional<size_t> maxConnectionsPerPeer = std::nullopt;
  std::optional<size_t> handlerThreads = std::nullopt;
  std::function<bool()> threadStartHook = nullptr;
  // Tests: called on the handler thread at named steps of chunked uploads:
  // "digest" (a chunk is written and its rotation lock let go, right before
  // the digest advance; an error fails that advance as a failed task wait
  // would) and "resume" (a resume passed its first checks and is about to
  // take the rotation lock; an error refuses it).
  std::function<Status(std::string_view step)> stepHookForTesting = nullptr;
};

// Snapshot clipboard provider: (requester id, authenticated, Config).
using ClipboardProvider =
    std::function<protocol::ClipboardSnapshot(const std::string&, bool, const config::Config&)>;

struct lanMultipartSession;
struct lanChunkDigest;

class Server {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(ServerOptions options);
  // start with the receipt book of dir attached first; fails with "LAN
  // receipt storage unavailable" (and opens no listener) when it cannot be.
  [[nodiscard]] static Result<std::unique_ptr<Server>> StartReceiptServer(ServerOptions options,
                                                                          const std::string& dir);
  // Makes the receipt book in dir and attaches it; once per server.
  [[nodiscard]] Status EnableLANReceipts(const std::string& dir);
  // The receive cards of the attached book (none without one).
  [[nodiscard]] std::vector<ReceiveCard> ReceiveCards();
  // The first 20 cards without their revisions.
  [[nodiscard]] std::vector<ReceiveSummary> ReceiveSummaries();
  [[nodiscard]] Status DismissReceiveCards(const std::vector<ReceiveCard>& cards, bool one);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] const std::string& CertFingerprint() const { return fingerprint_; }
  // Graceful shutdown until ctx ends (the application gives 3 s), then a
  // forced close; then the sweeper stops and every upload is aborted.
  Status Close(const Context& ctx);
  // The server no longer admits new work.
  void PauseForExit() { exiting_.store(true); }

  void SetAuthenticatedClipboardProvider(ClipboardProvider provider);
  void SetClipboardProvider(std::function<protocol::ClipboardSnapshot(const std::string&, bool)> p);
  // Installs the live provider and removes the snapshot provider.
  void SetLiveClipboardProvider(LiveClipboardProvider provider);

  [[nodiscard]] size_t ActiveMultipartSessions() const;
  // Open connections and live handler threads of the HTTPS server.
  [[nodiscard]] size_t OpenConnections() const;
  [[nodiscard]] size_t HandlerThreads() const;
  void SweepMultipart();
  // The idle limit of uploads and body reads (tests shorten it).
  void SetIdleTimeoutForTesting(Duration d);

 private:
  Server() = default;
  // start, with the receipt book of receiptDir (when given) attached before
  // the listener opens.
  [[nodiscard]] static Result<std::unique_ptr<Server>> startWith(
      ServerOptions options, const std::optional<std::string>& receiptDir);
  void handle(net::ServerRequest& req, net::ResponseWriter& w);
  // The token check of every endpoint: whether the bearer token matches,
  // with the configuration snapshot the request goes on with.
  std::pair<bool, config::Config> authenticate(const net::ServerRequest& req) const;
  std::pair<bool, config::Config> authenticate(const protocol::Headers& headers) const;
  std::shared_ptr<IdleGuard> watchRead(const Context& ctx, net::ServerRequest& req,
                                       const transfer::Task& task);

  void handleLANControl(net::ServerRequest& req, net::ResponseWriter& w);
  void handleReceiptLookup(net::ServerRequest& req, net::ResponseWriter& w, const std::string& id);
  void pushWithReceipt(net::ServerRequest& req, net::ResponseWriter& w, const config::Config& cfg,
                       protocol::TransferMeta meta, const AdmitResult& admitted);
  [[nodiscard]] std::shared_ptr<receiptBook> receipts() const;
  // The receipt lookup's view of a receipt-backed upload (see BookHost).
  bool partialUpload(const Context& ctx, const std::string& id, const lanReceipt& r, Json& reply);
  [[nodiscard]] ReceiptRequest receiptRequest(const net::ServerRequest& req) const;
  void handlePing(net::ServerRequest& req, net::ResponseWriter& w);
  void handlePeerRoute(net::ServerRequest& req, net::ResponseWriter& w);
  [[nodiscard]] std::optional<config::Config> authorize(net::ServerRequest& req,
                                                        net::ResponseWriter& w,
                                                        std::string_view method);
  struct BeganItem {
    config::Config cfg;
    protocol::TransferMeta meta;
    AdmitResult admitted;
  };
  [[nodiscard]] std::optional<BeganItem> beginItem(net::ServerRequest& req, net::ResponseWriter& w);
  void handlePush(net::ServerRequest& req, net::ResponseWriter& w);
  void handleClipboardPull(net::ServerRequest& req, net::ResponseWriter& w);
  // Live pulls (clipboard_pull.cpp) and pull confirmations (pull_ticket.cpp).
  void serveLiveClipboard(net::ServerRequest& req, net::ResponseWriter& w,
                          const LiveClipboardProvider& provider, MonoTime arrival,
                          const config::Config& c0);
  void handlePullConfirm(net::ServerRequest& req, net::ResponseWriter& w);
  bool acceptPullCheck(net::ServerRequest& req);
  void handleMultipartInit(net::ServerRequest& req, net::ResponseWriter& w);
  void handleMultipartSubroute(net::ServerRequest& req, net::ResponseWriter& w);
  void handleMultipartChunk(net::ServerRequest& req, net::ResponseWriter& w, const std::string& id,
                            int64_t index);
  // The steps of a chunk (server_multipart_chunk.cpp): the upload it names,
  // and whether it may be written under the locks its handler holds.
  std::shared_ptr<lanMultipartSession> chunkUpload(net::ServerRequest& req, net::ResponseWriter& w,
                                                   const std::string& id, int64_t index);
  bool chunkWritable(net::ResponseWriter& w, lanMultipartSession& s, const std::string& id,
                     std::shared_lock<std::shared_mutex>& rotationLock);
  void handleMultipartComplete(net::ServerRequest& req, net::ResponseWriter& w,
                               const std::string& id);
  // The steps of a completion (server_multipart.cpp): the upload taken out
  // of the table, its file closed, and the hand-over of an upload without
  // a receipt to the ingestor.
  std::shared_ptr<lanMultipartSession> takeCompleteUpload(net::ResponseWriter& w,
                                                          const std::string& id,
                                                          const config::Config& cfg);
  bool closeUploadFile(net::ResponseWriter& w, lanMultipartSession& s, const Context& ctx,
                       const std::string& id);
  [[nodiscard]] Status ingestUpload(lanMultipartSession& s, const Sha256Digest& digest,
                                    const receiver::CheckFunc& stillValid);
  // The upload's file at its full size, in the receive cache or else a
  // temporary file; answers a failure itself.
  bool createUploadFile(net::ResponseWriter& w, lanMultipartSession& s,
                        const protocol::TransferMeta& meta);

  // release, when given, is the receipt book's and runs before a refusal is
  // answered.
  bool admitLAN(net::ResponseWriter& w, const config::Config& cfg,
                const protocol::TransferMeta& meta, const std::function<void()>& release = {});
  transfer::Task incomingFile(const protocol::TransferMeta& meta,
                              const config::Config* cfg = nullptr, lanReceipt* entry = nullptr);

  void multipartJanitor();
  void sweepExpiredMultipartSessions();
  void abortAndRemove(lanMultipartSession& s);
  bool expiredLocked(lanMultipartSession& s);
  // ahead, when given, is the request's chunk digest, confirmed once the
  // bytes are the file's.
  [[nodiscard]] Status writeChunk(lanMultipartSession& s, int64_t index,
                                  std::span<const uint8_t> data, lanChunkDigest* ahead);
  [[nodiscard]] Status hashReady(lanMultipartSession& s, const Context& ctx, int64_t index,
                                 std::span<const uint8_t> data);
  // The test hook at a named step ("digest", "resume"); Ok without one.
  [[nodiscard]] Status step(std::string_view name);
  void touch(lanMultipartSession& s);
  LargeBuffer takeChunkBuffer(size_t expected);
  void returnChunkBuffer(LargeBuffer buf);

  std::unique_ptr<net::HttpServer> httpServer_;
  int port_ = 0;
  CertBundle cert_;
  std::string fingerprint_;
  std::function<config::Config()> getConfig_;
  config::Store* store_ = nullptr;
  receiver::TransferIngestor* ingestor_ = nullptr;
  transfer::Registry* registry_ = nullptr;
  Clock* clock_ = nullptr;
  std::atomic<bool> exiting_{false};
  // The receipt book; attached once, before the listener opens.
  mutable std::mutex receiptsMu_;
  std::shared_ptr<receiptBook> receipts_;

  mutable std::shared_mutex clipMu_;
  ClipboardProvider getClipboard_;
  LiveClipboardProvider liveClipboard_;

  mutable std::mutex mpMu_;
  std::map<std::string, std::shared_ptr<lanMultipartSession>> mpSessions_;
  Duration mpIdleTimeout_ = kUploadIdleTimeout;
  Duration mpJanitorTick_ = kUploadSweepPeriod;
  std::mutex poolMu_;
  // At most kMaxUploads idle 4 MiB buffers (64 MiB) are kept for reuse.
  std::vector<LargeBuffer> chunkBufPool_;

  std::function<Status(std::string_view)> stepHook_;

  Latch stopJanitorCh_;
  std::thread janitorWG_;
  std::once_flag closeJanitorOnce_;
};

}  // namespace murvane::lan
