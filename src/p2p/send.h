// The tunnel's contract with the sender: one batch through a punched UDP
// tunnel, its options and its result.
//
// SendBatch is a function value, so that the sender holds the tunnel without
// knowing how it is built. Until the tunnel itself exists, StandInSendBatch
// fills the place: it checks its arguments and the permission as the tunnel
// does before any set-up, then fails before any offer is made with an error
// that is ErrSocketUnavailable ("P2P UDP 套接字不可用: p2p: tunnel not
// built"), a set-up failure after which a batch may still go by the relay.
// It never reports a delivery and never touches the items' tasks.
//
//   p2p::SendBatchFunc tunnel = p2p::StandInSendBatch;
//   auto sent = tunnel(ctx, options);
//   if (sent.err && sent.err->Is(p2p::ErrSocketUnavailable)) { /* try the relay */ }
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "transfer/lan_control.h"
#include "transfer/task.h"

namespace murvane::p2p {

// A body the tunnel reads an item from; it owns what it reads and closes it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to out.size() bytes; 0 at the end.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual Status Close() = 0;
};

// Opens an item's whole body afresh on every call.
using OpenBody = std::function<Result<std::unique_ptr<BodyReader>>()>;

// One item of the batch.
struct SendItem {
  transfer::Task Task{};
  std::string BatchID{};
  int64_t BatchIndex = 0;
  int64_t BatchTotal = 0;
  std::string Kind{};
  std::string Filename{};
  std::string MimeType{};
  int64_t Size = 0;
  std::string SyncSource{};
  OpenBody Open{};
};

struct SendOptions {
  config::Store* Store = nullptr;  // may be absent
  std::string ServerURL{};
  std::string Token{};
  std::string DeviceID{};
  std::string DeviceName{};
  std::string TargetID{};
  std::vector<SendItem> Items{};
  // The HTTP client of the offer and of the items' control sync.
  transfer::ControlClient Client{};
  std::function<void(const std::string&)> Logf{};
  std::vector<std::string> STUNServers{};
  bool IncludeLoopback = false;
  // Zero: the tunnel's defaults (2 s and 3 s).
  Duration PunchTimeout{0};
  Duration OfferTimeout{0};
  // A direct sender's: the end of the set-up (none when absent), the group
  // generation the send belongs to, and a permission test run before the
  // set-up and before every file (its error stops the send).
  std::optional<MonoTime> SetupDeadline;
  const std::atomic<uint64_t>* GroupGeneration = nullptr;
  std::function<Status()> Permission;
};

// On success: the session id, mode "p2p", the bytes and the number of items.
// On a failure during a file: no session id or mode, the bytes so far and the
// failed item's index. On a failure before any file: all empty.
struct BatchResult {
  std::string SessionID{};
  std::string Mode{};
  int64_t Bytes = 0;
  int Count = 0;
  int FailedIndex = -1;
};

// The result and, when the send failed, its error (a failed send may still
// tell how far it got).
struct BatchOutcome {
  BatchResult Result{};
  std::optional<Error> Err{};
};

using SendBatchFunc = std::function<BatchOutcome(const Context&, const SendOptions&)>;

// "p2p: empty batch", "p2p: missing server_url or token".
extern const Error ErrEmptyBatch;
extern const Error ErrMissingServer;

// The checks every send makes before its set-up: items, server and token,
// the context and the permission test.
[[nodiscard]] Status CheckBeforeSetup(const Context& ctx, const SendOptions& options);

// The tunnel's place-holder (see above).
[[nodiscard]] BatchOutcome StandInSendBatch(const Context& ctx, const SendOptions& options);

}  // namespace murvane::p2p
