/*
 * Turns the stages of a pull into log lines, and the connection events of a LAN probe into a
 * level. A trace fixes its start time and the target's digest when built; bind then sets the
 * channel and request that later lines carry, so it must come before the steps it should label.
 * Separately, observe attaches hooks to a context, the hooks raise the level through advance, and
 * reason turns that level into a name.
 */
#include "phoneclip/trace.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/crypto.h"
#include "net/direct_client.h"

namespace murvane::phoneclip {

std::string digest(std::string_view s) {
  Sha256Digest d = Sha256(s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(12);
  for (size_t i = 0; i < 6; ++i) {
    // The high half of each byte comes first, so 0xa3 becomes "a3".
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0x0f]);
  }
  return out;
}

Trace::Trace(int64_t op, std::string_view target, WriteFunc write, Clock& clock)
    : clock_(clock),
      started_(clock.Monotonic()),
      op_(op),
      target_(digest(target)),
      write_(std::move(write)) {}

void Trace::bind(std::string_view via, std::string_view request) {
  std::lock_guard lock(mu_);
  via_ = std::string(via);
  // An empty request keeps the digest set earlier, so the channel can change on its own.
  if (!request.empty()) {
    request_ = digest(request);
  }
}

void Trace::Step(std::string_view stage, std::string_view result, MonoTime deadline, bool failed) {
  std::lock_guard lock(mu_);
  if (!write_) {
    return;
  }
  const MonoTime now = clock_.Monotonic();
  int64_t left = -1;
  if (deadline != MonoTime{}) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A passed deadline is clamped to 0, which keeps -1 free to mean that there is no deadline.
    if (left < 0) {
      left = 0;
    }
  }
  // Only the first failure is kept, and it is stored before the write, so the failing line already
  // names itself.
  if (failed && first_ == "-") {
    first_ = std::string(stage) + "/" + std::string(result);
  }
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
  write_(fmt::format(
      "pull op={} request={} target={} via={} stage={} result={} elapsed_ms={} left_ms={} "
      "first={}",
      op_, request_, target_, via_, stage, result, elapsed, left, first_));
}

std::string Trace::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

std::string Trace::via() const {
  std::lock_guard lock(mu_);
  return via_;
}

TracePtr NewTrace(int64_t op, std::string_view target, Trace::WriteFunc write, Clock& clock) {
  return std::make_shared<Trace>(op, target, std::move(write), clock);
}

void Bind(const TracePtr& t, std::string_view via, std::string_view request) {
  if (t) {
    t->bind(via, request);
  }
}

void Step(const TracePtr& t, std::string_view stage, std::string_view result, MonoTime deadline,
          bool failed) {
  if (t) {
    t->Step(stage, result, deadline, failed);
  }
}

void probeProgress::advance(int n) {
  std::lock_guard lock(mu_);
  if (n > level_) {
    level_ = n;
  }
}

int probeProgress::level() const {
  std::lock_guard lock(mu_);
  return level_;
}

std::string probeProgress::reason() const {
  static constexpr std::array<const char*, 5> kNames = {
      "no_local_endpoint", "connect", "tls_or_pin", "ping_response", "ping_identity"};
  // The level is the index, so it must stay within 0 to 4.
  return kNames[static_cast<size_t>(level())];
}

Context probeProgress::observe(const Context& ctx) {
  // The hooks hold a weak pointer, so they neither keep the probe alive nor touch it once it is
  // gone. The object must be owned by a shared_ptr, or the hooks do nothing.
  std::weak_ptr<probeProgress> weak = weak_from_this();
  auto raise = [weak](int n) {
    if (auto self = weak.lock()) {
      self->advance(n);
    }
  };
  net::ClientTrace hooks;
  hooks.connect_start = [raise](const std::string&) { raise(1); };
  hooks.tls_handshake_start = [raise] { raise(2); };
  hooks.tls_handshake_done = [raise](const Error* err) {
    // A failed handshake leaves the level at 2, so reason gives "tls_or_pin".
    if (err == nullptr) {
      raise(3);
    }
  };
  hooks.got_first_response_byte = [raise] { raise(4); };
  return net::WithClientTrace(ctx, std::move(hooks));
}

}  // namespace murvane::phoneclip
