// DirectClient's public side: header fields, the request trace, the body a
// caller reads, and the blocking and asynchronous entry points. The
// exchange that does the work is in direct_client_internal.h.
#include "net/direct_client.h"

#include <utility>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/text.h"
#include "net/direct_client_internal.h"

namespace murvane::net {

// ---------------------------------------------------------------- Headers

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // The lambda refers to name, so name may be moved into Add only after the erase. The replacement
  // goes to the end: setting b in a, b, c leaves a, c, b.
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.name, name); });
  Add(std::move(name), std::move(value));
}

// The view points into the stored field, so it is valid only until these headers are changed or
// destroyed. A field that is present but empty gives an empty view, not nullopt.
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

// Only the address of this object matters: it is the key under which a context stores its trace,
// and no other object shares it.
const char kTraceKey = 0;

}  // namespace

namespace internal {

// Returns shared ownership, so the hooks stay valid for a holder even after the context is gone.
// The cast needs the exact type that WithClientTrace stores and throws on any other.
std::shared_ptr<const ClientTrace> TraceOf(const Context& ctx) {
  const std::any* value = ctx.Value(&kTraceKey);
  if (value == nullptr) {
    return nullptr;
  }
  return std::any_cast<std::shared_ptr<const ClientTrace>>(*value);
}

}  // namespace internal

namespace {

// Runs the new hook, then the one it replaces.
template <typename... Args>
std::function<void(Args...)> Chain(std::function<void(Args...)> first,
                                   std::function<void(Args...)> then) {
  // Calling an empty std::function throws, so a missing side is never wrapped. When both are
  // missing the result is empty too, and a caller can still test whether there is a hook.
  if (!first) {
    return then;
  }
  if (!then) {
    return first;
  }
  return [first = std::move(first), then = std::move(then)](Args... args) {
    // The arguments are passed on without being moved, so the second hook sees the same values as
    // the first.
    first(args...);
    then(args...);
  };
}

}  // namespace

// Merges hook by hook with the trace already on ctx and stores the result in a child context; the
// old trace is copied from, never changed, since its own context may still be in use. Attaching A
// and then B runs B's connect_start before A's, and a third trace would run before both.
Context WithClientTrace(const Context& ctx, ClientTrace trace) {
  if (auto old = internal::TraceOf(ctx)) {
    trace.got_conn = Chain(std::move(trace.got_conn), old->got_conn);
    trace.connect_start = Chain(std::move(trace.connect_start), old->connect_start);
    trace.connect_done = Chain(std::move(trace.connect_done), old->connect_done);
    trace.tls_handshake_start =
        Chain(std::move(trace.tls_handshake_start), old->tls_handshake_start);
    trace.tls_handshake_done = Chain(std::move(trace.tls_handshake_done), old->tls_handshake_done);
    trace.wrote_request = Chain(std::move(trace.wrote_request), old->wrote_request);
    trace.got_first_response_byte =
        Chain(std::move(trace.got_first_response_byte), old->got_first_response_byte);
    // This hook returns a Status, which Chain cannot combine. When the first hook accepts, the
    // older one runs as well and its answer decides.
    if (old->got_1xx_response) {
      if (!trace.got_1xx_response) {
        trace.got_1xx_response = old->got_1xx_response;
      } else {
        // The first hook that refuses ends the request.
        trace.got_1xx_response = [first = std::move(trace.got_1xx_response),
                                  then = old->got_1xx_response](int status,
                                                                const Headers& headers) -> Status {
          if (auto st = first(status, headers); !st) {
            return st;
          }
          return then(status, headers);
        };
      }
    }
  }
  // The conversion to a pointer to const is needed: std::any remembers the exact type, and the
  // casts that read the trace back name this one.
  return WithValue(
      ctx, &kTraceKey,
      std::shared_ptr<const ClientTrace>(std::make_shared<ClientTrace>(std::move(trace))));
}

// Unlike TraceOf this takes no share of ownership, so the pointer is good only while a context
// that holds the trace lives.
const ClientTrace* ContextClientTrace(const Context& ctx) {
  const std::any* value = ctx.Value(&kTraceKey);
  if (value == nullptr) {
    return nullptr;
  }
  return std::any_cast<const std::shared_ptr<const ClientTrace>&>(*value).get();
}

// ---------------------------------------------------------------- ResponseBody

ResponseBody::ResponseBody(std::shared_ptr<internal::Exchange> exchange)
    : exchange_(std::move(exchange)) {}
// The source is left without an exchange, so its destructor does nothing and a response being
// moved does not close its own connection.
ResponseBody::ResponseBody(ResponseBody&& other) noexcept
    : exchange_(std::move(other.exchange_)), closed_(other.closed_) {}
ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    // The body being overwritten is closed first, as its destructor would do. The self-assignment
    // check above keeps a body from closing the exchange it is about to keep.
    if (exchange_) {
      exchange_->CloseBody();
    }
    exchange_ = std::move(other.exchange_);
    closed_ = other.closed_;
  }
  return *this;
}
ResponseBody::~ResponseBody() { Close(); }

// Safe to repeat: the second call finds no exchange. closed_ is set only if there was one, so Read
// fails after a real Close, while a default-constructed body simply reads as empty.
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
  // The exchange borrows both out and the local promise until its callback runs. Waiting on the
  // future below keeps them alive; returning sooner would leave the callback writing to a dead
  // frame.
  exchange_->ReadBody(out, [&promise](Result<size_t> r) { promise.set_value(std::move(r)); });
  return future.get();
}

Result<std::string> ResponseBody::ReadAll(size_t max) {
  // An unknown length counts as 0 and passes here; the loop at the end enforces max for it. A
  // length equal to max is accepted.
  if (exchange_ && exchange_->AnnouncedLength().value_or(0) > max) {
    // Refused before reading: the announced length is already too long.
    Error e = exchange_->BodyTooLarge(max);
    // The error is built before this call because Close drops exchange_.
    Close();
    return Fail(e);
  }
  std::string all;
  if (exchange_) {
    // A body of known length is read straight into its place, in reads as
    // large as what is left of it; the place is made up front only up to a
    // bound of the program's, whatever length the peer announces.
    constexpr uint64_t kWholeReadMax = 16 * 1024 * 1024;
    // A longer announced body, or one of unknown length, skips this branch and grows only as bytes
    // really arrive.
    if (auto announced = exchange_->AnnouncedLength(); announced && *announced <= kWholeReadMax) {
      all.resize(static_cast<size_t>(*announced));
      size_t got = 0;
      while (got < all.size()) {
        // One read may bring less than was asked for, so each continues where the last ended: 1000
        // bytes may come as 400 and then 600.
        auto n = Read(std::span<char>(all.data() + got, all.size() - got));
        if (!n) {
          return Fail(n.error());
        }
        if (*n == 0) {
          // The body ended early; cutting the string back removes the filler zeros that resize put
          // after the received bytes.
          all.resize(got);
          return all;
        }
        got += *n;
      }
    }
  }
  std::vector<char> chunk(std::min<size_t>(internal::kChunkBytes, max + 1));
  for (;;) {
    // Asks for at most one byte more than max allows, which is enough to notice a body that is too
    // long. With max 1024 and 1000 bytes held, room is at most 25: 24 more bytes and then the end
    // are accepted, a 25th is refused. A body already filled above still gets one read here, to
    // reach its end.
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
  // Guards jobs and head, which the exchange's callbacks write and the thread in Do reads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  // Empty means no answer yet; once set it holds either the response header or the error that
  // ended the request.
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

// Turns a std::exception thrown by the caller's source into an ordinary error, so that it fails
// the request instead of unwinding through Do or through the client's I/O thread.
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

// Shutdown is called outright because every Exchange is handed core_ too, so giving up this
// reference need not be the end of the core.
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
  // Shared with both callbacks: when the server answers early, Do can return while the upload is
  // still asking for data, and a late Push must find a live mailbox.
  auto box = std::make_shared<Mailbox>();
  internal::Exchange::AsyncSource source;
  if (ex->Streams()) {
    source = [box, body = ex->TakeSource()](std::span<char> buffer,
                                            internal::Exchange::SourceDone done) {
      // Only queues the work. The caller's source runs in the loop below on the requesting thread,
      // so it may block without holding up the I/O thread; done then hands the bytes back to the
      // exchange.
      box->Push([&body, buffer, done = std::move(done)] { done(CallSource(body, buffer)); });
    };
  }
  ex->Start(std::move(source), [box](Result<ResponseHead> r) { box->SetHead(std::move(r)); });
  std::unique_lock lock(box->mu);
  for (;;) {
    box->cv.wait(lock, [&] { return box->head.has_value() || !box->jobs.empty(); });
    // The header is checked before the queue, so an early answer ends the wait and the jobs still
    // queued are not run.
    if (box->head) {
      break;
    }
    auto job = std::move(box->jobs.front());
    box->jobs.pop_front();
    // The source may block for long, and Push and SetHead need this mutex; holding it would stall
    // the thread that delivers the answer.
    lock.unlock();
    job();
    lock.lock();
  }
  if (!*box->head) {
    return Fail(box->head->error());
  }
  Response response;
  static_cast<ResponseHead&>(response) = std::move(**box->head);
  // From here the body keeps the exchange alive, and reading or dropping it decides what becomes
  // of the connection.
  response.body = ResponseBody(std::move(ex));
  return response;
}

Result<BufferedResponse> DirectClient::Fetch(const Context& ctx, Request request, size_t max_body) {
  auto r = Do(ctx, std::move(request));
  if (!r) {
    return Fail(r.error());
  }
  BufferedResponse out;
  // Moves only the header part, so r->body is still whole for the read below. If that read fails,
  // destroying r closes the body.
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
    // Posted, not called directly, so done never runs inside this call, where the caller might
    // hold a lock that done needs too.
    boost::asio::post(*core_->io, [done = std::move(done), err = st.error()] { done(Fail(err)); });
    return;
  }
  internal::Exchange::AsyncSource source;
  if (ex->Streams()) {
    // There is no waiting thread to pass the work to as in Do, so the source runs right where the
    // exchange asks for data.
    source = [body = ex->TakeSource()](std::span<char> buffer,
                                       internal::Exchange::SourceDone source_done) {
      source_done(CallSource(body, buffer));
    };
  }
  // The callback is handed to the exchange itself; a strong pointer in it could make the exchange
  // keep itself alive.
  std::weak_ptr<internal::Exchange> weak = ex;
  ex->Start(std::move(source),
            [weak, max_body, done = std::move(done)](Result<ResponseHead> head) mutable {
              auto self = weak.lock();
              // A header can arrive when the exchange can no longer be locked; that is reported as
              // ErrClientClosed, while a failed request keeps its own error.
              if (!head || !self) {
                done(Fail(head ? Error(ErrClientClosed) : head.error()));
                return;
              }
              // Refuses by the announced length without reading anything. A body of unknown length
              // passes and is held to max_body by ReadAll.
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
  // std::function requires a copyable callable and std::promise can only be moved, so the callback
  // holds it through a shared pointer.
  auto promise = std::make_shared<std::promise<Result<BufferedResponse>>>();
  auto future = promise->get_future();
  AsyncFetch(ctx, std::move(request), max_body,
             [promise](Result<BufferedResponse> r) { promise->set_value(std::move(r)); });
  return future;
}

// A local static is initialized once even when several threads make the first call together.
DirectClient& DefaultDirectClient() {
  // Never destroyed: requests may still run while the process exits.
  static DirectClient* client = new DirectClient();
  return *client;
}

}  // namespace murvane::net
