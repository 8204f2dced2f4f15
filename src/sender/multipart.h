// Multipart uploads: the chunk geometry of an upload, the worker pool that
// sends its chunks, and the LAN recovery session a LAN upload may go
// through. The uploads themselves are Sender::pushLANMultipart (the LAN
// column) and, later, the relay column; both send each chunk with
// Sender::uploadMultipartChunkWithClient.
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

#include "core/context.h"
#include "core/result.h"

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

// "%s/api/v1/lan/multipart/%s/%d" and ".../complete", the transfer id
// percent-encoded as one path segment.
[[nodiscard]] std::string lanChunkURL(std::string_view base, std::string_view transferID,
                                      int64_t index);
[[nodiscard]] std::string lanCompleteURL(std::string_view base, std::string_view transferID);
[[nodiscard]] std::string escapePathSegment(std::string_view s);

}  // namespace murvane::sender
