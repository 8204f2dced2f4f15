// relayUpload: one file item through the relay server as a resumable,
// chunked upload session ("/api/v2/relay/").
//
// The server keeps the chunks, forwards them to the receiver and reports
// how far the receiver has confirmed ("next", "done"). The upload keeps at
// most 16 chunks ahead of that position and at most `workers` requests in
// flight, resumes after network faults from whatever the server reports
// (chunks the server accepted are not sent again), and succeeds only once
// every chunk is confirmed. Network faults, 408, 425, 429 and 5xx are
// retried with pauses of 300 ms doubling to 5 s until 90 s pass without
// confirmed progress; time paused by the user never counts. A change of
// token, device, server, hidden list or route stops it within 500 ms. Every
// window runs on the clock of the context it is given.
//
// A server that answers the first init as one without this interface gets
// the item by the single-request push; without a storage grant it is
// remembered for 60 s (legacyRelayCache).
//
//   relayUpload up = newRelayUpload(sender, cfg, target, item, threads);
//   PushOutcome out = up.send(ctx);   // no grant; runAuthorized with one
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "protocol/records.h"
#include "sender/internal.h"
#include "sender/sender.h"

namespace murvane::sender {

extern const Error ErrRelayUnavailable;  // "公网中转暂时不可用"
extern const Error ErrRelayChanged;   // "设备、密钥或公网通道已更改，请重新发送"
extern const Error ErrRelayBadState;  // "中转服务器返回了无效的续传状态"

inline constexpr int64_t kRelayChunkSize = 524288;
inline constexpr int64_t kRelayWindow = 16;
inline constexpr size_t kRelayReplyLimit = 65536;
inline constexpr Duration kRelayRequestTimeout = std::chrono::seconds(25);
inline constexpr Duration kRelayStallTimeout = std::chrono::seconds(90);
inline constexpr Duration kRelayFirstPause = std::chrono::milliseconds(300);
inline constexpr Duration kRelayMaxPause = std::chrono::seconds(5);
inline constexpr Duration kRelayWatchTick = std::chrono::milliseconds(500);
inline constexpr Duration kRelayDiscardTimeout = std::chrono::seconds(3);
inline constexpr Duration kLegacyRelayMemory = std::chrono::seconds(60);

// The one server known to lack the chunked interface, until a time.
class legacyRelayCache {
 public:
  [[nodiscard]] bool contains(const std::string& server, Clock& clock) const;
  void remember(const std::string& server, Clock& clock);

 private:
  mutable std::mutex mu_;
  std::string server_;
  MonoTime until_{};
};

// The reply of every request of the interface.
struct relayReply {
  bool ok = false;
  std::string transfer_id{};
  std::string mode{};
  int64_t chunk_size = 0;
  std::optional<int64_t> next{};
  std::optional<bool> done{};
  bool legacy = false;  // the server wants the single-request push
};

// A reply body as the interface types it (nullopt: not one object, or a
// member of the wrong type); no consistency test.
[[nodiscard]] std::optional<relayReply> decodeRelayReply(std::string_view body);

// The relay thread budget: below 1 is 6, above 12 is 12.
[[nodiscard]] int clampRelayThreads(int64_t threads);
// (size - 1) / 524288 + 1, at least 1.
[[nodiscard]] int64_t relayChunkCount(int64_t size);

// The time an upload spent waiting for its paused task, counted once
// however many of its threads (the loop, the chunk workers) wait at the same
// time. The loop takes it off the no-progress clock.
class pausedTime {
 public:
  void enter(MonoTime now);
  void leave(MonoTime now);
  // The paused time since the last take, a pause still going on counted up
  // to now.
  [[nodiscard]] Duration take(MonoTime now);

 private:
  std::mutex mu_;
  int waiting_ = 0;
  MonoTime since_{};
  Duration accrued_{0};
};

struct relayUpload {
  std::shared_ptr<senderEngine> sender;
  config::Config cfg;
  protocol::DeviceInfo target;
  uploadItem item;
  int workers = 6;
  int64_t count = 1;
  int64_t next = 0;
  std::string id;
  bool attempted = false;
  bool legacy = false;
  std::shared_ptr<std::atomic<uint32_t>> submitted;
  MonoTime lastProgress{};
  Duration stallTimeout{0};
  std::set<int64_t> stored;
  Clock* clock = nullptr;  // the clock of the running attempt
  // The paused time of the running attempt, shared with its chunk workers.
  std::shared_ptr<pausedTime> paused = std::make_shared<pausedTime>();

  [[nodiscard]] PushOutcome send(const Context& ctx);
  [[nodiscard]] PushOutcome runAuthorized(const Context& ctx);
  [[nodiscard]] PushOutcome run(const Context& ctx);
  [[nodiscard]] std::optional<Error> stream(const Context& ctx);
  [[nodiscard]] Result<relayReply> put(const Context& ctx, int64_t index) const;
  // One request of the interface: suffix follows endpoint() (the init's is
  // "init"); firstInit marks the upload's first init.
  [[nodiscard]] Result<relayReply> request(const Context& ctx, const std::string& method,
                                           const std::string& suffix, bool firstInit = false,
                                           std::shared_ptr<const std::string> body = nullptr,
                                           std::function<void()> written = nullptr) const;
  // Waits while the task is paused (the loop's wait also ends a stalled
  // upload); every wait of the upload goes through waitTask, so that no
  // pause counts as a stall.
  [[nodiscard]] Status wait(const Context& ctx);
  [[nodiscard]] Status waitTask(const Context& ctx) const;
  // The time without confirmed progress, paused time taken off (the loop's).
  [[nodiscard]] Duration sinceProgress();
  void acknowledge(int64_t position);
  [[nodiscard]] bool allowed() const;
  // server + "/api/v2/relay/" + the session id as one path segment.
  [[nodiscard]] std::string endpoint() const;
  void discard() const;
};

[[nodiscard]] relayUpload newRelayUpload(std::shared_ptr<senderEngine> sender,
                                         const config::Config& cfg,
                                         const protocol::DeviceInfo& target, const uploadItem& item,
                                         int threads);

// A child of ctx whose relay uploads tell observer of each retry pause once
// its timer is armed, and (with zero) when they start waiting for a paused
// task (diagnostics and tests of the retry windows).
[[nodiscard]] Context WithRelayPauseObserver(const Context& ctx,
                                             std::function<void(Duration)> observer);

// Chunk buffers of relay uploads held right now, and the most held at once
// since the last reset (for the benchmark's memory bound).
[[nodiscard]] int64_t relayChunkBuffersInUse();
[[nodiscard]] int64_t relayChunkBuffersPeak();
void resetRelayChunkBuffersPeak();

}  // namespace murvane::sender
