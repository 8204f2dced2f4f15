/*
 * Holds one WebSocket connection to the relay server, over plain TCP or TLS. Start does all the
 * connecting on the caller's thread: URL, TCP, TLS if needed, WebSocket handshake and hello. It
 * then hands the stream to a single thread that reads messages, calls the offer handler and writes
 * the answers. Callers follow progress through the atomic counters and flag, and through
 * welcomed_, which mu_ guards.
 */
#include "p2p_peer/relay_session.h"

#include <utility>  // before Boost.Asio under C++20

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/json.h"
#include "core/text.h"
#include "net/url.h"
#include "protocol/records.h"

namespace murvane::p2ppeer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

Result<std::string> SessionURL(std::string_view serverURL) {
  std::string s(TrimSpace(serverURL));
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t colon = s.find("://");
  if (colon == std::string::npos) return Fail("server url without scheme");
  std::string scheme = ToLower(s.substr(0, colon));
  std::string rest = s.substr(colon);
  if (scheme == "http" || scheme == "ws") return "ws" + rest + "/api/v1/ws";
  if (scheme == "https" || scheme == "wss") return "wss" + rest + "/api/v1/ws";
  return Fail("unsupported server_url scheme \"" + s.substr(0, colon) + "\"");
}

// Once connected, exactly one of plain and secure is set. io and tls are declared first so that
// they are destroyed after the streams that use them.
struct RelaySession::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<ws::stream<tcp::socket>> plain;
  std::unique_ptr<ws::stream<beast::ssl_stream<tcp::socket>>> secure;

  int fd() {
    return plain ? plain->next_layer().native_handle()
                 : beast::get_lowest_layer(*secure).native_handle();
  }
  // f is compiled for both stream types, so it has to be generic and give the same result type for
  // each.
  template <typename F>
  auto With(F&& f) {
    return plain ? f(*plain) : f(*secure);
  }
};

Result<std::unique_ptr<RelaySession>> RelaySession::Start(Options options) {
  auto url = SessionURL(options.serverURL);
  if (!url) return Fail(url.error());
  // net::ParseUrl knows http(s); the path and host are the same.
  bool secure = url->starts_with("wss://");
  auto parsed = net::ParseUrl((secure ? "https" : "http") + url->substr(secure ? 3 : 2));
  if (!parsed) return Fail(parsed.error());
  std::unique_ptr<RelaySession> s(new RelaySession());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  try {
    tcp::resolver resolver(im.io);
    auto endpoints = resolver.resolve(parsed->host, std::to_string(parsed->port));
    tcp::socket socket(im.io);
    asio::connect(socket, endpoints);
    // Capturing options by reference works because the decorator runs during the handshake below,
    // before Start returns.
    auto decorate = [&](ws::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + options.token);
      req.set("X-Murvane-Relay", "2");
    };
    if (secure) {
      // A given CA replaces the system's store rather than adding to it, so a certificate from a
      // public CA then fails verification.
      if (!options.caPEM.empty()) {
        im.tls.add_certificate_authority(asio::buffer(options.caPEM));
      } else {
        im.tls.set_default_verify_paths();
      }
      im.tls.set_verify_mode(asio::ssl::verify_peer);
      im.secure =
          std::make_unique<ws::stream<beast::ssl_stream<tcp::socket>>>(std::move(socket), im.tls);
      auto& ssl = im.secure->next_layer();
      // SNI (the macro form of this call is an old-style cast).
      SSL_ctrl(ssl.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(parsed->host.c_str()));
      // verify_peer alone checks the chain; this also ties the certificate to the host asked for.
      // It must be set before the handshake that uses it.
      ssl.set_verify_callback(asio::ssl::host_name_verification(parsed->host));
      ssl.handshake(asio::ssl::stream_base::client);
    } else {
      im.plain = std::make_unique<ws::stream<tcp::socket>>(std::move(socket));
    }
    im.With([&](auto& stream) {
      stream.set_option(ws::stream_base::decorator(decorate));
      stream.handshake(parsed->host_header, parsed->target);
      stream.text(true);
      protocol::WSHello hello{.type = "hello",
                              .device_id = options.deviceID,
                              .name = options.name,
                              .platform = options.platform,
                              .lan_addrs = std::vector<std::string>{},
                              .lan_cert_fp = ""};
      stream.write(asio::buffer(protocol::EncodeRecord(hello) + "\n"));
      return 0;
    });
  } catch (const std::exception& e) {
    return Fail(std::string("ws dial ") + *url + ": " + e.what());
  }
  // Set before the thread exists; set later, it could overwrite the false that the thread stores
  // when the connection ends at once.
  s->open_ = true;
  RelaySession* raw = s.get();
  // The thread gets its own copies because options ends with Start. The raw pointer stays valid
  // since the destructor joins the thread before the members go.
  OfferHandler handler = options.handler;
  std::string self = options.deviceID;
  s->thread_ = std::thread([raw, handler, self] {
    Impl& conn = *raw->impl_;
    try {
      for (;;) {
        // A read appends to its buffer, so a fresh one for each message keeps the previous text
        // out of the parse.
        beast::flat_buffer buf;
        conn.With([&](auto& stream) {
          stream.read(buf);
          return 0;
        });
        auto message = ParseJson(beast::buffers_to_string(buf.data()));
        if (!message) continue;
        protocol::WSServerMessage m;
        if (!protocol::DecodeMessage(*message, m)) continue;
        if (m.type == "welcome") {
          std::lock_guard lock(raw->mu_);
          raw->welcomed_ = true;
          raw->welcomed_cv_.notify_all();
          continue;
        }
        // An offer this device sent itself is skipped, so the session does not answer its own
        // offers.
        if (m.type != "p2p_offer" || m.session_id.empty() || m.from_device_id == self) continue;
        ++raw->offers_;
        // The handler runs on the reading thread, so no further message is read until it returns.
        // offers_ rises before the call and answers_ only after the write, so a silent or pending
        // offer shows as a difference between the two.
        auto answer = handler
                          ? handler({m.session_id, m.from_device_id, m.to_device_id, m.candidates})
                          : std::nullopt;
        if (!answer) continue;
        std::string text = WriteJson(AnswerMessage(m.session_id, *answer)) + "\n";
        conn.With([&](auto& stream) {
          stream.write(asio::buffer(text));
          return 0;
        });
        ++raw->answers_;
      }
    } catch (const std::exception&) {
      // The server closed, or the session is closing.
    }
    raw->open_ = false;
  });
  return s;
}

RelaySession::~RelaySession() {
  if (impl_) {
    // Ends the blocked read; the thread then leaves.
    ::shutdown(impl_->fd(), SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

bool RelaySession::WaitWelcomed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // welcomed_ stays true once set, so a welcome that came before this call returns at once; false
  // means the limit passed first.
  return welcomed_cv_.wait_for(lock, limit, [&] { return welcomed_; });
}

}  // namespace murvane::p2ppeer
