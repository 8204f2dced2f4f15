// Internals of the LAN server shared by its source files: server.cpp (start,
// shutdown, the endpoint table, authentication, the ping and the replies
// declared here), server_control.cpp (control requests and the peer route
// exchange), server_push.cpp (item admission and single-request pushes),
// server_multipart.cpp (the table of chunked uploads, their start, resume
// view and completion), server_multipart_chunk.cpp (chunk bodies, their
// writes and the running digest) and clipboard_pull.cpp (the clipboard
// endpoint). The receipt book's side is in server_receipts.cpp.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/json.h"
#include "core/result.h"
#include "lan/receipts.h"
#include "net/http_server.h"
#include "protocol/records.h"
#include "receiver/ingestor.h"
#include "transfer/task.h"

namespace murvane::lan {

inline constexpr std::string_view kMultipartPrefix = "/api/v1/lan/multipart/";

// ---------------------------------------------------------------- replies

void writeJSON(net::ResponseWriter& w, int status, const OrderedJson& value);
void writeError(net::ResponseWriter& w, int status, std::string_view code, std::string_view text);
void writeEmpty(net::ResponseWriter& w, int status);
void unauthorized(net::ResponseWriter& w);
// The answer for a receipt-backed delivery that failed, a push or an
// upload's completion alike.
void receiptFailure(net::ResponseWriter& w, const Error& err);

// The task's view lets a receipt-backed upload go on: running, and paused
// by neither the peer nor a whole-batch pause.
bool viewRunning(const transfer::Task& task);

// randomHex: n secure random bytes as hex. The server never falls back to a
// time-based value: such ids would be guessable and not even fit the
// 32-digit id patterns, so a failing source fails the request instead.
Result<std::string> randomHex(size_t n);

// Runs a function once, whoever calls it.
class OnceFunc {
 public:
  explicit OnceFunc(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn.swap(fn_);
    }
    if (fn) {
      fn();
    }
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;
};

// At most this many chunk digests (lanChunkDigest) per upload: one per
// chunk request in flight and a few finished ones past a gap.
inline constexpr size_t kMaxChunkDigests = 64;

// A chunk's digest taken ahead of the upload's digest advance: the upload's
// digest as it stands right before the chunk, moved on over the chunk's
// bytes. The request of a chunk hashes its body as it arrives, starting
// from the upload's digest itself when that stands right before the chunk
// (at the start, or handed over by an advance that ends there) or from the
// finished digest of a request for the chunk before; the request of a
// chunk that closes a gap hashes the chunks after it from the file
// (followOnDigests). The advance (hashReady) takes a chunk digest instead
// of hashing the chunk again only when it is sound: its bytes are the
// file's (`confirmed`) and it starts from exactly the state the upload's
// digest holds (`base` 0 at the digest's own place, else the chunk digest
// the upload's digest was last taken from). Anything else hashes the chunk
// the usual way, so a refused or repeated chunk never moves the digest
// over other bytes than the file's.
struct lanChunkDigest {
  // kWaiting: no start yet; kHashing: started, bytes still coming; kDone:
  // over the whole chunk; kFailed: given up.
  enum class Phase { kWaiting, kHashing, kDone, kFailed };
  int64_t index = 0;
  uint64_t serial = 0;  // unique within its upload, from 1
  uint64_t base = 0;    // 0: started from the upload's digest at index
  // Under the upload's aheadMu.
  Phase phase = Phase::kWaiting;
  bool confirmed = false;
  // Its request's alone while it hashes (a hand-over sets it once, under
  // aheadMu, before); read only once kDone.
  std::unique_ptr<Sha256Hasher> state;
};

// One running chunked upload.
struct lanMultipartSession {
  transfer::Task task;
  std::string id;
  protocol::TransferMeta meta;
  receiver::File file;
  std::string filePath;
  bool isTempFallback = false;
  int64_t totalSize = 0;
  int64_t chunkSize = 0;
  int64_t chunkCount = 0;

  std::mutex mu;  // received, receivedCount, lastActivity
  std::vector<bool> received;
  int64_t receivedCount = 0;
  MonoTime lastActivity{};

  std::mutex hashMu;  // digest, hashed, digestFrom
  std::unique_ptr<Sha256Hasher> digest = std::make_unique<Sha256Hasher>();
  int64_t hashed = 0;
  std::optional<Sha256Digest> finalDigest;
  // The chunk digest that digest was last taken from; 0 when the last
  // chunk was hashed the usual way.
  uint64_t digestFrom = 0;

  // Chunk digests by index; aheadCv wakes on every one that is done,
  // failed or gone. Taken after hashMu, never together with mu.
  std::mutex aheadMu;
  std::condition_variable aheadCv;
  std::map<int64_t, std::shared_ptr<lanChunkDigest>> chunkDigests;
  uint64_t lastDigestSerial = 0;

  std::shared_mutex fileMu;  // closed, and the file while it is written
  std::array<std::mutex, 32> chunkLocks;
  bool closed = false;
  std::shared_ptr<OnceFunc> endReceive;

  // Receipt-backed uploads: the receipt entry, the admission to give back
  // once the upload ends, and the lock a resume takes for writing so that no
  // chunk is written under an id that is being replaced.
  std::shared_ptr<lanReceipt> receipt;
  std::shared_ptr<OnceFunc> releaseAdmission;
  std::shared_mutex rotation;

  int64_t chunkLength(int64_t index) const {
    return index == chunkCount - 1 ? totalSize - index * chunkSize : chunkSize;
  }
};

}  // namespace murvane::lan
