// Request bodies: the handler's bounded, stall-watched reads (with the
// "100 Continue" sent on the first one, and a body of known length read
// straight into the caller's buffer, and a body slower than the server's
// rate floor cut), and the drain of what a handler left unread so that the
// connection can serve the next request.
#include "net/http_server_internal.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/write.hpp>

#include "core/log.h"

namespace murvane::net {

namespace {

// What is read from a body that the handler left unread, so that the
// connection can serve the next request; a longer rest closes it.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// What the TLS layer may hold of a body beyond the socket (its input
// buffer, the buffer between it and OpenSSL and a record being read).
constexpr uint64_t kLowWaterMargin = 64 * 1024;
// The longest a body read lets bytes gather at the body's rate.
constexpr auto kLowWaterTime = std::chrono::milliseconds(2);
// A read whose gathering was eased gets this long more to end.
constexpr auto kLowWaterGrace = std::chrono::seconds(1);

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
      SetLowWater(LowWaterFor(req, *owed));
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
      req.bodyRead_ += n;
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

// A fast body woken for every TLS record (16 KiB) costs a thread wake-up
// each; letting bytes gather first makes it a few per body. The wait is
// kept to about kLowWaterTime at the rate the body has come so far, and
// stays below what the body still owes less what the TLS layer may hold
// already, so that it can never wait for bytes that are not coming.
int Connection::LowWaterFor(ServerRequest& req, uint64_t owed) {
  const size_t cap = server_->options.bodyLowWaterBytes;
  const auto now = std::chrono::steady_clock::now();
  if (!req.bodyBegan_) {
    req.bodyBegan_ = now;
  }
  if (cap <= 1 || req.readStall_ <= Duration{0} || owed <= 2 * kLowWaterMargin) {
    return 1;
  }
  const double seconds = std::chrono::duration<double>(now - *req.bodyBegan_).count();
  if (req.bodyRead_ == 0 || seconds <= 0) {
    return 1;
  }
  const double kLowWaterSeconds = std::chrono::duration<double>(kLowWaterTime).count();
  const double atRate = static_cast<double>(req.bodyRead_) / seconds * kLowWaterSeconds;
  const double bytes =
      std::min({atRate, static_cast<double>(cap), static_cast<double>(owed - kLowWaterMargin)});
  return std::max(1, static_cast<int>(bytes));
}

void Connection::SetLowWater(int bytes) {
  std::lock_guard<std::mutex> lock(fdMu_);
  if (bytes == lowWater_ || closed_) {
    return;
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  lowWater_ = bytes;
}

// A read waiting for bytes to gather while fewer trickle in is not a
// stall: the mark goes back to one byte, which wakes the read, and it gets
// a moment more. Only a read with nothing come at all is cut.
bool Connection::EasedLowWater() {
  std::lock_guard<std::mutex> lock(fdMu_);
  if (lowWater_ <= 1 || closed_) {
    return false;
  }
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued <= 0) {
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  lowWater_ = 1;
  return true;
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
      } else if (EasedLowWater()) {
        stallDeadline_ = std::chrono::steady_clock::now() + kLowWaterGrace;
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
