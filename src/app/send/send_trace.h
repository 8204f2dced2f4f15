// The send trace: one log line per stage of a request, so that one send can
// be followed across its guards, permits and payload.
//
// A trace names the request by a random batch word and the target by a hash
// salted per process run; no line ever holds the peer's device id.
//
//   auto t = app::newSendTrace(peer);
//   t->record("guard", "before_route", t->startTime(), err);
//   t->finishRoute(err, result);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "sender/sender.h"

namespace murvane::app {

class sendTrace {
 public:
  sendTrace(std::string batch, std::string target, MonoTime start)
      : batch_(std::move(batch)), target_(std::move(target)), start_(start) {}

  void record(const std::string& stage, const std::string& source, MonoTime started,
              const std::optional<Error>& err);
  void bodyStarted();
  void directLogf(const std::string& line);
  void finishRoute(const std::optional<Error>& err, const sender::PushResult& result);

  [[nodiscard]] MonoTime startTime() const { return start_; }
  [[nodiscard]] std::string batch() const { return batch_; }
  [[nodiscard]] std::string target() const { return target_; }

 private:
  std::mutex mu_;
  const std::string batch_;
  const std::string target_;
  std::string first_ = "none";
  const MonoTime start_;
  bool permit_ = false;
  bool body_ = false;
  bool direct_ = false;
};

// A trace for a request to peer.
[[nodiscard]] std::shared_ptr<sendTrace> newSendTrace(const std::string& peer);

// The result word of an error.
[[nodiscard]] std::string sendFault(const std::optional<Error>& err);

// Random text of the standard base32 alphabet (A-Z, 2-7), n characters;
// random bytes come from the secure source.
[[nodiscard]] Result<std::string> randomBase32(size_t n);

}  // namespace murvane::app
