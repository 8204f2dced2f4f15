// Server: the chunks of an upload: reading a chunk's body into a pooled
// buffer while it is hashed ahead, writing it at its place, and moving the
// upload's running digest over the chunks received in order.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/deferred.h"
#include "core/log.h"
#include "lan/messages.h"
#include "lan/server.h"
#include "lan/server_internal.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;

namespace {

constexpr size_t kMaxDiscardAfterChunk = 65'536;
// A chunk body is first read into this much memory, then twice as much
// each time it fills, up to the chunk's length.
constexpr size_t kFirstChunkPiece = 256 * 1024;

// Reads exactly n bytes at offset; false on an error or an early end.
bool ReadFullAt(int fd, uint8_t* out, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// Hashes a chunk's body on a thread of its own while the body arrives, into
// a clone of the upload's running digest, when the digest stands right
// before this chunk: its digest advance then takes the clone instead of
// hashing the chunk only after it has been written. Nothing changes for the
// upload until then, so a chunk that is refused leaves its digest as it
// was.
class hashAhead {
 public:
  hashAhead(lanMultipartSession& s, int64_t index, LargeBuffer& buf) : buf_(buf) {
    // Never waits: a digest advance in progress (perhaps held by a paused
    // task) only means this chunk is hashed the usual way.
    std::unique_lock<std::mutex> hashLock(s.hashMu, std::try_to_lock);
    if (!hashLock.owns_lock() || s.hashed != index || s.finalDigest) {
      return;
    }
    clone_ = s.digest->Clone();
    hashLock.unlock();
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      clone_.reset();
    }
  }
  ~hashAhead() { stop(); }
  hashAhead(const hashAhead&) = delete;
  hashAhead& operator=(const hashAhead&) = delete;

  [[nodiscard]] bool active() const { return worker_.joinable(); }
  // Growing the buffer may move its bytes: the reader does it under this
  // lock, which the worker holds while it hashes.
  [[nodiscard]] std::unique_lock<std::mutex> growLock() {
    return active() ? std::unique_lock<std::mutex>(growMu_) : std::unique_lock<std::mutex>();
  }
  // The first got bytes of the chunk are in the buffer.
  void arrived(size_t got) {
    if (!active()) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    arrived_ = got;
    cv_.notify_one();
  }
  // The clone once it has seen exactly want bytes; null otherwise.
  [[nodiscard]] std::unique_ptr<Sha256Hasher> finish(size_t want) {
    if (!active()) {
      return nullptr;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return hashed_ >= arrived_; });
    }
    stop();
    return hashed_ == want ? std::move(clone_) : nullptr;
  }

 private:
  static constexpr size_t kStep = 256 * 1024;

  void run() {
    for (;;) {
      size_t from, to;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || arrived_ > hashed_; });
        if (stop_) {
          return;
        }
        from = hashed_;
        to = std::min(arrived_, from + kStep);
      }
      {
        std::lock_guard<std::mutex> grow(growMu_);
        clone_->Update(std::span<const uint8_t>(buf_.data() + from, to - from));
      }
      std::lock_guard<std::mutex> lock(mu_);
      hashed_ = to;
      cv_.notify_all();
    }
  }
  void stop() {
    if (!worker_.joinable()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }

  LargeBuffer& buf_;
  std::unique_ptr<Sha256Hasher> clone_;
  std::mutex growMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;  // under mu_
  size_t hashed_ = 0;   // under mu_
  bool stop_ = false;   // under mu_
  std::thread worker_;
};

// Reads a chunk's body of exactly expected bytes into buf, which grows as
// the bytes come, and tells ahead of every piece. Answers a body that is
// short or overlong, or that finds no memory, itself and returns false.
bool readChunkBody(ServerRequest& req, ResponseWriter& w, const std::string& id, int64_t index,
                   int64_t expected, LargeBuffer& buf, hashAhead& ahead, IdleGuard& guard) {
  const size_t want = static_cast<size_t>(expected);
  size_t got = 0;
  bool outOfMemory = false;
  while (got < want) {
    if (buf.capacity() == got) {
      size_t grow = std::min(want, std::max(got * 2, kFirstChunkPiece));
      auto moving = ahead.growLock();
      if (!buf.Reserve(grow, got)) {
        outOfMemory = true;
        break;
      }
    }
    size_t room = std::min(want, buf.capacity()) - got;
    auto n = req.ReadBody(std::span<uint8_t>(buf.data() + got, room));
    if (!n || *n == 0) {
      break;
    }
    guard.MarkProgress();
    got += *n;
    ahead.arrived(got);
  }
  if (outOfMemory) {
    Logf("lan multipart {}: no memory for chunk {} of {} bytes", id, index, expected);
    writeError(w, 500, "WRITE_FAILED", kMsgWriteFailed);
    return false;
  }
  if (got < want) {
    writeError(w, 400, "CHUNK_SIZE_MISMATCH",
               fmt::format("chunk {} expected {} bytes, got {}", index, expected, got));
    return false;
  }
  std::array<uint8_t, 4096> extra{};
  if (auto n = req.ReadBody(std::span<uint8_t>(extra.data(), 1)); n && *n > 0) {
    size_t discarded = 0;
    while (discarded < kMaxDiscardAfterChunk) {
      auto m = req.ReadBody(extra);
      if (!m || *m == 0) {
        break;
      }
      discarded += *m;
    }
    writeError(w, 400, "CHUNK_SIZE_MISMATCH",
               fmt::format("chunk {} exceeded expected {} bytes", index, expected));
    return false;
  }
  return true;
}

}  // namespace

// A chunk's buffer grows with the bytes that arrived, so a request that
// stalls early holds little memory; the common 4 MiB chunk reuses a buffer
// from the pool when one is free.
LargeBuffer Server::takeChunkBuffer(size_t expected) {
  if (expected == static_cast<size_t>(kDefaultChunkSize)) {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!chunkBufPool_.empty()) {
      auto buf = std::move(chunkBufPool_.back());
      chunkBufPool_.pop_back();
      return buf;
    }
  }
  return {};
}

void Server::returnChunkBuffer(LargeBuffer buf) {
  if (buf.capacity() < static_cast<size_t>(kDefaultChunkSize)) {
    return;
  }
  std::lock_guard<std::mutex> lock(poolMu_);
  if (chunkBufPool_.size() < kMaxUploads) {
    chunkBufPool_.push_back(std::move(buf));
  }
}

// The upload that a chunk request names, once the token, the group, the
// receipt's route and the index pass and the task is not held; answers a
// refusal itself and returns null.
std::shared_ptr<lanMultipartSession> Server::chunkUpload(ServerRequest& req, ResponseWriter& w,
                                                         const std::string& id, int64_t index) {
  auto authorized = authorize(req, w, "PUT");
  if (!authorized) {
    return nullptr;
  }
  config::Config& cfg = *authorized;
  std::shared_ptr<lanMultipartSession> s;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    auto it = mpSessions_.find(id);
    // An expired receipt-backed upload is as good as gone: the sweep may
    // take it any moment, and its sender must look it up again.
    if (it != mpSessions_.end() && !(it->second->receipt && expiredLocked(*it->second))) {
      s = it->second;
    }
  }
  if (!s || s->meta.GroupGeneration != cfg.GroupGeneration) {
    writeError(w, 404, "SESSION_NOT_FOUND", "multipart session not found or expired");
    return nullptr;
  }
  // A receipt-backed chunk is refused before its body is read once the
  // route of its receipt is gone.
  if (s->receipt && !s->receipt->check()) {
    writeError(w, 409, "ROUTE_DISABLED", "");
    return nullptr;
  }
  if (index >= s->chunkCount) {
    writeError(w, 400, "INVALID_CHUNK_INDEX", "chunk index out of range");
    return nullptr;
  }
  touch(*s);
  if (auto st = s->task.Wait(req.context()); !st) {
    writeEmpty(w, 409);
    return nullptr;
  }
  return s;
}

// Whether the chunk may be written now; the caller holds the chunk's lock
// and the file's, and a receipt-backed chunk takes rotationLock here.
// Answers a refusal itself.
bool Server::chunkWritable(ResponseWriter& w, lanMultipartSession& s, const std::string& id,
                           std::shared_lock<std::shared_mutex>& rotationLock) {
  if (s.closed) {
    writeError(w, 404, "SESSION_NOT_FOUND", "multipart session already closed");
    return false;
  }
  if (s.receipt) {
    rotationLock.lock();
    bool current;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      current = s.id == id;
    }
    if (!current || !s.receipt->check() || !viewRunning(s.task)) {
      writeError(w, 409, "DELIVERY_UNCONFIRMED", "");
      return false;
    }
  }
  {
    // Taken out of the table (swept, or being completed) while its body
    // came: nothing is written into a file that is about to go.
    std::lock_guard<std::mutex> lock(mpMu_);
    auto it = mpSessions_.find(id);
    if (it == mpSessions_.end() || it->second.get() != &s) {
      writeError(w, 404, "SESSION_NOT_FOUND", "multipart session not found or expired");
      return false;
    }
  }
  return true;
}

void Server::handleMultipartChunk(ServerRequest& req, ResponseWriter& w, const std::string& id,
                                  int64_t index) {
  std::shared_ptr<lanMultipartSession> s = chunkUpload(req, w, id, index);
  if (!s) {
    return;
  }
  const int64_t expected = s->chunkLength(index);
  const size_t want = static_cast<size_t>(expected);
  bool pooled = expected == kDefaultChunkSize;
  LargeBuffer buf = takeChunkBuffer(want);
  Deferred giveBack([&] {
    if (pooled) {
      returnChunkBuffer(std::move(buf));
    }
  });
  auto guard = watchRead(req.context(), req, s->task);
  Deferred stopGuard([&] { guard->Stop(); });

  // Declared after the buffer, so that its thread has ended before the
  // buffer goes back to the pool.
  hashAhead ahead(*s, index, buf);
  if (!readChunkBody(req, w, id, index, expected, buf, ahead, *guard)) {
    return;
  }
  std::span<const uint8_t> data(buf.data(), want);

  // Chunk lock, then the file, then (receipt-backed) the rotation lock,
  // which is let go before the digest moves: a resume waits only for
  // writes, never for a digest advance blocked on a paused task.
  std::lock_guard<std::mutex> chunkLock(s->chunkLocks[static_cast<size_t>(index % 32)]);
  std::shared_lock<std::shared_mutex> fileLock(s->fileMu);
  std::shared_lock<std::shared_mutex> rotationLock(s->rotation, std::defer_lock);
  if (!chunkWritable(w, *s, id, rotationLock)) {
    return;
  }
  Status written = writeChunk(*s, index, data);
  if (rotationLock.owns_lock()) {
    rotationLock.unlock();
  }
  if (!written) {
    if (written.error().Is(errReceiptMismatch)) {
      writeError(w, 409, "CHUNK_CONFLICT", kMsgChunkConflict);
    } else {
      Logf("lan multipart {}: chunk {}: {}", id, index, written.error().message());
      writeError(w, 500, "WRITE_FAILED", kMsgWriteFailed);
    }
    return;
  }
  std::unique_ptr<Sha256Hasher> hashedAhead = ahead.finish(want);
  Status hashed = step("digest");
  if (hashed) {
    hashed = hashReady(*s, req.context(), index, data, std::move(hashedAhead));
  }
  if (!hashed) {
    writeError(w, 409, "CHUNK_VERIFY_FAILED", kMsgChunkVerifyFailed);
    return;
  }
  protocol::MultipartChunkResponse r{.ok = true, .chunk_index = index, .bytes = expected};
  writeJSON(w, 200, protocol::ToJson(r));
}

// Writes chunk index at its place, or, for a chunk already received,
// compares it with what the file holds ("LAN receipt payload mismatch" when
// it differs, "short write" when the file cannot be read back).
Status Server::writeChunk(lanMultipartSession& s, int64_t index, std::span<const uint8_t> data) {
  const off_t offset = static_cast<off_t>(index * s.chunkSize);
  const size_t want = data.size();
  bool already;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    already = s.received[static_cast<size_t>(index)];
  }
  if (already) {
    LargeBuffer have;
    if (!have.Reserve(want) || !ReadFullAt(s.file.fd(), have.data(), want, offset)) {
      return Fail("short write");
    }
    if (std::memcmp(have.data(), data.data(), want) != 0) {
      return Fail(errReceiptMismatch);
    }
  } else {
    size_t done = 0;
    while (done < want) {
      ssize_t r =
          ::pwrite(s.file.fd(), data.data() + done, want - done, offset + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return Fail("short write");
      }
      done += static_cast<size_t>(r);
    }
  }
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.received[static_cast<size_t>(index)]) {
    s.task.Add(static_cast<int64_t>(want));
    s.received[static_cast<size_t>(index)] = true;
    ++s.receivedCount;
  }
  s.lastActivity = clock_->Monotonic();
  return Ok();
}

// hashReady: moves the digest over every chunk received so far in order.
// The chunk given (index, data) is fed from memory, every other one is read
// back from the file; index -1 gives none. ahead, when given, is the digest
// already moved over the given chunk (hashAhead). Each step first waits on
// the task, so a paused task holds the digest where it is.
Status Server::hashReady(lanMultipartSession& s, const Context& ctx, int64_t index,
                         std::span<const uint8_t> data, std::unique_ptr<Sha256Hasher> ahead) {
  std::lock_guard<std::mutex> hashLock(s.hashMu);
  // Chunks read back for the digest use the pooled buffers too: a fresh
  // mapping per advance would cost its page faults every time.
  LargeBuffer readBuf = takeChunkBuffer(static_cast<size_t>(s.chunkSize));
  Deferred giveBack([&] {
    if (s.chunkSize == kDefaultChunkSize) {
      returnChunkBuffer(std::move(readBuf));
    }
  });
  for (;;) {
    bool next;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      next = s.hashed < s.chunkCount && s.received[static_cast<size_t>(s.hashed)];
    }
    if (!next) {
      break;
    }
    if (auto st = s.task.Wait(ctx); !st) {
      return st;
    }
    if (s.hashed == index && ahead) {
      // Cloned while the digest stood right here, so it is this digest
      // moved over this chunk.
      s.digest = std::move(ahead);
    } else if (s.hashed == index) {
      s.digest->Update(data);
    } else {
      size_t len = static_cast<size_t>(s.chunkLength(s.hashed));
      if (readBuf.capacity() < len && !readBuf.Reserve(static_cast<size_t>(s.chunkSize), 0)) {
        return Fail("no memory to read a chunk back");
      }
      if (!ReadFullAt(s.file.fd(), readBuf.data(), len,
                      static_cast<off_t>(s.hashed * s.chunkSize))) {
        return Fail("read chunk back");
      }
      s.digest->Update(std::span<const uint8_t>(readBuf.data(), len));
    }
    ++s.hashed;
    touch(s);
  }
  return s.task.Wait(ctx);
}

}  // namespace murvane::lan
