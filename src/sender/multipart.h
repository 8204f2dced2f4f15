// Multipart uploads: the chunk geometry of an upload, the worker pool that
// sends its chunks, the LAN recovery session a LAN upload may go through,
// and the route that tells the LAN and relay uploads apart. Both columns
// (senderEngine::pushLANMultipart and senderEngine::pushMultipart) run the
// one flow of senderEngine::multipartUpload (init, chunks, complete); without
// a put of its own a route sends each chunk with
// senderEngine::uploadMultipartChunkWithClient.
//
// The geometry comes from the receiver's init reply, and without a recovery
// session nothing bounds its chunk size: a reply of 1 for a large file means
// one chunk per byte. So the pool never holds a list of chunks: it hands out
// indexes 0, 1, 2, ... from one atomic counter (fixed memory whatever the
// count), and offsets and lengths are computed in 64-bit arithmetic that
// cannot overflow for any size and chunk size.
//
//   chunkPlan plan = chunkPlan::For(item.size, reply.chunk_size, kLANChunkSize);
//   auto err = runChunkPool(ctx, plan, {.workers = 4, .attempts = 3, .put = put});
//   if (err) return {{}, *err};   // the first chunk that failed for good
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "protocol/records.h"
#include "sender/sender.h"

namespace murvane::sender {

class HTTPClient;

// The chunk size a LAN upload proposes, and the LAN limits checked against
// the receiver's reply when a recovery session carries the upload.
inline constexpr int64_t kLANChunkSize = 4 * 1024 * 1024;
inline constexpr int64_t kLANMaxChunkSize = 16 * 1024 * 1024;
inline constexpr int64_t kLANMaxChunkCount = 65536;
// Attempts per chunk without a recovery session.
inline constexpr int kChunkAttempts = 3;

// The geometry of one upload, fixed before its first chunk.
struct chunkPlan {
  int64_t size = 0;       // the item's size
  int64_t chunkSize = 0;  // above 0
  int64_t count = 1;      // max(1, ceil(size / chunkSize))

  // chunkSize = replyChunkSize when it is above 0, else proposed (which
  // must be above 0).
  [[nodiscard]] static chunkPlan For(int64_t size, int64_t replyChunkSize, int64_t proposed);
  // The count of chunkSize chunks for size, without overflow: max(1, ...).
  [[nodiscard]] static int64_t CountFor(int64_t size, int64_t chunkSize);
  // Chunk i (0 <= i < count) starts at i * chunkSize and runs to the end of
  // the item or of the chunk, whichever comes first (never negative).
  [[nodiscard]] int64_t Offset(int64_t i) const;
  [[nodiscard]] int64_t Length(int64_t i) const;
};

// The chunk indexes of a plan, handed out in ascending order to whoever asks
// next, from any thread.
class chunkQueue {
 public:
  explicit chunkQueue(int64_t count) : count_(count) {}
  chunkQueue(const chunkQueue&) = delete;
  chunkQueue& operator=(const chunkQueue&) = delete;
  // The next index, or nullopt once every index was handed out.
  [[nodiscard]] std::optional<int64_t> Take();

 private:
  std::atomic<int64_t> next_{0};
  const int64_t count_;
};

// How a pool sends the chunks of one upload.
struct chunkPool {
  // At least 1; the pool starts min(count, workers) workers.
  int workers = 1;
  // Tries of one chunk; the worker checks the pool's context before each.
  int attempts = 1;
  // Sends chunk index [offset, offset + length).
  std::function<Status(const Context& ctx, int64_t index, int64_t offset, int64_t length)> put;
  // An error after which the chunk is not tried again (with attempts left).
  std::function<bool(const Error&)> final;
};

// A chunk error after which the chunk is not tried again: the receiver
// refused it (a 4xx reply).
[[nodiscard]] bool ClientRefusal(const Error& err);

// Sends every chunk of plan under a cancellable child of ctx and waits for
// all workers. A chunk that fails for good stores the first such error and
// cancels the child, so no further chunk starts and running requests abort;
// a worker that finds the child ended stores nothing. Returns the stored
// error, if any.
[[nodiscard]] std::optional<Error> runChunkPool(const Context& ctx, const chunkPlan& plan,
                                                const chunkPool& pool);

// A LAN recovery session: carries every chunk of one LAN upload and rides
// out short network faults (made by the sender's lanRecovery starter).
struct lanRecoverySession {
  virtual ~lanRecoverySession() = default;
  // The LAN channel to the peer is still allowed.
  [[nodiscard]] virtual Status check() = 0;
  // Releases what the session holds (the pinned source file).
  virtual void close() = 0;
  // Uploads one chunk, with recovery, in one call.
  [[nodiscard]] virtual Status put(const Context& ctx, const HTTPClient& client,
                                   const std::string& url, int64_t index, int64_t offset,
                                   int64_t length) = 0;
};

// What sets one multipart upload apart: where it goes, how its chunks go
// and what it checks between the steps of the shared flow.
struct multipartRoute {
  std::string base{};         // "https://" and the peer's address, or the server
  std::string_view column{};  // the path's column: "lan" or "relay"
  std::string_view label{};   // the name in error texts: "LAN multipart" or "multipart"
  const HTTPClient* client = nullptr;
  bool lan = false;  // how the complete reply is judged (doDelivery)
  int64_t proposedChunkSize = 0;
  std::optional<std::string> permit{};  // a storage grant's permit, sent with init
  // An init refused with status and api: the push of the item in one
  // request instead, or nothing when the refusal stands.
  std::function<std::optional<PushOutcome>(int status, const Error& api)> fallback{};
  // The accepted init reply and the plan taken from it, before any chunk.
  std::function<Status(const protocol::MultipartInitResponse& reply, const chunkPlan& plan)>
      accept{};
  // workers, attempts and final of the chunk pool; its put is the flow's.
  chunkPool pool{};
  // Sends one chunk to url; empty: uploadMultipartChunkWithClient.
  std::function<Status(const Context& ctx, const std::string& url, int64_t index, int64_t offset,
                       int64_t length)>
      put{};
  // After the last chunk, before complete.
  std::function<Status()> beforeComplete{};
};

// "%s/api/v1/%s/multipart/%s/%d" and ".../complete" of a column, the
// transfer id percent-encoded as one path segment; lanChunkURL and
// lanCompleteURL are those of the "lan" column.
[[nodiscard]] std::string multipartChunkURL(std::string_view base, std::string_view column,
                                            std::string_view transferID, int64_t index);
[[nodiscard]] std::string multipartCompleteURL(std::string_view base, std::string_view column,
                                               std::string_view transferID);
[[nodiscard]] std::string lanChunkURL(std::string_view base, std::string_view transferID,
                                      int64_t index);
[[nodiscard]] std::string lanCompleteURL(std::string_view base, std::string_view transferID);
[[nodiscard]] std::string escapePathSegment(std::string_view s);

}  // namespace murvane::sender
