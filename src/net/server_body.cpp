// Request bodies: the handler's bounded, stall-watched reads (with the
// "100 Continue" sent on the first one, and a body of known length read
// straight into the caller's buffer), and the drain of what a handler left
// unread so that the connection can serve the next request.
#include "net/http_server_internal.h"

#include <algorithm>

#include <boost/asio/write.hpp>

namespace murvane::net {

namespace {

// What is read from a body that the handler left unread, so that the
// connection can serve the next request; a longer rest closes it.
constexpr size_t kMaxDrainBytes = 256 * 1024;

}  // namespace

void Connection::Drain() {
  for (;;) {
    auto step = reader_.ReadBody(*scratch_);
    if (!step) {
      End();
      return;
    }
    drained_ += step->n;
    if (drained_ > kMaxDrainBytes) {
      Linger();
      return;
    }
    if (reader_.BodyDone()) {
      reader_.NextRequest();
      WaitForRequest();
      return;
    }
    if (step->needInput) {
      break;
    }
  }
  auto self = shared_from_this();
  auto onRead = [self](bool direct) {
    return [self, direct](const error_code& ec, size_t n) {
      if (ec || n == 0 || self->killed_.load()) {
        self->End();
        return;
      }
      if (direct) {
        self->drained_ += n;
        self->reader_.ConsumedDirect(n);
        if (self->drained_ > kMaxDrainBytes) {
          self->Linger();
          return;
        }
      } else {
        self->reader_.Commit(n);
      }
      self->Drain();
    };
  };
  if (auto direct = reader_.DirectReadable()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(*direct, scratch_->size()));
    transport_.Visit([&](auto& stream) {
      stream.async_read_some(asio::buffer(scratch_->data(), want), onRead(true));
    });
    return;
  }
  auto space = reader_.InputSpace();
  if (space.empty()) {
    End();
    return;
  }
  transport_.Visit([&](auto& stream) {
    stream.async_read_some(asio::buffer(space.data(), space.size()), onRead(false));
  });
}

Result<size_t> Connection::ReadBody(ServerRequest& req, std::span<uint8_t> buf) {
  if (cut_.load()) {
    return Fail(ErrReadTimeout);
  }
  if (reader_.BodyDone() || buf.empty()) {
    return size_t{0};
  }
  error_code ec;
  if (req.expectContinue_ && !req.continueSent_) {
    req.continueSent_ = true;
    continueOwed_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Watched(server_->options.stallTimeout, [&] {
      return transport_.Visit([&](auto& stream) {
        return asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
      });
    });
    if (ec) {
      closeAfter_ = true;
      return Fail("write 100 continue: " + ec.message());
    }
  }
  for (;;) {
    auto step = reader_.ReadBody(buf);
    if (!step) {
      closeAfter_ = true;
      return Fail(step.error());
    }
    if (step->n > 0) {
      return step->n;
    }
    if (reader_.BodyDone()) {
      return size_t{0};
    }
    size_t n = 0;
    bool direct = false;
    if (auto owed = reader_.DirectReadable()) {
      // A body of known length goes straight into the caller's buffer.
      direct = true;
      size_t want = static_cast<size_t>(std::min<uint64_t>(*owed, buf.size()));
      n = Watched(req.readStall_, [&] {
        return transport_.Visit(
            [&](auto& stream) { return stream.read_some(asio::buffer(buf.data(), want), ec); });
      });
    } else {
      auto space = reader_.InputSpace();
      if (space.empty()) {
        closeAfter_ = true;
        return Fail("http: chunk header or trailer too large");
      }
      n = Watched(req.readStall_, [&] {
        return transport_.Visit([&](auto& stream) {
          return stream.read_some(asio::buffer(space.data(), space.size()), ec);
        });
      });
    }
    if (n > 0) {
      if (direct) {
        reader_.ConsumedDirect(n);
        return n;
      }
      reader_.Commit(n);
      continue;
    }
    closeAfter_ = true;
    if (cut_.load() || killed_.load()) {
      return Fail(ErrReadTimeout);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || !ec) {
      return Fail(ErrUnexpectedEOF);
    }
    return Fail("read body: " + ec.message());
  }
}

}  // namespace murvane::net
