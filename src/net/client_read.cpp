// The answer side of an exchange: the first byte, the header (interim
// answers skipped, an early answer told from a late one), and the body in
// bounded reads or read whole (one of known length straight from the
// stream, chunked ones and those that end with the connection through the
// parser).
#include "net/direct_client_internal.h"

#include <algorithm>
#include <limits>

namespace murvane::net::internal {

namespace {

constexpr size_t kFirstReadBytes = 16 * 1024;

}  // namespace

void Exchange::NewParser() {
  parser_ = std::make_shared<Parser>();
  parser_->header_limit(core_->opts.max_header_bytes);
  // Unlimited: callers bound what they read. (boost::none trips a
  // comparison bug of this Beast version on every Content-Length.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req_.method == "HEAD") {
    parser_->skip(true);
  }
}

void Exchange::ReadHead() {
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

void Exchange::ReadHeader() {
  conn_->With([&](auto& stream) {
    http::async_read_header(
        stream, conn_->buf, *parser_,
        OnStrand([self = shared_from_this(), conn = conn_, parser = parser_, a = attempt_](
                     const error_code& ec, size_t) { self->OnHeader(a, ec); }));
  });
}

void Exchange::OnReadFailed(const error_code& ec) {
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

void Exchange::OnHeader(uint64_t attempt, const error_code& ec) {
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
    if (trace_ && trace_->got_1xx_response) {
      Headers interim;
      for (const auto& field : msg) {
        interim.Add(std::string(field.name_string()), std::string(field.value()));
      }
      if (auto st = trace_->got_1xx_response(status, interim); !st) {
        FailStep(st.error());
        return;
      }
    }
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
  } else {
    StartDirectBody();
  }
  DeliverHead(std::move(head));
}

void Exchange::ReadBodyNow(std::span<char> out, ReadDone done) {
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
void Exchange::ReadSomeBody(std::span<char> out) {
  if (direct_) {
    ReadDirect(out, 0);
    return;
  }
  auto& body = parser_->get().body();
  body.data = out.data();
  body.size = out.size();
  conn_->With([&](auto& stream) {
    http::async_read_some(stream, conn_->buf, *parser_,
                          OnStrand([self = shared_from_this(), conn = conn_, parser = parser_, out](
                                       error_code ec, size_t) { self->OnBodyRead(ec, out); }));
  });
}

bool Exchange::MoreAtHand() {
  if (conn_->buf.size() > 0) {
    return true;
  }
  if (conn_->tls && SSL_pending(conn_->tls->native_handle()) > 0) {
    return true;
  }
  error_code ec;
  const size_t queued = conn_->sock.available(ec);
  return !ec && queued > 0;
}

void Exchange::ContinueBody(std::span<char> out) {
  conn_->With([&](auto& stream) {
    http::async_read_some(
        stream, conn_->buf, *parser_,
        OnStrand([self = shared_from_this(), conn = conn_, parser = parser_, out](
                     error_code ec, size_t) { self->OnBodyRead(ec, out, true); }));
  });
}

void Exchange::OnBodyRead(error_code ec, std::span<char> out, bool continued) {
  if (finished_) {
    return;
  }
  if (ec == http::error::need_buffer) {
    ec = {};
  }
  if (ec && continued && !ended_) {
    // What came before the failure is the caller's; the next read meets
    // the failure again.
    auto done = std::move(read_done_);
    read_done_ = nullptr;
    done(out.size() - parser_->get().body().size);
    return;
  }
  if (ec || ended_) {
    FailStep(OpError(ErrRead, ec, Reason(ec)));
    return;
  }
  const size_t room = parser_->get().body().size;
  size_t got = out.size() - room;
  if (parser_->is_done()) {
    body_done_ = true;
    Release();
  } else if (got == 0) {
    // Only framing (a chunk header) so far.
    ReadSomeBody(out);
    return;
  } else if (room > 0 && MoreAtHand()) {
    // More of the body has already come: it goes into the same read, so
    // that a caller waiting on another thread is woken once per buffer
    // rather than once per TLS record. The parser's body pointer has moved
    // on past what it wrote.
    ContinueBody(out);
    return;
  }
  auto done = std::move(read_done_);
  read_done_ = nullptr;
  done(got);
}

// A body framed by its Content-Length needs no parser once the header is
// in: it is read from the stream straight into the caller's buffer (one
// copy less, and no parser step per TLS record), never past its end, so
// that whatever follows on the connection stays where it is. Chunked
// bodies and bodies that end with the connection keep the parser.
void Exchange::StartDirectBody() {
  auto length = parser_->content_length();
  if (!length || parser_->chunked()) {
    return;
  }
  direct_ = true;
  direct_left_ = *length;
}

// got: bytes this read has already put into out.
void Exchange::ReadDirect(std::span<char> out, size_t got) {
  if (direct_error_) {
    OnDirectRead(*direct_error_, out, got, 0);
    return;
  }
  const size_t room = static_cast<size_t>(std::min<uint64_t>(out.size() - got, direct_left_));
  auto place = asio::buffer(out.data() + got, room);
  if (conn_->buf.size() > 0) {
    // Body bytes that came in with the header.
    const size_t n = asio::buffer_copy(place, conn_->buf.data());
    conn_->buf.consume(n);
    OnDirectRead({}, out, got, n);
    return;
  }
  conn_->With([&](auto& stream) {
    stream.async_read_some(
        place, OnStrand([self = shared_from_this(), conn = conn_, out, got](
                            error_code ec, size_t n) { self->OnDirectRead(ec, out, got, n); }));
  });
}

void Exchange::OnDirectRead(error_code ec, std::span<char> out, size_t got, size_t n) {
  if (finished_) {
    return;
  }
  got += n;
  direct_left_ -= n;
  if (ec == asio::error::eof) {
    // The peer closed before the announced length: the same failure the
    // parser reports for a short body.
    ec = http::error::partial_message;
  }
  if (ec && got > 0 && !ended_) {
    // What came before the failure is the caller's; the next read meets
    // the failure.
    direct_error_ = ec;
    DeliverRead(got);
    return;
  }
  if (ec || ended_) {
    FailStep(OpError(ErrRead, ec, Reason(ec)));
    return;
  }
  if (direct_left_ == 0) {
    body_done_ = true;
    Release();
  } else if (got == 0 || (got < out.size() && MoreAtHand())) {
    // More has already come: it goes into the same read, so that a caller
    // waiting on another thread is woken once per buffer rather than once
    // per TLS record.
    ReadDirect(out, got);
    return;
  }
  DeliverRead(got);
}

void Exchange::DeliverRead(size_t got) {
  auto done = std::move(read_done_);
  read_done_ = nullptr;
  done(got);
}

void Exchange::ReadAllStep() {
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

}  // namespace murvane::net::internal
