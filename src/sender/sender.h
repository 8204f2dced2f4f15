// Sender: the one engine through which this PC sends content to another
// device.
//
// It turns a send request (a text, the bytes of an image, or files) into a
// batch of items under one batch id, registers one transfer task per item,
// hands the batch to the channel step and settles every task when that
// returns: no task is left running when a send returns. A failed item of a
// plain sender can be retried from the task list; the retry runs under the
// root context given to New and keeps the Sender alive while it runs.
//
// The channel step of a plain sender is the route choice (routeBatch): the
// LAN first (pushes to the peer's pinned address, multipart above 8 MiB),
// what the LAN did not deliver to the tunnel, the relay only when the tunnel
// could not be set up and the route allows it. A batch refused by the
// peer's route is routed once more after the routes were exchanged (with a
// store). An item whose delivery was not confirmed after its whole body went
// out is never sent again by another route: the peer may hold it.
//
// Its HTTP clients share one io_context that the Sender runs: relayClient
// for the server's interface, p2pOfferClient for tunnel offers, and the
// pinned LAN clients it makes per peer. The tunnel is a function value in
// the options (p2p::SendBatch unless they name another).
//
// This header holds what the rest of the program calls. The steps under
// these operations, for the rest of the subsystem, are in sender/internal.h;
// the seams of tests in sender/sender_testing.h.
//
//   auto s = sender::New([&] { return store.Network(); }, &store, {.Root = root});
//   auto sent = s->SendSelectedFiles(ctx, target, paths, "share", identities);
//   if (sent.err) notify(sender::FriendlyError(sent.err));
#pragma once

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/file_approval.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "p2p/send.h"
#include "protocol/records.h"
#include "sender/lan_probe.h"
#include "sender/tracked_types.h"
#include "transfer/task.h"

namespace murvane::sender {

// The outcome of a send, in this order.
struct PushResult {
  bool peerConfirmed = false;  // the receiver itself confirmed delivery
  std::string Mode{};          // "lan", "p2p", or the relay's mode
  std::string TransferID{};
  std::string BatchID{};
  int64_t Bytes = 0;  // payload bytes delivered
  int Count = 0;      // items delivered
  std::string TargetName{};
};

// A send's result and, when it failed, its error: a failed send may still
// say how far it got.
struct PushOutcome {
  PushResult result{};
  std::optional<Error> err{};
  [[nodiscard]] bool ok() const { return !err.has_value(); }
};

// What the relay server says of a device (ResolvePresence).
struct Presence {
  bool Online = false;
  std::string Fingerprint{};  // the LAN certificate fingerprint it holds; may be empty
};

class IoThread;

struct Options {
  // The process's root context: the parent of retries.
  Context Root = Context::Background();
  // The tunnel; empty: p2p::SendBatch.
  p2p::SendBatchFunc SendBatch{};
  // The task registry; nullptr: transfer::DefaultRegistry().
  transfer::Registry* Registry = nullptr;
  // Trust anchors of a private relay server (nullptr: the system's), and a
  // resolver for tests (nullptr: the system's).
  std::shared_ptr<const net::RootStore> RelayRoots{};
  std::shared_ptr<net::Resolver> Resolver{};
  // The I/O thread to run the sender's clients on, shared with other
  // senders (a throw-away probe sender need not start a thread of its own);
  // nullptr: a thread of the sender's own.
  std::shared_ptr<IoThread> Io{};
};

// An io_context run on a thread of its own, until the last sender holding it
// has gone.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  [[nodiscard]] boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

class senderEngine;

// A sender, made by New (or by the special senders' NewStorageSender,
// NewOnlineSender, NewDirectSender and NewPresenceClient). Every sender is a
// senderEngine (sender/internal.h), the one class that implements these.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // Set by the application, before the first send.
  std::function<void(const std::string&)> P2PLogf;
  std::function<void(const transfer::Task&, const std::string& kind, const std::string& sourcePath)>
      OnTask;

  virtual ~Sender() = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sending.
  [[nodiscard]] virtual PushOutcome SendText(const Context& ctx, const protocol::DeviceInfo& target,
                                             const std::string& text,
                                             const std::string& syncSource) = 0;
  [[nodiscard]] virtual PushOutcome SendImageBytes(const Context& ctx,
                                                   const protocol::DeviceInfo& target,
                                                   const std::string& filename, std::string data,
                                                   const std::string& syncSource) = 0;
  [[nodiscard]] virtual PushOutcome SendFiles(const Context& ctx,
                                              const protocol::DeviceInfo& target,
                                              const std::vector<std::string>& paths,
                                              const std::string& syncSource) = 0;
  [[nodiscard]] virtual PushOutcome SendRegularFiles(const Context& ctx,
                                                     const protocol::DeviceInfo& target,
                                                     const std::vector<std::string>& paths,
                                                     const std::string& syncSource) = 0;
  [[nodiscard]] virtual PushOutcome SendSelectedFiles(
      const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
      const std::string& syncSource,
      const std::vector<std::optional<clipboard::FileStatus>>& identities) = 0;

  // The relay server's settings (on relayClient).
  [[nodiscard]] virtual Result<protocol::ServerConfigResponse> GetServerConfig(
      const Context& ctx) = 0;
  [[nodiscard]] virtual Result<protocol::ServerConfigResponse> UpdateServerConfig(
      const Context& ctx, int64_t maxOfflineMB, int64_t ttlSeconds) = 0;

  // The LAN probe of a device under the current configuration
  // (sender/lan_probe.h).
  [[nodiscard]] virtual lanProbeResult probeLANDetails(const Context& ctx, bool requireID,
                                                       const protocol::DeviceInfo& device) = 0;

  // Presence (sender/presence.cpp): what the server's device list says of
  // id, checked against the pin and the stored route fingerprint.
  [[nodiscard]] virtual Result<Presence> ResolvePresence(const Context& ctx, const std::string& id,
                                                         const std::string& pin) = 0;
  [[nodiscard]] virtual Result<bool> CheckPinnedPresence(const Context& ctx, const std::string& id,
                                                         const std::string& pin) = 0;
  virtual void CloseIdleConnections() const = 0;

  // Hooks of special senders, installed before the first send, without a
  // lock (sender/presence.cpp): the storage grant's upload guard and
  // before-batch check, the direct sender's online fallback.
  virtual void GuardRelayUpload(
      std::function<Result<bool>(const Context&, bool online)> beforeUpload,
      std::function<void(int64_t batchIndex)> permitFailure,
      std::function<void(const std::string&, const std::string&, MonoTime,
                         const std::optional<Error>&)>
          trace,
      std::function<void()> bodyEvent) = 0;
  virtual void CheckBeforeRelayBatch(std::function<Status(const Context&)> check) = 0;
  virtual void UseOnlineFallback(
      std::function<std::shared_ptr<Sender>(const Context&)> fallback) = 0;
  // The end of a direct sender's tunnel set-up.
  virtual void SetDirectSetupDeadline(MonoTime deadline) = 0;

  // LAN routes (sender/route_sync.cpp). The periodic sweep: probes every
  // peer but this device, hidden ones and ones without an id, and exchanges
  // route policies with those that answer; the peers whose exchange
  // succeeded, each with the one address that answered. It reports no
  // error: nothing answered is an empty address.
  [[nodiscard]] virtual std::vector<protocol::DeviceInfo> SyncLANRoutes(
      const Context& ctx, const std::vector<protocol::DeviceInfo>& peers) = 0;

  // Tracked LAN sends (sender/lan_tracked.cpp): the files of a batch, in
  // index order, each proven delivered by the receiver's receipt before the
  // next goes; the first item that cannot be proven stops the batch. files
  // may be the whole batch or its tail; total is the whole batch's size.
  // record hears each item's state. A failed send keeps what it delivered
  // in its result.
  [[nodiscard]] virtual PushOutcome SendTrackedLAN(const Context& ctx,
                                                   const protocol::DeviceInfo& peer,
                                                   const std::string& batchID, int64_t total,
                                                   const std::vector<TrackedFile>& files,
                                                   const LANRecordFunc& record) = 0;
  [[nodiscard]] virtual PushOutcome SendTrackedLANWithCancel(
      const Context& ctx, const protocol::DeviceInfo& peer, const std::string& batchID,
      int64_t total, const std::vector<TrackedFile>& files, const LANRecordFunc& record,
      const LANBatchHooks& hooks) = 0;
  // Whether the peer keeps receipts and, with needGap, also gaps
  // (sender/receipt.h).
  [[nodiscard]] virtual Result<bool> SupportsLANRecovery(const Context& ctx,
                                                         const protocol::DeviceInfo& peer,
                                                         bool needGap) = 0;

  // Receipt queries (sender/receipt_query.cpp): what the receiver's receipt
  // book says of one item. Every reply that is not exactly one of the
  // accepted shapes is ErrLANNoReceipt.
  [[nodiscard]] virtual LANReceiptAnswer CheckLANReceipt(const Context& ctx,
                                                         const protocol::DeviceInfo& peer,
                                                         const std::string& batchID, int64_t index,
                                                         int64_t total, int64_t size,
                                                         const std::string& digest) = 0;
  [[nodiscard]] virtual LANReceiptAnswer InspectLANReceipt(
      const Context& ctx, const protocol::DeviceInfo& peer, const std::string& batchID,
      int64_t index, int64_t total, int64_t size, const std::string& digest) = 0;
  // Also whether the receiver reports the batch cancelled.
  [[nodiscard]] virtual LANReceiptAnswer LANReceiptStatus(const Context& ctx,
                                                          const protocol::DeviceInfo& peer,
                                                          const std::string& batchID, int64_t index,
                                                          int64_t total, int64_t size,
                                                          const std::string& digest) = 0;
  // Nothing when the batch may go on after this item.
  [[nodiscard]] virtual Status RecheckLANBatch(const Context& ctx, const protocol::DeviceInfo& peer,
                                               const std::string& batchID, int64_t index,
                                               int64_t total, int64_t size,
                                               const std::string& digest) = 0;

  // LAN recovery (sender/lan_recovery.cpp, sender/lan_rejoin.cpp).
  //
  // Turns a plain sender made from a configuration source alone into the
  // LAN-only sender with recovery: its configurations carry no server
  // address, and every LAN upload goes through a recovery session. Does
  // nothing for any other sender or when recovery is already on.
  virtual void EnableLANRecovery() = 0;
  // The rediscovery of the peer's addresses that gaps, the wait for the
  // next item and the rejoin use; without one, tracked batches use none.
  virtual void SetLANRediscovery(
      std::function<std::vector<protocol::DeviceInfo>(const Context&)> find) = 0;

 private:
  friend class senderEngine;
  Sender() = default;
};

// A plain sender over getConfig (called afresh at every decision) and the
// configuration store (may be null).
[[nodiscard]] std::shared_ptr<Sender> New(std::function<config::Config()> getConfig,
                                          config::Store* store = nullptr, Options options = {});

}  // namespace murvane::sender
