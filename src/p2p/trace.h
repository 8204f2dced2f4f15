// The session trace: one log line per stage a tunnel session reaches, in one
// fixed shape on both devices, with ids only as DiagnosticID digests.
//
// Every line is "p2p role=<send|receive> session=<id digest> batch=<id
// digest> stage=<stage> elapsed_ms=<ms since the trace began> <detail>"
// (a line without detail ends with a blank). finish writes the "end" line
// with the stage logged before it, the receipts counted and the session's
// result ("ok", "no_receipt", "receive_failed", "cancelled", "timeout" or a
// failure reason). A trace without a log function writes nothing; it belongs
// to one session's thread.
//
//   auto trace = p2p::newSessionTrace(logf, ctx.clock(), "send", sessionID, batchID);
//   trace.event("gather");
//   trace.finish(err);   // "... stage=end elapsed_ms=812 last=receipt receipts=2 result=ok"
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "p2p/udp_socket.h"

namespace murvane::p2p {

// Takes one finished line.
using LogFunc = std::function<void(const std::string&)>;

class sessionTrace {
 public:
  // An absent trace: writes nothing.
  sessionTrace() = default;
  sessionTrace(LogFunc logf, Clock& clock, std::string role, std::string_view sessionID,
               std::string_view batchID);

  // Logs stage with detail, and remembers the stage.
  void event(std::string_view stage, std::string_view detail = {});
  // Logs the address counts of a candidate list under stage.
  void candidates(std::string_view stage, const std::vector<std::string>& list);
  // "punch_ok" with the peer's family.
  void connected(const udpEndpoint& peer);
  // The "end" line for the session's final error (nullopt: none).
  void finish(const std::optional<Error>& err);

  // The responder learns its batch with the first FILE_START.
  void setBatch(std::string_view batchID);
  [[nodiscard]] const std::string& stage() const { return stage_; }

  int confirmed = 0;    // receipts counted by the session
  bool failed = false;  // a responder reported a failed item

 private:
  LogFunc logf_;
  Clock* clock_ = nullptr;
  MonoTime start_{};
  std::string role_;
  std::string session_;
  std::string batch_ = "-";
  std::string stage_ = "setup";
};

[[nodiscard]] sessionTrace newSessionTrace(LogFunc logf, Clock& clock, std::string role,
                                           std::string_view sessionID, std::string_view batchID);

// The end line's result text for a session's final error.
[[nodiscard]] std::string traceResult(const std::optional<Error>& err, bool failed, int confirmed);

}  // namespace murvane::p2p
