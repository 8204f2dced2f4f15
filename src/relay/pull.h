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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/result.h"
#include "protocol/records.h"
#include "receiver/ingestor.h"
#include "transfer/task.h"

namespace murvane::relay {

class Client;

// "等待网络或发送端": transient; retried inside the retry window.
extern const Error errRelayWaiting;
// "中转会话无效，请重新发送": the sender has to send again.
extern const Error errRelaySessionInvalid;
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
  // Test hook: told once wait has noted its start, before it blocks.
  std::function<void()> waitStarted;

  [[nodiscard]] bool allowed(const config::Config& cfg) const;
  [[nodiscard]] murvane::Status wait(const Context& waitCtx);
  void cleanup();
};

// Fails only when the random source fails (a version 2 item needs a pull id).
[[nodiscard]] Result<std::unique_ptr<relayPull>> newRelayPull(const Context& ctx, Client& client,
                                                              const config::Config& cfg,
                                                              const protocol::TransferMeta& item);

// Number of chunks of an item of size bytes.
[[nodiscard]] int64_t chunkCount(int64_t size);

}  // namespace murvane::relay
