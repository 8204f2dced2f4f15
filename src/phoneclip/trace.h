// Trace: one log line per stage of a phone pull, so that a failed pull can
// be followed in the log: which device (as a digest, never its id), over
// which channel, how far the LAN probe got, which stage failed first, how
// long it took and how much time was left.
//
// Every method takes the trace's lock and `write` runs under it, so the
// lines of one trace never interleave and `first` always matches the order
// of the lines. Steps on an absent trace, or one without `write`, do nothing.
//
//   auto t = phoneclip::NewTrace(op, sourceID, [](const std::string& l) { LogLine(l); });
//   phoneclip::Bind(t, "lan", ticketID);
//   phoneclip::Step(t, "headers", "200", deadline, false);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"

namespace murvane::phoneclip {

// The first 6 bytes of SHA-256(s) as 12 lower-case hex digits.
[[nodiscard]] std::string digest(std::string_view s);

class Trace {
 public:
  using WriteFunc = std::function<void(const std::string& line)>;

  Trace(int64_t op, std::string_view target, WriteFunc write, Clock& clock);

  // Sets the channel, and the request digest when request is not empty.
  void bind(std::string_view via, std::string_view request);
  // Writes one line; deadline MonoTime{} prints a left time of -1.
  void Step(std::string_view stage, std::string_view result, MonoTime deadline, bool failed);

  [[nodiscard]] std::string first() const;
  [[nodiscard]] std::string via() const;

 private:
  mutable std::mutex mu_;
  Clock& clock_;
  MonoTime started_;
  int64_t op_;
  std::string target_;
  std::string request_ = "-";
  std::string via_ = "-";
  std::string first_ = "-";
  WriteFunc write_;
};

using TracePtr = std::shared_ptr<Trace>;

[[nodiscard]] TracePtr NewTrace(int64_t op, std::string_view target, Trace::WriteFunc write,
                                Clock& clock = SystemClock());
// The null-safe forms the pull code calls.
void Bind(const TracePtr& t, std::string_view via, std::string_view request);
void Step(const TracePtr& t, std::string_view stage, std::string_view result, MonoTime deadline,
          bool failed);

// The highest connection stage a LAN probe reached, 0 to 4.
class probeProgress : public std::enable_shared_from_this<probeProgress> {
 public:
  // Raises the level to n; never lowers it.
  void advance(int n);
  [[nodiscard]] int level() const;
  // "no_local_endpoint", "connect", "tls_or_pin", "ping_response", "ping_identity".
  [[nodiscard]] std::string reason() const;
  // A child of ctx whose requests advance the level: connection start 1,
  // TLS handshake start 2, handshake done without error 3, first byte 4.
  [[nodiscard]] Context observe(const Context& ctx);

 private:
  mutable std::mutex mu_;
  int level_ = 0;
};

}  // namespace murvane::phoneclip
