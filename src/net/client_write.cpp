// The request side of an exchange: checking the request and building its
// header, writing it and its streamed body while the answer is read, and
// the one retry on a fresh connection when a reused one was lost.
#include "net/direct_client_internal.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <algorithm>

#include "core/quote.h"
#include "core/text.h"
#include "net/tls_setup.h"

namespace murvane::net::internal {

namespace {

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

}  // namespace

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

// The answer is read while the request is written (ReadHead starts with
// the write). Handlers carry the attempt they belong to, so that those of
// a connection given up for a retry find themselves stale, and they keep
// the connection, the serializer and the parser they use alive.

void Exchange::WriteRequest() {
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

void Exchange::OnWritten(uint64_t attempt, error_code ec, bool last) {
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

void Exchange::NextChunk() {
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

void Exchange::OnChunk(uint64_t attempt, Result<size_t> r) {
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
    FailStep(
        Tagged(fmt::format("request body longer than its Content-Length {}", *req_.content_length),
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

void Exchange::OnRequestWritten() {
  Emit(&ClientTrace::wrote_request);
  step_ = Step::kReadHead;
  const Duration header_limit =
      req_.response_header_timeout.value_or(core_->opts.response_header_timeout);
  if (header_limit > Duration{0}) {
    StartPhaseTimer(header_limit, Tagged("timeout awaiting response headers", {ErrTimeout}));
  }
}

void Exchange::OnWriteFailed(const error_code& ec) {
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

bool Exchange::Replayable() const {
  return !streams_ && (IsIdempotent(req_.method) || req_.headers.Get("Idempotency-Key"));
}

// Sends the request again, once, on another connection when the reused
// one turns out to have been closed by the server before it answered.
bool Exchange::RetryOnFreshConnection(const error_code& ec) {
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
void Exchange::Settle(bool as_write, const error_code& ec, const Error& base) {
  StopPhaseTimer();
  if (RetryOnFreshConnection(ec)) {
    return;
  }
  step_ = as_write ? Step::kWrite : Step::kReadHead;
  FailStep(OpError(as_write ? ErrWrite : ErrRead, ec, base));
}

}  // namespace murvane::net::internal
