#include "p2p/trace.h"

#include <fmt/format.h>

#include "core/context.h"
#include "p2p/diagnostics.h"
#include "p2p/errors.h"
#include "p2p/stun_codec.h"

namespace murvane::p2p {

sessionTrace::sessionTrace(LogFunc logf, Clock& clock, std::string role, std::string_view sessionID,
                           std::string_view batchID)
    : logf_(std::move(logf)),
      clock_(&clock),
      start_(clock.Monotonic()),
      role_(std::move(role)),
      session_(DiagnosticID(sessionID)),
      batch_(DiagnosticID(batchID)) {}

sessionTrace newSessionTrace(LogFunc logf, Clock& clock, std::string role,
                             std::string_view sessionID, std::string_view batchID) {
  return sessionTrace(std::move(logf), clock, std::move(role), sessionID, batchID);
}

void sessionTrace::event(std::string_view stage, std::string_view detail) {
  if (!logf_ || clock_ == nullptr) {
    return;
  }
  stage_ = std::string(stage);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - start_).count();
  logf_(fmt::format("p2p role={} session={} batch={} stage={} elapsed_ms={} {}", role_, session_,
                    batch_, stage, elapsed, detail));
}

void sessionTrace::candidates(std::string_view stage, const std::vector<std::string>& list) {
  if (!logf_) {
    return;
  }
  int v4 = 0;
  int v6 = 0;
  for (const auto& e : resolveCandidateAddrs(list)) {
    if (NormalizeAddress(e.address()).is_v4()) {
      ++v4;
    } else {
      ++v6;
    }
  }
  int fam = publicFamilies(list);
  event(stage, fmt::format("v4={} v6={} public_v4={} public_v6={}", v4, v6,
                           (fam & PublicFamilyIPv4) != 0, (fam & PublicFamilyIPv6) != 0));
}

void sessionTrace::connected(const udpEndpoint& peer) {
  event("punch_ok", fmt::format("family=v{}", NormalizeAddress(peer.address()).is_v4() ? 4 : 6));
}

void sessionTrace::setBatch(std::string_view batchID) { batch_ = DiagnosticID(batchID); }

std::string traceResult(const std::optional<Error>& err, bool failed, int confirmed) {
  if (err) {
    if (err->Is(ErrDeliveryUnconfirmed)) {
      return FailureReason(*err);
    }
    if (err->Is(ErrContextCanceled)) {
      return "cancelled";
    }
    if (err->Is(ErrDeadlineExceeded) && !err->Is(ErrSignalTimeout)) {
      return "timeout";
    }
    return FailureReason(*err);
  }
  if (failed) {
    return "receive_failed";
  }
  if (confirmed == 0) {
    return "no_receipt";
  }
  return "ok";
}

void sessionTrace::finish(const std::optional<Error>& err) {
  if (!logf_) {
    return;
  }
  std::string last = stage_;
  event("end", fmt::format("last={} receipts={} result={}", last, confirmed,
                           traceResult(err, failed, confirmed)));
}

}  // namespace murvane::p2p
