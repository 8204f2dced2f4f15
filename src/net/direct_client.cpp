#include "net/direct_client.h"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/quote.h"
#include "core/text.h"
#include "net/tls_setup.h"
#include "net/url.h"

namespace murvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------- Headers

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.name, name); });
  Add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.name, name)) {
      return f.value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.name, name)) {
      out.push_back(f.value);
    }
  }
  return out;
}

// ---------------------------------------------------------------- Trace

namespace {

const char kTraceKey = 0;

std::shared_ptr<const ClientTrace> TraceOf(const Context& ctx) {
  const std::any* value = ctx.Value(&kTraceKey);
  if (value == nullptr) {
    return nullptr;
  }
  return std::any_cast<std::shared_ptr<const ClientTrace>>(*value);
}

// Runs the new hook, then the one it replaces.
template <typename... Args>
std::function<void(Args...)> Chain(std::function<void(Args...)> first,
                                   std::function<void(Args...)> then) {
  if (!first) {
    return then;
  }
  if (!then) {
    return first;
  }
  return [first = std::move(first), then = std::move(then)](Args... args) {
    first(args...);
    then(args...);
  };
}

}  // namespace

Context WithClientTrace(const Context& ctx, ClientTrace trace) {
  if (auto old = TraceOf(ctx)) {
    trace.got_conn = Chain(std::move(trace.got_conn), old->got_conn);
    trace.connect_start = Chain(std::move(trace.connect_start), old->connect_start);
    trace.connect_done = Chain(std::move(trace.connect_done), old->connect_done);
    trace.tls_handshake_start =
        Chain(std::move(trace.tls_handshake_start), old->tls_handshake_start);
    trace.tls_handshake_done = Chain(std::move(trace.tls_handshake_done), old->tls_handshake_done);
    trace.wrote_request = Chain(std::move(trace.wrote_request), old->wrote_request);
    trace.got_first_response_byte =
        Chain(std::move(trace.got_first_response_byte), old->got_first_response_byte);
  }
  return WithValue(
      ctx, &kTraceKey,
      std::shared_ptr<const ClientTrace>(std::make_shared<ClientTrace>(std::move(trace))));
}

const ClientTrace* ContextClientTrace(const Context& ctx) {
  const std::any* value = ctx.Value(&kTraceKey);
  if (value == nullptr) {
    return nullptr;
  }
  return std::any_cast<const std::shared_ptr<const ClientTrace>&>(*value).get();
}

namespace internal {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kFirstReadBytes = 16 * 1024;

// ---------------------------------------------------------------- errors

bool IsNotTlsReason(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Maps an Asio, Beast or OpenSSL failure to an Error with its tag. ssl (may
// be null) gives the verification result of a failed handshake; pin is the
// lower-case pinned fingerprint, or null.
Error FromErrorCode(const error_code& ec, SSL* ssl = nullptr, const std::string* pin = nullptr) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) {
    return ErrEOF;
  }
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
    return ErrUnexpectedEOF;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return ErrHeaderTooLarge;
  }
  if (ec == asio::error::timed_out) {
    return Tagged(ec.message(), {ErrTimeout});
  }
  if (ec == asio::error::connection_reset) {
    return Tagged("connection reset by peer", {ErrConnReset});
  }
  if (ec == asio::error::broken_pipe) {
    return Tagged("broken pipe", {ErrBrokenPipe});
  }
  if (auto cert = CertificateFailure(ec, ssl, pin)) {
    return *cert;
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (IsNotTlsReason(reason)) {
      return Tagged(std::string(ErrNotTLS.message()) + " (" + ec.message() + ")", {ErrNotTLS});
    }
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return ErrUnexpectedEOF;
    }
    return Error("tls: " + ec.message());
  }
  return Error(ec.message());
}

// A failure of the socket itself (not an end of stream, a TLS record or a
// parse error): what Go-style callers call a network operation error.
bool IsSocketFailure(const error_code& ec) {
  return ec && ec.category() == boost::system::system_category() && ec != asio::error::eof &&
         ec != asio::error::operation_aborted;
}

// The error of a failed read or write of the exchange, tagged with the
// operation when the socket itself failed.
Error OpError(const Error& op, const error_code& ec, const Error& base) {
  if (!IsSocketFailure(ec)) {
    return base;
  }
  return Tagged(base.message(), {op}, &base);
}

// A lost connection on a reused idle socket: the server closed it while it
// sat in the pool, so the request can go again on a fresh one.
bool IsConnectionLost(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool IsToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string ToLowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// ---------------------------------------------------------------- connections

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
  std::shared_ptr<Token> TryAcquire(const std::string& key) {
    std::lock_guard lock(mu_);
    return AcquireLocked(key);
  }

  // Registers wake for the next released slot or idle connection of key;
  // the id removes it again.
  uint64_t Wait(const std::string& key, Wake wake) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    waiters_[key].emplace_back(id, std::move(wake));
    return id;
  }

  // Removes a waiter; false when it was already woken.
  bool CancelWait(const std::string& key, uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) {
      return false;
    }
    auto& list = it->second;
    for (auto w = list.begin(); w != list.end(); ++w) {
      if (w->first == id) {
        list.erase(w);
        if (list.empty()) {
          waiters_.erase(it);
        }
        return true;
      }
    }
    return false;
  }

  // Wakes the first waiter of key (an idle connection came back, or a woken
  // waiter gave up before it used its turn).
  void NotifyOne(const std::string& key) {
    Wake wake;
    {
      std::lock_guard lock(mu_);
      wake = PopLocked(key);
    }
    if (wake) {
      wake();
    }
  }

  // Atomically: a slot when the key is under its cap, else the waiter is
  // registered (id set) and nullptr returned.
  std::shared_ptr<Token> AcquireOrWait(const std::string& key, Wake wake, uint64_t& id) {
    std::lock_guard lock(mu_);
    if (auto token = AcquireLocked(key)) {
      return token;
    }
    id = next_id_++;
    waiters_[key].emplace_back(id, std::move(wake));
    return nullptr;
  }

 private:
  std::shared_ptr<Token> AcquireLocked(const std::string& key) {
    size_t& n = counts_[key];
    if (cap_ != 0 && n >= cap_) {
      return nullptr;
    }
    ++n;
    return std::make_shared<Token>(shared_from_this(), key);
  }

  Wake PopLocked(const std::string& key) {
    auto it = waiters_.find(key);
    if (it == waiters_.end()) {
      return nullptr;
    }
    Wake wake = std::move(it->second.front().second);
    it->second.pop_front();
    if (it->second.empty()) {
      waiters_.erase(it);
    }
    return wake;
  }

  void Release(const std::string& key) {
    Wake wake;
    {
      std::lock_guard lock(mu_);
      auto it = counts_.find(key);
      if (it != counts_.end() && --it->second == 0) {
        counts_.erase(it);
      }
      wake = PopLocked(key);
    }
    if (wake) {
      wake();
    }
  }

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
  void Close() {
    error_code ignored;
    sock.close(ignored);
    slot.reset();
  }

  // An idle socket is reusable while the server has neither closed it nor
  // sent anything unasked.
  bool LooksAlive() {
    if (!sock.is_open()) {
      return false;
    }
    pollfd p{};
    p.fd = sock.native_handle();
    p.events = POLLIN | POLLRDHUP;
    int n = ::poll(&p, 1, 0);
    return n == 0;
  }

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

  std::shared_ptr<Conn> Take(const std::string& key) {
    std::vector<std::shared_ptr<Conn>> dead;
    std::shared_ptr<Conn> found;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) {
        return nullptr;
      }
      auto& list = it->second;
      MonoTime now = clock_.Monotonic();
      while (!list.empty()) {
        auto conn = std::move(list.back());
        list.pop_back();
        --total_;
        if (now - conn->idle_since <= opts_.idle_timeout && conn->LooksAlive()) {
          found = std::move(conn);
          break;
        }
        dead.push_back(std::move(conn));
      }
      if (list.empty()) {
        idle_.erase(it);
      }
    }
    for (auto& c : dead) {
      c->Close();
    }
    return found;
  }

  void Put(std::shared_ptr<Conn> conn) {
    conn->idle_since = clock_.Monotonic();
    std::string key = conn->key;
    {
      std::lock_guard lock(mu_);
      auto& list = idle_[key];
      if (!closed_ && list.size() < opts_.max_idle_per_host && total_ < opts_.max_idle_total) {
        list.push_back(std::move(conn));
        ++total_;
      } else if (list.empty()) {
        idle_.erase(key);
      }
    }
    if (conn) {
      // Not kept: closing it frees its slot, which wakes a waiter.
      conn->Close();
      return;
    }
    // A request waiting for this host may take it.
    slots_->NotifyOne(key);
  }

  void CloseAll(bool forever) {
    std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
      total_ = 0;
      closed_ = closed_ || forever;
    }
    for (auto& [key, list] : idle) {
      for (auto& c : list) {
        c->Close();
      }
    }
  }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  Clock& clock_;
  const ClientOptions& opts_;
  std::shared_ptr<HostSlots> slots_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle_;
  size_t total_ = 0;
  bool closed_ = false;
};

// ---------------------------------------------------------------- resolver

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(asio::io_context& io) : io_(io) {}

  void Resolve(const std::string& host, Done done) override {
    auto resolver = std::make_shared<tcp::resolver>(io_);
    resolver->async_resolve(
        host, "",
        [resolver, host, done = std::move(done)](const error_code& ec,
                                                 const tcp::resolver::results_type& results) {
          if (ec) {
            bool not_found = ec == asio::error::host_not_found ||
                             ec == asio::error::host_not_found_try_again ||
                             ec == asio::error::no_data;
            done(Fail(DnsError(host, not_found ? "no such host" : ec.message())));
            return;
          }
          std::vector<std::string> addresses;
          for (const auto& entry : results) {
            std::string a = entry.endpoint().address().to_string();
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) {
              addresses.push_back(std::move(a));
            }
          }
          if (addresses.empty()) {
            done(Fail(DnsError(host, "no such host")));
            return;
          }
          done(std::move(addresses));
        });
  }

 private:
  asio::io_context& io_;
};

}  // namespace

// ---------------------------------------------------------------- core

class ClientCore {
 public:
  explicit ClientCore(ClientOptions options)
      : opts(std::move(options)),
        clock(opts.clock != nullptr ? *opts.clock : SystemClock()),
        pool(clock, opts) {
    if (opts.io == nullptr) {
      own_io = std::make_unique<asio::io_context>(1);
      io = own_io.get();
      guard.emplace(asio::make_work_guard(*io));
      thread = std::thread([this] { RunOwnLoop(); });
    } else {
      io = opts.io;
    }
    resolver = opts.resolver ? opts.resolver : std::make_shared<SystemResolver>(*io);
  }

  ~ClientCore() { Shutdown(); }

  void RunOwnLoop() {
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        Logf("http client: unexpected exception: {}", e.what());
      }
    }
  }

  void Shutdown();

  Result<std::shared_ptr<ssl::context>> TlsContextFor(const TlsConfig& cfg) {
    std::string id = TlsIdentity(cfg);
    std::lock_guard lock(mu);
    if (auto it = tls.find(id); it != tls.end()) {
      return it->second.ctx;
    }
    auto made = NewClientTls(cfg);
    if (!made) {
      return Fail(made.error());
    }
    TlsEntry entry{made->ctx, made->pin};
    auto ctx = entry.ctx;
    tls.emplace(std::move(id), std::move(entry));
    return ctx;
  }

  void Track(const std::shared_ptr<Exchange>& ex);
  void Untrack(const Exchange* ex) {
    std::lock_guard lock(mu);
    active.erase(ex);
  }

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

  Exchange(std::shared_ptr<ClientCore> core, Context ctx, Request req)
      : core_(std::move(core)),
        ctx_(std::move(ctx)),
        trace_(TraceOf(ctx_)),
        strand_(asio::make_strand(*core_->io)),
        req_(std::move(req)) {}

  // Checks the request and builds its header; fails without any I/O.
  Status Prepare();

  BodySource TakeSource() { return std::move(req_.source); }
  bool Streams() const { return streams_; }
  const std::string& Method() const { return req_.method; }
  const std::string& DisplayUrl() const { return url_.display; }

  void Start(AsyncSource source, HeadDone on_head) {
    source_ = std::move(source);
    on_head_ = std::move(on_head);
    asio::post(strand_, [self = shared_from_this()] { self->Begin(); });
  }

  void ReadBody(std::span<char> out, ReadDone done) {
    if (core_->closed.load()) {
      done(Fail(TopError(Error::Wrap("read body", ErrClientClosed))));
      return;
    }
    asio::post(strand_, [self = shared_from_this(), out, done = std::move(done)]() mutable {
      self->ReadBodyNow(out, std::move(done));
    });
  }

  // Reads the rest of the body into memory, refusing more than max bytes.
  void ReadAll(size_t max, std::function<void(Result<std::string>)> done) {
    asio::post(strand_, [self = shared_from_this(), max, done = std::move(done)]() mutable {
      self->all_max_ = max;
      self->all_done_ = std::move(done);
      self->ReadAllStep();
    });
  }

  void CloseBody() {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->finished_) {
        self->Finish(
            self->TopError(Error::Wrap("read body", Tagged("body closed", {ErrConnClosed}))));
      }
    });
  }

  void Abort(const Error& why) {
    asio::post(strand_, [self = shared_from_this(), why] { self->AbortNow(why); });
  }

  // The Content-Length of the response, once its header has arrived.
  std::optional<uint64_t> AnnouncedLength() const { return announced_length_; }

  Error BodyTooLarge(size_t max) const {
    return TopError(
        Tagged(fmt::format("response body longer than {} bytes", max), {ErrBodyTooLarge}));
  }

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

  // ---- start and end

  void Begin() {
    if (auto err = ctx_.Err()) {
      Finish(TopError(*err));
      return;
    }
    core_->Track(shared_from_this());
    if (core_->closed.load()) {
      Finish(TopError(ErrClientClosed));
      return;
    }
    std::weak_ptr<Exchange> weak = weak_from_this();
    ctx_callback_ = ctx_.OnDone([weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) {
          self->AbortNow(self->ctx_.Err().value_or(ErrContextCanceled));
        }
      });
    });
    TakeConnection();
  }

  void AbortNow(const Error& why) {
    if (finished_ || ended_) {
      return;
    }
    ended_ = true;
    end_error_ = why;
    if (step_ == Step::kWaitConn || step_ == Step::kResolve || waiting_source_ || !conn_) {
      FailStep(why);
      return;
    }
    // Pending operations end with operation_aborted and their handlers
    // report end_error_; without one, the next step does.
    conn_->Close();
  }

  void OnPhaseTimeout(uint64_t seq) {
    if (seq != phase_seq_) {
      return;
    }
    if (phase_closes_) {
      // The grace after a failed write is over: no answer came.
      if (conn_) {
        conn_->Close();
      }
      return;
    }
    AbortNow(phase_timeout_error_);
  }

  // A time limit for the current step: at its end the exchange fails with
  // timeout_error, or (closes_only) its connection is closed so that the
  // pending read ends.
  void StartPhaseTimer(Duration limit, Error timeout_error, bool closes_only = false) {
    StopPhaseTimer();
    uint64_t seq = phase_seq_;
    phase_timeout_error_ = std::move(timeout_error);
    phase_closes_ = closes_only;
    std::weak_ptr<Exchange> weak = weak_from_this();
    phase_timer_ = ctx_.clock().AfterFunc(limit, [weak, seq, strand = strand_] {
      asio::post(strand, [weak, seq] {
        if (auto self = weak.lock()) {
          self->OnPhaseTimeout(seq);
        }
      });
    });
  }

  void StopPhaseTimer() {
    ++phase_seq_;
    if (phase_timer_) {
      phase_timer_->Stop();
      phase_timer_.reset();
    }
  }

  // Wraps base in the words of the step that failed and ends the exchange.
  void FailStep(const Error& base) {
    switch (step_) {
      case Step::kStart:
      case Step::kWaitConn:
        Finish(TopError(base));
        return;
      case Step::kResolve:
      case Step::kDial: {
        std::string where = addr_.empty() ? url_.host_port : addr_;
        Finish(TopError(Tagged("dial tcp " + where + ": " + base.message(), {ErrDial}, &base)));
        return;
      }
      case Step::kHandshake:
        Finish(TopError(Error::Wrap("tls handshake", base)));
        return;
      case Step::kWrite:
        Finish(TopError(Error::Wrap("write request", base)));
        return;
      case Step::kReadHead:
        Finish(TopError(Error::Wrap("read response", base)));
        return;
      case Step::kBody:
        Finish(TopError(Error::Wrap("read body", base)));
        return;
    }
  }

  // The failure of an operation: the reason the exchange was ended, if it
  // was, else what the operation reported.
  Error Reason(const error_code& ec, SSL* ssl = nullptr) const {
    if (ended_) {
      return *end_error_;
    }
    return FromErrorCode(ec, ssl, pinned_ ? &pin_ : nullptr);
  }

  void Detach() {
    finished_ = true;
    StopPhaseTimer();
    if (ctx_callback_ != 0) {
      ctx_.RemoveOnDone(ctx_callback_);
      ctx_callback_ = 0;
    }
    if (waiting_conn_) {
      waiting_conn_ = false;
      core_->pool.slots().CancelWait(key_, waiter_id_);
    }
    slot_.reset();
    core_->Untrack(this);
  }

  void Finish(const Error& error) {
    if (finished_) {
      return;
    }
    Detach();
    if (conn_) {
      conn_->Close();
      conn_.reset();
    }
    failure_ = error;
    if (!head_delivered_) {
      head_delivered_ = true;
      DeliverHead(Fail(error));
    } else if (read_done_) {
      auto done = std::move(read_done_);
      read_done_ = nullptr;
      done(Fail(error));
    }
  }

  // The body ended: the connection goes back to the pool when both sides
  // allow it. One that answered before the request was fully written is
  // never reused: the rest of the request would still be on it.
  void Release() {
    Detach();
    bool keep = !ended_ && !early_ && !writing_ && parser_->keep_alive() && !parser_->need_eof() &&
                !request_close_ && conn_->buf.size() == 0 && !core_->closed.load();
    if (keep) {
      core_->pool.Put(std::move(conn_));
    } else {
      conn_->Close();
    }
    conn_.reset();
  }

  void DeliverHead(Result<ResponseHead> head) {
    auto done = std::move(on_head_);
    on_head_ = nullptr;
    if (done) {
      done(std::move(head));
    }
  }

  // ---- connection

  // An idle connection when there is one, else a slot for a new one, else
  // a place in the host's queue.
  void TakeConnection() {
    step_ = Step::kStart;
    if (auto conn = core_->pool.Take(key_)) {
      UseIdle(std::move(conn));
      return;
    }
    HostSlots& slots = core_->pool.slots();
    uint64_t id = 0;
    auto wake = [self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->OnConnWake(); });
    };
    if (auto token = slots.AcquireOrWait(key_, std::move(wake), id)) {
      slot_ = std::move(token);
      reused_ = false;
      Resolve();
      return;
    }
    // At the cap. An idle connection may have come back between the two
    // looks; when its wake-up is already on its way, OnConnWake hands it on.
    if (auto conn = core_->pool.Take(key_)) {
      slots.CancelWait(key_, id);
      UseIdle(std::move(conn));
      return;
    }
    step_ = Step::kWaitConn;
    waiting_conn_ = true;
    waiter_id_ = id;
  }

  void OnConnWake() {
    if (!waiting_conn_ || finished_ || ended_) {
      // Not wanted any more: the next waiter gets the turn.
      core_->pool.slots().NotifyOne(key_);
      return;
    }
    waiting_conn_ = false;
    waiter_id_ = 0;
    TakeConnection();
  }

  void UseIdle(std::shared_ptr<Conn> conn) {
    conn_ = std::move(conn);
    reused_ = true;
    Emit(&ClientTrace::got_conn, true);
    WriteRequest();
  }

  void Resolve() {
    step_ = Step::kResolve;
    StartPhaseTimer(core_->opts.dial_timeout, ErrTimeout);
    if (IsIpLiteral(url_.host)) {
      OnResolved(std::vector<std::string>{url_.host});
      return;
    }
    auto self = shared_from_this();
    core_->resolver->Resolve(url_.host, [self](Result<std::vector<std::string>> r) {
      asio::post(self->strand_, [self, r = std::move(r)]() mutable {
        if (!self->finished_ && self->step_ == Step::kResolve) {
          self->OnResolved(std::move(r));
        }
      });
    });
  }

  void OnResolved(Result<std::vector<std::string>> r) {
    if (ended_) {
      FailStep(*end_error_);
      return;
    }
    if (!r) {
      FailStep(r.error());
      return;
    }
    endpoints_.clear();
    for (const std::string& a : *r) {
      error_code ec;
      auto address = asio::ip::make_address(a, ec);
      if (!ec) {
        endpoints_.emplace_back(address, url_.port);
      }
    }
    if (endpoints_.empty()) {
      FailStep(DnsError(url_.host, "no usable address"));
      return;
    }
    Dial(0);
  }

  void Dial(size_t index) {
    step_ = Step::kDial;
    const tcp::endpoint& ep = endpoints_[index];
    addr_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                 : ep.address().to_string() + ":" + std::to_string(ep.port());
    conn_ = std::make_shared<Conn>(*core_->io, key_);
    Emit(&ClientTrace::connect_start, addr_);
    if (ended_) {
      FailStep(*end_error_);
      return;
    }
    conn_->sock.async_connect(
        ep, OnStrand([self = shared_from_this(), conn = conn_, index](const error_code& ec) {
          self->OnConnected(index, ec);
        }));
  }

  // No Nagle delay, keep-alive, and the client's buffer and keep-alive
  // settings; a setting the system refuses is left at its default.
  void Tune(tcp::socket& sock) {
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    const ClientOptions& o = core_->opts;
    if (o.socket_buffer_bytes > 0) {
      sock.set_option(asio::socket_base::send_buffer_size(o.socket_buffer_bytes), ignored);
      sock.set_option(asio::socket_base::receive_buffer_size(o.socket_buffer_bytes), ignored);
    }
    if (o.keep_alive_period > Duration{0}) {
      int secs = static_cast<int>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(o.keep_alive_period).count()));
      int fd = sock.native_handle();
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
  }

  void OnConnected(size_t index, const error_code& ec) {
    if (ec || ended_) {
      Error base = Reason(ec);
      Error traced = Tagged("dial tcp " + addr_ + ": " + base.message(), {ErrDial}, &base);
      Emit(&ClientTrace::connect_done, addr_, &traced);
      if (!ended_ && index + 1 < endpoints_.size()) {
        conn_->Close();
        Dial(index + 1);
        return;
      }
      FailStep(base);
      return;
    }
    Emit(&ClientTrace::connect_done, addr_, static_cast<const Error*>(nullptr));
    Tune(conn_->sock);
    StopPhaseTimer();
    if (url_.tls) {
      Handshake();
    } else {
      conn_->slot = std::move(slot_);
      Emit(&ClientTrace::got_conn, false);
      WriteRequest();
    }
  }

  void Handshake() {
    step_ = Step::kHandshake;
    auto tls_ctx = core_->TlsContextFor(req_.tls);
    if (!tls_ctx) {
      FailStep(tls_ctx.error());
      return;
    }
    StartPhaseTimer(core_->opts.tls_handshake_timeout,
                    Tagged("TLS handshake timeout", {ErrTimeout}));
    conn_->tls_ctx = *tls_ctx;
    conn_->tls = std::make_unique<ssl::stream<tcp::socket&>>(conn_->sock, *conn_->tls_ctx);
    SSL* h = conn_->tls->native_handle();
    if (auto st = PrepareClientConnection(h, req_.tls, url_.host, &conn_->seen_fingerprint); !st) {
      FailStep(st.error());
      return;
    }
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(h, kAlpn, sizeof(kAlpn));
    Emit(&ClientTrace::tls_handshake_start);
    if (ended_) {
      Error base = *end_error_;
      Emit(&ClientTrace::tls_handshake_done, static_cast<const Error*>(&base));
      FailStep(base);
      return;
    }
    conn_->tls->async_handshake(ssl::stream_base::client,
                                OnStrand([self = shared_from_this(), conn = conn_](
                                             const error_code& ec) { self->OnHandshake(ec); }));
  }

  void OnHandshake(const error_code& ec) {
    std::optional<Error> failed;
    if (ec || ended_) {
      failed = Reason(ec, conn_->tls->native_handle());
    } else if (SSL_get0_peer_certificate(conn_->tls->native_handle()) == nullptr) {
      failed = !pinned_ ? Tagged("tls: server presented no certificate", {ErrCertificate})
                        : PinFailure(nullptr, pin_);
    }
    Emit(&ClientTrace::tls_handshake_done, failed ? &*failed : static_cast<const Error*>(nullptr));
    if (failed) {
      FailStep(*failed);
      return;
    }
    StopPhaseTimer();
    conn_->slot = std::move(slot_);
    Emit(&ClientTrace::got_conn, false);
    WriteRequest();
  }

  // ---- request
  //
  // The answer is read while the request is written (ReadHead starts with
  // the write). Handlers carry the attempt they belong to, so that those of
  // a connection given up for a retry find themselves stale, and they keep
  // the connection, the serializer and the parser they use alive.

  bool Stale(uint64_t attempt) const { return attempt != attempt_ || finished_; }

  void WriteRequest() {
    step_ = Step::kWrite;
    if (ended_) {
      FailStep(*end_error_);
      return;
    }
    ++attempt_;
    writing_ = true;
    early_ = false;
    header_pending_ = false;
    deferred_read_ec_.reset();
    write_error_.reset();
    write_ec_ = {};
    sent_ = 0;
    ReadHead();
    auto& body = msg_.body();
    if (!streams_) {
      last_in_flight_ = true;
      body.data = req_.body.empty() ? nullptr : req_.body.data();
      body.size = req_.body.size();
      body.more = false;
      sr_ = std::make_shared<Serializer>(msg_);
      conn_->With([&](auto& stream) {
        http::async_write(
            stream, *sr_,
            OnStrand([self = shared_from_this(), conn = conn_, sr = sr_, a = attempt_](
                         const error_code& ec, size_t) { self->OnWritten(a, ec, true); }));
      });
      return;
    }
    body.data = nullptr;
    body.size = 0;
    body.more = true;
    last_in_flight_ = req_.content_length && *req_.content_length == 0;
    sr_ = std::make_shared<Serializer>(msg_);
    conn_->With([&](auto& stream) {
      http::async_write_header(
          stream, *sr_,
          OnStrand([self = shared_from_this(), conn = conn_, sr = sr_, a = attempt_](
                       const error_code& ec, size_t) { self->OnWritten(a, ec, false); }));
    });
  }

  void OnWritten(uint64_t attempt, error_code ec, bool last) {
    if (Stale(attempt)) {
      return;
    }
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    if (ec || ended_) {
      writing_ = false;
      OnWriteFailed(ec);
      return;
    }
    if (early_) {
      // The answer came first; the rest of the body is not sent.
      writing_ = false;
      return;
    }
    if (!last && !(req_.content_length && sent_ == *req_.content_length)) {
      NextChunk();
      return;
    }
    // With its length declared, the body is out with its last byte: the
    // answer may follow at once, before the source would have said "end".
    writing_ = false;
    OnRequestWritten();
    if (deferred_read_ec_) {
      error_code read_ec = *deferred_read_ec_;
      deferred_read_ec_.reset();
      OnReadFailed(read_ec);
    } else if (header_pending_) {
      header_pending_ = false;
      OnHeader(attempt_, {});
    }
  }

  void NextChunk() {
    if (ended_) {
      FailStep(*end_error_);
      return;
    }
    chunk_.resize(std::max<size_t>(core_->opts.body_piece_bytes, 1));
    waiting_source_ = true;
    std::weak_ptr<Exchange> weak = weak_from_this();
    source_(std::span<char>(chunk_), [weak, strand = strand_, a = attempt_](Result<size_t> r) {
      asio::post(strand, [weak, r = std::move(r), a]() mutable {
        if (auto self = weak.lock()) {
          self->OnChunk(a, std::move(r));
        }
      });
    });
  }

  void OnChunk(uint64_t attempt, Result<size_t> r) {
    if (!waiting_source_ || Stale(attempt)) {
      return;
    }
    waiting_source_ = false;
    if (ended_) {
      FailStep(*end_error_);
      return;
    }
    if (early_) {
      writing_ = false;
      return;
    }
    if (!r) {
      FailStep(Error::Wrap("read request body", r.error()));
      return;
    }
    size_t n = *r;
    if (n > chunk_.size()) {
      FailStep(Tagged("request body source overran its buffer", {ErrBadRequest}));
      return;
    }
    sent_ += n;
    if (req_.content_length && sent_ > *req_.content_length) {
      FailStep(Tagged(
          fmt::format("request body longer than its Content-Length {}", *req_.content_length),
          {ErrBadRequest}));
      return;
    }
    if (n == 0 && req_.content_length && sent_ != *req_.content_length) {
      FailStep(Tagged(fmt::format("request body of {} bytes is shorter than its Content-Length {}",
                                  sent_, *req_.content_length),
                      {ErrBadRequest}));
      return;
    }
    auto& body = msg_.body();
    body.data = n == 0 ? nullptr : chunk_.data();
    body.size = n;
    body.more = n != 0;
    last_in_flight_ = n == 0 || (req_.content_length && sent_ == *req_.content_length);
    conn_->With([&](auto& stream) {
      http::async_write(
          stream, *sr_,
          OnStrand([self = shared_from_this(), conn = conn_, sr = sr_, a = attempt_, last = n == 0](
                       const error_code& ec, size_t) { self->OnWritten(a, ec, last); }));
    });
  }

  void OnRequestWritten() {
    Emit(&ClientTrace::wrote_request);
    step_ = Step::kReadHead;
    if (core_->opts.response_header_timeout > Duration{0}) {
      StartPhaseTimer(core_->opts.response_header_timeout,
                      Tagged("timeout awaiting response headers", {ErrTimeout}));
    }
  }

  void OnWriteFailed(const error_code& ec) {
    if (early_) {
      return;
    }
    if (header_pending_ && !ended_) {
      // The answer that came while this write was on its way is the answer
      // after all: the peer stopped reading the body.
      header_pending_ = false;
      write_ec_ = ec;
      write_error_ = Reason(ec);
      OnHeader(attempt_, {});
      return;
    }
    if (ended_) {
      FailStep(*end_error_);
      return;
    }
    write_ec_ = ec;
    write_error_ = Reason(ec);
    if (!reading_) {
      Settle(true, ec, *write_error_);
      return;
    }
    // A peer that refuses a body answers and closes; its close breaks the
    // write, but the answer may be on its way: give the pending read a
    // moment to bring it.
    StartPhaseTimer(kWriteGrace, ErrTimeout, /*closes_only=*/true);
  }

  bool Replayable() const {
    return !streams_ && (IsIdempotent(req_.method) || req_.headers.Get("Idempotency-Key"));
  }

  // Sends the request again, once, on another connection when the reused
  // one turns out to have been closed by the server before it answered.
  bool RetryOnFreshConnection(const error_code& ec) {
    if (!reused_ || retried_ || ended_ || got_response_byte_ || !Replayable() ||
        !IsConnectionLost(ec)) {
      return false;
    }
    retried_ = true;
    conn_->Close();
    conn_.reset();
    parser_.reset();
    sr_.reset();
    writing_ = false;
    reading_ = false;
    ++attempt_;
    TakeConnection();
    return true;
  }

  // The request failed before an answer came: as a failed write (the
  // upload broke off) or as a failed read.
  void Settle(bool as_write, const error_code& ec, const Error& base) {
    StopPhaseTimer();
    if (RetryOnFreshConnection(ec)) {
      return;
    }
    step_ = as_write ? Step::kWrite : Step::kReadHead;
    FailStep(OpError(as_write ? ErrWrite : ErrRead, ec, base));
  }

  // ---- response

  void NewParser() {
    parser_ = std::make_shared<Parser>();
    parser_->header_limit(core_->opts.max_header_bytes);
    // Unlimited: callers bound what they read. (boost::none trips a
    // comparison bug of this Beast version on every Content-Length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (req_.method == "HEAD") {
      parser_->skip(true);
    }
  }

  void ReadHead() {
    reading_ = true;
    NewParser();
    if (conn_->buf.size() > 0) {
      ReadHeader();
      return;
    }
    // One plain read first, so that the first byte of the answer is seen.
    conn_->With([&](auto& stream) {
      stream.async_read_some(conn_->buf.prepare(kFirstReadBytes),
                             OnStrand([self = shared_from_this(), conn = conn_, a = attempt_](
                                          const error_code& ec, size_t n) {
                               if (self->Stale(a)) {
                                 return;
                               }
                               if (ec || self->ended_) {
                                 self->OnReadFailed(ec);
                                 return;
                               }
                               conn->buf.commit(n);
                               self->got_response_byte_ = true;
                               self->Emit(&ClientTrace::got_first_response_byte);
                               self->ReadHeader();
                             }));
    });
  }

  void ReadHeader() {
    conn_->With([&](auto& stream) {
      http::async_read_header(
          stream, conn_->buf, *parser_,
          OnStrand([self = shared_from_this(), conn = conn_, parser = parser_, a = attempt_](
                       const error_code& ec, size_t) { self->OnHeader(a, ec); }));
    });
  }

  void OnReadFailed(const error_code& ec) {
    reading_ = false;
    if (ended_) {
      FailStep(*end_error_);
      return;
    }
    if (write_error_) {
      // The write broke and no answer came: the write's error tells.
      Settle(true, write_ec_, *write_error_);
      return;
    }
    if (writing_ && IsSocketFailure(ec)) {
      // The connection broke while the body was still going out: the
      // upload failed, whichever side saw it first.
      Settle(true, ec, Reason(ec));
      return;
    }
    if (writing_ && last_in_flight_) {
      // The peer ended the stream while the completion of our last write
      // is still on its way: wait for the write's own outcome, so that a
      // request whose bytes all went out counts as written.
      deferred_read_ec_ = ec;
      StartPhaseTimer(kWriteGrace, Reason(ec));
      return;
    }
    Settle(false, ec, Reason(ec));
  }

  void OnHeader(uint64_t attempt, const error_code& ec) {
    if (Stale(attempt)) {
      return;
    }
    if (ec || ended_) {
      OnReadFailed(ec);
      return;
    }
    const auto& msg = parser_->get();
    int status = static_cast<int>(msg.result_int());
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (status >= 100 && status < 200 && status != 101) {
      NewParser();
      ReadHeader();
      return;
    }
    if (writing_ && last_in_flight_ && !write_error_) {
      // Every byte is handed to the socket, only the completion of the last
      // write has not been seen yet: the answer is not early. It is taken
      // once that completion comes.
      header_pending_ = true;
      return;
    }
    reading_ = false;
    StopPhaseTimer();
    // An answer before the whole request was written (or after its write
    // broke) is the answer: the peer has decided without the rest.
    early_ = writing_ || write_error_.has_value();
    ResponseHead head;
    head.status = status;
    head.reason = std::string(msg.reason());
    for (const auto& field : msg) {
      head.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto cl = parser_->content_length()) {
      head.content_length = *cl;
      announced_length_ = *cl;
    }
    step_ = Step::kBody;
    head_delivered_ = true;
    if (parser_->is_done()) {
      body_done_ = true;
      Release();
    }
    DeliverHead(std::move(head));
  }

  void ReadBodyNow(std::span<char> out, ReadDone done) {
    if (body_done_) {
      done(size_t{0});
      return;
    }
    if (finished_) {
      done(Fail(failure_.value_or(TopError(Error("body closed")))));
      return;
    }
    if (ended_) {
      read_done_ = std::move(done);
      FailStep(*end_error_);
      return;
    }
    if (out.empty()) {
      done(size_t{0});
      return;
    }
    read_done_ = std::move(done);
    ReadSomeBody(out);
  }

  // Reads what is there (at least one byte) rather than filling out, so a
  // caller sees a slow body as it trickles in.
  void ReadSomeBody(std::span<char> out) {
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    conn_->With([&](auto& stream) {
      http::async_read_some(stream, conn_->buf, *parser_,
                            OnStrand([self = shared_from_this(), conn = conn_, parser = parser_,
                                      out](error_code ec, size_t) { self->OnBodyRead(ec, out); }));
    });
  }

  void OnBodyRead(error_code ec, std::span<char> out) {
    if (finished_) {
      return;
    }
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    if (ec || ended_) {
      FailStep(OpError(ErrRead, ec, Reason(ec)));
      return;
    }
    size_t got = out.size() - parser_->get().body().size;
    if (parser_->is_done()) {
      body_done_ = true;
      Release();
    } else if (got == 0) {
      // Only framing (a chunk header) so far.
      ReadSomeBody(out);
      return;
    }
    auto done = std::move(read_done_);
    read_done_ = nullptr;
    done(got);
  }

  void ReadAllStep() {
    size_t room = std::min(kChunkBytes, all_max_ - all_.size() + 1);
    all_chunk_.resize(room);
    ReadBodyNow(std::span<char>(all_chunk_), [self = shared_from_this()](Result<size_t> r) {
      auto finish = [&](Result<std::string> result) {
        auto done = std::move(self->all_done_);
        self->all_done_ = nullptr;
        done(std::move(result));
      };
      if (!r) {
        finish(Fail(r.error()));
        return;
      }
      if (*r == 0) {
        finish(std::move(self->all_));
        return;
      }
      self->all_.append(self->all_chunk_.data(), *r);
      if (self->all_.size() > self->all_max_) {
        self->Finish(self->BodyTooLarge(self->all_max_));
        finish(Fail(self->BodyTooLarge(self->all_max_)));
        return;
      }
      self->ReadAllStep();
    });
  }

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

Status Exchange::Prepare() {
  auto url = ParseUrl(req_.url);
  if (!url) {
    // The URL itself stays out of the message: its query may hold a secret.
    return Fail(
        Tagged(req_.method + " request: " + url.error().message(), {ErrBadRequest}, &url.error()));
  }
  url_ = std::move(*url);
  auto bad = [&](std::string what) {
    return Fail(TopError(Tagged(std::move(what), {ErrBadRequest})));
  };
  if (!IsToken(req_.method)) {
    return bad("invalid method " + Quote(req_.method));
  }
  for (const auto& f : req_.headers.fields()) {
    if (!IsToken(f.name)) {
      return bad("invalid header field name " + Quote(f.name));
    }
    if (!IsFieldValue(f.value)) {
      return bad("invalid header field value for " + Quote(f.name));
    }
    if (EqualFoldAscii(f.name, "Host") || EqualFoldAscii(f.name, "Content-Length") ||
        EqualFoldAscii(f.name, "Transfer-Encoding")) {
      return bad("header " + f.name + " is set by the client");
    }
  }
  streams_ = static_cast<bool>(req_.source);
  if (auto c = req_.headers.Get("Connection")) {
    request_close_ = ToLowerAscii(std::string(*c)).find("close") != std::string::npos;
  }
  try {
    msg_.method_string(req_.method);
    msg_.target(url_.target);
    msg_.version(11);
    msg_.set(http::field::host, url_.host_header);
    for (const auto& f : req_.headers.fields()) {
      msg_.insert(f.name, f.value);
    }
    if (streams_) {
      if (req_.content_length) {
        msg_.content_length(*req_.content_length);
      } else {
        msg_.chunked(true);
      }
    } else if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT" ||
               req_.method == "PATCH") {
      msg_.content_length(req_.body.size());
    }
  } catch (const std::exception& e) {
    return bad(std::string("build request: ") + e.what());
  }
  pinned_ = !req_.tls.pinned_fingerprint.empty();
  pin_ = PinOf(req_.tls);
  key_ = url_.scheme + "://" + url_.host_port + "|" + TlsIdentity(req_.tls) + "|" +
         req_.tls.server_name;
  return Ok();
}

void ClientCore::Track(const std::shared_ptr<Exchange>& ex) {
  std::lock_guard lock(mu);
  active.emplace(ex.get(), ex);
}

void ClientCore::Shutdown() {
  if (closed.exchange(true)) {
    return;
  }
  std::vector<std::shared_ptr<Exchange>> running;
  {
    std::lock_guard lock(mu);
    for (auto& [ptr, weak] : active) {
      if (auto ex = weak.lock()) {
        running.push_back(std::move(ex));
      }
    }
  }
  for (auto& ex : running) {
    ex->Abort(ErrClientClosed);
  }
  running.clear();
  pool.CloseAll(true);
  if (own_io) {
    guard.reset();
    if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace internal

// ---------------------------------------------------------------- ResponseBody

ResponseBody::ResponseBody(std::shared_ptr<internal::Exchange> exchange)
    : exchange_(std::move(exchange)) {}
ResponseBody::ResponseBody(ResponseBody&& other) noexcept
    : exchange_(std::move(other.exchange_)), closed_(other.closed_) {}
ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    if (exchange_) {
      exchange_->CloseBody();
    }
    exchange_ = std::move(other.exchange_);
    closed_ = other.closed_;
  }
  return *this;
}
ResponseBody::~ResponseBody() { Close(); }

void ResponseBody::Close() {
  if (exchange_) {
    exchange_->CloseBody();
    exchange_.reset();
    closed_ = true;
  }
}

Result<size_t> ResponseBody::Read(std::span<char> out) {
  if (closed_) {
    return Fail(Tagged("read on closed response body", {ErrConnClosed}));
  }
  if (!exchange_) {
    return size_t{0};
  }
  std::promise<Result<size_t>> promise;
  auto future = promise.get_future();
  exchange_->ReadBody(out, [&promise](Result<size_t> r) { promise.set_value(std::move(r)); });
  return future.get();
}

Result<std::string> ResponseBody::ReadAll(size_t max) {
  if (exchange_ && exchange_->AnnouncedLength().value_or(0) > max) {
    // Refused before reading: the announced length is already too long.
    Error e = exchange_->BodyTooLarge(max);
    Close();
    return Fail(e);
  }
  std::string all;
  std::vector<char> chunk(std::min<size_t>(internal::kChunkBytes, max + 1));
  for (;;) {
    size_t room = std::min(chunk.size(), max - all.size() + 1);
    auto n = Read(std::span<char>(chunk.data(), room));
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return all;
    }
    all.append(chunk.data(), *n);
    if (all.size() > max) {
      Error e = exchange_->BodyTooLarge(max);
      Close();
      return Fail(e);
    }
  }
}

// ---------------------------------------------------------------- DirectClient

namespace {

// Hands the source of a blocking request to the requesting thread, which
// waits in Do until the response header (or a failure) arrives.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::optional<Result<ResponseHead>> head;

  void Push(std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    cv.notify_one();
  }
  void SetHead(Result<ResponseHead> r) {
    std::lock_guard lock(mu);
    head = std::move(r);
    cv.notify_one();
  }
};

Result<size_t> CallSource(const BodySource& source, std::span<char> buffer) {
  try {
    return source(buffer);
  } catch (const std::exception& e) {
    return Fail(std::string("request body source: ") + e.what());
  }
}

}  // namespace

DirectClient::DirectClient(ClientOptions options)
    : core_(std::make_shared<internal::ClientCore>(std::move(options))) {}

DirectClient::~DirectClient() { core_->Shutdown(); }

boost::asio::io_context& DirectClient::io() { return *core_->io; }

std::shared_ptr<Resolver> DirectClient::resolver() const { return core_->resolver; }

void DirectClient::CloseIdleConnections() { core_->pool.CloseAll(false); }

size_t DirectClient::IdleConnections() const { return core_->pool.Count(); }

Result<Response> DirectClient::Do(const Context& ctx, Request request) {
  auto ex = std::make_shared<internal::Exchange>(core_, ctx, std::move(request));
  if (auto st = ex->Prepare(); !st) {
    return Fail(st.error());
  }
  auto box = std::make_shared<Mailbox>();
  internal::Exchange::AsyncSource source;
  if (ex->Streams()) {
    source = [box, body = ex->TakeSource()](std::span<char> buffer,
                                            internal::Exchange::SourceDone done) {
      box->Push([&body, buffer, done = std::move(done)] { done(CallSource(body, buffer)); });
    };
  }
  ex->Start(std::move(source), [box](Result<ResponseHead> r) { box->SetHead(std::move(r)); });
  std::unique_lock lock(box->mu);
  for (;;) {
    box->cv.wait(lock, [&] { return box->head.has_value() || !box->jobs.empty(); });
    if (box->head) {
      break;
    }
    auto job = std::move(box->jobs.front());
    box->jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  if (!*box->head) {
    return Fail(box->head->error());
  }
  Response response;
  static_cast<ResponseHead&>(response) = std::move(**box->head);
  response.body = ResponseBody(std::move(ex));
  return response;
}

Result<BufferedResponse> DirectClient::Fetch(const Context& ctx, Request request, size_t max_body) {
  auto r = Do(ctx, std::move(request));
  if (!r) {
    return Fail(r.error());
  }
  BufferedResponse out;
  static_cast<ResponseHead&>(out) = static_cast<ResponseHead&&>(*r);
  auto body = r->body.ReadAll(max_body);
  if (!body) {
    return Fail(body.error());
  }
  out.body = std::move(*body);
  return out;
}

void DirectClient::AsyncFetch(const Context& ctx, Request request, size_t max_body,
                              std::function<void(Result<BufferedResponse>)> done) {
  auto ex = std::make_shared<internal::Exchange>(core_, ctx, std::move(request));
  if (auto st = ex->Prepare(); !st) {
    boost::asio::post(*core_->io, [done = std::move(done), err = st.error()] { done(Fail(err)); });
    return;
  }
  internal::Exchange::AsyncSource source;
  if (ex->Streams()) {
    source = [body = ex->TakeSource()](std::span<char> buffer,
                                       internal::Exchange::SourceDone source_done) {
      source_done(CallSource(body, buffer));
    };
  }
  std::weak_ptr<internal::Exchange> weak = ex;
  ex->Start(std::move(source),
            [weak, max_body, done = std::move(done)](Result<ResponseHead> head) mutable {
              auto self = weak.lock();
              if (!head || !self) {
                done(Fail(head ? Error(ErrClientClosed) : head.error()));
                return;
              }
              if (head->content_length && *head->content_length > max_body) {
                self->CloseBody();
                done(Fail(self->BodyTooLarge(max_body)));
                return;
              }
              self->ReadAll(max_body, [head = std::move(*head),
                                       done = std::move(done)](Result<std::string> body) mutable {
                if (!body) {
                  done(Fail(body.error()));
                  return;
                }
                BufferedResponse out;
                static_cast<ResponseHead&>(out) = std::move(head);
                out.body = std::move(*body);
                done(std::move(out));
              });
            });
}

std::future<Result<BufferedResponse>> DirectClient::FetchAsync(const Context& ctx, Request request,
                                                               size_t max_body) {
  auto promise = std::make_shared<std::promise<Result<BufferedResponse>>>();
  auto future = promise->get_future();
  AsyncFetch(ctx, std::move(request), max_body,
             [promise](Result<BufferedResponse> r) { promise->set_value(std::move(r)); });
  return future;
}

DirectClient& DefaultDirectClient() {
  // Never destroyed: requests may still run while the process exits.
  static DirectClient* client = new DirectClient();
  return *client;
}

}  // namespace murvane::net
