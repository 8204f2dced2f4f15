// The io side of a connection up to its handler: the TLS handshake, the
// wait for a request (the idle timeout between kept-alive requests), the
// async header read under its deadline, the request handed to a handler
// thread within its peer's share of the pool, and the refusal (400, 429,
// 431, 501, 503) of one the server cannot take.
#include "net/http_server_internal.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <limits>

#include "core/text.h"

namespace murvane::net {

namespace {

const char* ReasonFor(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 429:
      return "429 Too Many Requests";
    case 431:
      return "431 Request Header Fields Too Large";
    case 501:
      return "501 Not Implemented";
    case 503:
      return "503 Service Unavailable";
    default:
      return "error";
  }
}

}  // namespace

void Connection::Start() {
  // The handshake and the first request's header share one deadline.
  timer_ = Arm(server_->options.readHeaderTimeout);
  if (!transport_.tls) {
    SetState(ConnState::kHeader);
    ReadHeader();
    return;
  }
  SSL_set_mode(transport_.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  auto self = shared_from_this();
  transport_.tls->async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
    if (ec || self->killed_.load()) {
      self->End();
      return;
    }
    self->SetState(ConnState::kHeader);
    self->ReadHeader();
  });
}

// After a request: the next one may already be here; otherwise the
// connection waits for its first byte under the idle timeout.
void Connection::WaitForRequest() {
  StopTimer();
  if (server_->shuttingDown.load() || killed_.load()) {
    End();
    return;
  }
  if (reader_.Pending() > 0) {
    timer_ = Arm(server_->options.readHeaderTimeout);
    SetState(ConnState::kHeader);
    ReadHeader();
    return;
  }
  timer_ = Arm(server_->options.idleTimeout);
  SetState(ConnState::kWaiting);
  // An idle connection keeps no buffer; the next request gets a fresh one.
  reader_.Shrink();
  scratch_.reset();
  ReadHeader();
}

void Connection::ReadHeader() {
  switch (reader_.ParseHeader()) {
    case internal::RequestReader::Step::kDone:
      OnHeader();
      return;
    case internal::RequestReader::Step::kError:
      Refuse(reader_.errorStatus());
      return;
    case internal::RequestReader::Step::kNeedMore:
      break;
  }
  auto space = reader_.InputSpace();
  if (space.empty()) {
    Refuse(reader_.errorStatus() != 0 ? reader_.errorStatus() : 431);
    return;
  }
  auto self = shared_from_this();
  transport_.Visit([&](auto& stream) {
    stream.async_read_some(asio::buffer(space.data(), space.size()),
                           [self](const error_code& ec, size_t n) {
                             if (ec || n == 0 || self->killed_.load()) {
                               // A request cut off in its header gets no answer: the peer is
                               // gone or the deadline passed.
                               self->End();
                               return;
                             }
                             self->reader_.Commit(n);
                             if (self->state_.load() == ConnState::kWaiting) {
                               // The first byte of a kept-alive request: the header deadline
                               // replaces the idle one.
                               self->StopTimer();
                               self->timer_ = self->Arm(self->server_->options.readHeaderTimeout);
                               self->SetState(ConnState::kHeader);
                             }
                             self->ReadHeader();
                           });
  });
}

void Connection::OnHeader() {
  StopTimer();
  server_->HeaderCompleted(this);
  reader_.Shrink();
  const auto& head = reader_.head();
  auto req = std::unique_ptr<ServerRequest>(new ServerRequest());
  req->conn_ = this;
  req->method_ = head.method;
  req->target_ = head.target;
  req->path_ = req->target_.substr(0, req->target_.find('?'));
  req->headers_ = head.headers;
  if (!head.chunked) {
    req->contentLength_ = static_cast<int64_t>(
        std::min<uint64_t>(head.contentLength.value_or(0),
                           static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  req->remoteAddr_ = remote_;
  req->arrival_ = server_->clock->Monotonic();
  req->expectContinue_ = EqualFoldAscii(TrimSpace(req->headers_.Value("Expect")), "100-continue");
  req->readStall_ = server_->options.stallTimeout;
  continueOwed_ = req->expectContinue_ && !reader_.BodyDone();
  auto [reqCtx, reqCancel] = WithCancel(ctx_);
  req->ctx_ = reqCtx;
  reqCancel_ = reqCancel;
  closeAfter_ = !head.keepAlive;
  streamedIncomplete_ = false;
  paceWaited_ = Duration{0};
  paceBytes_ = 0;
  req_ = std::move(req);

  // One peer's requests, running or waiting, keep within their share of
  // the pool, so that its stalled ones cannot hold every thread.
  if (!server_->TakeHandlerSlot(this)) {
    reqCancel_();
    req_.reset();
    Refuse(429);
    return;
  }
  SetState(ConnState::kQueued);
  auto self = shared_from_this();
  if (!server_->pool->Submit([self] { self->RunHandler(); })) {
    server_->ReleaseHandlerSlot(this);
    reqCancel_();
    req_.reset();
    Refuse(503);
  }
}

// Answers a request the server cannot take (400, 429, 431, 501, 503) and
// closes.
void Connection::Refuse(int status) {
  StopTimer();
  if (killed_.load()) {
    End();
    return;
  }
  auto res =
      std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set(http::field::connection, "close");
  res->body() = ReasonFor(status);
  res->prepare_payload();
  // A peer that does not read the answer is cut after the idle timeout.
  timer_ = Arm(server_->options.idleTimeout);
  auto self = shared_from_this();
  transport_.Visit([&](auto& stream) {
    http::async_write(stream, *res, [self, res](const error_code& ec, size_t) {
      if (ec) {
        self->End();
      } else {
        self->Linger();
      }
    });
  });
}

}  // namespace murvane::net
