#include "standin/standin.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <stdexcept>

#include "core/files.h"
#include "core/signals.h"
#include "core/text.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "net/websocket_client.h"

namespace murvane::standin {

namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    throw std::runtime_error("test identity: extension");
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_pubkey(cert, key);
  return cert;
}

std::string LeafFingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    return "";
  }
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string fp =
      len > 0 ? net::CertFingerprintDER(std::span<const uint8_t>(der, static_cast<size_t>(len)))
              : "";
  OPENSSL_free(der);
  X509_free(cert);
  return fp;
}

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

bool IsWebSocketUpgrade(const protocol::Headers& h) {
  return LowerAscii(h.Value("Upgrade")).find("websocket") != std::string::npos &&
         LowerAscii(h.Value("Connection")).find("upgrade") != std::string::npos;
}

// Fields of an upgrade that belong to its own connection: the dial to the
// upstream writes its own.
bool HopByHop(std::string_view name) {
  for (std::string_view own :
       {"Host", "Connection", "Upgrade", "Content-Length", "Transfer-Encoding", "Keep-Alive"}) {
    if (EqualFoldAscii(name, own)) {
      return true;
    }
  }
  return name.size() >= 14 && EqualFoldAscii(name.substr(0, 14), "Sec-WebSocket-");
}

// The status of a refused upgrade ("handshake answered HTTP 401"), else 502.
int RefusalStatus(const std::string& message) {
  constexpr std::string_view kAnswered = "handshake answered HTTP ";
  size_t at = message.find(kAnswered);
  if (at == std::string::npos) {
    return 502;
  }
  int status = 0;
  for (size_t i = at + kAnswered.size();
       i < message.size() && std::isdigit(static_cast<unsigned char>(message[i])) != 0; ++i) {
    status = status * 10 + (message[i] - '0');
  }
  return status >= 400 && status <= 599 ? status : 502;
}

constexpr size_t kPassedMessageBytes = 4 << 20;
constexpr size_t kPassedQueueBytes = 32 << 20;
constexpr auto kPassedWriteLimit = std::chrono::seconds(15);

}  // namespace

// One WebSocket session passed through: the client's leg (down) on the
// stand-in's server, the upstream leg (up) dialled for it, a reader that
// carries the upstream's messages down and a writer that carries the
// client's messages up.
struct Server::PassedSession {
  std::unique_ptr<net::WebSocket> up;
  std::weak_ptr<net::WebSocketSession> down;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> out;  // the client's messages not yet written up
  size_t outBytes = 0;
  bool ended = false;  // either leg ended
  bool cut = false;    // ended as a network failure: no close frame down
  std::thread reader;
  std::thread writer;

  // Either leg ended (or is to be cut): the other one follows.
  void End(bool asCut) {
    {
      std::lock_guard lock(mu);
      cut = cut || asCut;
      ended = true;
    }
    cv.notify_all();
    up->Close();
    if (asCut) {
      if (auto d = down.lock()) {
        d->Cut();
      }
    }
  }

  void Queue(std::string_view text) {
    bool overflow = false;
    {
      std::lock_guard lock(mu);
      if (ended) {
        return;
      }
      overflow = outBytes + text.size() > kPassedQueueBytes;
      if (!overflow) {
        outBytes += text.size();
        out.emplace_back(text);
      }
    }
    if (overflow) {
      End(true);  // an upstream that takes nothing: no unbounded buffer
      return;
    }
    cv.notify_all();
  }

  void ReadUp() {
    for (;;) {
      auto m = up->Read();
      if (!m) {
        break;
      }
      auto d = down.lock();
      if (!d) {
        break;
      }
      d->SendText(std::move(*m));
    }
    bool asCut = false;
    {
      std::lock_guard lock(mu);
      ended = true;
      asCut = cut;
    }
    cv.notify_all();
    if (auto d = down.lock()) {
      if (asCut) {
        d->Cut();
      } else {
        d->Close(net::kWsGoingAway, "upstream closed");
      }
    }
  }

  void WriteUp() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return ended || !out.empty(); });
      if (ended) {
        return;
      }
      std::string m = std::move(out.front());
      out.pop_front();
      outBytes -= m.size();
      lock.unlock();
      auto st = up->WriteText(m, kPassedWriteLimit);
      lock.lock();
      if (!st) {
        lock.unlock();
        up->Close();  // the reader sees the end and closes the client's leg
        return;
      }
    }
  }

  [[nodiscard]] bool open() {
    std::lock_guard lock(mu);
    return !ended;
  }
  void Join() {
    if (reader.joinable()) {
      reader.join();
    }
    if (writer.joinable()) {
      writer.join();
    }
  }
};

Identity MakeTestIdentity() {
  EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* leafKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (caKey == nullptr || leafKey == nullptr) {
    throw std::runtime_error("test identity: key");
  }
  X509* ca = NewCert(caKey, "Murvane stand-in test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, caKey, EVP_sha256());

  X509* leaf = NewCert(leafKey, "stand-in", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExt(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(leaf, caKey, EVP_sha256());

  Identity id;
  id.certPEM = CertPEM(leaf);
  id.keyPEM = KeyPEM(leafKey);
  id.caPEM = CertPEM(ca);
  id.fingerprint = LeafFingerprint(id.certPEM);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(caKey);
  return id;
}

Result<Identity> IdentityFromPEM(std::string certPEM, std::string keyPEM) {
  Identity id;
  id.fingerprint = LeafFingerprint(certPEM);
  if (id.fingerprint.empty()) {
    return Fail("stand-in identity: no certificate");
  }
  id.certPEM = std::move(certPEM);
  id.keyPEM = std::move(keyPEM);
  return id;
}

Result<Identity> LoadIdentity(const std::string& certPath, const std::string& keyPath) {
  auto cert = ReadFile(certPath, 1 << 20);
  if (!cert) {
    return Fail(cert.error());
  }
  auto key = ReadFile(keyPath, 1 << 20);
  if (!key) {
    return Fail(key.error());
  }
  return IdentityFromPEM(std::move(*cert), std::move(*key));
}

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  s->identity_ = s->options_.identity ? *s->options_.identity : MakeTestIdentity();
  s->clock_ = s->options_.clock != nullptr ? s->options_.clock : &SystemClock();
  net::HttpServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.plain = s->options_.plain;
  if (!o.plain) {
    o.certPEM = s->identity_.certPEM;
    o.keyPEM = s->identity_.keyPEM;
  }
  Server* self = s.get();
  auto http = net::HttpServer::Start(
      o, [self](net::ServerRequest& req, net::ResponseWriter& w) { self->Handle(req, w); });
  if (!http) {
    return Fail(http.error());
  }
  s->http_ = std::move(*http);
  return s;
}

Server::~Server() {
  // The passed sessions go first: their threads post to the server's
  // connections, which must still be served.
  CutWebSockets();
  if (http_) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)http_->Close(ctx);
    // A deadline left armed would fire after the test, as late as during
    // the process's exit.
    cancel();
  }
  // One passed while the server was closing: no handler runs now.
  CutWebSockets();
}

void Server::Script(const std::string& path, Answer answer) {
  Script(path, std::vector<Answer>{std::move(answer)});
}

void Server::Script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  scripts_[path] = Script_{std::move(answers), 0, nullptr};
}

void Server::Route(const std::string& path, Responder responder) {
  std::lock_guard lock(mu_);
  scripts_[path] = Script_{{}, 0, std::move(responder)};
}

void Server::Forward(const std::string& prefix, Upstream upstream) {
  std::lock_guard lock(mu_);
  forwards_[prefix] = std::move(upstream);
  if (!upstreamClient_) {
    upstreamClient_ = std::make_unique<net::DirectClient>();
  }
}

void Server::Intercept(Interceptor interceptor) {
  std::lock_guard lock(mu_);
  interceptor_ = std::move(interceptor);
}

void Server::CutWebSockets() {
  std::vector<std::shared_ptr<PassedSession>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(passed_);
  }
  for (auto& p : all) {
    p->End(true);
  }
  for (auto& p : all) {
    p->Join();
  }
}

size_t Server::OpenWebSockets() const {
  std::lock_guard lock(mu_);
  return size_t(
      std::count_if(passed_.begin(), passed_.end(), [](const auto& p) { return p->open(); }));
}

bool Server::PassWebSocket(net::ResponseWriter& w, const Recorded& rec, const Upstream& upstream,
                           Answer& answer) {
  net::WebSocketDialOptions dial;
  for (const auto& f : rec.headers.fields()) {
    if (!HopByHop(f.name)) {
      dial.headers.Add(f.name, f.value);
    }
  }
  dial.tls.pinned_fingerprint = upstream.fingerprint;
  dial.maxMessageBytes = kPassedMessageBytes;
  // The session outlives this handler: its connection ends with the
  // session, never with the request's context.
  auto up = net::WebSocket::Dial(Context::Background(), *upstreamClient_,
                                 "wss://127.0.0.1:" + std::to_string(upstream.port) + rec.target,
                                 std::move(dial));
  if (!up) {
    answer = Answer{.status = RefusalStatus(up.error().message()), .body = up.error().message()};
    return false;
  }
  auto p = std::make_shared<PassedSession>();
  p->up = std::move(*up);
  net::WebSocketOptions o;
  o.maxMessageBytes = kPassedMessageBytes;
  o.maxQueuedBytes = kPassedQueueBytes;
  std::weak_ptr<PassedSession> weak = p;
  auto down = w.AcceptWebSocket(
      o, {.onOpen = nullptr,
          .onText =
              [weak](const std::shared_ptr<net::WebSocketSession>&, std::string_view m) {
                if (auto s = weak.lock()) {
                  s->Queue(m);
                }
              },
          .onClosed =
              [weak](uint16_t) {
                if (auto s = weak.lock()) {
                  s->End(false);
                }
              }});
  if (!down) {
    p->up->Close();
    answer = Answer{.status = 400, .body = down.error().message()};
    return false;
  }
  p->down = *down;
  PassedSession* raw = p.get();
  p->reader = std::thread([raw] { raw->ReadUp(); });
  p->writer = std::thread([raw] { raw->WriteUp(); });
  std::vector<std::shared_ptr<PassedSession>> ended;
  {
    std::lock_guard lock(mu_);
    // Sessions that are over leave the list (and their threads end soon).
    auto keep = std::stable_partition(passed_.begin(), passed_.end(),
                                      [](const auto& s) { return s->open(); });
    ended.assign(std::make_move_iterator(keep), std::make_move_iterator(passed_.end()));
    passed_.erase(keep, passed_.end());
    passed_.push_back(std::move(p));
  }
  for (auto& e : ended) {
    e->Join();
  }
  return true;
}

Answer Server::PassThrough(net::ServerRequest& req, Recorded& rec, const Upstream& upstream) {
  net::Request up{.method = rec.method,
                  .url = "https://127.0.0.1:" + std::to_string(upstream.port) + rec.target};
  for (const auto& f : rec.headers.fields()) {
    if (EqualFoldAscii(f.name, "Host") || EqualFoldAscii(f.name, "Content-Length") ||
        EqualFoldAscii(f.name, "Transfer-Encoding") || EqualFoldAscii(f.name, "Connection")) {
      continue;
    }
    up.headers.Add(f.name, f.value);
  }
  up.tls.pinned_fingerprint = upstream.fingerprint;
  const std::string length = rec.headers.Value("Content-Length");
  const bool chunked = rec.headers.Has("Transfer-Encoding");
  if (chunked || (!length.empty() && length != "0")) {
    if (!chunked) {
      up.content_length = std::stoull(length);
    }
    up.source = [this, &req, &rec](std::span<char> buf) -> Result<size_t> {
      auto n = req.ReadBody(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (n && *n > 0) {
        rec.bodyBytes += *n;
        if (rec.body.size() < options_.bodyLimit) {
          rec.body.append(buf.data(), std::min(*n, options_.bodyLimit - rec.body.size()));
        }
      }
      return n;
    };
  }
  auto r = upstreamClient_->Fetch(req.context(), std::move(up), 64 << 20);
  if (!r) {
    return Answer{.status = 502, .body = r.error().message()};
  }
  Answer a{.status = r->status, .body = std::move(r->body)};
  for (const auto& f : r->headers.fields()) {
    if (!EqualFoldAscii(f.name, "Content-Length") && !EqualFoldAscii(f.name, "Connection") &&
        !EqualFoldAscii(f.name, "Transfer-Encoding")) {
      a.headers.emplace_back(f.name, f.value);
    }
  }
  return a;
}

int Server::Port() const { return http_->Port(); }

std::string Server::URL(std::string_view path) const {
  return std::string(options_.plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(Port()) +
         std::string(path);
}

std::vector<Recorded> Server::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t Server::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = arrivals_.find(std::string(path));
  return it == arrivals_.end() ? 0 : it->second;
}

bool Server::WaitForArrivals(std::string_view path, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = arrivals_.find(std::string(path));
    return it != arrivals_.end() && it->second >= n;
  });
}

int Server::MaxConcurrency() const {
  std::lock_guard lock(mu_);
  return maxConcurrency_;
}

void Server::Handle(net::ServerRequest& req, net::ResponseWriter& w) {
  Recorded rec;
  rec.method = req.method();
  rec.path = req.path();
  rec.target = req.target();
  rec.headers = req.headers();
  rec.arrival = clock_->Monotonic();
  Answer answer;
  Responder responder;
  bool scripted = false;
  std::optional<Upstream> forward;
  Interceptor interceptor;
  {
    std::lock_guard lock(mu_);
    rec.concurrency = ++inFlight_;
    maxConcurrency_ = std::max(maxConcurrency_, inFlight_);
    ++arrivals_[rec.path];
    if (auto it = scripts_.find(rec.path); it != scripts_.end()) {
      scripted = true;
      if (it->second.responder) {
        responder = it->second.responder;
      } else if (!it->second.answers.empty()) {
        size_t i = std::min(it->second.next, it->second.answers.size() - 1);
        answer = it->second.answers[i];
        ++it->second.next;
      }
    } else {
      for (const auto& [prefix, upstream] : forwards_) {
        if (rec.path.starts_with(prefix)) {
          forward = upstream;  // the map's order leaves the longest match last
        }
      }
      interceptor = interceptor_;
    }
  }
  changed_.notify_all();
  if (forward && interceptor) {
    if (auto own = interceptor(rec)) {
      answer = std::move(*own);
      forward.reset();
      scripted = true;
    }
  }
  if (forward && IsWebSocketUpgrade(rec.headers)) {
    rec.forwarded = true;
    if (PassWebSocket(w, rec, *forward, answer)) {
      rec.answered = clock_->Monotonic();
      rec.status = 101;
      {
        std::lock_guard lock(mu_);
        log_.push_back(rec);
        --inFlight_;
      }
      changed_.notify_all();
      return;
    }
    forward.reset();  // refused upstream: its refusal is the answer
    scripted = true;
  } else if (forward) {
    rec.forwarded = true;
    answer = PassThrough(req, rec, *forward);
  } else if (!scripted) {
    answer = Answer{.status = 404,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = R"({"ok":false,"code":"NOT_FOUND","error":"not found"})"};
  }
  if (!forward && (responder || !answer.beforeBody)) {
    std::array<uint8_t, 64 * 1024> buf{};
    for (;;) {
      auto n = req.ReadBody(buf);
      if (!n || *n == 0) {
        break;
      }
      rec.bodyBytes += *n;
      if (rec.body.size() < options_.bodyLimit) {
        size_t keep = std::min(*n, options_.bodyLimit - rec.body.size());
        rec.body.append(reinterpret_cast<const char*>(buf.data()), keep);
      }
    }
  }
  if (responder) {
    answer = responder(rec);
  }
  if (answer.delay > Duration{0}) {
    auto fired = std::make_shared<Latch>();
    auto timer = clock_->AfterFunc(answer.delay, [fired] { fired->Fire(); });
    WaitAny({fired.get(), &req.context().Done()});
    timer->Stop();
  }
  protocol::Headers headers;
  for (const auto& [name, value] : answer.headers) {
    headers.Add(name, value);
  }
  // Logged before the answer goes out, so a client that has its answer
  // finds its request in the log.
  rec.answered = clock_->Monotonic();
  rec.status = answer.status;
  {
    std::lock_guard lock(mu_);
    log_.push_back(rec);
  }
  if (answer.closeAfter && *answer.closeAfter < answer.body.size()) {
    headers.Set("Content-Length", std::to_string(answer.body.size()));
    if (w.WriteHeader(answer.status, headers)) {
      (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.body.data()),
                                             *answer.closeAfter));
    }
    // Returning with the body short of its length cuts the connection.
  } else if (answer.chunked) {
    protocol::Headers framed;
    for (const auto& [name, value] : answer.headers) {
      if (name != "Content-Length") {
        framed.Add(name, value);
      }
    }
    if (w.WriteHeader(answer.status, framed)) {
      (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.body.data()),
                                             answer.body.size()));
      (void)w.Finish();
    }
  } else {
    w.Respond(answer.status, headers, answer.body);
  }
  {
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  changed_.notify_all();
}

}  // namespace murvane::standin
