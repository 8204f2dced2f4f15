// Internals of DirectClient shared by its source files: the per-host
// connection slots, a pooled connection, the idle pool, the client's core
// and one request's exchange. Not for use outside src/net.
//
// An Exchange's steps live in files of their own: client_exchange.cpp (start,
// end, time limits, failure words), client_pool.cpp (taking a connection),
// client_dial.cpp (resolve, dial, TLS handshake), client_write.cpp (checking
// and writing the request) and client_read.cpp (reading the answer).
#pragma once

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/signals.h"
#include "net/direct_client.h"
#include "net/errors.h"
#include "net/tls.h"
#include "net/url.h"

namespace murvane::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Bytes asked for in each read of a body that is read whole.
inline constexpr size_t kChunkBytes = 64 * 1024;

// The trace attached to ctx (direct_client.cpp), or nullptr.
std::shared_ptr<const ClientTrace> TraceOf(const Context& ctx);

// ---------------------------------------------------------------- errors (client_errors.cpp)

// Maps an Asio, Beast or OpenSSL failure to an Error with its tag. ssl (may
// be null) gives the verification result of a failed handshake; pin is the
// lower-case pinned fingerprint, or null.
Error FromErrorCode(const error_code& ec, SSL* ssl = nullptr, const std::string* pin = nullptr);
// A failure of the socket itself (not an end of stream, a TLS record or a
// parse error): what Go-style callers call a network operation error.
bool IsSocketFailure(const error_code& ec);
// The error of a failed read or write of the exchange, tagged with the
// operation when the socket itself failed.
Error OpError(const Error& op, const error_code& ec, const Error& base);
// A lost connection on a reused idle socket: the server closed it while it
// sat in the pool, so the request can go again on a fresh one.
bool IsConnectionLost(const error_code& ec);

// ---------------------------------------------------------------- connections (client_pool.cpp)

// Connections per host key, busy and idle, against the client's cap. A
// slot is held from before the dial until the connection closes.
class HostSlots : public std::enable_shared_from_this<HostSlots> {
 public:
  using Wake = std::function<void()>;

  class Token {
   public:
    Token(std::shared_ptr<HostSlots> slots, std::string key)
        : slots_(std::move(slots)), key_(std::move(key)) {}
    ~Token() { slots_->Release(key_); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    std::shared_ptr<HostSlots> slots_;
    std::string key_;
  };

  explicit HostSlots(size_t cap) : cap_(cap) {}

  // A slot, or nullptr when the key is at its cap.
  std::shared_ptr<Token> TryAcquire(const std::string& key);
  // Registers wake for the next released slot or idle connection of key;
  // the id removes it again.
  uint64_t Wait(const std::string& key, Wake wake);
  // Removes a waiter; false when it was already woken.
  bool CancelWait(const std::string& key, uint64_t id);
  // Wakes the first waiter of key (an idle connection came back, or a woken
  // waiter gave up before it used its turn).
  void NotifyOne(const std::string& key);
  // Atomically: a slot when the key is under its cap, else the waiter is
  // registered (id set) and nullptr returned.
  std::shared_ptr<Token> AcquireOrWait(const std::string& key, Wake wake, uint64_t& id);

 private:
  std::shared_ptr<Token> AcquireLocked(const std::string& key);
  Wake PopLocked(const std::string& key);
  void Release(const std::string& key);

  const size_t cap_;
  std::mutex mu_;
  std::map<std::string, size_t> counts_;
  std::map<std::string, std::deque<std::pair<uint64_t, Wake>>> waiters_;
  uint64_t next_id_ = 1;
};

struct Conn {
  explicit Conn(asio::io_context& io, std::string k) : sock(io), key(std::move(k)) {}

  template <typename F>
  void With(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(sock);
    }
  }

  // Closes the socket and gives its host slot back. Never call it with the
  // pool's lock held.
  void Close();
  // An idle socket is reusable while the server has neither closed it nor
  // sent anything unasked.
  bool LooksAlive();
  // Bytes the TLS layer holds beyond what was read (decrypted or not):
  // with the answer read to its end they are as unasked as bytes still in
  // the socket, which LooksAlive cannot see.
  bool TlsHoldsMore();

  // Declared in this order so that the TLS stream goes before its context
  // and its socket.
  tcp::socket sock;
  std::shared_ptr<ssl::context> tls_ctx;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  std::string key;
  MonoTime idle_since{};
  std::shared_ptr<HostSlots::Token> slot;
  // The leaf fingerprint the pin check saw (the handshake writes it).
  std::string seen_fingerprint;
};

class Pool {
 public:
  Pool(Clock& clock, const ClientOptions& opts)
      : clock_(clock), opts_(opts), slots_(std::make_shared<HostSlots>(opts.max_conns_per_host)) {}

  HostSlots& slots() { return *slots_; }

  std::shared_ptr<Conn> Take(const std::string& key);
  void Put(std::shared_ptr<Conn> conn);
  void CloseAll(bool forever);
  size_t Count() const;

 private:
  Clock& clock_;
  const ClientOptions& opts_;
  std::shared_ptr<HostSlots> slots_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle_;
  size_t total_ = 0;
  bool closed_ = false;
};

// ---------------------------------------------------------------- core (client_core.cpp)

class ClientCore {
 public:
  explicit ClientCore(ClientOptions options);
  ~ClientCore() { Shutdown(); }

  void RunOwnLoop();
  void Shutdown();

  Result<std::shared_ptr<ssl::context>> TlsContextFor(const TlsConfig& cfg);

  void Track(const std::shared_ptr<Exchange>& ex);
  void Untrack(const Exchange* ex);

  ClientOptions opts;
  Clock& clock;
  std::unique_ptr<asio::io_context> own_io;
  asio::io_context* io = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::shared_ptr<Resolver> resolver;
  Pool pool;
  std::atomic<bool> closed{false};

 private:
  struct TlsEntry {
    std::shared_ptr<ssl::context> ctx;
    std::shared_ptr<const std::string> pin;  // the verify callback's argument
  };
  std::mutex mu;
  std::map<std::string, TlsEntry> tls;
  std::map<const Exchange*, std::weak_ptr<Exchange>> active;

  friend class Exchange;
};

// ---------------------------------------------------------------- exchange

// One request and its response on one connection. Every step runs on the
// exchange's strand; the request's Context, the client's shutdown and the
// step time limits end it by closing its socket from that strand.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using SourceDone = std::function<void(Result<size_t>)>;
  using AsyncSource = std::function<void(std::span<char>, SourceDone)>;
  using HeadDone = std::function<void(Result<ResponseHead>)>;
  using ReadDone = std::function<void(Result<size_t>)>;

  Exchange(std::shared_ptr<ClientCore> core, Context ctx, Request req);

  // Checks the request and builds its header; fails without any I/O.
  Status Prepare();

  BodySource TakeSource() { return std::move(req_.source); }
  bool Streams() const { return streams_; }
  const std::string& Method() const { return req_.method; }
  const std::string& DisplayUrl() const { return url_.display; }

  void Start(AsyncSource source, HeadDone on_head);
  void ReadBody(std::span<char> out, ReadDone done);
  // Reads the rest of the body into memory, refusing more than max bytes.
  void ReadAll(size_t max, std::function<void(Result<std::string>)> done);
  void CloseBody();
  void Abort(const Error& why);

  // The Content-Length of the response, once its header has arrived.
  std::optional<uint64_t> AnnouncedLength() const { return announced_length_; }

  Error BodyTooLarge(size_t max) const;

 private:
  enum class Step { kStart, kWaitConn, kResolve, kDial, kHandshake, kWrite, kReadHead, kBody };
  using Parser = http::response_parser<http::buffer_body>;
  using Serializer = http::request_serializer<http::buffer_body>;

  // How long a request whose write failed waits for an answer the peer may
  // have sent before it broke the connection off.
  static constexpr Duration kWriteGrace = std::chrono::seconds(2);

  template <typename F>
  auto OnStrand(F&& f) {
    return asio::bind_executor(strand_, std::forward<F>(f));
  }

  template <typename Hook, typename... Args>
  void Emit(const Hook ClientTrace::*hook, Args&&... args) {
    if (trace_ && trace_.get()->*hook) {
      (trace_.get()->*hook)(std::forward<Args>(args)...);
    }
  }

  Error TopError(const Error& step_error) const {
    return Error::Wrap(req_.method + " \"" + url_.display + "\"", step_error);
  }

  // ---- start and end (client_exchange.cpp)
  void Begin();
  void AbortNow(const Error& why);
  void OnPhaseTimeout(uint64_t seq);
  void StartPhaseTimer(Duration limit, Error timeout_error, bool closes_only = false);
  void StopPhaseTimer();
  void FailStep(const Error& base);
  Error Reason(const error_code& ec, SSL* ssl = nullptr) const;
  void Detach();
  void Finish(const Error& error);
  void Release();
  void DeliverHead(Result<ResponseHead> head);

  // ---- connection (client_pool.cpp, client_dial.cpp)
  void TakeConnection();
  void OnConnWake();
  void UseIdle(std::shared_ptr<Conn> conn);
  void Resolve();
  void OnResolved(Result<std::vector<std::string>> r);
  void Dial(size_t index);
  void Tune(tcp::socket& sock);
  void OnConnected(size_t index, const error_code& ec);
  void Handshake();
  void OnHandshake(const error_code& ec);

  // ---- request (client_write.cpp)
  bool Stale(uint64_t attempt) const { return attempt != attempt_ || finished_; }
  void WriteRequest();
  void OnWritten(uint64_t attempt, error_code ec, bool last);
  void NextChunk();
  void OnChunk(uint64_t attempt, Result<size_t> r);
  void OnRequestWritten();
  void OnWriteFailed(const error_code& ec);
  bool Replayable() const;
  bool RetryOnFreshConnection(const error_code& ec);
  void Settle(bool as_write, const error_code& ec, const Error& base);

  // ---- response (client_read.cpp)
  void NewParser();
  void ReadHead();
  void ReadHeader();
  void OnReadFailed(const error_code& ec);
  void OnHeader(uint64_t attempt, const error_code& ec);
  void ReadBodyNow(std::span<char> out, ReadDone done);
  void ReadSomeBody(std::span<char> out);
  // continued: a read that went on into the same buffer (ContinueBody).
  void OnBodyRead(error_code ec, std::span<char> out, bool continued = false);
  // Whether more of the answer is already here (buffered, decrypted or in
  // the socket).
  bool MoreAtHand();
  void ContinueBody(std::span<char> out);
  // A body of known length, read past the parser (client_read.cpp).
  void StartDirectBody();
  void ReadDirect(std::span<char> out, size_t got);
  void OnDirectRead(error_code ec, std::span<char> out, size_t got, size_t n);
  void DeliverRead(size_t got);
  void ReadAllStep();

  std::shared_ptr<ClientCore> core_;
  Context ctx_;
  std::shared_ptr<const ClientTrace> trace_;
  asio::strand<asio::io_context::executor_type> strand_;
  Request req_;
  Url url_;
  std::string key_;
  bool pinned_ = false;
  std::string pin_;  // the pinned fingerprint, trimmed and in lower case
  bool streams_ = false;
  bool request_close_ = false;

  AsyncSource source_;
  HeadDone on_head_;
  ReadDone read_done_;
  Latch::CallbackId ctx_callback_ = 0;

  Step step_ = Step::kStart;
  bool ended_ = false;  // cancelled, timed out or shut down
  std::optional<Error> end_error_;
  bool finished_ = false;  // no further I/O
  std::optional<Error> failure_;
  bool head_delivered_ = false;
  bool body_done_ = false;
  bool waiting_source_ = false;
  bool reused_ = false;
  bool retried_ = false;
  bool got_response_byte_ = false;
  std::optional<uint64_t> announced_length_;
  // The body has a Content-Length and is read straight into the caller's
  // buffers, direct_left_ bytes still to come; a failure met after some
  // bytes were handed out is kept for the next read.
  bool direct_ = false;
  uint64_t direct_left_ = 0;
  std::optional<error_code> direct_error_;

  // The host's connection queue.
  std::shared_ptr<HostSlots::Token> slot_;  // held from the dial until the connection has it
  bool waiting_conn_ = false;
  uint64_t waiter_id_ = 0;

  // The write and the read of the answer, which run side by side.
  uint64_t attempt_ = 0;
  bool writing_ = false;  // body still going out
  // The last write is on its way (every byte of the request handed over).
  bool last_in_flight_ = false;
  // A read that ended, or an answer's head that came, while the last
  // write's completion was pending.
  std::optional<error_code> deferred_read_ec_;
  bool header_pending_ = false;
  bool reading_ = false;  // answer header not yet in
  bool early_ = false;    // answered before the request was fully written
  std::optional<Error> write_error_;
  error_code write_ec_;

  uint64_t phase_seq_ = 0;
  std::shared_ptr<Timer> phase_timer_;
  Error phase_timeout_error_ = ErrTimeout;
  bool phase_closes_ = false;

  std::shared_ptr<Conn> conn_;
  std::vector<tcp::endpoint> endpoints_;
  std::string addr_;

  http::request<http::buffer_body> msg_;
  std::shared_ptr<Serializer> sr_;
  std::vector<char> chunk_;
  uint64_t sent_ = 0;
  std::shared_ptr<Parser> parser_;

  size_t all_max_ = 0;
  std::string all_;
  std::vector<char> all_chunk_;
  std::function<void(Result<std::string>)> all_done_;
};

}  // namespace murvane::net::internal
