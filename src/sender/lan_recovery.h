// LAN recovery of tracked sends: the recovery session that carries every
// chunk of one LAN upload through short network faults, and the rejoin
// record that finds a receiver again (possibly at another address) and
// proves from its receipt book which chunks of the item it already holds.
//
// A chunk attempt that fails in a passing way (a dropped or refused
// connection, a time-out, a 502/503/504 without an error code) is retried
// with waits of 0.25, 0.5, 1, 2, 4, 4 ... s within a budget of 90 s, while
// the item's task shows that the sender waits for the LAN; before a retry
// the rejoin record (when the item has one) asks the receiver which chunks
// it holds, so a chunk that arrived is never sent twice.
//
//   auto session = s->beginLANRecovery(cfg, peer, item);   // pins the file
//   if (!session) return Fail(session.error());
//   auto st = (*session)->put(ctx, client, url, index, offset, length);
//   (*session)->close();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/signals.h"
#include "platform/pinned_source.h"
#include "sender/internal.h"
#include "sender/multipart.h"
#include "sender/receipt.h"
#include "sender/sender.h"

namespace murvane::sender {

// "等待原局域网分片会话恢复": the receiver's chunk session is not reachable
// yet; the chunk keeps retrying within its budget.
extern const Error ErrLANSessionWait;

// A 200 reply to the PUT of chunk index with bytes bytes is its receipt: at
// most 4096 bytes, one JSON object without a repeated member, "ok" true,
// "chunk_index" and "bytes" as sent.
[[nodiscard]] bool validChunkReceipt(std::string_view body, int64_t index, int64_t bytes);

// A failure that may pass: a 502, 503 or 504 without an error code, the end
// of a connection (closed, reset, broken pipe, EOF), a time-out (an
// attempt's own limit included), or a failed dial, read or write.
[[nodiscard]] bool temporaryLANFailure(const Error& err);

// The error of a 400 answer to a chunk of an item with a rejoin record: a
// body that ends before its first byte in a passing way is ErrLANSessionWait
// (the receiver went away while answering), anything else the parsed reply.
[[nodiscard]] Error trackedChunkError(Response& r);

// The only recovery session: one item to one peer.
class windowsLANSession final : public lanRecoverySession {
 public:
  windowsLANSession(senderEngine* s, config::Config cfg, std::string peer, uploadItem item);

  [[nodiscard]] Status check() override;
  void close() override;
  [[nodiscard]] Status put(const Context& ctx, const HTTPClient& client, const std::string& url,
                           int64_t index, int64_t offset, int64_t length) override;
  // One attempt: the PUT of data and the judgement of its chunk receipt.
  [[nodiscard]] Status tryPUT(const Context& ctx, const HTTPClient& client, const std::string& url,
                              int64_t index, std::span<const uint8_t> data) const;

  // The pinned source file; nullptr for an item without a path.
  [[nodiscard]] std::shared_ptr<const platform::PinnedSource> file() const { return file_; }

 private:
  friend class senderEngine;
  void beginRetry();
  void endRetry(bool succeeded);
  [[nodiscard]] Result<std::vector<uint8_t>> readChunk(int64_t offset, int64_t length) const;

  senderEngine* s_;
  config::Config cfg_;
  std::string peer_;
  uploadItem item_;
  std::shared_ptr<platform::PinnedSource> file_;
  std::mutex mu_;
  int retrying_ = 0;
  bool aborted_ = false;
};

// Bytes [offset, offset + length) of a pinned source, each read checked
// against the selection (size and modification time before and after it).
class pinnedRangeReader final : public ReadCloser {
 public:
  pinnedRangeReader(std::shared_ptr<const platform::PinnedSource> file, int64_t offset,
                    int64_t length)
      : file_(std::move(file)), pos_(offset), end_(offset + length) {}
  Result<size_t> Read(std::span<uint8_t> out) override;
  Status Close() override { return Ok(); }
  [[nodiscard]] const platform::PinnedSource* source() const { return file_.get(); }

 private:
  std::shared_ptr<const platform::PinnedSource> file_;
  int64_t pos_;
  int64_t end_;
};

// A pinned-source failure in the sender's words: a changed file is
// ErrSourceChanged, an unavailable one "源文件不可用或正在写入，请稍后重新选择".
[[nodiscard]] Error pinnedSourceError(const Error& err);

// The rejoin record of one tracked item, shared by all its chunk workers.
struct lanRejoin {
  lanRejoin(receiptEndpoint endpoint, uploadItem upload, std::string itemDigest);

  receiptEndpoint ep;
  uploadItem item;
  std::string digest;
  std::string id;  // the receiver's multipart session; empty until tracked
  int64_t chunkSize = 0;
  int64_t count = 0;

  // Accepts the receiver's session of the item (trackLANSession).
  [[nodiscard]] Status track(const std::string& transferID, int64_t size, int64_t chunks);
  // Whether the receiver holds chunk index (see put): ErrLANSessionWait
  // while it is not found, a stored final failure without searching.
  [[nodiscard]] Result<bool> verify(const Context& ctx, MonoTime after, int64_t index);
  // The address at which the receiver proved the session; "" until then.
  [[nodiscard]] std::string movedTo() const;

  [[nodiscard]] Status active(const Context& ctx) const;
  [[nodiscard]] Result<LANPartial> locate(const Context& ctx);
  [[nodiscard]] Result<LANPartial> probe(const Context& ctx, const HTTPClient& client,
                                         const std::string& a);

 private:
  mutable std::mutex addressMu_;  // address is read by the transport without the gate
  std::string address_;
  WakeSlot gate_;  // holds the one token while no verify runs
  // Touched only while holding the gate.
  std::optional<MonoTime> started_;
  std::optional<MonoTime> finished_;
  std::optional<LANPartial> proof_;
  std::optional<Error> failure_;
};

// Uploads the chunks of an item that partial lacks through session, up to
// the item's parallelism at once; the first failure stops the others.
[[nodiscard]] Status putMissing(const LANPartial& partial, const Context& ctx,
                                lanRecoverySession& session, const HTTPClient& client,
                                const std::string& prefix, const uploadItem& item);

}  // namespace murvane::sender
