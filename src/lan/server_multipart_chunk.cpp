// Server: the chunks of an upload: reading a chunk's body into a pooled
// buffer while it is hashed ahead, writing it at its place, and moving the
// upload's running digest over the chunks received in order.
//
// With chunks over several streams, what a chunk's answer waits for is the
// write of its bytes (which the file system runs one at a time per file)
// and the digest over the chunks in order. So each body is hashed as it
// arrives (hashAhead), a chunk that is in before the one before it waits
// its turn a little to hash itself (hashAhead::waitForTurn), the page cache
// of its range is made ready while it arrives (prepareChunkPages), and the
// chunk that closes a gap hashes the chunks after it beside its write
// (followOnDigests), instead of one after the other once it is written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// Hashes a chunk's body as it arrives, right after each read while its
// bytes are still in the cache, as the request's chunk digest
// (lanChunkDigest): from a clone of the upload's digest when that stands
// right before this chunk (now, or once an advance hands it over), else
// from the finished digest of a request for the chunk before, as soon as
// there is one; the bytes that came before then are caught up at once.
// Nothing changes for the upload until its digest advance takes the
// result, so a chunk that is refused leaves its digest as it was.
class hashAhead {
 public:
  hashAhead(lanMultipartSession& s, int64_t index, size_t want, LargeBuffer& buf)
      : s_(s), want_(want), buf_(buf) {
    std::unique_ptr<Sha256Hasher> start;
    {
      // Never waits: a digest advance in progress (perhaps held by a paused
      // task) hands its digest over when it ends right before this chunk.
      std::unique_lock<std::mutex> hashLock(s.hashMu, std::try_to_lock);
      if (hashLock.owns_lock() && (s.finalDigest || s.hashed > index)) {
        return;  // the digest is past this chunk already
      }
      if (hashLock.owns_lock() && s.hashed == index) {
        start = s.digest->Clone();
      }
    }
    std::lock_guard<std::mutex> lock(s.aheadMu);
    if (s.chunkDigests.size() >= kMaxChunkDigests) {
      return;
    }
    auto& slot = s.chunkDigests[index];
    if (slot && slot->phase != lanChunkDigest::Phase::kFailed) {
      return;  // another request for this chunk hashes it already
    }
    mine_ = std::make_shared<lanChunkDigest>();
    mine_->index = index;
    mine_->serial = ++s.lastDigestSerial;
    if (start) {
      mine_->state = std::move(start);
      mine_->phase = lanChunkDigest::Phase::kHashing;
      started_ = true;
    }
    slot = mine_;
  }
  // A chunk digest that is not done with bytes the file holds goes.
  ~hashAhead() {
    if (!mine_) {
      return;
    }
    std::lock_guard<std::mutex> lock(s_.aheadMu);
    if (mine_->phase != Phase::kDone || !mine_->confirmed) {
      mine_->phase = Phase::kFailed;
      auto it = s_.chunkDigests.find(mine_->index);
      if (it != s_.chunkDigests.end() && it->second == mine_) {
        s_.chunkDigests.erase(it);
      }
      s_.aheadCv.notify_all();
    }
  }
  hashAhead(const hashAhead&) = delete;
  hashAhead& operator=(const hashAhead&) = delete;

  // The request's chunk digest; null when the chunk is hashed the usual way.
  [[nodiscard]] lanChunkDigest* digest() const { return mine_.get(); }
  // The chunk digest once it covers the whole chunk; null before.
  [[nodiscard]] std::shared_ptr<lanChunkDigest> done() const {
    return mine_ && hashed_ == want_ ? mine_ : nullptr;
  }
  // The first got bytes of the chunk are in the buffer.
  void arrived(size_t got) {
    if (!mine_) {
      return;
    }
    // Until it has a start, a chunk digest looks for one a step at a time.
    if (!started_ && (got - tried_ >= kStep || got == want_)) {
      tried_ = got;
      started_ = tryStart();
    }
    if (!started_) {
      return;
    }
    mine_->state->Update(std::span<const uint8_t>(buf_.data() + hashed_, got - hashed_));
    hashed_ = got;
    if (hashed_ == want_) {
      std::lock_guard<std::mutex> lock(s_.aheadMu);
      mine_->phase = Phase::kDone;
      s_.aheadCv.notify_all();
    }
  }
  // Once the whole body is in without a start: waits a little for the
  // request of the chunk before while it is still under way, then hashes
  // the chunk from memory. Without this, with streams that each carry
  // every fourth chunk, the chunks of the streams that ran ahead would
  // all be hashed on the answer path of the one that closes the gap, round
  // after round, so that one stream would carry the digest for all four
  // and fall ever further behind; waiting its turn here keeps the chunks
  // coming in order. Gives up, leaving the chunk to the usual advance, when
  // there is no such request, when it fails, or after twice the time this
  // body took (within kTurnWait): a stream held up far longer than its
  // neighbours is left to the advance, and a slow machine waits longer.
  // This paces the streams only, in real time: nothing of the upload's
  // state hangs on it, so it does not go by the server's clock.
  void waitForTurn(const Context& ctx, const std::shared_ptr<lanMultipartSession>& upload) {
    if (!mine_ || started_ || hashed_ != 0) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto until = now + std::clamp<std::chrono::steady_clock::duration>(
                                 2 * (now - begun_), kTurnWait.first, kTurnWait.second);
    // The end of the request wakes the wait; the callback may run after
    // it is removed, so it holds the upload by a weak pointer.
    auto woken = ctx.OnDone([weak = std::weak_ptr<lanMultipartSession>(upload)] {
      if (auto u = weak.lock()) {
        std::lock_guard<std::mutex> lock(u->aheadMu);
        u->aheadCv.notify_all();
      }
    });
    Deferred unhook([&] { ctx.RemoveOnDone(woken); });
    std::unique_lock<std::mutex> lock(s_.aheadMu);
    for (;;) {
      if (mine_->phase == Phase::kHashing) {
        break;  // handed over
      }
      auto before = s_.chunkDigests.find(mine_->index - 1);
      if (before == s_.chunkDigests.end() || before->second->phase == Phase::kFailed ||
          !ctx.Alive()) {
        return;
      }
      if (before->second->phase == Phase::kDone) {
        mine_->state = before->second->state->Clone();
        mine_->base = before->second->serial;
        mine_->phase = Phase::kHashing;
        break;
      }
      if (s_.aheadCv.wait_until(lock, until) == std::cv_status::timeout) {
        return;
      }
    }
    lock.unlock();
    started_ = true;
    arrived(want_);
  }

 private:
  static constexpr size_t kStep = 256 * 1024;
  // The least and the most a chunk waits for its turn.
  static constexpr std::pair<std::chrono::milliseconds, std::chrono::milliseconds> kTurnWait{20,
                                                                                             500};
  using Phase = lanChunkDigest::Phase;

  // Whether the chunk digest has its start: handed over, or the finished
  // digest of the request for the chunk before.
  bool tryStart() {
    std::lock_guard<std::mutex> lock(s_.aheadMu);
    if (mine_->phase == Phase::kHashing) {
      return true;
    }
    auto before = s_.chunkDigests.find(mine_->index - 1);
    if (before == s_.chunkDigests.end() || before->second->phase != Phase::kDone) {
      return false;
    }
    mine_->state = before->second->state->Clone();
    mine_->base = before->second->serial;
    mine_->phase = Phase::kHashing;
    return true;
  }

  lanMultipartSession& s_;
  const size_t want_;
  LargeBuffer& buf_;
  std::shared_ptr<lanChunkDigest> mine_;
  bool started_ = false;
  size_t tried_ = 0;
  size_t hashed_ = 0;
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

// The chunks right after a request's chunk that are in the file already,
// hashed on from the request's finished chunk digest on a thread of its own
// while the request writes its chunk. A chunk that closes a gap is answered
// only once the digest has moved over the chunks received after it, which
// came first because their streams ran ahead; this way they are hashed
// beside its write instead of after it. The caller holds fileMu for
// reading until the thread has ended, so the file stays open meanwhile.
class followOnDigests {
 public:
  // Whether there is anything to hash on from the finished chunk digest
  // from (null: none).
  [[nodiscard]] static bool wanted(lanMultipartSession& s, const lanChunkDigest* from) {
    return from != nullptr && receivedAt(s, from->index + 1);
  }
  followOnDigests(lanMultipartSession& s, std::shared_ptr<lanChunkDigest> from, LargeBuffer& buf)
      : s_(s), from_(std::move(from)), buf_(buf) {
    if (!wanted(s, from_.get())) {
      return;
    }
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // The advance reads these chunks back itself.
    }
  }
  ~followOnDigests() { wait(); }
  followOnDigests(const followOnDigests&) = delete;
  followOnDigests& operator=(const followOnDigests&) = delete;

  void wait() {
    if (worker_.joinable()) {
      worker_.join();
    }
  }

 private:
  static constexpr int64_t kMaxChunks = 8;
  using Phase = lanChunkDigest::Phase;

  static bool receivedAt(lanMultipartSession& s, int64_t index) {
    std::lock_guard<std::mutex> lock(s.mu);
    return index < s.chunkCount && s.received[static_cast<size_t>(index)];
  }

  void run() {
    std::shared_ptr<lanChunkDigest> before = from_;
    for (int64_t at = from_->index + 1; at <= from_->index + kMaxChunks && receivedAt(s_, at);
         at++) {
      {
        std::lock_guard<std::mutex> lock(s_.aheadMu);
        auto it = s_.chunkDigests.find(at);
        if (it != s_.chunkDigests.end() && it->second->phase == Phase::kDone &&
            it->second->confirmed && it->second->base == before->serial) {
          before = it->second;  // hashed on from here already
          continue;
        }
        // One that is hashing belongs to a request still reading the
        // chunk; one still without a start never gets one now that the
        // chunk is in, and gives way.
        if (it != s_.chunkDigests.end() && it->second->phase == Phase::kHashing) {
          return;
        }
      }
      size_t len = static_cast<size_t>(s_.chunkLength(at));
      if (buf_.capacity() < len && !buf_.Reserve(static_cast<size_t>(s_.chunkSize), 0)) {
        return;
      }
      if (!ReadFullAt(s_.file.fd(), buf_.data(), len, static_cast<off_t>(at * s_.chunkSize))) {
        return;
      }
      auto next = std::make_shared<lanChunkDigest>();
      next->index = at;
      next->base = before->serial;
      next->confirmed = true;  // read from the file itself
      next->state = before->state->Clone();
      next->state->Update(std::span<const uint8_t>(buf_.data(), len));
      next->phase = Phase::kDone;
      std::lock_guard<std::mutex> lock(s_.aheadMu);
      auto& slot = s_.chunkDigests[at];
      bool taken = slot && (slot->phase == Phase::kHashing || slot->phase == Phase::kDone);
      if (taken || s_.chunkDigests.size() > kMaxChunkDigests) {
        if (!slot) {
          s_.chunkDigests.erase(at);
        }
        return;
      }
      next->serial = ++s_.lastDigestSerial;
      slot = next;
      s_.aheadCv.notify_all();
      before = std::move(next);
    }
  }

  lanMultipartSession& s_;
  std::shared_ptr<lanChunkDigest> from_;
  LargeBuffer& buf_;
  std::thread worker_;
};

// Makes the page cache of a chunk's range ready while its body arrives:
// the pages the write will fill are found and zeroed now, by each request
// on its own, instead of inside the write, which holds the file against
// every other chunk's write meanwhile. The file's bytes do not change (the
// range reads as it did), and a chunk already received is left alone.
void prepareChunkPages(lanMultipartSession& s, int64_t index, size_t len) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.received[static_cast<size_t>(index)]) {
      return;
    }
  }
  std::shared_lock<std::shared_mutex> lock(s.fileMu);
  if (!s.closed) {
    (void)::readahead(s.file.fd(), static_cast<off_t>(index * s.chunkSize), len);
  }
}

// Reads a chunk's body of exactly expected bytes into buf, which grows as
// the bytes come, and tells ahead of every piece; firstBytes runs once the
// first piece is in (the first read is what invites a client that waits
// for "100 Continue"). Answers a body that is short or overlong, or that
// finds no memory, itself and returns false.
bool readChunkBody(ServerRequest& req, ResponseWriter& w, const std::string& id, int64_t index,
                   int64_t expected, LargeBuffer& buf, hashAhead& ahead, IdleGuard& guard,
                   const std::function<void()>& firstBytes) {
  const size_t want = static_cast<size_t>(expected);
  size_t got = 0;
  bool outOfMemory = false;
  while (got < want) {
    if (buf.capacity() == got) {
      size_t grow = std::min(want, std::max(got * 2, kFirstChunkPiece));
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
    if (got == 0) {
      firstBytes();
    }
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
  // Before the idle guard, so that a request whose body is watched has its
  // chunk digest in place.
  hashAhead ahead(*s, index, want, buf);
  auto guard = watchRead(req.context(), req, s->task);
  Deferred stopGuard([&] { guard->Stop(); });
  if (!readChunkBody(req, w, id, index, expected, buf, ahead, *guard,
                     [&] { prepareChunkPages(*s, index, want); })) {
    return;
  }
  ahead.waitForTurn(req.context(), s);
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
  std::shared_ptr<lanChunkDigest> hashedWhole = ahead.done();
  LargeBuffer followBuf;
  if (followOnDigests::wanted(*s, hashedWhole.get())) {
    followBuf = takeChunkBuffer(static_cast<size_t>(s->chunkSize));
  }
  Deferred giveFollowBack([&] {
    if (s->chunkSize == kDefaultChunkSize) {
      returnChunkBuffer(std::move(followBuf));
    }
  });
  followOnDigests following(*s, std::move(hashedWhole), followBuf);
  Status written = writeChunk(*s, index, data, ahead.digest());
  if (rotationLock.owns_lock()) {
    rotationLock.unlock();
  }
  following.wait();
  if (!written) {
    if (written.error().Is(errReceiptMismatch)) {
      writeError(w, 409, "CHUNK_CONFLICT", kMsgChunkConflict);
    } else {
      Logf("lan multipart {}: chunk {}: {}", id, index, written.error().message());
      writeError(w, 500, "WRITE_FAILED", kMsgWriteFailed);
    }
    return;
  }
  Status hashed = step("digest");
  if (hashed) {
    hashed = hashReady(*s, req.context(), index, data);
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
// it differs, "short write" when the file cannot be read back). The
// upload's start allocated the file's range (see createUploadFile).
Status Server::writeChunk(lanMultipartSession& s, int64_t index, std::span<const uint8_t> data,
                          lanChunkDigest* ahead) {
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
  if (ahead != nullptr) {
    // Before the chunk counts as received, so that an advance that sees it
    // received also sees that this digest hashed the file's bytes.
    std::lock_guard<std::mutex> lock(s.aheadMu);
    ahead->confirmed = true;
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

namespace {

// Starts a chunk digest that still looks for its start from the upload's
// digest, which stands right before its chunk; the caller holds hashMu and
// aheadMu.
void handDigestOver(lanMultipartSession& s, lanChunkDigest& d) {
  if (d.phase == lanChunkDigest::Phase::kWaiting) {
    d.state = s.digest->Clone();
    d.base = 0;
    d.phase = lanChunkDigest::Phase::kHashing;
    s.aheadCv.notify_all();
  }
}

// The chunk digest that the advance may take for the chunk at the
// digest's place; null when there is none that is done and sound (see
// lanChunkDigest). A confirmed chunk's bytes are all in, so its digest is
// done unless it never found its start.
std::shared_ptr<lanChunkDigest> soundChunkDigest(lanMultipartSession& s) {
  std::lock_guard<std::mutex> lock(s.aheadMu);
  auto it = s.chunkDigests.find(s.hashed);
  if (it == s.chunkDigests.end()) {
    return nullptr;
  }
  const lanChunkDigest& d = *it->second;
  bool sound = d.base == 0 || d.base == s.digestFrom;
  return d.confirmed && d.phase == lanChunkDigest::Phase::kDone && sound ? it->second : nullptr;
}

// Drops the chunk digests of chunks the digest has passed, and hands the
// digest over to one that looks for its start at its place; the caller
// holds hashMu.
void settleChunkDigests(lanMultipartSession& s) {
  std::lock_guard<std::mutex> lock(s.aheadMu);
  while (!s.chunkDigests.empty() && s.chunkDigests.begin()->first < s.hashed) {
    s.chunkDigests.erase(s.chunkDigests.begin());
  }
  s.aheadCv.notify_all();
  if (auto it = s.chunkDigests.find(s.hashed); it != s.chunkDigests.end() && !s.finalDigest) {
    handDigestOver(s, *it->second);
  }
}

}  // namespace

// hashReady: moves the digest over every chunk received so far in order.
// A chunk with a sound chunk digest takes it; else the chunk given (index,
// data) is fed from memory and every other one is read back from the file;
// index -1 gives none. Each step first waits on the task, so a paused task
// holds the digest where it is.
Status Server::hashReady(lanMultipartSession& s, const Context& ctx, int64_t index,
                         std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> hashLock(s.hashMu);
  // Chunks read back use the pooled buffers too, taken only when one is
  // needed: a fresh mapping per advance would cost its page faults.
  LargeBuffer readBuf;
  Deferred giveBack([&] {
    if (s.chunkSize == kDefaultChunkSize) {
      returnChunkBuffer(std::move(readBuf));
    }
  });
  Deferred settle([&] { settleChunkDigests(s); });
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
    if (auto sound = soundChunkDigest(s)) {
      s.digest = sound->state->Clone();
      s.digestFrom = sound->serial;
    } else if (s.hashed == index) {
      s.digest->Update(data);
      s.digestFrom = 0;
    } else {
      size_t len = static_cast<size_t>(s.chunkLength(s.hashed));
      if (readBuf.capacity() == 0 && s.chunkSize == kDefaultChunkSize) {
        readBuf = takeChunkBuffer(static_cast<size_t>(s.chunkSize));
      }
      if (readBuf.capacity() < len && !readBuf.Reserve(static_cast<size_t>(s.chunkSize), 0)) {
        return Fail("no memory to read a chunk back");
      }
      if (!ReadFullAt(s.file.fd(), readBuf.data(), len,
                      static_cast<off_t>(s.hashed * s.chunkSize))) {
        return Fail("read chunk back");
      }
      s.digest->Update(std::span<const uint8_t>(readBuf.data(), len));
      s.digestFrom = 0;
    }
    ++s.hashed;
    touch(s);
  }
  return s.task.Wait(ctx);
}

}  // namespace murvane::lan
