// Internals of HttpServer shared by its source files: the handler thread
// pool, the server's state, and one connection with its transport. Not for
// use outside src/net.
//
// A connection's steps live in files of their own: server_accept.cpp
// (accept, caps, per-peer counts, back-off), server_headers.cpp (handshake
// and the async header read), server_connection.cpp (the handler run and
// what follows it), server_body.cpp (request bodies and the drain),
// server_response.cpp (answers, streamed and chunked) and
// server_websocket.cpp (upgrade and sessions).
#pragma once

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/signals.h"
#include "net/http_server.h"
#include "net/request_reader.h"
#include "net/websocket.h"

namespace murvane::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace internal {

// ---------------------------------------------------------------- pool (server_handler_pool.cpp)

// The handler threads: started on demand up to a cap, leaving after a while
// without work. A request waits in the queue only when every thread is busy.
class HandlerPool {
 public:
  HandlerPool(size_t maxThreads, std::function<bool()> startHook)
      : max_(std::max<size_t>(maxThreads, 1)), startHook_(std::move(startHook)) {}
  ~HandlerPool() { Shutdown(); }

  // False when a thread was needed and could not be started; the job was
  // not taken.
  bool Submit(std::function<void()> job);

  // Runs what is queued, then joins every thread.
  void Shutdown();

  size_t threads() const;

 private:
  void Worker();

  const size_t max_;
  std::function<bool()> startHook_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace internal

// ---------------------------------------------------------------- server state

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  HttpServerOptions options;
  Handler handler;
  Clock* clock = nullptr;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ssl::context tls{ssl::context::tls_server};
  bool useTls = true;
  tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::thread ioThread;
  std::unique_ptr<internal::HandlerPool> pool;
  internal::RequestLimits limits;
  std::unique_ptr<internal::MemoryBudget> headerBudget;
  Context base = Context::Background();
  CancelFunc cancelAll;
  std::atomic<bool> shuttingDown{false};
  int port = 0;

  std::once_flag closeOnce;
  Status closeResult = Ok();

  // conns, perPeer, fresh, evicting, inHandlers and each connection's
  // place in them.
  mutable std::mutex mu;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  std::unordered_map<std::string, size_t> perPeer;
  // Connections that have not yet completed their first request header,
  // oldest first: at the connection cap the oldest makes room.
  std::list<Connection*> fresh;
  // Evicted connections not yet ended: no longer counted against the cap.
  size_t evicting = 0;
  // Requests of each remote address in a handler or waiting for one.
  std::unordered_map<std::string, size_t> inHandlers;
  size_t maxHandlersPerPeer = 0;  // the resolved bound
  ChangeSignal changed;           // a connection changed state or ended

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket sock);
  void Tune(tcp::socket& sock) const;
  void Ended(Connection* c);
  // The connection completed a request header: it can no longer be evicted.
  void HeaderCompleted(Connection* c);
  // A place among its peer's requests in handlers; false at the bound.
  bool TakeHandlerSlot(Connection* c);
  void ReleaseHandlerSlot(Connection* c);

 private:
  // Under mu, at the cap: the oldest fresh connection, taken off the list
  // and counted as evicting (null when there is none).
  std::shared_ptr<Connection> EvictOldestFresh();
  void ReleaseHandlerSlotLocked(Connection* c);
};

enum class ConnState {
  kHandshake,
  kWaiting,
  kHeader,
  kQueued,
  kActive,
  kDraining,
  kWebSocket,
  kEnded
};

// The byte stream of one connection: TLS over TCP, or plain TCP.
struct Transport {
  std::optional<ssl::stream<tcp::socket>> tls;
  std::optional<tcp::socket> plain;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  template <class F>
  decltype(auto) Visit(F&& f) {
    if (tls) {
      return f(*tls);
    }
    return f(*plain);
  }
};

// A WebSocket session's common part; the stream type is a template below.
class WsSessionBase : public WebSocketSession {
 public:
  virtual void Attach(Transport&& transport, http::request<http::empty_body> req) = 0;
  virtual void Abort() = 0;  // the connection ended before the session ran
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> server, tcp::socket sock, std::string remote,
             std::string peer)
      : server_(std::move(server)),
        remote_(std::move(remote)),
        peer_(std::move(peer)),
        reader_(server_->limits, server_->headerBudget.get()),
        watch_(server_->io),
        stallWatch_(server_->io) {
    fd_ = sock.native_handle();
    if (server_->useTls) {
      transport_.tls.emplace(std::move(sock), server_->tls);
    } else {
      transport_.plain.emplace(std::move(sock));
    }
    auto [ctx, cancel] = WithCancel(server_->base);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  const std::string& peer() const { return peer_; }
  ConnState state() const { return state_.load(); }
  bool killed() const { return killed_.load(); }

  // io thread: begins with the TLS handshake (or the first request).
  void Start();

  // Breaks the connection: every read and write fails from now on. Any
  // thread; never touches a descriptor that was closed (its number may
  // have been reused).
  void Kill() {
    killed_.store(true);
    {
      std::lock_guard<std::mutex> lock(fdMu_);
      if (!closed_) {
        ::shutdown(fd_, SHUT_RDWR);
      }
    }
    cancel_();
  }
  void CutReads() {
    cut_.store(true);
    std::lock_guard<std::mutex> lock(fdMu_);
    if (!closed_) {
      ::shutdown(fd_, SHUT_RD);
    }
  }
  // Runs close (which closes the socket) with the descriptor marked closed.
  void CloseGuarded(const std::function<void()>& close) {
    std::lock_guard<std::mutex> lock(fdMu_);
    if (!closed_) {
      closed_ = true;
      close();
    }
  }

  // Handler side (a pool thread, while the handler runs).
  Result<size_t> ReadBody(ServerRequest& req, std::span<uint8_t> buf);
  void Respond(ResponseWriter& w, int status, const protocol::Headers& headers,
               std::string_view body);
  Status WriteHeader(ResponseWriter& w, int status, const protocol::Headers& headers);
  Result<size_t> Write(ResponseWriter& w, std::span<const uint8_t> data);
  Status Finish(ResponseWriter& w);
  Result<std::shared_ptr<WebSocketSession>> AcceptWebSocket(ResponseWriter& w,
                                                            const WebSocketOptions& options,
                                                            WebSocketCallbacks callbacks,
                                                            const protocol::Headers& headers);
  bool bodyDone() const { return reader_.BodyDone(); }

  // The WebSocket session ended (io thread).
  void SessionEnded() { End(); }

  // The server's bookkeeping of this connection, under the server's mu.
  struct Place {
    std::list<Connection*>::iterator freshAt;
    bool fresh = false;         // in the server's fresh list
    bool evicted = false;       // counted in the server's evicting
    bool holdsHandler = false;  // counted in the server's inHandlers
  };
  Place& place() { return place_; }

  Clock& clock() { return *server_->clock; }
  asio::io_context& io() { return server_->io; }

 private:
  void SetState(ConnState s) {
    state_.store(s);
    server_->changed.Notify();
  }
  // Kills the connection when d passes on the server's clock, unless stopped.
  std::shared_ptr<Timer> Arm(Duration d) {
    std::weak_ptr<Connection> weak = weak_from_this();
    return server_->clock->AfterFunc(d, [weak] {
      if (auto c = weak.lock()) {
        c->Kill();
      }
    });
  }
  void StopTimer() {
    if (timer_) {
      timer_->Stop();
      timer_.reset();
    }
  }

  void WaitForRequest();
  void ReadHeader();
  void OnHeader();
  void RunHandler();
  void AfterHandler();
  void Drain();
  void Refuse(int status);
  // Counts a wait for body bytes against the rate floor; false when the
  // body has come too slowly and its reads were cut.
  bool KeepsPace(const ServerRequest& req, Duration waited, size_t bytes);
  // Whether an answer of this status ends the connection (server_response.cpp).
  bool EndsConnection(int status);
  void Linger();
  void LingerRead();
  void End();
  // Blocking I/O on the handler thread, cut when one call takes longer than
  // limit (0: never).
  template <class F>
  auto Watched(Duration limit, F&& io);
  // The receive low-water mark for a blocking read of a known-length body
  // that still owes this many bytes (1: wake on any byte).
  int LowWaterFor(ServerRequest& req, uint64_t owed);
  void SetLowWater(int bytes);
  // Stall watch: a read whose bytes gather below the mark is woken; false
  // when no mark was set or nothing has come.
  bool EasedLowWater();
  // Waits for stallWatch_ until at (any thread, while stallArmed_ is ours).
  void ArmStallWatch(std::chrono::steady_clock::time_point at);
  // io thread: the stall watch's timer ended.
  void OnStallWatch(const error_code& ec);

  std::shared_ptr<HttpServer::Impl> server_;
  std::string remote_;
  std::string peer_;
  Place place_;
  Transport transport_;
  int fd_ = -1;
  internal::RequestReader reader_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::atomic<ConnState> state_{ConnState::kHandshake};
  std::atomic<bool> killed_{false};
  std::atomic<bool> cut_{false};
  std::mutex fdMu_;
  bool closed_ = false;
  int lowWater_ = 1;              // SO_RCVLOWAT as set (under fdMu_)
  std::shared_ptr<Timer> timer_;  // the io side's one deadline
  // The linger's time limit (io side).
  asio::steady_timer watch_;
  // The handler side's stall watch (real time). Each blocking body read or
  // answer write sets its deadline; one timer, armed by the first of them
  // and then re-armed by itself on the io thread while calls keep coming,
  // checks it. A timer armed and cancelled around every call would wake the
  // io thread twice per 16 KiB read, which cost an upload most of its speed.
  asio::steady_timer stallWatch_;
  std::mutex stallMu_;
  bool stallArmed_ = false;  // a wait of stallWatch_ is pending
  std::optional<std::chrono::steady_clock::time_point> stallDeadline_;  // of the call now blocking
  bool ended_ = false;

  // The request being served.
  std::unique_ptr<ServerRequest> req_;
  CancelFunc reqCancel_;
  bool closeAfter_ = false;
  // The client holds its body back until it sees "100 Continue". An answer
  // given before that closes the connection: inviting the body after a
  // final answer would read as the answer to the client's next request.
  bool continueOwed_ = false;
  bool streamedIncomplete_ = false;
  // A request on this connection has had a successful answer.
  bool succeeded_ = false;
  // The body's pace: time spent waiting for its bytes, and the bytes that
  // came meanwhile, in the current window.
  Duration paceWaited_{0};
  uint64_t paceBytes_ = 0;
  std::shared_ptr<WsSessionBase> ws_;
  size_t drained_ = 0;
  // Where a drained body goes; made only for a drain.
  std::unique_ptr<std::array<uint8_t, 16 * 1024>> scratch_;
};

// ---------------------------------------------------------------- connection (handler side)

template <class F>
auto Connection::Watched(Duration limit, F&& io) {
  if (limit <= Duration{0}) {
    return io();
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(stallMu_);
    stallDeadline_ = deadline;
    arm = !std::exchange(stallArmed_, true);
  }
  if (arm) {
    ArmStallWatch(deadline);
  }
  auto result = io();
  {
    std::lock_guard<std::mutex> lock(stallMu_);
    stallDeadline_.reset();
  }
  return result;
}

}  // namespace murvane::net
