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
// Its HTTP clients share one io_context that the Sender runs: relayClient
// for the server's interface, p2pOfferClient for tunnel offers, and the
// pinned LAN clients it makes per peer. The tunnel is a function value in
// the options (p2p::SendBatch unless they name another).
//
//   auto s = sender::New([&] { return store.Network(); }, &store, {.Root = root});
//   auto sent = s->SendText(ctx, target, "hello", "share");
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
#include <string_view>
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
#include "sender/http_client.h"
#include "sender/lan_probe.h"
#include "sender/readers.h"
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

using OpenBodyFunc = std::function<Result<std::unique_ptr<ReadCloser>>()>;
using OpenRangeFunc = std::function<Result<std::unique_ptr<ReadCloser>>(int64_t, int64_t)>;

// One item of a batch. openBody and openRange may be called any number of
// times from any thread; each call gives an independent stream.
struct uploadItem {
  std::string historyText{};  // kept in the history when the item succeeds
  std::string permit{};       // storage permit
  std::optional<Error> permitErr{};
  bool onlineOnly = false;
  transfer::Task task{};
  std::optional<clipboard::FileStatus> source{};  // the source file at selection
  std::string sourcePath{};
  std::string batchID{};
  int64_t batchIndex = 0;
  int64_t batchTotal = 0;
  std::string kind{};  // "text", "image", "video" or "file"
  std::string filename{};
  std::string mimeType{};
  int64_t size = 0;
  std::string syncSource{};
  OpenBodyFunc openBody{};
  OpenRangeFunc openRange{};
};

// Parts that later steps of the subsystem fill in.
struct storageGrant;
struct directPeer;
class legacyRelayCache;
struct lanRecoverySession;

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
};

namespace internal {
// Runs the Sender's io_context on a thread of its own; a base of Sender so
// that the thread outlives every client on it.
class IoRunner {
 public:
  IoRunner();
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

 protected:
  boost::asio::io_context io_;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};
}  // namespace internal

class Sender : private internal::IoRunner, public std::enable_shared_from_this<Sender> {
 public:
  // The channel step of a batch (the route choice of a plain sender).
  using ChannelFunc =
      std::function<PushOutcome(const Context&, const std::string& batchID,
                                std::vector<uploadItem>& items, protocol::DeviceInfo& target)>;

  // Set by the application, before the first send.
  std::function<std::shared_ptr<Sender>(const Context&)> OnDirectUnavailable;
  std::function<void(const std::string&)> P2PLogf;
  std::function<void(const transfer::Task&, const std::string& kind, const std::string& sourcePath)>
      OnTask;

  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sending.
  [[nodiscard]] PushOutcome SendText(const Context& ctx, const protocol::DeviceInfo& target,
                                     const std::string& text, const std::string& syncSource);
  [[nodiscard]] PushOutcome SendImageBytes(const Context& ctx, const protocol::DeviceInfo& target,
                                           const std::string& filename, std::string data,
                                           const std::string& syncSource);
  [[nodiscard]] PushOutcome SendFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                      const std::vector<std::string>& paths,
                                      const std::string& syncSource);
  [[nodiscard]] PushOutcome SendRegularFiles(const Context& ctx, const protocol::DeviceInfo& target,
                                             const std::vector<std::string>& paths,
                                             const std::string& syncSource);
  [[nodiscard]] PushOutcome SendSelectedFiles(
      const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
      const std::string& syncSource,
      const std::vector<std::optional<clipboard::FileStatus>>& identities);

  // The relay server's interface (on relayClient).
  [[nodiscard]] Result<std::vector<protocol::DeviceInfo>> FetchDevices(const Context& ctx);
  [[nodiscard]] Result<protocol::ServerConfigResponse> GetServerConfig(const Context& ctx);
  [[nodiscard]] Result<protocol::ServerConfigResponse> UpdateServerConfig(const Context& ctx,
                                                                          int64_t maxOfflineMB,
                                                                          int64_t ttlSeconds);

  // LAN probing (sender/lan_probe.h).
  [[nodiscard]] bool LANReachable(const Context& ctx, const protocol::DeviceInfo& device);
  [[nodiscard]] std::string RecheckLAN(const Context& ctx, const protocol::DeviceInfo& device);
  [[nodiscard]] lanProbeResult probeLANDetails(const Context& ctx, bool requireID,
                                               const protocol::DeviceInfo& device);

  // The steps under the public operations, for the rest of the subsystem.
  [[nodiscard]] PushOutcome sendFilesWithIdentity(
      const Context& ctx, const protocol::DeviceInfo& target, const std::vector<std::string>& paths,
      const std::string& syncSource,
      const std::optional<std::vector<std::optional<clipboard::FileStatus>>>& identities);
  [[nodiscard]] PushOutcome sendBatch(const Context& ctx, const std::string& batchID,
                                      std::vector<uploadItem> items, protocol::DeviceInfo target);
  [[nodiscard]] Result<std::string> newBatchID(const Context& ctx,
                                               const protocol::DeviceInfo& target);
  // The route choice of a plain sender.
  [[nodiscard]] PushOutcome routeBatch(const Context& ctx, const std::string& batchID,
                                       std::vector<uploadItem>& items,
                                       protocol::DeviceInfo& target);

  [[nodiscard]] const HTTPClient& RelayClient() const { return relayClient; }
  [[nodiscard]] const HTTPClient& P2POfferClient() const { return p2pOfferClient; }
  [[nodiscard]] const p2p::SendBatchFunc& Tunnel() const { return options_.SendBatch; }
  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  [[nodiscard]] transfer::Registry& registry() const { return *registry_; }

  // Test seams: the channel step in place of routeBatch, and the probe
  // budget.
  void SetChannelForTesting(ChannelFunc channel) { channelForTesting_ = std::move(channel); }
  void SetLANProbeTimeoutForTesting(Duration d) { lanProbeTimeout = d; }

 private:
  friend std::shared_ptr<Sender> New(std::function<config::Config()> getConfig,
                                     config::Store* store, Options options);
  Sender(std::function<config::Config()> getConfig, config::Store* store, Options options);

  [[nodiscard]] PushOutcome runChannel(const Context& ctx, const std::string& batchID,
                                       std::vector<uploadItem>& items,
                                       protocol::DeviceInfo& target);
  [[nodiscard]] bool plain() const { return storage == nullptr && direct == nullptr; }

  std::function<config::Config()> getConfig;
  config::Store* store = nullptr;
  std::shared_ptr<storageGrant> storage;
  std::shared_ptr<directPeer> direct;
  HTTPClient relayClient;
  std::shared_ptr<legacyRelayCache> legacyRelay;
  HTTPClient p2pOfferClient;
  Duration lanProbeTimeout{0};
  std::function<Result<std::shared_ptr<lanRecoverySession>>(
      const config::Config&, const protocol::DeviceInfo&, const uploadItem&)>
      lanRecovery;
  std::function<std::vector<protocol::DeviceInfo>(const Context&)> lanRediscovery;
  bool disableP2P = false;
  std::vector<std::string> p2pSTUNServers;
  bool p2pIncludeLoopback = false;
  Duration p2pPunchTimeout{0};
  Duration p2pOfferTimeout{0};

  Options options_;
  transfer::Registry* registry_ = nullptr;
  ChannelFunc channelForTesting_;
};

// A plain sender over getConfig (called afresh at every decision) and the
// configuration store (may be null).
[[nodiscard]] std::shared_ptr<Sender> New(std::function<config::Config()> getConfig,
                                          config::Store* store = nullptr, Options options = {});

// "b_" and 12 lower-case hex digits of 6 random bytes; "b_" and the Unix
// time in nanoseconds when the random source fails.
[[nodiscard]] std::string generateBatchID(Clock& clock = SystemClock());

}  // namespace murvane::sender
