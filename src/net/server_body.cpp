// Request bodies: the handler's bounded, stall-watched reads (with the
// "100 Continue" sent on the first one, and a body of known length read
// straight into the caller's buffer, and a body slower than the server's
// rate floor cut), and the drain of what a handler left unread so that the
// connection can serve the next request.
#include "net/http_server_internal.h"

#include <algorithm>

#include <boost/asio/write.hpp>

#include "core/log.h"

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
    const MonoTime waitBegan = clock().Monotonic();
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
      } else {
        reader_.Commit(n);
      }
      if (!KeepsPace(req, clock().Monotonic() - waitBegan, n)) {
        return Fail(ErrReadTimeout);
      }
      if (direct) {
        return n;
      }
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

void Connection::ArmStallWatch(std::chrono::steady_clock::time_point at) {
  stallWatch_.expires_at(at);
  std::weak_ptr<Connection> weak = weak_from_this();
  stallWatch_.async_wait([weak](const error_code& ec) {
    if (auto c = weak.lock()) {
      c->OnStallWatch(ec);
    }
  });
}

// The call that set the deadline may be long over: a later call's deadline
// lies ahead and the timer waits again; with no call blocking it rests
// until the next one arms it.
void Connection::OnStallWatch(const error_code& ec) {
  std::optional<std::chrono::steady_clock::time_point> again;
  bool stalled = false;
  {
    std::lock_guard<std::mutex> lock(stallMu_);
    if (!ec && stallDeadline_) {
      if (*stallDeadline_ > std::chrono::steady_clock::now()) {
        again = stallDeadline_;
      } else {
        stalled = true;
      }
    }
    if (!again) {
      stallArmed_ = false;
    }
  }
  if (again) {
    ArmStallWatch(*again);
  } else if (stalled) {
    Kill();
  }
}

// The floor is judged over the time the handler spent waiting for bytes
// only: a handler that is slow to read is not the peer's fault.
bool Connection::KeepsPace(const ServerRequest& req, Duration waited, size_t bytes) {
  const auto& o = server_->options;
  if (o.minBodyRate == 0 || o.bodyRateWindow <= Duration{0} || req.readStall_ <= Duration{0}) {
    return true;
  }
  paceWaited_ += std::max(waited, Duration{0});
  paceBytes_ += bytes;
  if (paceWaited_ < o.bodyRateWindow) {
    return true;
  }
  const double seconds = std::chrono::duration<double>(paceWaited_).count();
  const bool kept = static_cast<double>(paceBytes_) >= static_cast<double>(o.minBodyRate) * seconds;
  paceWaited_ = Duration{0};
  paceBytes_ = 0;
  if (!kept) {
    Logf("http server: a request body slower than {} bytes/s was cut", o.minBodyRate);
    closeAfter_ = true;
    CutReads();
  }
  return kept;
}

}  // namespace murvane::net
