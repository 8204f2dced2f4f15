// The tunnel's contract with the sender: one batch through a punched UDP
// tunnel, its options and its result.
//
// SendBatch is the tunnel's sending side. It gathers this device's
// candidates on one UDP socket, posts an offer through the relay server,
// punches a path to the addresses the target answers with, derives the
// session key from the pairing token and sends the items one after another,
// each with its own start handshake, windowed data and receipt; three CLOSE
// frames end a delivered batch. It returns only when the batch is done, has
// failed or the context has ended, and fails with the errors of errors.h
// (set-up failures, ErrTransferInterrupted around an item's failure,
// ErrDeliveryUnconfirmed when an item's end went out but its receipt never
// came). Each item's task is routed "p2p", synced with the other device while
// it runs and finished by the tunnel on its receipt. The sender holds the
// tunnel as a function value (SendBatchFunc); StandInSendBatch, which fails
// before any offer with ErrSocketUnavailable ("P2P UDP 套接字不可用: p2p:
// tunnel not built"), remains for tests that want no tunnel at all.
//
//   p2p::SendBatchFunc tunnel = p2p::SendBatch;
//   auto sent = tunnel(ctx, options);
//   if (sent.Err && sent.Err->Is(p2p::ErrSignalTimeout)) { /* try the relay */ }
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
  // The configuration every step checks the session against; the tunnel
  // refuses to run without it ("p2p: missing config store").
  config::Store* Store = nullptr;
  std::string ServerURL{};
  std::string Token{};
  std::string DeviceID{};
  std::string DeviceName{};
  std::string TargetID{};
  std::vector<SendItem> Items{};
  // The HTTP client of the offer and of the items' control sync. The offer
  // goes through its `before` hook too.
  transfer::ControlClient Client{};
  // Where the session trace writes (nothing when empty).
  std::function<void(const std::string&)> Logf{};
  // STUN servers: nullopt the built-in list (or MURVANE_STUN_SERVERS), an
  // empty list no STUN query at all.
  std::optional<std::vector<std::string>> STUNServers{};
  bool IncludeLoopback = false;
  // Zero: the tunnel's defaults (2 s and 3 s).
  Duration PunchTimeout{0};
  Duration OfferTimeout{0};
  // Left empty by the sender: the STUN budget (600 ms when not positive),
  // the per-item stall limit of the data phase (15 s when not positive) and
  // candidates appended to the gathered ones.
  Duration STUNTimeout{0};
  Duration InactivityTimeout{0};
  std::vector<std::string> ExtraCandidates{};
  // A direct sender's: the end of the set-up (none when absent), the group
  // generation the send belongs to, and a permission test run before the
  // set-up and before every file (its error stops the send).
  std::optional<MonoTime> SetupDeadline;
  const std::atomic<uint64_t>* GroupGeneration = nullptr;
  std::function<Status()> Permission;
};

// On success: the session id, mode "p2p", the bytes and the number of items
// (passed-over ones included). On a failure at an item: no session id or
// mode, the bytes of the items delivered before it, and its index both as
// Count and as FailedIndex. On a failure before any item: all empty (Count
// 0, FailedIndex -1).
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
// "p2p: batch too large": more items than FileIdx can tell apart
// (kMaxBatchItems).
extern const Error ErrBatchTooLarge;
// "p2p: missing config store": without the store the peer would go unchecked.
extern const Error ErrMissingStore;

// The checks every send makes before its set-up: items, server and token,
// the context and the permission test.
[[nodiscard]] Status CheckBeforeSetup(const Context& ctx, const SendOptions& options);

// A child of ctx that marks the send under it as the answer to a clipboard
// pull: a single-item batch of clipboard text then tells the receiver so
// ("explicit_pull").
[[nodiscard]] Context WithClipboardPull(const Context& ctx);

// The tunnel's sending side (see above).
[[nodiscard]] BatchOutcome SendBatch(const Context& ctx, const SendOptions& options);

// The tunnel's place-holder (see above).
[[nodiscard]] BatchOutcome StandInSendBatch(const Context& ctx, const SendOptions& options);

}  // namespace murvane::p2p
