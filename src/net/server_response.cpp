// Answers: a whole one with Content-Length, or a streamed one (its header at
// once, then the body with its declared length or in chunks), each write
// watched for a stall; an answer that leaves the body unread, that refuses
// the request's credentials (401, 403), or any error answer before a
// request on the connection has succeeded, closes the connection after it.
#include "net/http_server_internal.h"

#include <fmt/format.h>

#include <charconv>

#include <boost/asio/write.hpp>

#include "core/text.h"

namespace murvane::net {

// A peer that has shown no valid credential must not keep a connection
// past its first request: an answer refusing the request's credentials
// (401, 403) ends its connection, and so does any other error answer on a
// connection where no request has succeeded yet (every path of a server
// that checks credentials first succeeds only with them; a peer without
// them gets only errors, a 404 or 405 among them).
bool Connection::EndsConnection(int status) {
  if (status >= 200 && status < 400) {
    succeeded_ = true;
    return false;
  }
  return status == 401 || status == 403 || (status >= 400 && !succeeded_);
}

void Connection::Respond(ResponseWriter& w, int status, const protocol::Headers& headers,
                         std::string_view body) {
  if (w.responded_) {
    return;
  }
  w.responded_ = true;
  w.status_ = status;
  // A body the client was told to hold back is never going to be read, and
  // a request whose reads were cut ends its connection even when its body
  // is all in: either way the connection closes after this answer, and the
  // answer says so, or a pooled client would send its next request into a
  // closed connection.
  if (cut_.load() || (!reader_.BodyDone() && continueOwed_)) {
    closeAfter_ = true;
  }
  if (EndsConnection(status) || server_->shuttingDown.load()) {
    closeAfter_ = true;
  }
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  for (const auto& f : headers.fields()) {
    res.insert(f.name, f.value);
  }
  res.body() = std::string(body);
  res.prepare_payload();
  res.keep_alive(!closeAfter_);
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit([&](auto& stream) { return http::write(stream, res, ec); });
  });

  if (ec) {
    closeAfter_ = true;
  }
}

Status Connection::WriteHeader(ResponseWriter& w, int status, const protocol::Headers& headers) {
  if (w.responded_) {
    return Fail("http: answer already started");
  }
  w.responded_ = true;
  w.streaming_ = true;
  w.status_ = status;
  if (cut_.load() || (!reader_.BodyDone() && continueOwed_)) {
    closeAfter_ = true;
  }
  if (EndsConnection(status) || server_->shuttingDown.load()) {
    closeAfter_ = true;
  }
  http::response<http::empty_body> res{static_cast<http::status>(status), 11};
  bool hasLength = false;
  for (const auto& f : headers.fields()) {
    if (EqualFoldAscii(f.name, "Content-Length")) {
      int64_t n = -1;
      auto [end, err] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
      if (err != std::errc{} || end != f.value.data() + f.value.size() || n < 0 || hasLength) {
        w.failed_ = true;
        closeAfter_ = true;
        return Fail("http: invalid Content-Length " + f.value);
      }
      hasLength = true;
      w.remaining_ = n;
    }
    res.insert(f.name, f.value);
  }
  w.chunked_ = !hasLength;
  if (w.chunked_) {
    res.chunked(true);
  }
  w.complete_ = hasLength && w.remaining_ == 0;
  res.keep_alive(!closeAfter_);
  http::response_serializer<http::empty_body> sr{res};
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit([&](auto& stream) { return http::write_header(stream, sr, ec); });
  });
  if (ec) {
    w.failed_ = true;
    closeAfter_ = true;
    return Fail("write header: " + ec.message());
  }
  return Ok();
}

Result<size_t> Connection::Write(ResponseWriter& w, std::span<const uint8_t> data) {
  if (!w.streaming_ || w.failed_ || (w.chunked_ && w.complete_)) {
    return Fail("http: write on an answer that is not open");
  }
  if (data.empty()) {
    return size_t{0};
  }
  if (!w.chunked_ && static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(w.remaining_)) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit([&](auto& stream) {
      if (w.chunked_) {
        std::string head = fmt::format("{:x}\r\n", data.size());
        std::array<asio::const_buffer, 3> bufs{
            asio::buffer(head), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
        return asio::write(stream, bufs, ec);
      }
      return asio::write(stream, asio::buffer(data.data(), data.size()), ec);
    });
  });
  if (ec) {
    w.failed_ = true;
    closeAfter_ = true;
    return Fail("write body: " + ec.message());
  }
  if (!w.chunked_) {
    w.remaining_ -= static_cast<int64_t>(data.size());
    w.complete_ = w.remaining_ == 0;
  }
  return data.size();
}

Status Connection::Finish(ResponseWriter& w) {
  if (!w.streaming_ || w.failed_) {
    return Fail("http: finish on an answer that is not open");
  }
  if (!w.chunked_) {
    return w.complete_ ? Ok() : Fail("http: body shorter than its Content-Length");
  }
  if (w.complete_) {
    return Ok();
  }
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit(
        [&](auto& stream) { return asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec); });
  });
  if (ec) {
    w.failed_ = true;
    closeAfter_ = true;
    return Fail("write body: " + ec.message());
  }
  w.complete_ = true;
  return Ok();
}

}  // namespace murvane::net
