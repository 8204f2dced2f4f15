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
#include <functional>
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

  std::mutex hashMu;  // digest, hashed
  std::unique_ptr<Sha256Hasher> digest = std::make_unique<Sha256Hasher>();
  int64_t hashed = 0;
  std::optional<Sha256Digest> finalDigest;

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
