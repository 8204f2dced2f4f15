// Server: start and shutdown, the endpoint table, authentication, the read
// guard of request bodies and the ping; the shared replies of the LAN server.
#include "lan/server.h"

#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/json.h"
#include "lan/server_internal.h"
#include "protocol/pairing.h"
#include "protocol/records.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;

namespace {

constexpr std::string_view kUnauthorizedText = "invalid or missing bearer token";

void notFound(ResponseWriter& w) {
  w.Respond(404,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            "404 page not found\n");
}

// Plain text with an Allow header, sent by handle before any token is looked at. The 405 of
// authorize is a JSON error instead.
void methodNotAllowed(ResponseWriter& w, std::string_view allow) {
  w.Respond(405,
            {{"Allow", allow},
             {"Content-Type", "text/plain; charset=utf-8"},
             {"X-Content-Type-Options", "nosniff"}},
            "Method Not Allowed\n");
}

}  // namespace

// ---------------------------------------------------------------- replies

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

// Takes one snapshot and tests all three fields on it, so they belong to the same moment. A task
// in state kRunning does not count as running while either pause flag is set.
bool viewRunning(const transfer::Task& task) {
  transfer::View v = task.View();
  return v.State == transfer::kRunning && !v.RemotePaused && !v.WholePaused;
}

void unauthorized(ResponseWriter& w) { writeError(w, 401, "UNAUTHORIZED", kUnauthorizedText); }

// Revoked and mismatched receipts are conflicts (409) with codes of their own; any other error
// becomes 500 DELIVERY_UNCONFIRMED. The text stays empty, so the cause is not sent to the peer.
void receiptFailure(ResponseWriter& w, const Error& err) {
  if (err.Is(errReceiptRevoked)) {
    writeError(w, 409, "ROUTE_DISABLED", "");
  } else if (err.Is(errReceiptMismatch)) {
    writeError(w, 409, "RECEIPT_CONFLICT", "");
  } else {
    writeError(w, 500, "DELIVERY_UNCONFIRMED", "");
  }
}

Result<std::string> randomHex(size_t n) { return RandomHex(n); }

// ---------------------------------------------------------------- start

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  return startWith(std::move(options), std::nullopt);
}

Result<std::unique_ptr<Server>> Server::startWith(ServerOptions options,
                                                  const std::optional<std::string>& receiptDir) {
  // Tested before anything is built, so a missing bundle fails without opening a port or touching
  // the receipt folder.
  if (options.cert == nullptr || options.cert->TLSCert.CertPEM.empty()) {
    return Fail("TLS certificate bundle is required");
  }
  std::unique_ptr<Server> s(new Server());
  s->cert_ = *options.cert;
  s->fingerprint_ = options.cert->Fingerprint;
  s->getConfig_ = std::move(options.getConfig);
  s->store_ = options.store;
  s->ingestor_ = options.ingestor;
  // A null registry or clock selects the shared default. Both are kept as plain pointers, so
  // whatever the caller passes must outlive the server.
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
  // A limit that is not set keeps the default of HttpServerOptions.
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
  // The handler keeps a plain pointer to the server. Moving the unique_ptr to the caller does not
  // move the object, and the destructor closes the listener before the members go.
  Server* self = s.get();
  auto handler = [self](ServerRequest& req, ResponseWriter& w) { self->handle(req, w); };

  // Starts out as an error, so a port of 0 or less goes straight to the second attempt. Any
  // failure of the first attempt leads there too.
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
  // Asked of the listener, because after the fallback http.port is 0 and only the listener knows
  // the number the system chose.
  s->port_ = s->httpServer_->Port();
  // Started last, once nothing can fail any more: the error returns above destroy the server while
  // it has no janitor to join.
  s->janitorWG_ = std::thread([self] { self->multipartJanitor(); });
  return s;
}

Server::~Server() {
  // Hands Close a context that is already cancelled, so destruction asks for no graceful wait.
  // After an earlier Close the clean-up inside call_once does not run again.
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
  // Null when start failed before the listener was stored; the destructor still comes through here
  // then.
  if (httpServer_) {
    result = httpServer_->Close(ctx);
  }
  // Runs once however often Close is called, and also when closing the listener failed; the
  // returned status is the listener's alone. The janitor has to be told to stop before the join,
  // or the join would wait for a thread that has no reason to end.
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
      // The sessions are taken out under the lock and aborted after it is released, so mpMu_ is
      // not held during that work. The copied pointers keep them alive past the clear.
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

void Server::SetIdleTimeoutForTesting(Duration d) {
  // Bodies already being read keep their old limit, since watchRead copies it when it builds the
  // guard. Zero or less brings back kUploadIdleTimeout.
  std::lock_guard<std::mutex> lock(mpMu_);
  mpIdleTimeout_ = d;
}

// ---------------------------------------------------------------- routing

void Server::handle(ServerRequest& req, ResponseWriter& w) {
  // The first match wins, so multipart/init is compared before the prefix and is never taken for a
  // subroute. The peer route needs a store and the receipt lookup a book; without them these paths
  // end in the plain 404.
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
  // One snapshot per request, returned even when the token is wrong, so the caller goes on with
  // the same configuration the token was tested against.
  config::Config cfg = getConfig_();
  // With no token configured every request is refused. Without this test an empty given token
  // would equal the empty one.
  if (cfg.Token.empty()) {
    return {false, std::move(cfg)};
  }
  std::string given = protocol::BearerToken(headers.Value("Authorization"));
  // The comparison takes the same time wherever the first difference is, so response times do not
  // tell how much of a guessed token was right.
  bool ok = ConstantTimeEquals(given, cfg.Token);
  return {ok, std::move(cfg)};
}

std::shared_ptr<IdleGuard> Server::watchRead(const Context& ctx, ServerRequest& req,
                                             const transfer::Task& task) {
  Duration limit;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    // Read under the lock because SetIdleTimeoutForTesting writes it there; the lock is gone
    // before the guard is built.
    limit = mpIdleTimeout_ > Duration{0} ? mpIdleTimeout_ : kUploadIdleTimeout;
  }
  // The guard is this body's watchdog (it knows when the task is held), so
  // the server's own stall limit steps aside.
  req.SetReadStallLimit(Duration{0});
  // The callback holds a reference to req and cuts its reads when the body idles too long, so the
  // guard must not fire once the request has ended.
  auto guard = NewIdleGuard(
      ctx, task, limit, [&req] { req.CutReads(); }, *clock_);
  guard->Start();
  return guard;
}

// The method and the token of a JSON endpoint: answers 405 or 401 itself
// and returns nothing when either is wrong, else the request's snapshot of
// the configuration.
std::optional<config::Config> Server::authorize(ServerRequest& req, ResponseWriter& w,
                                                std::string_view method) {
  // The method comes first: a wrong method with a bad token is answered 405, not 401.
  if (req.method() != method) {
    writeError(w, 405, "METHOD_NOT_ALLOWED", std::string(method) + " required");
    return std::nullopt;
  }
  auto [ok, cfg] = authenticate(req);
  if (!ok) {
    unauthorized(w);
    return std::nullopt;
  }
  // A structured binding is not moved implicitly on return, so without std::move the whole
  // configuration would be copied.
  return std::move(cfg);
}

size_t Server::OpenConnections() const { return httpServer_ ? httpServer_->OpenConnections() : 0; }
size_t Server::HandlerThreads() const { return httpServer_ ? httpServer_->HandlerThreads() : 0; }

// ---------------------------------------------------------------- ping

void Server::handlePing(ServerRequest& req, ResponseWriter& w) {
  // Even the ping needs the token, so device id and name go only to peers that hold it.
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
  // Announced only with a receipt book attached. Without one the keys are absent rather than 0,
  // and clipboard_pull_supported below is likewise left out rather than set to false.
  if (receipts()) {
    out["receipt_version"] = 1;
    out["resume_version"] = 1;
    out["gap_version"] = 1;
  }
  {
    // A shared lock is enough to look at liveClipboard_, and the inner scope releases it before
    // the reply is written.
    std::shared_lock<std::shared_mutex> lock(clipMu_);
    if (liveClipboard_) {
      out["clipboard_pull_supported"] = true;
    }
  }
  writeJSON(w, 200, out);
}

}  // namespace murvane::lan
