// One exchange's start and end: the calls the public side makes (start, read
// the body, close it, abort), the request's Context and the step time
// limits that end it, the words of the step that failed, and handing the
// connection back to the pool once the body is read.
#include "net/direct_client_internal.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

namespace murvane::net::internal {

Exchange::Exchange(std::shared_ptr<ClientCore> core, Context ctx, Request req)
    : core_(std::move(core)),
      ctx_(std::move(ctx)),
      trace_(TraceOf(ctx_)),
      strand_(asio::make_strand(*core_->io)),
      req_(std::move(req)) {}

void Exchange::Start(AsyncSource source, HeadDone on_head) {
  source_ = std::move(source);
  on_head_ = std::move(on_head);
  asio::post(strand_, [self = shared_from_this()] { self->Begin(); });
}

void Exchange::ReadBody(std::span<char> out, ReadDone done) {
  if (core_->closed.load()) {
    done(Fail(TopError(Error::Wrap("read body", ErrClientClosed))));
    return;
  }
  asio::post(strand_, [self = shared_from_this(), out, done = std::move(done)]() mutable {
    self->ReadBodyNow(out, std::move(done));
  });
}

void Exchange::ReadAll(size_t max, std::function<void(Result<std::string>)> done) {
  asio::post(strand_, [self = shared_from_this(), max, done = std::move(done)]() mutable {
    self->all_max_ = max;
    self->all_done_ = std::move(done);
    self->ReadAllStep();
  });
}

void Exchange::CloseBody() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished_) {
      self->Finish(
          self->TopError(Error::Wrap("read body", Tagged("body closed", {ErrConnClosed}))));
    }
  });
}

void Exchange::Abort(const Error& why) {
  asio::post(strand_, [self = shared_from_this(), why] { self->AbortNow(why); });
}

Error Exchange::BodyTooLarge(size_t max) const {
  return TopError(
      Tagged(fmt::format("response body longer than {} bytes", max), {ErrBodyTooLarge}));
}

void Exchange::Begin() {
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

void Exchange::AbortNow(const Error& why) {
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

void Exchange::OnPhaseTimeout(uint64_t seq) {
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
void Exchange::StartPhaseTimer(Duration limit, Error timeout_error, bool closes_only) {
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

void Exchange::StopPhaseTimer() {
  ++phase_seq_;
  if (phase_timer_) {
    phase_timer_->Stop();
    phase_timer_.reset();
  }
}

// Wraps base in the words of the step that failed and ends the exchange.
void Exchange::FailStep(const Error& base) {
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
Error Exchange::Reason(const error_code& ec, SSL* ssl) const {
  if (ended_) {
    return *end_error_;
  }
  return FromErrorCode(ec, ssl, pinned_ ? &pin_ : nullptr);
}

void Exchange::Detach() {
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

void Exchange::Finish(const Error& error) {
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
void Exchange::Release() {
  Detach();
  bool keep = !ended_ && !early_ && !writing_ && parser_->keep_alive() && !parser_->need_eof() &&
              !request_close_ && conn_->buf.size() == 0 && !conn_->TlsHoldsMore() &&
              !core_->closed.load();
  if (keep) {
    core_->pool.Put(std::move(conn_));
  } else {
    conn_->Close();
  }
  conn_.reset();
}

void Exchange::DeliverHead(Result<ResponseHead> head) {
  auto done = std::move(on_head_);
  on_head_ = nullptr;
  if (done) {
    done(std::move(head));
  }
}

}  // namespace murvane::net::internal
