#include "lan/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/config_json.h"
#include "config/policy_exchange.h"
#include "config/routes.h"
#include "core/crypto.h"
#include "core/deferred.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lan/messages.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"
#include "protocol/pairing.h"
#include "transfer/lan_control.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;
using protocol::Headers;

namespace {

constexpr std::string_view kMultipartPrefix = "/api/v1/lan/multipart/";
constexpr std::string_view kUnauthorizedText = "invalid or missing bearer token";
constexpr size_t kMaxDiscardAfterChunk = 65'536;
// A chunk body is first read into this much memory, then twice as much
// each time it fills, up to the chunk's length.
constexpr size_t kFirstChunkPiece = 256 * 1024;

// Reads exactly n bytes at offset; false on an error or an early end.
bool ReadFullAt(int fd, uint8_t* out, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

void writeJSON(ResponseWriter& w, int status, const OrderedJson& value) {
  w.Respond(status, {{"Content-Type", "application/json; charset=utf-8"}},
            WriteJson(value, {.indent = false, .final_newline = true}));
}

void writeError(ResponseWriter& w, int status, std::string_view code, std::string_view text) {
  protocol::ErrorResponse e;
  e.code = std::string(code);
  e.error = std::string(text);
  writeJSON(w, status, protocol::ToJson(e));
}

void writeEmpty(ResponseWriter& w, int status) { w.Respond(status, {}, ""); }

void notFound(ResponseWriter& w) {
  w.Respond(404,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            "404 page not found\n");
}

void methodNotAllowed(ResponseWriter& w, std::string_view allow) {
  w.Respond(405,
            {{"Allow", allow},
             {"Content-Type", "text/plain; charset=utf-8"},
             {"X-Content-Type-Options", "nosniff"}},
            "Method Not Allowed\n");
}

// The task's view lets a receipt-backed upload go on: running, and paused
// by neither the peer nor a whole-batch pause.
bool viewRunning(const transfer::Task& task) {
  transfer::View v = task.View();
  return v.State == transfer::kRunning && !v.RemotePaused && !v.WholePaused;
}

void unauthorized(ResponseWriter& w) { writeError(w, 401, "UNAUTHORIZED", kUnauthorizedText); }

// The answer for a receipt-backed delivery that failed, a push or an
// upload's completion alike.
void receiptFailure(ResponseWriter& w, const Error& err) {
  if (err.Is(errReceiptRevoked)) {
    writeError(w, 409, "ROUTE_DISABLED", "");
  } else if (err.Is(errReceiptMismatch)) {
    writeError(w, 409, "RECEIPT_CONFLICT", "");
  } else {
    writeError(w, 500, "DELIVERY_UNCONFIRMED", "");
  }
}

// randomHex: n secure random bytes as hex. The server never falls back to a
// time-based value: such ids would be guessable and not even fit the
// 32-digit id patterns, so a failing source fails the request instead.
Result<std::string> randomHex(size_t n) { return RandomHex(n); }

// Reads the whole body up to max bytes; fails when it is longer.
Result<std::string> readLimited(ServerRequest& req, size_t max) {
  std::string out;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = req.ReadBody(buf);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.size() > max) {
      return Fail("http: request body too large");
    }
  }
}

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

// Runs a function once, whoever calls it.
class OnceFunc {
 public:
  explicit OnceFunc(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn.swap(fn_);
    }
    if (fn) {
      fn();
    }
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;
};

}  // namespace

// One running chunked upload.
struct lanMultipartSession {
  transfer::Task task;
  std::string id;
  protocol::TransferMeta meta;
  receiver::File file;
  std::string filePath;
  bool isTempFallback = false;
  int64_t totalSize = 0;
  int64_t chunkSize = 0;
  int64_t chunkCount = 0;

  std::mutex mu;  // received, receivedCount, lastActivity
  std::vector<bool> received;
  int64_t receivedCount = 0;
  MonoTime lastActivity{};

  std::mutex hashMu;  // digest, hashed
  std::unique_ptr<Sha256Hasher> digest = std::make_unique<Sha256Hasher>();
  int64_t hashed = 0;
  std::optional<Sha256Digest> finalDigest;

  std::shared_mutex fileMu;  // closed, and the file while it is written
  std::array<std::mutex, 32> chunkLocks;
  bool closed = false;
  std::shared_ptr<OnceFunc> endReceive;

  // Receipt-backed uploads: the receipt entry, the admission to give back
  // once the upload ends, and the lock a resume takes for writing so that no
  // chunk is written under an id that is being replaced.
  std::shared_ptr<lanReceipt> receipt;
  std::shared_ptr<OnceFunc> releaseAdmission;
  std::shared_mutex rotation;

  int64_t chunkLength(int64_t index) const {
    return index == chunkCount - 1 ? totalSize - index * chunkSize : chunkSize;
  }
};

namespace {

// Hashes a chunk's body on a thread of its own while the body arrives, into
// a clone of the upload's running digest, when the digest stands right
// before this chunk: its digest advance then takes the clone instead of
// hashing the chunk only after it has been written. Nothing changes for the
// upload until then, so a chunk that is refused leaves its digest as it
// was.
class hashAhead {
 public:
  hashAhead(lanMultipartSession& s, int64_t index, LargeBuffer& buf) : buf_(buf) {
    // Never waits: a digest advance in progress (perhaps held by a paused
    // task) only means this chunk is hashed the usual way.
    std::unique_lock<std::mutex> hashLock(s.hashMu, std::try_to_lock);
    if (!hashLock.owns_lock() || s.hashed != index || s.finalDigest) {
      return;
    }
    clone_ = s.digest->Clone();
    hashLock.unlock();
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      clone_.reset();
    }
  }
  ~hashAhead() { stop(); }
  hashAhead(const hashAhead&) = delete;
  hashAhead& operator=(const hashAhead&) = delete;

  [[nodiscard]] bool active() const { return worker_.joinable(); }
  // Growing the buffer may move its bytes: the reader does it under this
  // lock, which the worker holds while it hashes.
  [[nodiscard]] std::unique_lock<std::mutex> growLock() {
    return active() ? std::unique_lock<std::mutex>(growMu_) : std::unique_lock<std::mutex>();
  }
  // The first got bytes of the chunk are in the buffer.
  void arrived(size_t got) {
    if (!active()) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    arrived_ = got;
    cv_.notify_one();
  }
  // The clone once it has seen exactly want bytes; null otherwise.
  [[nodiscard]] std::unique_ptr<Sha256Hasher> finish(size_t want) {
    if (!active()) {
      return nullptr;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return hashed_ >= arrived_; });
    }
    stop();
    return hashed_ == want ? std::move(clone_) : nullptr;
  }

 private:
  static constexpr size_t kStep = 256 * 1024;

  void run() {
    for (;;) {
      size_t from, to;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || arrived_ > hashed_; });
        if (stop_) {
          return;
        }
        from = hashed_;
        to = std::min(arrived_, from + kStep);
      }
      {
        std::lock_guard<std::mutex> grow(growMu_);
        clone_->Update(std::span<const uint8_t>(buf_.data() + from, to - from));
      }
      std::lock_guard<std::mutex> lock(mu_);
      hashed_ = to;
      cv_.notify_all();
    }
  }
  void stop() {
    if (!worker_.joinable()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }

  LargeBuffer& buf_;
  std::unique_ptr<Sha256Hasher> clone_;
  std::mutex growMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;  // under mu_
  size_t hashed_ = 0;   // under mu_
  bool stop_ = false;   // under mu_
  std::thread worker_;
};

}  // namespace

// ---------------------------------------------------------------- start

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  return startWith(std::move(options), std::nullopt);
}

Result<std::unique_ptr<Server>> Server::startWith(ServerOptions options,
                                                  const std::optional<std::string>& receiptDir) {
  if (options.cert == nullptr || options.cert->TLSCert.CertPEM.empty()) {
    return Fail("TLS certificate bundle is required");
  }
  std::unique_ptr<Server> s(new Server());
  s->cert_ = *options.cert;
  s->fingerprint_ = options.cert->Fingerprint;
  s->getConfig_ = std::move(options.getConfig);
  s->store_ = options.store;
  s->ingestor_ = options.ingestor;
  s->registry_ = options.registry != nullptr ? options.registry : &transfer::DefaultRegistry();
  s->clock_ = options.clock != nullptr ? options.clock : &SystemClock();
  // The book is attached before the listener opens, so no request ever sees
  // a server without it; its cause stays in the book's own errors.
  if (receiptDir && !s->EnableLANReceipts(*receiptDir)) {
    return Fail("LAN receipt storage unavailable");
  }

  net::HttpServerOptions http;
  http.host = options.host;
  http.certPEM = s->cert_.TLSCert.CertPEM;
  http.keyPEM = s->cert_.TLSCert.KeyPEM;
  http.clock = s->clock_;
  http.socketBufferBytes = options.socketBufferBytes;
  if (options.maxConnections) {
    http.maxConnections = *options.maxConnections;
  }
  if (options.maxConnectionsPerPeer) {
    http.maxConnectionsPerPeer = *options.maxConnectionsPerPeer;
  }
  if (options.handlerThreads) {
    http.handlerThreads = *options.handlerThreads;
  }
  http.threadStartHook = options.threadStartHook;
  s->stepHook_ = std::move(options.stepHookForTesting);
  Server* self = s.get();
  auto handler = [self](ServerRequest& req, ResponseWriter& w) { self->handle(req, w); };

  Result<std::unique_ptr<net::HttpServer>> listening = Fail("no port");
  if (options.port > 0) {
    http.port = options.port;
    listening = net::HttpServer::Start(http, handler);
  }
  if (!listening) {
    // The configured port is taken (or none is set): let the system choose.
    http.port = 0;
    listening = net::HttpServer::Start(http, handler);
    if (!listening) {
      return Fail(Error::Wrap("listen LAN HTTPS port", listening.error()));
    }
  }
  s->httpServer_ = std::move(*listening);
  s->port_ = s->httpServer_->Port();
  s->janitorWG_ = std::thread([self] { self->multipartJanitor(); });
  return s;
}

Server::~Server() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  (void)Close(ctx);
}

Status Server::Close(const Context& ctx) {
  // With a receipt book, handlers still running during the graceful wait
  // must admit nothing new: their items could no longer be confirmed.
  if (receipts()) {
    exiting_.store(true);
  }
  Status result = Ok();
  if (httpServer_) {
    result = httpServer_->Close(ctx);
  }
  std::call_once(closeJanitorOnce_, [this] {
    stopJanitorCh_.Fire();
    if (janitorWG_.joinable()) {
      janitorWG_.join();
    }
    if (auto book = receipts()) {
      book->shutdownGaps();
    }
    std::vector<std::shared_ptr<lanMultipartSession>> all;
    {
      std::lock_guard<std::mutex> lock(mpMu_);
      for (auto& [id, s] : mpSessions_) {
        all.push_back(s);
      }
      mpSessions_.clear();
    }
    for (auto& s : all) {
      abortAndRemove(*s);
    }
  });
  return result;
}

void Server::SetAuthenticatedClipboardProvider(ClipboardProvider provider) {
  std::unique_lock<std::shared_mutex> lock(clipMu_);
  getClipboard_ = std::move(provider);
  liveClipboard_ = nullptr;
}

void Server::SetClipboardProvider(
    std::function<protocol::ClipboardSnapshot(const std::string&, bool)> p) {
  std::unique_lock<std::shared_mutex> lock(clipMu_);
  if (!p) {
    getClipboard_ = nullptr;
    return;
  }
  getClipboard_ = [p = std::move(p)](const std::string& from, bool authed, const config::Config&) {
    return p(from, authed);
  };
  liveClipboard_ = nullptr;
}

void Server::SetIdleTimeoutForTesting(Duration d) {
  std::lock_guard<std::mutex> lock(mpMu_);
  mpIdleTimeout_ = d;
}

// ---------------------------------------------------------------- routing

void Server::handle(ServerRequest& req, ResponseWriter& w) {
  const std::string& path = req.path();
  if (path == "/api/v1/routes/peer" && store_ != nullptr) {
    if (req.method() != "POST") {
      methodNotAllowed(w, "POST");
      return;
    }
    handlePeerRoute(req, w);
  } else if (path == "/api/v1/lan/ping") {
    handlePing(req, w);
  } else if (path == "/api/v1/lan/control") {
    if (req.method() != "POST") {
      methodNotAllowed(w, "POST");
      return;
    }
    handleLANControl(req, w);
  } else if (path == "/api/v1/lan/push") {
    handlePush(req, w);
  } else if (path == "/api/v1/lan/receipt" && receipts()) {
    handleReceiptLookup(req, w, "");
  } else if (path == "/api/v1/lan/clipboard") {
    handleClipboardPull(req, w);
  } else if (path == "/api/v1/lan/clipboard/confirm" || path == "/api/v1/lan/clipboard/pending") {
    handlePullConfirm(req, w);
  } else if (path == "/api/v1/lan/multipart/init") {
    handleMultipartInit(req, w);
  } else if (path.starts_with(kMultipartPrefix)) {
    handleMultipartSubroute(req, w);
  } else {
    notFound(w);
  }
}

std::pair<bool, config::Config> Server::authenticate(const ServerRequest& req) const {
  return authenticate(req.headers());
}

std::pair<bool, config::Config> Server::authenticate(const protocol::Headers& headers) const {
  config::Config cfg = getConfig_();
  if (cfg.Token.empty()) {
    return {false, std::move(cfg)};
  }
  std::string given = protocol::BearerToken(headers.Value("Authorization"));
  bool ok = ConstantTimeEquals(given, cfg.Token);
  return {ok, std::move(cfg)};
}

std::shared_ptr<IdleGuard> Server::watchRead(const Context& ctx, ServerRequest& req,
                                             const transfer::Task& task) {
  Duration limit;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    limit = mpIdleTimeout_ > Duration{0} ? mpIdleTimeout_ : kUploadIdleTimeout;
  }
  // The guard is this body's watchdog (it knows when the task is held), so
  // the server's own stall limit steps aside.
  req.SetReadStallLimit(Duration{0});
  auto guard = NewIdleGuard(
      ctx, task, limit, [&req] { req.CutReads(); }, *clock_);
  guard->Start();
  return guard;
}

// ---------------------------------------------------------------- ping, peer, clipboard

// Pause, resume and cancel requests of a peer about a transfer with this
// device. Until a receipt book is attached every request goes to the
// registry's legacy handler; the handlers only build the answer, which is
// written here after the registry lock is released. The requests that the
// registry handles end with the upload sweep, so that uploads of a task
// cancelled by the peer go at once; gap requests leave the uploads alone.
void Server::handleLANControl(ServerRequest& req, ResponseWriter& w) {
  if (exiting_.load()) {
    writeEmpty(w, 409);
    return;
  }
  auto [ok, cfg] = authenticate(req);
  if (!ok) {
    writeEmpty(w, 401);
    return;
  }
  const protocol::Headers& h = req.headers();
  auto book = receipts();
  if (book &&
      (h.Value(protocol::kHeaderTask).starts_with("gap:") || h.Has(protocol::kHeaderGapEnd))) {
    ReceiptAnswer gap = book->controlGap(receiptRequest(req), cfg);
    w.Respond(gap.status, gap.headers, gap.body);
    return;
  }
  transfer::ControlRequest control{
      .method = req.method(),
      .path = req.path(),
      .headers = req.headers(),
      .contentLength = req.contentLength(),
      .ctx = req.context(),
  };
  transfer::ControlResponse answer;
  if (!book || !h.Has(protocol::kHeaderControlVersion)) {
    answer = registry_->LANControl(control);
  } else if (h.Value(protocol::kHeaderToId) == cfg.DeviceID &&
             h.Values("Authorization").size() == 1) {
    answer = registry_->LANControlV1(control);
  } else {
    writeEmpty(w, 400);
    return;
  }
  w.Respond(answer.status, answer.headers, answer.body);
  sweepExpiredMultipartSessions();
}

void Server::handlePing(ServerRequest& req, ResponseWriter& w) {
  auto authorized = authorize(req, w, "GET");
  if (!authorized) {
    return;
  }
  config::Config& cfg = *authorized;
  protocol::LANPingResponse r;
  r.ok = true;
  r.device_id = cfg.DeviceID;
  r.name = cfg.DeviceName;
  r.platform = "windows";
  OrderedJson out = protocol::ToJson(r);
  if (receipts()) {
    out["receipt_version"] = 1;
    out["resume_version"] = 1;
    out["gap_version"] = 1;
  }
  {
    std::shared_lock<std::shared_mutex> lock(clipMu_);
    if (liveClipboard_) {
      out["clipboard_pull_supported"] = true;
    }
  }
  writeJSON(w, 200, out);
}

void Server::handlePeerRoute(ServerRequest& req, ResponseWriter& w) {
  auto [ok, cfg] = authenticate(req);
  if (!ok) {
    writeError(w, 401, "UNAUTHORIZED", "");
    return;
  }
  auto invalid = [&] { writeError(w, 400, "INVALID_PEER", ""); };
  auto body = readLimited(req, kPeerRouteMaxBody);
  if (!body) {
    invalid();
    return;
  }
  auto parsed = ParseJson(*body);
  if (!parsed || !parsed->is_object()) {
    invalid();
    return;
  }
  std::string device, target;
  config::Policy policy;
  if (!ReadField(*parsed, "device", device, "PeerRoute") ||
      !ReadField(*parsed, "target", target, "PeerRoute")) {
    invalid();
    return;
  }
  if (auto it = parsed->find("policy"); it != parsed->end()) {
    if (!config::DecodeJson(*it, "PeerRoute.policy", policy)) {
      invalid();
      return;
    }
  }
  if (target != cfg.DeviceID || TrimSpace(device).empty() || device == cfg.DeviceID ||
      device.size() > config::kMaxRoutePeerBytes || device.find('\0') != std::string::npos) {
    invalid();
    return;
  }
  auto merged = config::ExchangePolicy(*store_, req.context(), cfg, device, policy);
  if (!merged) {
    if (merged.error().Is(ErrContextCanceled) || merged.error().Is(ErrDeadlineExceeded)) {
      writeError(w, 409, "ROUTE_SYNC_CANCELLED", "");
    } else {
      writeError(w, 500, "ROUTE_SYNC_FAILED", "");
    }
    return;
  }
  if (merged->Mask == 0) {
    invalid();
    return;
  }
  OrderedJson out = OrderedJson::object();
  out["device"] = cfg.DeviceID;
  out["target"] = device;
  out["policy"] = config::ToJson(*merged);
  writeJSON(w, 200, out);
}

void Server::handleClipboardPull(ServerRequest& req, ResponseWriter& w) {
  auto authorized = authorize(req, w, "GET");
  if (!authorized) {
    return;
  }
  config::Config& cfg = *authorized;
  ClipboardProvider provider;
  LiveClipboardProvider live;
  {
    std::shared_lock<std::shared_mutex> lock(clipMu_);
    provider = getClipboard_;
    live = liveClipboard_;
  }
  if (live) {
    serveLiveClipboard(req, w, live, req.arrival(), cfg);
    return;
  }
  protocol::ClipboardSnapshot snap{.Kind = "empty", .Message = std::string(kMsgClipboardEmpty)};
  if (provider) {
    snap = provider(req.headers().Value(protocol::kHeaderFromId), true, cfg);
  }
  config::Config fresh = getConfig_();
  if (fresh.Token != cfg.Token || fresh.GroupGeneration != cfg.GroupGeneration) {
    writeEmpty(w, 401);
    return;
  }
  writeClipboardSnapshot(w, {}, snap, cfg, nullptr);
}

// ---------------------------------------------------------------- push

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

// The method and the token of a JSON endpoint: answers 405 or 401 itself
// and returns nothing when either is wrong, else the request's snapshot of
// the configuration.
std::optional<config::Config> Server::authorize(ServerRequest& req, ResponseWriter& w,
                                                std::string_view method) {
  if (req.method() != method) {
    writeError(w, 405, "METHOD_NOT_ALLOWED", std::string(method) + " required");
    return std::nullopt;
  }
  auto [ok, cfg] = authenticate(req);
  if (!ok) {
    unauthorized(w);
    return std::nullopt;
  }
  return std::move(cfg);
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

// ---------------------------------------------------------------- multipart

void Server::touch(lanMultipartSession& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  s.lastActivity = clock_->Monotonic();
}

// expired: more than the idle limit since the upload's last activity; the
// caller holds the table lock (which guards the limit).
bool Server::expiredLocked(lanMultipartSession& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return clock_->Monotonic() - s.lastActivity > mpIdleTimeout_;
}

// A chunk's buffer grows with the bytes that arrived, so a request that
// stalls early holds little memory; the common 4 MiB chunk reuses a buffer
// from the pool when one is free.
LargeBuffer Server::takeChunkBuffer(size_t expected) {
  if (expected == static_cast<size_t>(kDefaultChunkSize)) {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!chunkBufPool_.empty()) {
      auto buf = std::move(chunkBufPool_.back());
      chunkBufPool_.pop_back();
      return buf;
    }
  }
  return {};
}

void Server::returnChunkBuffer(LargeBuffer buf) {
  if (buf.capacity() < static_cast<size_t>(kDefaultChunkSize)) {
    return;
  }
  std::lock_guard<std::mutex> lock(poolMu_);
  if (chunkBufPool_.size() < kMaxUploads) {
    chunkBufPool_.push_back(std::move(buf));
  }
}

size_t Server::ActiveMultipartSessions() const {
  std::lock_guard<std::mutex> lock(mpMu_);
  return mpSessions_.size();
}

void Server::SweepMultipart() { sweepExpiredMultipartSessions(); }

size_t Server::OpenConnections() const { return httpServer_ ? httpServer_->OpenConnections() : 0; }
size_t Server::HandlerThreads() const { return httpServer_ ? httpServer_->HandlerThreads() : 0; }

void Server::abortAndRemove(lanMultipartSession& s) {
  s.task.Finish(false);
  std::unique_lock<std::shared_mutex> lock(s.fileMu);
  if (s.closed) {
    return;
  }
  s.closed = true;
  (*s.endReceive)();
  if (s.releaseAdmission) {
    (*s.releaseAdmission)();
  }
  (void)s.file.Close();
  std::error_code ec;
  std::filesystem::remove(s.filePath, ec);
}

void Server::sweepExpiredMultipartSessions() {
  std::vector<std::shared_ptr<lanMultipartSession>> gone;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    for (auto it = mpSessions_.begin(); it != mpSessions_.end();) {
      auto& s = it->second;
      std::string state = s->task.State();
      bool cancelled = state == transfer::kCancelled;
      if (!cancelled && s->task.Held()) {
        std::lock_guard<std::mutex> slock(s->mu);
        s->lastActivity = clock_->Monotonic();
      } else {
        if (cancelled || expiredLocked(*s)) {
          gone.push_back(s);
          it = mpSessions_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (auto& s : gone) {
    abortAndRemove(*s);
  }
}

void Server::multipartJanitor() {
  WakeSlot tick;
  for (;;) {
    Duration period;
    {
      std::lock_guard<std::mutex> lock(mpMu_);
      period = mpJanitorTick_;
    }
    auto timer = clock_->AfterFunc(period, [&tick] { tick.Post(); });
    auto which = WaitAny({&stopJanitorCh_, &tick});
    timer->Stop();
    if (which == 0u) {
      return;
    }
    sweepExpiredMultipartSessions();
  }
}

void Server::handleMultipartInit(ServerRequest& req, ResponseWriter& w) {
  auto item = beginItem(req, w);
  if (!item) {
    return;
  }
  auto& [cfg, meta, admitted] = *item;
  auto releaseAdmission = std::make_shared<OnceFunc>(admitted.release);
  Deferred releaseEarly([&] { (*releaseAdmission)(); });
  if (!admitted.entry && !admitLAN(w, cfg, meta, [&] { (*releaseAdmission)(); })) {
    return;
  }
  if (meta.kind == "text") {
    writeError(w, 400, "INVALID_KIND", "multipart is not supported for text transfers");
    return;
  }
  if (meta.size < 1) {
    writeError(w, 400, "INVALID_SIZE", "positive X-Murvane-Size is required");
    return;
  }
  int64_t chunkSize = kDefaultChunkSize;
  if (auto v =
          protocol::ParseDecimalInt64(TrimSpace(req.headers().Value(protocol::kHeaderChunkSize)));
      v && *v >= 1) {
    chunkSize = *v;
  }
  chunkSize = std::clamp(chunkSize, kMinChunkSize, kMaxChunkSize);
  // Counted without (size + chunk - 1), which overflows for sizes near the
  // largest int64.
  int64_t chunkCount = meta.size / chunkSize + (meta.size % chunkSize != 0 ? 1 : 0);
  if (chunkCount > kMaxChunkCount) {
    writeError(w, 400, "INVALID_CHUNK_COUNT", "chunk count out of bounds");
    return;
  }
  if (ActiveMultipartSessions() >= kMaxUploads) {
    writeError(w, 429, "TOO_MANY_SESSIONS", "too many active LAN multipart sessions");
    return;
  }
  auto rnd = randomHex(16);
  if (!rnd) {
    Logf("lan multipart: random source failed: {}", rnd.error().message());
    writeError(w, 500, "CREATE_CACHE_FAILED", kMsgCreateCacheFailed);
    return;
  }
  std::string id = "lanmp_" + *rnd;
  meta.transfer_id = id;
  transfer::Task task = incomingFile(meta, &cfg, admitted.entry.get());
  if (!task) {
    writeEmpty(w, 409);
    return;
  }
  Deferred failTask([&] { task.Finish(false); });

  receiver::EndFunc endTracked;
  if (auto* tracker = dynamic_cast<receiver::ReceiveTracker*>(ingestor_)) {
    endTracked = tracker->BeginReceive(meta);
  }
  auto endReceive = std::make_shared<OnceFunc>([endTracked] {
    if (endTracked) {
      endTracked();
    }
  });
  Deferred endEarly([&] { (*endReceive)(); });

  auto s = std::make_shared<lanMultipartSession>();
  if (auto* cached = dynamic_cast<receiver::CachedFileIngestor*>(ingestor_)) {
    auto f = cached->CreateCacheFile(meta.batch_id, meta.filename);
    if (!f) {
      Logf("lan multipart: create cache file: {}", f.error().message());
      writeError(w, 500, "CREATE_CACHE_FAILED", kMsgCreateCacheFailed);
      return;
    }
    s->file = std::move(*f);
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "murvane-lan-mp-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      writeError(w, 500, "CREATE_TEMP_FAILED", kMsgCreateTempFailed);
      return;
    }
    s->file = receiver::File(fd, tmpl);
    s->isTempFallback = true;
  }
  s->filePath = s->file.path();
  if (::ftruncate(s->file.fd(), static_cast<off_t>(meta.size)) != 0) {
    (void)s->file.Close();
    std::error_code ec;
    std::filesystem::remove(s->filePath, ec);
    writeError(w, 500, "PREALLOC_FAILED", kMsgPreallocFailed);
    return;
  }
  s->task = task;
  s->id = id;
  s->meta = meta;
  s->totalSize = meta.size;
  s->chunkSize = chunkSize;
  s->chunkCount = chunkCount;
  s->received.assign(static_cast<size_t>(chunkCount), false);
  s->lastActivity = clock_->Monotonic();
  s->endReceive = endReceive;
  s->receipt = admitted.entry;
  s->releaseAdmission = releaseAdmission;
  endEarly.Cancel();

  std::unique_lock<std::mutex> lock(mpMu_);
  if (mpSessions_.size() >= kMaxUploads) {
    lock.unlock();
    abortAndRemove(*s);
    failTask.Cancel();
    writeError(w, 429, "TOO_MANY_SESSIONS", "too many active LAN multipart sessions");
    return;
  }
  if (exiting_.load() || task.State() == transfer::kCancelled) {
    lock.unlock();
    abortAndRemove(*s);
    failTask.Cancel();
    writeEmpty(w, 409);
    return;
  }
  mpSessions_[id] = s;
  lock.unlock();
  failTask.Cancel();
  releaseEarly.Cancel();
  protocol::MultipartInitResponse r{.ok = true,
                                    .transfer_id = id,
                                    .mode = "lan",
                                    .chunk_size = chunkSize,
                                    .chunk_count = chunkCount};
  writeJSON(w, 200, protocol::ToJson(r));
}

bool Server::partialUpload(const Context& ctx, const std::string& id, const lanReceipt& r,
                           Json& reply) {
  std::shared_ptr<lanMultipartSession> s;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    for (auto& [key, candidate] : mpSessions_) {
      if (candidate->receipt && candidate->receipt->fingerprint() == r.fingerprint() &&
          candidate->receipt->generation() == r.generation() && (id.empty() || key == id)) {
        s = candidate;
        break;
      }
    }
  }
  if (!s) {
    return false;
  }
  struct stat st {};
  if (!viewRunning(s->task) || ::stat(s->filePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != s->totalSize) {
    return false;
  }
  if (!id.empty() && !step("resume")) {
    return false;
  }
  // A resume waits for chunk writes in progress and keeps new ones out
  // until the upload carries its new id.
  std::unique_lock<std::shared_mutex> rotation(s->rotation, std::defer_lock);
  if (!id.empty()) {
    rotation.lock();
  }
  std::lock_guard<std::mutex> table(mpMu_);
  auto it = mpSessions_.find(s->id);
  if (it == mpSessions_.end() || it->second != s || (!id.empty() && s->id != id) ||
      !viewRunning(s->task) || !s->receipt->check() || !ctx.Alive()) {
    return false;
  }
  if (expiredLocked(*s)) {
    return false;
  }
  std::lock_guard<std::mutex> own(s->mu);
  if (!id.empty()) {
    auto rnd = randomHex(16);
    if (!rnd || mpSessions_.count("lanmp_" + *rnd) != 0) {
      return false;
    }
    mpSessions_.erase(it);
    s->id = "lanmp_" + *rnd;
    s->meta.transfer_id = s->id;
    s->lastActivity = clock_->Monotonic();
    mpSessions_[s->id] = s;
  }
  std::vector<uint8_t> bitmap(static_cast<size_t>((s->chunkCount + 7) / 8), 0);
  for (int64_t i = 0; i < s->chunkCount; i++) {
    if (s->received[static_cast<size_t>(i)]) {
      bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  reply["state"] = "partial";
  reply["transfer_id"] = s->id;
  reply["chunk_count"] = s->chunkCount;
  reply["chunk_size"] = s->chunkSize;
  reply["received"] = HexEncode(bitmap);
  return true;
}

void Server::handleMultipartSubroute(ServerRequest& req, ResponseWriter& w) {
  if (exiting_.load()) {
    writeError(w, 409, "ROUTE_DISABLED", "");
    return;
  }
  std::string_view rest = std::string_view(req.path()).substr(kMultipartPrefix.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    writeError(w, 404, "NOT_FOUND", "invalid multipart path");
    return;
  }
  auto id = protocol::PercentDecode(parts[0], false);
  if (!id || TrimSpace(*id).empty()) {
    writeError(w, 400, "INVALID_TRANSFER_ID", "invalid transfer id");
    return;
  }
  if (parts[1] == "complete") {
    handleMultipartComplete(req, w, *id);
    return;
  }
  if (parts[1] == "resume" && receipts()) {
    handleReceiptLookup(req, w, *id);
    return;
  }
  bool digits =
      std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; });
  auto index = digits ? protocol::ParseDecimalInt64(parts[1]) : std::nullopt;
  if (!index || *index < 0) {
    writeError(w, 400, "INVALID_CHUNK_INDEX", "invalid chunk index");
    return;
  }
  handleMultipartChunk(req, w, *id, *index);
}

Status Server::step(std::string_view name) { return stepHook_ ? stepHook_(name) : Ok(); }

void Server::handleMultipartChunk(ServerRequest& req, ResponseWriter& w, const std::string& id,
                                  int64_t index) {
  auto authorized = authorize(req, w, "PUT");
  if (!authorized) {
    return;
  }
  config::Config& cfg = *authorized;
  std::shared_ptr<lanMultipartSession> s;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    auto it = mpSessions_.find(id);
    // An expired receipt-backed upload is as good as gone: the sweep may
    // take it any moment, and its sender must look it up again.
    if (it != mpSessions_.end() && !(it->second->receipt && expiredLocked(*it->second))) {
      s = it->second;
    }
  }
  if (!s || s->meta.GroupGeneration != cfg.GroupGeneration) {
    writeError(w, 404, "SESSION_NOT_FOUND", "multipart session not found or expired");
    return;
  }
  // A receipt-backed chunk is refused before its body is read once the
  // route of its receipt is gone.
  if (s->receipt && !s->receipt->check()) {
    writeError(w, 409, "ROUTE_DISABLED", "");
    return;
  }
  if (index >= s->chunkCount) {
    writeError(w, 400, "INVALID_CHUNK_INDEX", "chunk index out of range");
    return;
  }
  touch(*s);
  if (auto st = s->task.Wait(req.context()); !st) {
    writeEmpty(w, 409);
    return;
  }
  const int64_t expected = s->chunkLength(index);
  const size_t want = static_cast<size_t>(expected);
  bool pooled = expected == kDefaultChunkSize;
  LargeBuffer buf = takeChunkBuffer(want);
  Deferred giveBack([&] {
    if (pooled) {
      returnChunkBuffer(std::move(buf));
    }
  });
  auto guard = watchRead(req.context(), req, s->task);
  Deferred stopGuard([&] { guard->Stop(); });

  // Declared after the buffer, so that its thread has ended before the
  // buffer goes back to the pool.
  hashAhead ahead(*s, index, buf);
  size_t got = 0;
  bool outOfMemory = false;
  while (got < want) {
    if (buf.capacity() == got) {
      size_t grow = std::min(want, std::max(got * 2, kFirstChunkPiece));
      auto moving = ahead.growLock();
      if (!buf.Reserve(grow, got)) {
        outOfMemory = true;
        break;
      }
    }
    size_t room = std::min(want, buf.capacity()) - got;
    auto n = req.ReadBody(std::span<uint8_t>(buf.data() + got, room));
    if (!n || *n == 0) {
      break;
    }
    guard->MarkProgress();
    got += *n;
    ahead.arrived(got);
  }
  if (outOfMemory) {
    Logf("lan multipart {}: no memory for chunk {} of {} bytes", id, index, expected);
    writeError(w, 500, "WRITE_FAILED", kMsgWriteFailed);
    return;
  }
  if (got < want) {
    writeError(w, 400, "CHUNK_SIZE_MISMATCH",
               fmt::format("chunk {} expected {} bytes, got {}", index, expected, got));
    return;
  }
  std::array<uint8_t, 4096> extra{};
  if (auto n = req.ReadBody(std::span<uint8_t>(extra.data(), 1)); n && *n > 0) {
    size_t discarded = 0;
    while (discarded < kMaxDiscardAfterChunk) {
      auto m = req.ReadBody(extra);
      if (!m || *m == 0) {
        break;
      }
      discarded += *m;
    }
    writeError(w, 400, "CHUNK_SIZE_MISMATCH",
               fmt::format("chunk {} exceeded expected {} bytes", index, expected));
    return;
  }
  std::span<const uint8_t> data(buf.data(), want);

  // Chunk lock, then the file, then (receipt-backed) the rotation lock,
  // which is let go before the digest moves: a resume waits only for
  // writes, never for a digest advance blocked on a paused task.
  std::lock_guard<std::mutex> chunkLock(s->chunkLocks[static_cast<size_t>(index % 32)]);
  std::shared_lock<std::shared_mutex> fileLock(s->fileMu);
  if (s->closed) {
    writeError(w, 404, "SESSION_NOT_FOUND", "multipart session already closed");
    return;
  }
  std::shared_lock<std::shared_mutex> rotationLock(s->rotation, std::defer_lock);
  if (s->receipt) {
    rotationLock.lock();
    bool current;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      current = s->id == id;
    }
    if (!current || !s->receipt->check() || !viewRunning(s->task)) {
      writeError(w, 409, "DELIVERY_UNCONFIRMED", "");
      return;
    }
  }
  {
    // Taken out of the table (swept, or being completed) while its body
    // came: nothing is written into a file that is about to go.
    std::lock_guard<std::mutex> lock(mpMu_);
    auto it = mpSessions_.find(id);
    if (it == mpSessions_.end() || it->second != s) {
      writeError(w, 404, "SESSION_NOT_FOUND", "multipart session not found or expired");
      return;
    }
  }
  Status written = writeChunk(*s, index, data);
  if (rotationLock.owns_lock()) {
    rotationLock.unlock();
  }
  if (!written) {
    if (written.error().Is(errReceiptMismatch)) {
      writeError(w, 409, "CHUNK_CONFLICT", kMsgChunkConflict);
    } else {
      Logf("lan multipart {}: chunk {}: {}", id, index, written.error().message());
      writeError(w, 500, "WRITE_FAILED", kMsgWriteFailed);
    }
    return;
  }
  std::unique_ptr<Sha256Hasher> hashedAhead = ahead.finish(want);
  Status hashed = step("digest");
  if (hashed) {
    hashed = hashReady(*s, req.context(), index, data, std::move(hashedAhead));
  }
  if (!hashed) {
    writeError(w, 409, "CHUNK_VERIFY_FAILED", kMsgChunkVerifyFailed);
    return;
  }
  protocol::MultipartChunkResponse r{.ok = true, .chunk_index = index, .bytes = expected};
  writeJSON(w, 200, protocol::ToJson(r));
}

// Writes chunk index at its place, or, for a chunk already received,
// compares it with what the file holds ("LAN receipt payload mismatch" when
// it differs, "short write" when the file cannot be read back).
Status Server::writeChunk(lanMultipartSession& s, int64_t index, std::span<const uint8_t> data) {
  const off_t offset = static_cast<off_t>(index * s.chunkSize);
  const size_t want = data.size();
  bool already;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    already = s.received[static_cast<size_t>(index)];
  }
  if (already) {
    LargeBuffer have;
    if (!have.Reserve(want) || !ReadFullAt(s.file.fd(), have.data(), want, offset)) {
      return Fail("short write");
    }
    if (std::memcmp(have.data(), data.data(), want) != 0) {
      return Fail(errReceiptMismatch);
    }
  } else {
    size_t done = 0;
    while (done < want) {
      ssize_t r =
          ::pwrite(s.file.fd(), data.data() + done, want - done, offset + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return Fail("short write");
      }
      done += static_cast<size_t>(r);
    }
  }
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.received[static_cast<size_t>(index)]) {
    s.task.Add(static_cast<int64_t>(want));
    s.received[static_cast<size_t>(index)] = true;
    ++s.receivedCount;
  }
  s.lastActivity = clock_->Monotonic();
  return Ok();
}

// hashReady: moves the digest over every chunk received so far in order.
// The chunk given (index, data) is fed from memory, every other one is read
// back from the file; index -1 gives none. ahead, when given, is the digest
// already moved over the given chunk (hashAhead). Each step first waits on
// the task, so a paused task holds the digest where it is.
Status Server::hashReady(lanMultipartSession& s, const Context& ctx, int64_t index,
                         std::span<const uint8_t> data, std::unique_ptr<Sha256Hasher> ahead) {
  std::lock_guard<std::mutex> hashLock(s.hashMu);
  // Chunks read back for the digest use the pooled buffers too: a fresh
  // mapping per advance would cost its page faults every time.
  LargeBuffer readBuf = takeChunkBuffer(static_cast<size_t>(s.chunkSize));
  Deferred giveBack([&] {
    if (s.chunkSize == kDefaultChunkSize) {
      returnChunkBuffer(std::move(readBuf));
    }
  });
  for (;;) {
    bool next;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      next = s.hashed < s.chunkCount && s.received[static_cast<size_t>(s.hashed)];
    }
    if (!next) {
      break;
    }
    if (auto st = s.task.Wait(ctx); !st) {
      return st;
    }
    if (s.hashed == index && ahead) {
      // Cloned while the digest stood right here, so it is this digest
      // moved over this chunk.
      s.digest = std::move(ahead);
    } else if (s.hashed == index) {
      s.digest->Update(data);
    } else {
      size_t len = static_cast<size_t>(s.chunkLength(s.hashed));
      if (readBuf.capacity() < len && !readBuf.Reserve(static_cast<size_t>(s.chunkSize), 0)) {
        return Fail("no memory to read a chunk back");
      }
      if (!ReadFullAt(s.file.fd(), readBuf.data(), len,
                      static_cast<off_t>(s.hashed * s.chunkSize))) {
        return Fail("read chunk back");
      }
      s.digest->Update(std::span<const uint8_t>(readBuf.data(), len));
    }
    ++s.hashed;
    touch(s);
  }
  return s.task.Wait(ctx);
}

void Server::handleMultipartComplete(ServerRequest& req, ResponseWriter& w, const std::string& id) {
  auto authorized = authorize(req, w, "POST");
  if (!authorized) {
    return;
  }
  config::Config& cfg = *authorized;
  std::shared_ptr<lanMultipartSession> s;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    auto it = mpSessions_.find(id);
    if (it == mpSessions_.end() || it->second->meta.GroupGeneration != cfg.GroupGeneration) {
      writeError(w, 404, "SESSION_NOT_FOUND", "multipart session not found or expired");
      return;
    }
    s = it->second;
    // A receipt-backed upload that cannot be delivered now stays: its
    // sender may look it up and complete it once the route is back.
    if (s->receipt && (expiredLocked(*s) || !viewRunning(s->task) || !s->receipt->check())) {
      writeError(w, 409, "DELIVERY_UNCONFIRMED", "");
      return;
    }
    int64_t count;
    {
      std::lock_guard<std::mutex> slock(s->mu);
      count = s->receivedCount;
    }
    if (count < s->chunkCount) {
      writeError(w, 400, "INCOMPLETE_CHUNKS",
                 fmt::format("received {} of {} chunks", count, s->chunkCount));
      return;
    }
    mpSessions_.erase(it);
  }
  bool success = false;
  Deferred finish([&] {
    s->task.Finish(success);
    (*s->endReceive)();
    if (s->releaseAdmission) {
      (*s->releaseAdmission)();
    }
  });
  auto removeFile = [&] {
    std::error_code ec;
    std::filesystem::remove(s->filePath, ec);
  };
  if (auto st = s->task.Wait(req.context()); !st) {
    finish.Cancel();
    abortAndRemove(*s);
    writeEmpty(w, 409);
    return;
  }
  {
    std::unique_lock<std::shared_mutex> lock(s->fileMu);
    s->closed = true;
    // A receipt-backed digest that fell behind (a chunk whose own advance
    // failed) catches up from the file, so the item can still be proven.
    if (s->receipt) {
      if (auto st = hashReady(*s, req.context(), -1, {}, nullptr); !st) {
        Logf("lan multipart {}: digest: {}", id, st.error().message());
      }
    }
    if (auto st = s->file.Close(); !st) {
      removeFile();
      writeError(w, 500, "COMPLETE_FAILED", kMsgCompleteFailed);
      return;
    }
  }
  config::Config fresh = getConfig_();
  if (!s->task.Wait(req.context()) || fresh.GroupGeneration != cfg.GroupGeneration ||
      s->meta.GroupGeneration != fresh.GroupGeneration) {
    removeFile();
    writeEmpty(w, 409);
    return;
  }
  Sha256Digest digest{};
  {
    std::lock_guard<std::mutex> lock(s->hashMu);
    if (s->hashed < s->chunkCount) {
      removeFile();
      writeError(w, 409, "VERIFY_FAILED", kMsgVerifyFailed);
      return;
    }
    if (!s->finalDigest) {
      s->finalDigest = s->digest->Finish();
    }
    digest = *s->finalDigest;
  }
  transfer::Task task = s->task;
  Context reqCtx = req.context();
  receiver::CheckFunc stillValid = [task, reqCtx]() -> Status {
    if (task.State() == transfer::kCancelled) {
      return Fail(transfer::ErrCancelled);
    }
    if (auto err = reqCtx.Err()) {
      return Fail(*err);
    }
    return Ok();
  };
  if (s->receipt) {
    // The receipt book owns the file from here, whatever the outcome.
    Status published = s->receipt->publish(s->meta, s->filePath, digest, stillValid);
    if (!published) {
      Logf("lan multipart {}: {}", id, published.error().message());
      receiptFailure(w, published.error());
      return;
    }
    success = true;
    protocol::RelayPushResponse r{
        .ok = true, .transfer_id = id, .mode = "lan", .bytes = s->totalSize};
    writeJSON(w, 200, protocol::ToJson(r));
    return;
  }
  Status handed = Ok();
  auto* verified = dynamic_cast<receiver::VerifiedFileIngestor*>(ingestor_);
  auto* cached = dynamic_cast<receiver::CachedFileIngestor*>(ingestor_);
  if (verified != nullptr && !s->isTempFallback) {
    handed = verified->IngestVerifiedFile(s->meta, s->filePath, s->totalSize, digest, stillValid);
  } else if (s->isTempFallback) {
    int fd = ::open(s->filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      handed = Fail(PathError("open", s->filePath, errno));
    } else {
      receiver::FdReader reader(fd);
      auto taken = ingestor_->Ingest(s->meta, reader);
      handed = taken.status;
      ::close(fd);
    }
    removeFile();
  } else if (cached != nullptr) {
    handed = cached->IngestCachedFile(s->meta, s->filePath, s->totalSize);
  }
  if (!handed) {
    Logf("lan multipart {}: {}", id, handed.error().message());
    removeFile();
    writeError(w, 500, "INGEST_FAILED", kMsgUploadIngestFailed);
    return;
  }
  success = true;
  protocol::RelayPushResponse r{
      .ok = true, .transfer_id = id, .mode = "lan", .bytes = s->totalSize};
  writeJSON(w, 200, protocol::ToJson(r));
}

}  // namespace murvane::lan
