// The loopback servers and the test certificate of loopback_server.h.
#include "net/loopback_server.h"

#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/text.h"
#include "net/tls.h"

namespace murvane::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Builds a throwaway TLS certificate and runs small blocking loopback servers, with one accept
// thread and one thread per connection. An accepted socket is recorded by descriptor under mu_,
// then moved into its own thread, which serves it, untracks it and closes it. TestServer adds TLS
// if asked, parses HTTP requests, logs them and runs the matching route through a StreamExchange;
// RawServer passes the bare socket to a callback. Both destructors wake the accept thread and join
// it first, then shut down the tracked descriptors and join the connection threads. StuckListener
// and UnusedPort supply ports for connects that hang or are refused.
void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test cert: ") + what);
  }
}

// Copies the text out, because data points into memory the BIO owns and the callers free the BIO
// straight afterwards.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// Takes mu itself, so the caller must not hold it.
void Untrack(std::mutex& mu, std::vector<int>& fds, int fd) {
  std::lock_guard lock(mu);
  std::erase(fds, fd);
}

void ResetSocket(tcp::socket& sock) {
  error_code ec;
  // Linger on with a zero timeout makes the close drop unsent data and send RST instead of the
  // usual FIN.
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

}  // namespace

TestCert MakeTestCert(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ips) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(key != nullptr, "key");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  // Starting five minutes in the past tolerates a small clock difference; the certificate then
  // runs out 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Murvane Test Server"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  std::string san;
  for (const auto& d : dns_names) {
    san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  }
  for (const auto& ip : ips) {
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  if (!san.empty()) {
    AddExtension(cert, NID_subject_alt_name, san);
  }
  AddExtension(cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert, NID_ext_key_usage, "serverAuth");
  // Signing comes after every field and extension is set, because the signature covers them all.
  // X509_sign returns the signature's size, or 0 on failure.
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

  TestCert out;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  out.cert_pem = BioText(cert_bio);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(key_bio);
  BIO_free(key_bio);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output itself, hence the OPENSSL_free after the
  // copy.
  int len = i2d_X509(cert, &der);
  Check(len > 0, "der");
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  out.fingerprint = CertFingerprintDER(out.der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// ---------------------------------------------------------------- TestServer

namespace {

// Stream is what bytes are written to: the TLS stream, or the socket itself for plain HTTP. sock
// is always the TCP socket beneath, so Close and Reset act on TCP directly, without a TLS close
// message.
template <typename Stream>
class StreamExchange final : public ServerExchange {
 public:
  StreamExchange(Stream& stream, tcp::socket& sock, SeenRequest req, const Latch& released,
                 const std::atomic<bool>& stopping)
      : stream_(stream),
        sock_(sock),
        req_(std::move(req)),
        released_(released),
        stopping_(stopping) {}

  const SeenRequest& request() const override { return req_; }

  void RespondWith(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers) override {
    // Respond(200, "hello") sends "HTTP/1.1 200 Test", then "Content-Length: 5", a blank line and
    // the body. The caller's headers go out unchecked, ahead of the length.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    for (const auto& [name, value] : headers) {
      head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    WriteRaw(head);
    WriteRaw(body);
  }

  void WriteRaw(std::string_view bytes) override {
    error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
      // A failed write is not reported to the route; it only stops ServeHttp from reading another
      // request.
      closed_ = true;
    }
  }

  void Close() override {
    error_code ec;
    // Ends only the sending side; the descriptor stays open until ServeConnection closes it.
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    closed_ = true;
  }

  void Reset() override {
    ResetSocket(sock_);
    closed_ = true;
  }

  void WaitRelease() override {
    // Rechecks stopping_ between waits of 50 ms, so a stopping server frees the route even before
    // the latch fires.
    while (!stopping_.load() && !released_.WaitFor(std::chrono::milliseconds(50))) {
    }
  }

  bool closed() const { return closed_; }

 private:
  Stream& stream_;
  tcp::socket& sock_;
  SeenRequest req_;
  // Refers to the server's own members, which outlive the exchange because ~TestServer joins the
  // connection threads.
  const Latch& released_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
};

}  // namespace

// Port 0 lets the kernel pick a free port, read back into port_. For kHttps cert must not be null;
// it is used only during construction.
TestServer::TestServer(Kind kind, const TestCert* cert)
    : kind_(kind), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  if (kind == Kind::kHttps) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(cert->cert_pem));
    ctx->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    tls_ = ctx;
  }
  // Started last, since connections read port-independent state such as tls_ without a lock.
  acceptor_thread_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  // Set before the wake-up, so that a connection accepted at this moment is dropped instead of
  // served.
  stopping_ = true;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // After this join no thread can be added, so the swap below catches them all.
  acceptor_thread_.join();
  released_.Fire();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    threads.swap(threads_);
  }
  // Joined without mu_, which the connection threads still need for Untrack and for logging
  // requests; holding it here would deadlock.
  for (auto& t : threads) {
    t.join();
  }
}

void TestServer::Handle(std::string path, Route route) {
  std::lock_guard lock(mu_);
  // A second call with the same path replaces the route, from the next request on.
  routes_[std::move(path)] = std::move(route);
}

// The scheme is independent of the server's kind, so a test can build a mismatching URL. path must
// bring its own leading slash.
std::string TestServer::Url(std::string_view path, bool https_scheme) const {
  return std::string(https_scheme ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TestServer::AcceptLoop() {
  for (;;) {
    tcp::socket sock(io_);
    error_code ec;
    acceptor_.accept(sock, ec);
    if (ec || stopping_.load()) {
      return;
    }
    // Counted before any handshake, so connections whose TLS setup fails are included.
    ++accepted_;
    std::lock_guard lock(mu_);
    // The descriptor must be read before the socket is moved into the thread.
    open_fds_.push_back(sock.native_handle());
    threads_.emplace_back([this, s = std::move(sock)]() mutable { ServeConnection(std::move(s)); });
  }
}

void TestServer::ServeConnection(tcp::socket sock) {
  // Kept from the start, because a route may call Reset, after which the socket no longer knows
  // its descriptor.
  int fd = sock.native_handle();
  if (kind_ == Kind::kHttps) {
    // The stream only borrows sock, which therefore has to outlive it.
    ssl::stream<tcp::socket&> stream(sock, *std::static_pointer_cast<ssl::context>(tls_));
    error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      ServeHttp(stream, sock, sni != nullptr ? sni : "");
    }
  } else {
    ServeHttp(sock, sock, "");
  }
  // Comes before the close: a closed descriptor's number can be reused, and the list would then
  // name another socket.
  Untrack(mu_, open_fds_, fd);
  error_code ec;
  sock.close(ec);
}

template <typename Stream>
void TestServer::ServeHttp(Stream& stream, tcp::socket& sock, const std::string& sni) {
  // Lives across the loop, since a read may also take in the start of the next request. The
  // parser, by contrast, serves one message only.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    // The client closed between requests, which is the normal end of a kept-alive connection.
    if (ec == http::error::end_of_stream) {
      return;
    }
    if (ec) {
      // What an HTTP server says to bytes that are no request (a TLS hello).
      std::string_view bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      asio::write(stream, asio::buffer(bad.data(), bad.size()), ec);
      return;
    }
    const auto& msg = parser.get();
    SeenRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) {
      // A repeated header keeps only its last value.
      req.headers[ToLower(std::string(f.name_string()))] = std::string(f.value());
    }
    req.body = msg.body();
    req.sni = sni;
    // Copied under the lock and run outside it, so a route may block in WaitRelease or call Handle
    // or requests() without deadlock.
    Route route;
    {
      std::lock_guard lock(mu_);
      // Logged before the route runs, so a test can see a request that is still unanswered.
      seen_.push_back(req);
      // "/hello?x=1" has '?' at index 6 and yields "/hello"; without a '?' the whole target is
      // kept.
      std::string path = req.target.substr(0, req.target.find('?'));
      if (auto it = routes_.find(path); it != routes_.end()) {
        route = it->second;
      }
    }
    bool keep = msg.keep_alive();
    StreamExchange<Stream> ex(stream, sock, std::move(req), released_, stopping_);
    if (route) {
      route(ex);
    } else {
      ex.Respond(404, "not found");
    }
    if (ex.closed() || !keep) {
      return;
    }
  }
}

// ---------------------------------------------------------------- RawServer

RawServer::RawServer(std::function<void(tcp::socket&)> handler)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      handler_(std::move(handler)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] {
    for (;;) {
      tcp::socket sock(io_);
      error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) {
        return;
      }
      std::lock_guard lock(mu_);
      open_fds_.push_back(sock.native_handle());
      threads_.emplace_back([this, s = std::move(sock)]() mutable {
        int fd = s.native_handle();
        // Connections call the one handler_ concurrently with no lock held, so shared state inside
        // it needs its own locking.
        handler_(s);
        Untrack(mu_, open_fds_, fd);
        error_code ignored;
        s.close(ignored);
      });
    }
  });
}

// There is no release signal here: a handler must return once its socket is shut down, or the join
// below waits forever.
RawServer::~RawServer() {
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    t.join();
  }
}

void ReadOneTlsRecord(tcp::socket& sock) {
  unsigned char header[5];
  error_code ec;
  asio::read(sock, asio::buffer(header), ec);
  if (ec) {
    return;
  }
  // The last two of the five header bytes hold the length, high byte first: 0x02 and 0x05 give
  // 517. Two bytes cap the buffer at 65535.
  size_t len = (static_cast<size_t>(header[3]) << 8) | header[4];
  std::vector<char> body(len);
  asio::read(sock, asio::buffer(body), ec);
}

// ---------------------------------------------------------------- StuckListener

StuckListener::StuckListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 0) != 0) {
    throw std::runtime_error("stuck listener: bind/listen");
  }
  // Replaces the zero port in addr with the one the kernel chose; the connects below use it too.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // With a backlog of 0 one established connection fills the queue; the
  // extra ones only make sure of it. Nobody ever accepts.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang this
    // constructor. The descriptors stay open to hold their places.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers_.push_back(fd);
  }
}

StuckListener::~StuckListener() {
  for (int fd : fillers_) {
    ::close(fd);
  }
  ::close(listen_fd_);
}

// The acceptor closes on return, which frees the port but does not reserve it, so use it soon.
uint16_t UnusedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace murvane::net::testing
