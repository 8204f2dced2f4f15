// Test-only: a scriptable stand-in for the servers this client talks to (the
// relay server, a LAN peer), built on net::HttpServer, on 127.0.0.1.
//
// It serves HTTPS with a test identity (a test CA and a leaf certificate for
// 127.0.0.1 and localhost signed by it, so that both a client trusting the
// CA and a client pinning the leaf accept it) or with a given cert.pem and
// key.pem, or plain HTTP.
// Each path answers from a script: status, headers, body, a delay on the
// stand-in's clock, an answer before the request body is read, a body cut
// off after N bytes; a path without a script answers 404, unless it falls
// under a forwarded prefix: then it passes through, body and all, to an
// upstream HTTPS server (a real LAN peer or relay, pinned by its
// fingerprint) and its answer comes back as the stand-in's own. A
// WebSocket upgrade under a forwarded prefix is passed through too: the
// stand-in dials the upstream's WebSocket with the request's own headers
// and carries every message both ways until either side ends (then the
// other leg ends as well); CutWebSockets breaks every such session on both
// legs as a network failure would. An interceptor may answer a forwarded
// request itself instead (a 502, a cut answer), for instance to drop one
// receipt or hold every final acknowledgement until the test releases them.
// Every request is logged: method, path, headers, body, arrival and answer
// times on the clock, how many requests were in flight when it arrived,
// whether it went upstream, and the status it was answered with.
//
//   auto s = standin::Server::Start({});
//   (*s)->Script("/api/v1/devices", {.status = 200, .body = R"({"ok":true,"devices":[]})"});
//   client.Do(ctx, {.url = (*s)->URL("/api/v1/devices")});   // trust (*s)->identity().caPEM
//   (*s)->Log().at(0).headers.Value("Authorization");
//
//   (*s)->Forward("/", {relayPort, relayFingerprint});        // a recording relay
//   (*s)->Intercept([](const Recorded& r) -> std::optional<Answer> {
//     if (r.path.starts_with("/api/v1/relay/commit/")) return Answer{.status = 502};
//     return std::nullopt;                                    // forwarded
//   });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "net/http_server.h"
#include "protocol/headers.h"

namespace murvane::standin {

struct Identity {
  std::string certPEM;      // the leaf
  std::string keyPEM;       // its key
  std::string caPEM;        // the CA that signed it (empty for a given pair)
  std::string fingerprint;  // SHA-256 of the leaf's DER, lower-case hex
};

// A fresh test CA and a leaf for 127.0.0.1 and localhost signed by it.
[[nodiscard]] Identity MakeTestIdentity();
// A given identity, such as a LAN peer's "cert.pem" and "key.pem".
[[nodiscard]] Result<Identity> LoadIdentity(const std::string& certPath,
                                            const std::string& keyPath);
[[nodiscard]] Result<Identity> IdentityFromPEM(std::string certPEM, std::string keyPEM);

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waited after the request body was read (on the stand-in's clock).
  Duration delay{0};
  // Answer as soon as the header is in, without reading the body.
  bool beforeBody = false;
  // Send only this many bytes of the body, then cut the connection.
  std::optional<size_t> closeAfter{};
  // Send the body in chunked coding, without a Content-Length.
  bool chunked = false;
};

struct Recorded {
  std::string method;
  std::string path;
  std::string target;
  protocol::Headers headers;
  std::string body;        // the first bodyLimit bytes of what was read
  uint64_t bodyBytes = 0;  // all the bytes read
  MonoTime arrival{};
  MonoTime answered{};
  int concurrency = 0;     // requests in flight when it arrived, itself included
  bool forwarded = false;  // passed through to an upstream
  int status = 0;          // the answer's status (101 for a WebSocket passed through)
};

using Responder = std::function<Answer(const Recorded&)>;
// Asked with the head of every request that would be forwarded (its body
// not read yet): an answer is given by the stand-in instead, nullopt
// forwards the request.
using Interceptor = std::function<std::optional<Answer>(const Recorded&)>;

// Where forwarded requests go: https://127.0.0.1:port, pinned to fingerprint.
struct Upstream {
  int port = 0;
  std::string fingerprint;
};

class Server {
 public:
  struct Options {
    // nullopt: a fresh test identity.
    std::optional<Identity> identity{};
    // Delays and logged times; nullptr: the system clock.
    Clock* clock = nullptr;
    size_t bodyLimit = 4 * 1024 * 1024;
    // Plain HTTP instead of HTTPS (a relay server at an "http://" address).
    bool plain = false;
  };

  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One answer for every request to path.
  void Script(const std::string& path, Answer answer);
  // Answers in turn; the last one repeats.
  void Script(const std::string& path, std::vector<Answer> answers);
  // An answer made from the request (read whole first).
  void Route(const std::string& path, Responder responder);
  // Paths that start with prefix and have no script of their own pass
  // through to upstream (the longest matching prefix wins).
  void Forward(const std::string& prefix, Upstream upstream);
  // Replaces the interceptor of forwarded requests (nullptr: none).
  void Intercept(Interceptor interceptor);
  // Breaks every passed-through WebSocket session now, without a close
  // frame on either leg.
  void CutWebSockets();
  // Passed-through WebSocket sessions that are still open.
  [[nodiscard]] size_t OpenWebSockets() const;

  [[nodiscard]] int Port() const;
  [[nodiscard]] std::string URL(std::string_view path) const;
  [[nodiscard]] const Identity& identity() const { return identity_; }

  [[nodiscard]] std::vector<Recorded> Log() const;
  [[nodiscard]] size_t Count(std::string_view path) const;
  // Waits in real time until path has had n requests (answered or not).
  bool WaitForArrivals(std::string_view path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] int MaxConcurrency() const;

 private:
  struct Script_ {
    std::vector<Answer> answers;
    size_t next = 0;
    Responder responder;
  };

  Server() = default;
  void Handle(net::ServerRequest& req, net::ResponseWriter& w);
  // The upstream's answer to req (502 when it cannot be reached).
  Answer PassThrough(net::ServerRequest& req, Recorded& rec, const Upstream& upstream);
  // A WebSocket upgrade passed through to upstream. False when the
  // upstream refused it: answer then holds the refusal.
  bool PassWebSocket(net::ResponseWriter& w, const Recorded& rec, const Upstream& upstream,
                     Answer& answer);
  struct PassedSession;

  Options options_;
  Identity identity_;
  Clock* clock_ = nullptr;
  std::unique_ptr<net::HttpServer> http_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Script_> scripts_;
  std::map<std::string, Upstream> forwards_;
  std::unique_ptr<net::DirectClient> upstreamClient_;
  Interceptor interceptor_;
  std::vector<std::shared_ptr<PassedSession>> passed_;
  std::map<std::string, size_t> arrivals_;
  std::vector<Recorded> log_;
  int inFlight_ = 0;
  int maxConcurrency_ = 0;
};

}  // namespace murvane::standin
