// Test-only: a scripted pull source on 127.0.0.1 that speaks HTTPS with its
// own self-signed certificate (or plain HTTP, for a scripted relay). Each
// path runs a script that writes whatever raw bytes it wants: interim 102
// answers, a slow body, a cut-off body. Every request is logged.
//
//   ScriptedSource p(true);
//   p.Handle("/api/v1/lan/clipboard", [](const SeenRequest& r, SourceConn& c) {
//     c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//   });
#pragma once

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "net/direct_client.h"
#include "net/self_signed.h"
#include "net/tls.h"

namespace murvane::phoneclip::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  net::Headers headers;
  std::string body;
};

class SourceConn {
 public:
  virtual ~SourceConn() = default;
  // False once the peer is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Takes effect only after the script returns: the flag is set here and the request loop then
  // ends the connection instead of reading another request.
  virtual void Close() = 0;
};

class ScriptedSource {
 public:
  using Script = std::function<void(const SeenRequest&, SourceConn&)>;

  // Certificate and key are loaded before the socket listens, and the accepting thread starts
  // last, so a client that connects at once meets a complete server. With tls false the
  // fingerprint stays empty.
  explicit ScriptedSource(bool tls) : tls_(tls), ssl_(boost::asio::ssl::context::tls_server) {
    if (tls_) {
      auto pems = net::GenerateSelfSigned({.commonName = "source",
                                           .organization = "",
                                           .dnsNames = {"localhost"},
                                           .ipAddresses = {"127.0.0.1"}},
                                          SystemClock());
      auto parsed = net::ParseKeyPair(pems->certPEM, pems->keyPEM);
      fingerprint_ = net::CertFingerprintDER(parsed->chainDER.at(0));
      ssl_.use_certificate_chain(boost::asio::buffer(pems->certPEM));
      ssl_.use_private_key(boost::asio::buffer(pems->keyPEM), boost::asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, so several sources can run side by side; the real
    // number is read back after listen.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started in the body rather than in the initializer list, because the thread uses members
    // declared after accepter_, such as stopping_ and mu_.
    accepter_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters: the flag is set first, then the accepting thread is woken and joined, so
  // that no new socket or connection thread can appear while the rest is torn down.
  ~ScriptedSource() {
    stopping_ = true;
    // Shutting the listening socket down ends a blocked accept; it is
    // closed only once the accepting thread has gone.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepter_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Ends reads and writes that connection threads are blocked in; without it the joins below
      // could wait for a client that never hangs up.
      for (const auto& sock : socks_) {
        ::shutdown(sock->native_handle(), SHUT_RDWR);
      }
      // The threads are moved out so that they are joined without the lock. A connection thread
      // takes mu_ to log its request, so joining under the lock could deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      t.join();
    }
  }

  // Replaces an earlier script for the path. The script is looked up per request, so the change
  // also reaches connections that are already open.
  void Handle(const std::string& path, Script script) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(script);
  }
  // A ping answer naming id, as a LAN source gives it.
  void AnswerPing(const std::string& id, const std::string& extra = "") {
    // extra is pasted in right after the id's closing quote, so it must be empty or start with a
    // comma, as in ,"x":1 to add a field x.
    Handle("/api/v1/lan/ping", [id, extra](const SeenRequest&, SourceConn& c) {
      std::string body = R"({"ok":true,"device_id":")" + id + "\"" + extra + "}";
      c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    });
  }

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const std::string& Fingerprint() const { return fingerprint_; }
  [[nodiscard]] std::vector<SeenRequest> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Compares the whole target, query included, although scripts are found by path alone: a request
  // for /a?x=1 runs the script of /a but is counted only under /a?x=1.
  [[nodiscard]] size_t Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : log_) {
      n += r.target == path ? 1 : 0;
    }
    return n;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using TlsStream = boost::asio::ssl::stream<tcp::socket&>;

  // One template serves the plain socket and the TLS stream. A new object is made for each
  // request, so closed always starts out false.
  template <typename Stream>
  class conn final : public SourceConn {
   public:
    explicit conn(Stream& s) : s_(s) {}
    bool Write(std::string_view bytes) override {
      boost::system::error_code ec;
      boost::asio::write(s_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    }
    void Close() override { closed = true; }
    bool closed = false;

   private:
    Stream& s_;
  };

  void acceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      // The flag is checked again because a client may connect just as the destructor begins; that
      // socket is dropped without a thread.
      if (ec || stopping_) {
        return;
      }
      // Held over both insertions, so a connection's thread cannot log a request before its socket
      // and thread are recorded.
      std::lock_guard lock(mu_);
      socks_.push_back(sock);  // kept open until the end: its fd is never reused
      // The lambda shares ownership of the socket. The shutdown after serve tells the peer that
      // the connection is over, while the descriptor itself stays open in socks_.
      threads_.emplace_back([this, sock] {
        serve(*sock);
        ::shutdown(sock->native_handle(), SHUT_RDWR);
      });
    }
  }

  void serve(tcp::socket& sock) {
    if (tls_) {
      TlsStream s(sock, ssl_);
      boost::system::error_code ec;
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) {
        return;
      }
      exchanges(s);
    } else {
      exchanges(sock);
    }
  }

  // Serves requests one after another on a connection until the peer leaves, a script closes it or
  // the source stops. buf lives outside the loop because a read may fetch bytes beyond the current
  // header, and these belong to the body or the next request.
  template <typename Stream>
  void exchanges(Stream& s) {
    boost::asio::streambuf buf;
    while (!stopping_) {
      boost::system::error_code ec;
      // n counts the bytes up to and including the blank line, which can be fewer than buf holds.
      // Headers over 64 KiB end the connection.
      size_t n = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec || n > 64 * 1024) {
        return;
      }
      SeenRequest req;
      std::string head(boost::asio::buffers_begin(buf.data()),
                       boost::asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
      buf.consume(n);
      size_t eol = head.find("\r\n");
      std::string line = head.substr(0, eol);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // index 4, "/a".
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = eol + 2;
      size_t length = 0;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // An empty line marks the end of the header fields.
        if (e == pos) {
          break;
        }
        std::string field = head.substr(pos, e - pos);
        size_t colon = field.find(':');
        std::string name = field.substr(0, colon);
        std::string value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
          value.erase(0, 1);
        }
        if (EqualFold(name, "Content-Length")) {
          length = std::stoul(value);
        }
        req.headers.Add(name, value);
        pos = e + 2;
      }
      // Part of the body may have arrived with the header. With a length of 10 and 4 bytes
      // buffered, at most 6 more are requested, so this never reads into the next request.
      while (buf.size() < length) {
        size_t got = s.read_some(buf.prepare(length - buf.size()), ec);
        if (ec) {
          return;
        }
        buf.commit(got);
      }
      req.body.assign(boost::asio::buffers_begin(buf.data()),
                      boost::asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(length));
      buf.consume(length);
      Script script;
      {
        // The lock covers only the logging and the copy of the script. The script runs without it,
        // so it may block or call Handle, Log or Count. Logging comes first, so a client that has
        // its answer finds its request in the log.
        std::lock_guard lock(mu_);
        log_.push_back(req);
        auto path = req.target.substr(0, req.target.find('?'));
        if (auto it = scripts_.find(path); it != scripts_.end()) {
          script = it->second;
        }
      }
      conn<Stream> c(s);
      // An unknown path gets a 404 and the connection stays usable for the next request.
      if (!script) {
        c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      script(req, c);
      if (c.closed) {
        return;
      }
    }
  }

  static bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      // The casts matter because tolower is undefined for negative char values other than EOF.
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }

  bool tls_;
  // Declared before the acceptor and the sockets, which refer to it and so must be destroyed
  // first.
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::string fingerprint_;
  std::thread accepter_;
  // Atomic because the destructor sets it while the accepting and connection threads read it
  // without mu_.
  std::atomic<bool> stopping_{false};
  // Guards scripts_, log_, socks_ and threads_. port_ and fingerprint_ need no lock, as they are
  // set only in the constructor.
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<SeenRequest> log_;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::vector<std::thread> threads_;
};

}  // namespace murvane::phoneclip::testing
