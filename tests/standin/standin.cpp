#include "standin/standin.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>

#include "core/files.h"
#include "core/signals.h"
#include "core/text.h"
#include "net/tls.h"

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

}  // namespace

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
  if (http_) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)http_->Close(ctx);
    // A deadline left armed would fire after the test, as late as during
    // the process's exit.
    cancel();
  }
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
    }
  }
  changed_.notify_all();
  if (forward) {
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
