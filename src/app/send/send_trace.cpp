/*
 * Turns the steps of one send into log lines that share a random batch word. newSendTrace fixes
 * that word, the hashed target and the start time; record, directLogf and finishRoute then add
 * lines, and the flags they set under the mutex carry over into later ones. sendFault reduces an
 * error to the single result word these lines print.
 */
#include "app/send/send_trace.h"

#include <chrono>

#include "app/errors.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "sender/errors.h"
#include "sender/presence.h"
#include "sender/storage_grant.h"

namespace murvane::app {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Made once per run, so the same peer hashes alike within a run only.
const std::string& processSalt() {
  // A function-local static is initialised once even when several threads make their first trace
  // together, so they all hash with the same salt.
  static const std::string salt = [] {
    auto s = randomBase32(26);
    if (s) {
      return *s;
    }
    // Without random bytes the salt still differs from run to run.
    return std::to_string(UnixNanos(SystemClock().Now()));
  }();
  return salt;
}

int64_t sinceMillis(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock().Monotonic() - t)
      .count();
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<std::string> randomBase32(size_t n) {
  std::vector<uint8_t> raw(n);
  if (auto st = SecureRandom(raw); !st) {
    return tl::unexpected(st.error());
  }
  std::string out;
  out.reserve(n);
  for (uint8_t b : raw) {
    // 256 is a multiple of 32, so the low five bits pick each letter equally often: byte 227 gives
    // 227 & 31 = 3, which is 'D'.
    out.push_back(kBase32[b & 31]);
  }
  return out;
}

std::shared_ptr<sendTrace> newSendTrace(const std::string& peer) {
  // Failing random bytes don't stop a send: the batch becomes twelve 'A's, and traces made that
  // way share one batch word.
  std::string batch = randomBase32(12).value_or(std::string(12, 'A'));
  auto digest = Sha256(processSalt() + peer);
  // Six digest bytes give twelve hex digits.
  std::string target = HexEncode(std::span<const uint8_t>(digest.data(), 6));
  return std::make_shared<sendTrace>(std::move(batch), std::move(target),
                                     SystemClock().Monotonic());
}

void sendTrace::record(const std::string& stage, const std::string& source, MonoTime started,
                       const std::optional<Error>& err) {
  // Held through the Logf call, so the flags in a line match the order in which lines are written.
  std::lock_guard lock(mu_);
  if (stage == "permit") {
    permit_ = true;
  }
  if (stage == "payload") {
    body_ = true;
  }
  std::string result = sendFault(err);
  // Keeps the first failure only: after "guard/timeout", a later "permit/offline" leaves it
  // unchanged. Cancellation is skipped by comparing sendFault's word, so renaming "canceled" there
  // must be matched here.
  if (err && result != "canceled" && first_ == "none") {
    first_ = stage + "/" + result;
  }
  Logf(
      "send batch={} target={} stage={} source={} elapsed_ms={} result={} first={} "
      "permit_started={} body_started={}",
      batch_, target_, stage, source, sinceMillis(started), result, first_, flag(permit_),
      flag(body_));
}

// record takes the mutex, which is not recursive, so this must not be called with it held.
void sendTrace::bodyStarted() { record("payload", "task", start_, std::nullopt); }

void sendTrace::directLogf(const std::string& line) {
  std::lock_guard lock(mu_);
  direct_ = true;
  Logf("send attempt={} {}", batch_, line);
}

void sendTrace::finishRoute(const std::optional<Error>& err, const sender::PushResult& result) {
  std::lock_guard lock(mu_);
  std::string route = "unknown";
  // An error outranks result.Mode; "unknown" remains for a success whose mode is not listed below.
  if (err) {
    route = "none";
  } else if (result.Mode == "lan" || result.Mode == "p2p" || result.Mode == "stream" ||
             result.Mode == "offline") {
    route = result.Mode;
  }
  Logf("send attempt={} stage=final direct_attempted={} route={} elapsed_ms={} result={}", batch_,
       flag(direct_), route, sinceMillis(start_), sendFault(err));
}

std::string sendFault(const std::optional<Error>& err) {
  if (!err) {
    return "ok";
  }
  const Error& e = *err;
  struct Row {
    std::vector<const Error*> errors;
    const char* word;
  };
  static const std::vector<Row> table = {
      {{&ErrContextCanceled}, "canceled"},
      {{&ErrDeadlineExceeded}, "timeout"},
      {{&sender::ErrPresenceMissing}, "missing"},
      {{&sender::ErrPresenceUnknown}, "invalid"},
      {{&errServerUnreachable, &sender::ErrPresenceUnreachable}, "unreachable"},
      {{&errIdentityConflict, &sender::ErrIdentityConflict}, "identity"},
      {{&errNoChannel, &sender::ErrPresenceRefused}, "denied"},
      {{&errPolicySync}, "sync"},
      {{&errPresenceUnknown}, "unknown"},
      {{&errSendChanged, &sender::ErrStorageGrantInvalid}, "changed"},
      {{&errPeerOffline, &sender::ErrStorageTargetOffline}, "offline"},
      {{&errQuotaUnknown}, "quota_unknown"},
      {{&errQuotaFull}, "quota_limit"},
      {{&sender::ErrStorageNotAuthorized, &sender::ErrOnlineRelayDenied}, "permit_denied"},
      {{&sender::ErrLANNoReceipt}, "unconfirmed"},
  };
  // Rows are tried from the top, so an error matching several gets the earliest word.
  for (const auto& row : table) {
    for (const Error* candidate : row.errors) {
      if (e.Is(*candidate)) {
        return row.word;
      }
    }
  }
  return "failed";
}

}  // namespace murvane::app
