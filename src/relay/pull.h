// One download of one relay item (relayPull) with its permission gate, and
// the identity of a download (pullKey) that keeps two downloads of the same
// item apart and remembers delivered ones for 600 s.
//
// The gate runs before every network and file step: a change of server,
// token, device group or the sender's route, a pause or a cancel takes
// effect at the next step.
//
//   auto pull = newRelayPull(ctx, client, cfg, item);
//   if (!pull) return log("relay " + id + ": pull id: " + pull.error().message());
//   if (auto st = (*pull)->wait(ctx); !st) return st;   // blocks while paused
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "protocol/records.h"
#include "receiver/ingestor.h"
#include "relay/client.h"
#include "transfer/task.h"

namespace murvane::relay {

// "等待网络或发送端": transient; retried inside the retry window.
extern const Error errRelayWaiting;
// "中转会话无效，请重新发送": the sender has to send again.
extern const Error errRelaySessionInvalid;
// Single-body receives: "此项正在领取", "中转响应与所选项目不符",
// "暂存领取凭据无效", "中转正文大于所选大小", and the reader's short-body
// and short-store errors.
extern const Error errRelayReceiving;
extern const Error errRelayMismatch;
extern const Error errRelayReceiptID;
extern const Error errRelayBodyTooLarge;
extern const Error errUnexpectedEOF;
extern const Error errShortWrite;
// "%w：<detail>" with a full-width colon, still matching kind.
[[nodiscard]] Error relayError(const Error& kind, const std::string& detail);

inline constexpr int64_t kRelayChunkBytes = 524288;

struct pullKey {
  std::string server;  // trailing "/" removed
  std::string from;
  std::string to;
  std::string id;
  std::array<uint8_t, 32> group{};  // SHA-256 of the token

  friend bool operator==(const pullKey&, const pullKey&) = default;
  // A text that is equal exactly when the keys are (table key).
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] pullKey newPullKey(const std::string& serverURL, const std::string& token,
                                 const protocol::TransferMeta& item);

// One chunk as a fetcher got it.
struct chunkResult {
  std::string data;
  std::string digest;  // "X-Murvane-SHA256", possibly empty
  // data hashes to digest: checked by the fetcher that read it, so that
  // the loop writing the chunks in order does not hash each chunk twice.
  bool matches = false;
  std::optional<Error> err;
  // The fetcher also wrote a matching chunk at its place in the temporary
  // file (or failed to): the loop then only adds it to the running digest,
  // so the copies into the file run beside one another instead of in turn.
  bool stored = false;
  std::optional<Error> storeErr;
};

// What a delivered item's receipt needs to be sent again.
struct pendingReceipt {
  int version = 2;  // 1: commit or ack of a single body; 2: final chunk ack
  std::string server;
  std::string token;
  std::string base;  // v1: ".../api/v1/relay/"; v2: the item's chunk base
  std::string pullID;
  bool commit = false;
  std::string receiptID;
  int64_t count = 0;  // v1: bytes the store took; v2: chunks
  std::string receiverID;
  protocol::TransferMeta meta;
};

// Sends a kept receipt once more; an error when the server did not take it.
[[nodiscard]] murvane::Status sendPendingReceipt(Client& client, const Context& ctx,
                                                 const pendingReceipt& r);

// The retry action's release signal (see pull_v2.cpp).
struct retrySignal {
  std::mutex mu;
  std::condition_variable cv;
  bool offered = false;
  bool taken = false;
  bool registered = false;
};

struct relayPull {
  Client* client = nullptr;
  Context ctx = Context::Background();
  CancelFunc cancel;
  protocol::TransferMeta meta;
  protocol::TransferMeta local;
  std::string base;
  std::string token;
  std::string server;
  std::string pullID;
  transfer::Task task;
  int64_t count = 0;
  int64_t written = 0;
  int64_t confirmed = 0;
  std::string path;
  std::optional<receiver::File> file;
  std::unique_ptr<Sha256Hasher> digest;
  bool delivered = false;
  MonoTime lastProgress{};
  Duration retryWindow = std::chrono::seconds(90);
  // Test hooks: told once wait has noted its start, before it blocks; the
  // pauses between two tries (none: a sleep on the context's clock).
  std::function<void()> waitStarted;
  std::function<murvane::Status(const Context&, Duration)> sleeper;
  // Told true when a failed round starts waiting for the user's retry and
  // false when it goes on (the download queue lends its slot meanwhile).
  std::function<void(bool waiting)> awaitingUser;
  // A delivered item whose receipt the server did not take: kept with the
  // completed entry so that a new announcement sends it again.
  std::optional<pendingReceipt> unconfirmed;
  // The retry action's hand-over to a waiting run.
  std::shared_ptr<retrySignal> retry = std::make_shared<retrySignal>();

  [[nodiscard]] bool allowed(const config::Config& cfg) const;
  [[nodiscard]] murvane::Status wait(const Context& waitCtx);
  void cleanup();

  // Chunked pulls (pull_v2.cpp).
  [[nodiscard]] Result<net::Response> request(const Context& c, const std::string& method,
                                              const std::string& path);
  [[nodiscard]] murvane::Status reconcile(const Context& c, bool ack);
  [[nodiscard]] chunkResult chunk(const Context& c, int64_t n);
  [[nodiscard]] murvane::Status fetch(const Context& c);
  [[nodiscard]] murvane::Status pause(const Context& c, Duration d);
  void deleteSession();
  void run();
  [[nodiscard]] murvane::Status attempt();
  [[nodiscard]] murvane::Status resume(const Context& c);
  [[nodiscard]] murvane::Status publish(const Context& c);

  // Single-body receive (receive_v1.cpp).
  [[nodiscard]] murvane::Status receiveV1();
  [[nodiscard]] std::pair<int64_t, murvane::Status> ingestSelected(const Context& c,
                                                                   net::ResponseBody& body);
  [[nodiscard]] murvane::Status receiptV1(const Context& c, const std::string& v1base, bool commit,
                                          int64_t n, const std::string& receiptID);

  // The configuration as the client reads it now.
  [[nodiscard]] config::Config current() const;
};

// Fails only when the random source fails (a version 2 item needs a pull id).
[[nodiscard]] Result<std::unique_ptr<relayPull>> newRelayPull(const Context& ctx, Client& client,
                                                              const config::Config& cfg,
                                                              const protocol::TransferMeta& item);

// A new pull of an announced item as Client::admitNewPull took it; pull
// is set only when it was entered in flight under key.
struct admittedPull {
  Client::Admission admission = Client::Admission::Entered;
  pullKey key;
  std::unique_ptr<relayPull> pull;
};

// Number of chunks of an item of size bytes.
[[nodiscard]] int64_t chunkCount(int64_t size);

}  // namespace murvane::relay
