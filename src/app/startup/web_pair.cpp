/*
 * Serves the pairing QR page on the loopback interface and sends the browser to it through a
 * forwarding file. openPairPage asks PairURL for the address; the first call draws the key and
 * starts the server, later calls return the same link. Requests run servePage on the server's
 * threads, without mu_, so they may read only host_ and key_, which stay fixed once the ready flag
 * is set, and what uri() takes from the store. Close is final: it marks the object closed under
 * mu_ and then shuts the server down.
 */
#include "app/startup/web_pair.h"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>

#include "app/startup/startup_values.h"
#include "config/pair_uri.h"
#include "config/qr_png.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"

namespace murvane::app {

namespace fs = std::filesystem;

// A sentinel, so callers can recognize it with Is() instead of comparing texts.
const Error errPairServerClosed = Error::Sentinel("http: Server closed");

namespace {

constexpr int kPairQRPixels = 300;
constexpr char kForbidden[] = "Forbidden";
constexpr char kQRFailed[] = "配对码生成失败";
// The page server serves one person's browser: a few threads and
// connections are plenty, and a slow client cannot hold them long.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
// Given to the server as its stallTimeout.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// The value of one hex digit in either case, or -1, which queryUnescape takes as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a space, "%XX" a byte; nullopt for a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // i + 2 is the index of the second digit and must lie inside the text: "%41" passes with 2 <
      // 3, "%4" fails with 2 >= 2.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// h is taken by value, so the fields the caller has set go out with the answer and its own copy
// stays unchanged.
void respondText(net::ResponseWriter& w, protocol::Headers h, int status, std::string_view text) {
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.Respond(status, h, std::string(text) + "\n");
}

std::string base32NoPad(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits are left over from the byte before, so at most 12 bits are pending here;
    // older bits shifted out of the top have already been written.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The remaining bits are padded with zeros on the right. For 16 bytes, 128 bits give 25 full
  // characters and 3 bits over, which are shifted left by 2 to make the 26th.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// The forwarding file: the browser goes on to the page at once; the
// address is escaped for the attribute and sits in no script.
std::string forwardingPage(const std::string& link) {
  const std::string attr = htmlEscape(link);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         attr + "\">\n<title>Murvane 手机扫码配对</title></head>\n<body><a href=\"" + attr +
         "\">Murvane 手机扫码配对</a></body></html>\n";
}

}  // namespace

// Used for the page key and for each script nonce. If the random source fails, the error is
// returned and no key is made.
Result<std::string> randomPairKey() {
  std::array<uint8_t, 16> raw{};
  if (auto st = SecureRandom(raw); !st) return Fail(st.error());
  return base32NoPad(raw);
}

std::optional<std::string> firstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // After the last pair the rest becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The check for ';' is on the raw text, before unescaping, so an escaped "%3B" does not drop
    // the pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    // A pair without '=' is a name with an empty value, so "k" gives "" and not nullopt.
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) continue;
    if (*name == key) return value;
  }
  return std::nullopt;
}

webPair::webPair(const config::Store* store, std::function<std::vector<std::string>()> addrs,
                 std::string fp)
    : store_(store), addrs_(std::move(addrs)), fp_(std::move(fp)) {}

// The request handler captures this, so the server has to be gone before the members are. After an
// explicit Close there is no server left and this returns at once.
webPair::~webPair() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  (void)Close(ctx);
  cancel();
}

// Reads the store and calls addrs_ anew each time, without mu_. servePage calls it from up to four
// handler threads, so addrs_ must bear concurrent calls. Without an address the LAN part is empty.
std::string webPair::uri() const {
  std::string lan;
  if (addrs_) {
    auto list = addrs_();
    if (!list.empty()) lan = list.front();
  }
  return config::BuildPairURI(lan, fp_, store_->Network());
}

// mu_ is held from the checks to the end, so two first callers cannot start two servers.
Result<std::string> webPair::PairURL() {
  std::lock_guard lock(mu_);
  // 1.
  if (closed_) return Fail(errPairServerClosed);
  // 2.
  if (server_) return link_;
  // 4.
  auto key = randomPairKey();
  if (!key) return Fail(key.error());
  // 3, 6. The handlers read host_ and key_, which are set before the
  // server can accept anything and never change afterwards.
  key_ = *key;
  net::HttpServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, so host_ can only be filled in after Start has
  // returned.
  options.port = 0;
  options.plain = true;
  options.readHeaderTimeout = kReadHeaderTimeout;
  options.idleTimeout = kIdleTimeout;
  options.stallTimeout = kWriteTimeout;
  options.maxHeaderBytes = 64 << 10;
  options.maxFieldBytes = 16 << 10;
  options.maxConnections = 32;
  options.maxConnectionsPerPeer = 32;
  options.handlerThreads = 4;
  options.maxHandlersPerPeer = 4;
  // Requests can arrive between Start and the lines that set host_. They get 403 until ready is
  // true; storing it last makes host_ visible to the handler threads that read true.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto started = net::HttpServer::Start(
      std::move(options), [this, ready](net::ServerRequest& req, net::ResponseWriter& w) {
        if (!ready->load()) {
          protocol::Headers h;
          h.Set("Cache-Control", "no-store");
          h.Set("Referrer-Policy", "no-referrer");
          respondText(w, h, 403, kForbidden);
          return;
        }
        servePage(req, w);
      });
  if (!started) {
    // server_ is still null, so the next call tries again with a new key.
    key_.clear();
    return Fail(started.error());
  }
  server_ = std::move(*started);
  host_ = "127.0.0.1:" + std::to_string(server_->Port());
  // 5.
  link_ = "http://" + host_ + std::string(kPairPagePath) + "?k=" + key_;
  ready->store(true);
  return link_;
}

Status webPair::Close(const Context& ctx) {
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The server is moved out under the lock but closed after it is released, so a PairURL call in
    // the meantime fails at once instead of waiting for the shutdown. A second Close finds null
    // and returns Ok.
    server = std::move(server_);
  }
  if (!server) return Ok();
  return server->Close(ctx);
}

void webPair::servePage(net::ServerRequest& req, net::ResponseWriter& w) const {
  // 1.
  protocol::Headers h;
  h.Set("Cache-Control", "no-store");
  h.Set("Referrer-Policy", "no-referrer");
  // 2.
  const std::string& target = req.target();
  const size_t q = target.find('?');
  const std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  const auto given = firstQueryValue(query, "k");
  // Every key has 26 characters, so comparing the length first tells nothing about the key.
  const bool keyMatches = given && given->size() == key_.size() && ConstantTimeEquals(*given, key_);
  // Host must match exactly: a browser that reaches this port under another host name sends that
  // name here and is refused.
  if (req.method() != "GET" || req.headers().Value("Host") != host_ ||
      req.path() != kPairPagePath || !keyMatches) {
    respondText(w, h, 403, kForbidden);
    return;
  }
  // 3.
  const std::string link = uri();
  auto png = config::EncodePNG(link, kPairQRPixels);
  if (!png) {
    respondText(w, h, 500, kQRFailed);
    return;
  }
  // 4.
  auto nonce = randomPairKey();
  if (!nonce) {
    respondText(w, h, 500, kQRFailed);
    return;
  }
  // 5.
  auto page = renderPairPage(
      {.URI = link, .Nonce = *nonce, .Image = "data:image/png;base64," + Base64Encode(*png)});
  if (!page) {
    // The cause goes to the log; the browser sees only the general text.
    Logf("pair page: {}", page.error().message());
    respondText(w, h, 500, kQRFailed);
    return;
  }
  h.Set("Content-Type", "text/html; charset=utf-8");
  // The nonce here must be the one rendered into the page, or the browser will not run its script.
  // Images are allowed from data: because the QR code is embedded in the page.
  h.Set("Content-Security-Policy",
        "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'nonce-" +
            *nonce + "'; frame-ancestors 'none'; base-uri 'none'");
  w.Respond(200, h, *page);
}

// The file is complete before open is called, so the browser cannot read half of it. If open
// fails, its error is returned and the file stays until removePairPage.
Status openPairPage(webPair& pair, const fs::path& runtimeDir,
                    const std::function<Status(std::string_view)>& open) {
  auto link = pair.PairURL();
  if (!link) return Fail(link.error());
  const fs::path file = runtimeDir / kPairPageFileName;
  if (auto st = WriteFileAtomic(file, forwardingPage(*link), 0600); !st) return Fail(st.error());
  return open(file.string());
}

void removePairPage(const fs::path& runtimeDir) {
  std::error_code ec;
  // With an error code argument remove does not throw, and the code is ignored, so this can be
  // called whether or not a page was ever opened.
  fs::remove(runtimeDir / kPairPageFileName, ec);
}

}  // namespace murvane::app
