// Server: chunked uploads: their table and its sweep, the upload start, the
// resume view of a receipt-backed upload, the path of an upload's requests
// and its completion.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/deferred.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "lan/messages.h"
#include "lan/server.h"
#include "lan/server_internal.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;

// ---------------------------------------------------------------- table

void Server::touch(lanMultipartSession& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  s.lastActivity = clock_->Monotonic();
}

// expired: more than the idle limit since the upload's last activity; the
// caller holds the table lock (which guards the limit).
bool Server::expiredLocked(lanMultipartSession& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return clock_->Monotonic() - s.lastActivity > mpIdleTimeout_;
}

size_t Server::ActiveMultipartSessions() const {
  std::lock_guard<std::mutex> lock(mpMu_);
  return mpSessions_.size();
}

void Server::SweepMultipart() { sweepExpiredMultipartSessions(); }

void Server::abortAndRemove(lanMultipartSession& s) {
  s.task.Finish(false);
  std::unique_lock<std::shared_mutex> lock(s.fileMu);
  if (s.closed) {
    return;
  }
  s.closed = true;
  (*s.endReceive)();
  if (s.releaseAdmission) {
    (*s.releaseAdmission)();
  }
  (void)s.file.Close();
  std::error_code ec;
  std::filesystem::remove(s.filePath, ec);
}

void Server::sweepExpiredMultipartSessions() {
  std::vector<std::shared_ptr<lanMultipartSession>> gone;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    for (auto it = mpSessions_.begin(); it != mpSessions_.end();) {
      auto& s = it->second;
      std::string state = s->task.State();
      bool cancelled = state == transfer::kCancelled;
      if (!cancelled && s->task.Held()) {
        std::lock_guard<std::mutex> slock(s->mu);
        s->lastActivity = clock_->Monotonic();
      } else {
        if (cancelled || expiredLocked(*s)) {
          gone.push_back(s);
          it = mpSessions_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (auto& s : gone) {
    abortAndRemove(*s);
  }
}

void Server::multipartJanitor() {
  WakeSlot tick;
  for (;;) {
    Duration period;
    {
      std::lock_guard<std::mutex> lock(mpMu_);
      period = mpJanitorTick_;
    }
    auto timer = clock_->AfterFunc(period, [&tick] { tick.Post(); });
    auto which = WaitAny({&stopJanitorCh_, &tick});
    timer->Stop();
    if (which == 0u) {
      return;
    }
    sweepExpiredMultipartSessions();
  }
}

// ---------------------------------------------------------------- start, resume, path

bool Server::createUploadFile(ResponseWriter& w, lanMultipartSession& s,
                              const protocol::TransferMeta& meta) {
  if (auto* cached = dynamic_cast<receiver::CachedFileIngestor*>(ingestor_)) {
    auto f = cached->CreateCacheFile(meta.batch_id, meta.filename);
    if (!f) {
      Logf("lan multipart: create cache file: {}", f.error().message());
      writeError(w, 500, "CREATE_CACHE_FAILED", kMsgCreateCacheFailed);
      return false;
    }
    s.file = std::move(*f);
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "murvane-lan-mp-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      writeError(w, 500, "CREATE_TEMP_FAILED", kMsgCreateTempFailed);
      return false;
    }
    s.file = receiver::File(fd, tmpl);
    s.isTempFallback = true;
  }
  s.filePath = s.file.path();
  if (::ftruncate(s.file.fd(), static_cast<off_t>(meta.size)) != 0) {
    (void)s.file.Close();
    std::error_code ec;
    std::filesystem::remove(s.filePath, ec);
    writeError(w, 500, "PREALLOC_FAILED", kMsgPreallocFailed);
    return false;
  }
  // The whole range is allocated once, here: filling blocks that the file
  // already owns costs the file system far less per page than a write into
  // a hole, and no chunk's write then needs the file system's journal,
  // which it would otherwise wait for whenever a commit is slow. Where the
  // file system cannot allocate ahead, the chunks are written into the
  // holes and each write reports its own failure. Short of room, what was
  // allocated goes back at once, so that the disk fills only as far as the
  // chunks come, as it would without this.
  const auto size = static_cast<off_t>(meta.size);
  if (::fallocate(s.file.fd(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno == ENOSPC) {
    (void)::fallocate(s.file.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size);
  }
  return true;
}

void Server::handleMultipartInit(ServerRequest& req, ResponseWriter& w) {
  auto item = beginItem(req, w);
  if (!item) {
    return;
  }
  auto& [cfg, meta, admitted] = *item;
  auto releaseAdmission = std::make_shared<OnceFunc>(admitted.release);
  Deferred releaseEarly([&] { (*releaseAdmission)(); });
  if (!admitted.entry && !admitLAN(w, cfg, meta, [&] { (*releaseAdmission)(); })) {
    return;
  }
  if (meta.kind == "text") {
    writeError(w, 400, "INVALID_KIND", "multipart is not supported for text transfers");
    return;
  }
  if (meta.size < 1) {
    writeError(w, 400, "INVALID_SIZE", "positive X-Murvane-Size is required");
    return;
  }
  int64_t chunkSize = kDefaultChunkSize;
  if (auto v =
          protocol::ParseDecimalInt64(TrimSpace(req.headers().Value(protocol::kHeaderChunkSize)));
      v && *v >= 1) {
    chunkSize = *v;
  }
  chunkSize = std::clamp(chunkSize, kMinChunkSize, kMaxChunkSize);
  // Counted without (size + chunk - 1), which overflows for sizes near the
  // largest int64.
  int64_t chunkCount = meta.size / chunkSize + (meta.size % chunkSize != 0 ? 1 : 0);
  if (chunkCount > kMaxChunkCount) {
    writeError(w, 400, "INVALID_CHUNK_COUNT", "chunk count out of bounds");
    return;
  }
  if (ActiveMultipartSessions() >= kMaxUploads) {
    writeError(w, 429, "TOO_MANY_SESSIONS", "too many active LAN multipart sessions");
    return;
  }
  auto rnd = randomHex(16);
  if (!rnd) {
    Logf("lan multipart: random source failed: {}", rnd.error().message());
    writeError(w, 500, "CREATE_CACHE_FAILED", kMsgCreateCacheFailed);
    return;
  }
  std::string id = "lanmp_" + *rnd;
  meta.transfer_id = id;
  transfer::Task task = incomingFile(meta, &cfg, admitted.entry.get());
  if (!task) {
    writeEmpty(w, 409);
    return;
  }
  Deferred failTask([&] { task.Finish(false); });

  receiver::EndFunc endTracked;
  if (auto* tracker = dynamic_cast<receiver::ReceiveTracker*>(ingestor_)) {
    endTracked = tracker->BeginReceive(meta);
  }
  auto endReceive = std::make_shared<OnceFunc>([endTracked] {
    if (endTracked) {
      endTracked();
    }
  });
  Deferred endEarly([&] { (*endReceive)(); });

  auto s = std::make_shared<lanMultipartSession>();
  if (!createUploadFile(w, *s, meta)) {
    return;
  }
  s->task = task;
  s->id = id;
  s->meta = meta;
  s->totalSize = meta.size;
  s->chunkSize = chunkSize;
  s->chunkCount = chunkCount;
  s->received.assign(static_cast<size_t>(chunkCount), false);
  s->lastActivity = clock_->Monotonic();
  s->endReceive = endReceive;
  s->receipt = admitted.entry;
  s->releaseAdmission = releaseAdmission;
  endEarly.Cancel();

  std::unique_lock<std::mutex> lock(mpMu_);
  if (mpSessions_.size() >= kMaxUploads) {
    lock.unlock();
    abortAndRemove(*s);
    failTask.Cancel();
    writeError(w, 429, "TOO_MANY_SESSIONS", "too many active LAN multipart sessions");
    return;
  }
  if (exiting_.load() || task.State() == transfer::kCancelled) {
    lock.unlock();
    abortAndRemove(*s);
    failTask.Cancel();
    writeEmpty(w, 409);
    return;
  }
  mpSessions_[id] = s;
  lock.unlock();
  failTask.Cancel();
  releaseEarly.Cancel();
  protocol::MultipartInitResponse r{.ok = true,
                                    .transfer_id = id,
                                    .mode = "lan",
                                    .chunk_size = chunkSize,
                                    .chunk_count = chunkCount};
  writeJSON(w, 200, protocol::ToJson(r));
}

bool Server::partialUpload(const Context& ctx, const std::string& id, const lanReceipt& r,
                           Json& reply) {
  std::shared_ptr<lanMultipartSession> s;
  {
    std::lock_guard<std::mutex> lock(mpMu_);
    for (auto& [key, candidate] : mpSessions_) {
      if (candidate->receipt && candidate->receipt->fingerprint() == r.fingerprint() &&
          candidate->receipt->generation() == r.generation() && (id.empty() || key == id)) {
        s = candidate;
        break;
      }
    }
  }
  if (!s) {
    return false;
  }
  struct stat st {};
  if (!viewRunning(s->task) || ::stat(s->filePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != s->totalSize) {
    return false;
  }
  if (!id.empty() && !step("resume")) {
    return false;
  }
  // A resume waits for chunk writes in progress and keeps new ones out
  // until the upload carries its new id.
  std::unique_lock<std::shared_mutex> rotation(s->rotation, std::defer_lock);
  if (!id.empty()) {
    rotation.lock();
  }
  std::lock_guard<std::mutex> table(mpMu_);
  auto it = mpSessions_.find(s->id);
  if (it == mpSessions_.end() || it->second != s || (!id.empty() && s->id != id) ||
      !viewRunning(s->task) || !s->receipt->check() || !ctx.Alive()) {
    return false;
  }
  if (expiredLocked(*s)) {
    return false;
  }
  std::lock_guard<std::mutex> own(s->mu);
  if (!id.empty()) {
    auto rnd = randomHex(16);
    if (!rnd || mpSessions_.count("lanmp_" + *rnd) != 0) {
      return false;
    }
    mpSessions_.erase(it);
    s->id = "lanmp_" + *rnd;
    s->meta.transfer_id = s->id;
    s->lastActivity = clock_->Monotonic();
    mpSessions_[s->id] = s;
  }
  std::vector<uint8_t> bitmap(static_cast<size_t>((s->chunkCount + 7) / 8), 0);
  for (int64_t i = 0; i < s->chunkCount; i++) {
    if (s->received[static_cast<size_t>(i)]) {
      bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  reply["state"] = "partial";
  reply["transfer_id"] = s->id;
  reply["chunk_count"] = s->chunkCount;
  reply["chunk_size"] = s->chunkSize;
  reply["received"] = HexEncode(bitmap);
  return true;
}

void Server::handleMultipartSubroute(ServerRequest& req, ResponseWriter& w) {
  if (exiting_.load()) {
    writeError(w, 409, "ROUTE_DISABLED", "");
    return;
  }
  std::string_view rest = std::string_view(req.path()).substr(kMultipartPrefix.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    writeError(w, 404, "NOT_FOUND", "invalid multipart path");
    return;
  }
  auto id = protocol::PercentDecode(parts[0], false);
  if (!id || TrimSpace(*id).empty()) {
    writeError(w, 400, "INVALID_TRANSFER_ID", "invalid transfer id");
    return;
  }
  if (parts[1] == "complete") {
    handleMultipartComplete(req, w, *id);
    return;
  }
  if (parts[1] == "resume" && receipts()) {
    handleReceiptLookup(req, w, *id);
    return;
  }
  bool digits =
      std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; });
  auto index = digits ? protocol::ParseDecimalInt64(parts[1]) : std::nullopt;
  if (!index || *index < 0) {
    writeError(w, 400, "INVALID_CHUNK_INDEX", "invalid chunk index");
    return;
  }
  handleMultipartChunk(req, w, *id, *index);
}

Status Server::step(std::string_view name) { return stepHook_ ? stepHook_(name) : Ok(); }

// ---------------------------------------------------------------- completion

namespace {

void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The upload's final digest, once it has moved over every chunk; answers
// (and removes the file) itself when it has not and returns nothing.
std::optional<Sha256Digest> finalUploadDigest(ResponseWriter& w, lanMultipartSession& s) {
  std::lock_guard<std::mutex> lock(s.hashMu);
  if (s.hashed < s.chunkCount) {
    removeQuietly(s.filePath);
    writeError(w, 409, "VERIFY_FAILED", kMsgVerifyFailed);
    return std::nullopt;
  }
  if (!s.finalDigest) {
    s.finalDigest = s.digest->Finish();
  }
  return *s.finalDigest;
}

}  // namespace

// The upload that a completion names, taken out of the table once every
// chunk has come; answers a refusal itself and returns null.
std::shared_ptr<lanMultipartSession> Server::takeCompleteUpload(ResponseWriter& w,
                                                                const std::string& id,
                                                                const config::Config& cfg) {
  std::lock_guard<std::mutex> lock(mpMu_);
  auto it = mpSessions_.find(id);
  if (it == mpSessions_.end() || it->second->meta.GroupGeneration != cfg.GroupGeneration) {
    writeError(w, 404, "SESSION_NOT_FOUND", "multipart session not found or expired");
    return nullptr;
  }
  std::shared_ptr<lanMultipartSession> s = it->second;
  // A receipt-backed upload that cannot be delivered now stays: its
  // sender may look it up and complete it once the route is back.
  if (s->receipt && (expiredLocked(*s) || !viewRunning(s->task) || !s->receipt->check())) {
    writeError(w, 409, "DELIVERY_UNCONFIRMED", "");
    return nullptr;
  }
  int64_t count;
  {
    std::lock_guard<std::mutex> slock(s->mu);
    count = s->receivedCount;
  }
  if (count < s->chunkCount) {
    writeError(w, 400, "INCOMPLETE_CHUNKS",
               fmt::format("received {} of {} chunks", count, s->chunkCount));
    return nullptr;
  }
  mpSessions_.erase(it);
  return s;
}

// Closes the upload's file for good, with no chunk write in progress; a
// receipt-backed digest first catches up. Answers a failed close itself.
bool Server::closeUploadFile(ResponseWriter& w, lanMultipartSession& s, const Context& ctx,
                             const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(s.fileMu);
  s.closed = true;
  // A receipt-backed digest that fell behind (a chunk whose own advance
  // failed) catches up from the file, so the item can still be proven.
  if (s.receipt) {
    if (auto st = hashReady(s, ctx, -1, {}); !st) {
      Logf("lan multipart {}: digest: {}", id, st.error().message());
    }
  }
  if (auto st = s.file.Close(); !st) {
    removeQuietly(s.filePath);
    writeError(w, 500, "COMPLETE_FAILED", kMsgCompleteFailed);
    return false;
  }
  return true;
}

// Hands a complete upload without a receipt to the ingestor: as a verified
// file, read back from the temporary fallback (which then goes), or as a
// cached file.
Status Server::ingestUpload(lanMultipartSession& s, const Sha256Digest& digest,
                            const receiver::CheckFunc& stillValid) {
  Status handed = Ok();
  auto* verified = dynamic_cast<receiver::VerifiedFileIngestor*>(ingestor_);
  auto* cached = dynamic_cast<receiver::CachedFileIngestor*>(ingestor_);
  if (verified != nullptr && !s.isTempFallback) {
    handed = verified->IngestVerifiedFile(s.meta, s.filePath, s.totalSize, digest, stillValid);
  } else if (s.isTempFallback) {
    int fd = ::open(s.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      handed = Fail(PathError("open", s.filePath, errno));
    } else {
      receiver::FdReader reader(fd);
      auto taken = ingestor_->Ingest(s.meta, reader);
      handed = taken.status;
      ::close(fd);
    }
    removeQuietly(s.filePath);
  } else if (cached != nullptr) {
    handed = cached->IngestCachedFile(s.meta, s.filePath, s.totalSize);
  }
  return handed;
}

void Server::handleMultipartComplete(ServerRequest& req, ResponseWriter& w, const std::string& id) {
  auto authorized = authorize(req, w, "POST");
  if (!authorized) {
    return;
  }
  config::Config& cfg = *authorized;
  std::shared_ptr<lanMultipartSession> s = takeCompleteUpload(w, id, cfg);
  if (!s) {
    return;
  }
  bool success = false;
  Deferred finish([&] {
    s->task.Finish(success);
    (*s->endReceive)();
    if (s->releaseAdmission) {
      (*s->releaseAdmission)();
    }
  });
  if (auto st = s->task.Wait(req.context()); !st) {
    finish.Cancel();
    abortAndRemove(*s);
    writeEmpty(w, 409);
    return;
  }
  if (!closeUploadFile(w, *s, req.context(), id)) {
    return;
  }
  config::Config fresh = getConfig_();
  if (!s->task.Wait(req.context()) || fresh.GroupGeneration != cfg.GroupGeneration ||
      s->meta.GroupGeneration != fresh.GroupGeneration) {
    removeQuietly(s->filePath);
    writeEmpty(w, 409);
    return;
  }
  std::optional<Sha256Digest> digest = finalUploadDigest(w, *s);
  if (!digest) {
    return;
  }
  transfer::Task task = s->task;
  Context reqCtx = req.context();
  receiver::CheckFunc stillValid = [task, reqCtx]() -> Status {
    if (task.State() == transfer::kCancelled) {
      return Fail(transfer::ErrCancelled);
    }
    if (auto err = reqCtx.Err()) {
      return Fail(*err);
    }
    return Ok();
  };
  if (s->receipt) {
    // The receipt book owns the file from here, whatever the outcome.
    Status published = s->receipt->publish(s->meta, s->filePath, *digest, stillValid);
    if (!published) {
      Logf("lan multipart {}: {}", id, published.error().message());
      receiptFailure(w, published.error());
      return;
    }
  } else if (Status handed = ingestUpload(*s, *digest, stillValid); !handed) {
    Logf("lan multipart {}: {}", id, handed.error().message());
    removeQuietly(s->filePath);
    writeError(w, 500, "INGEST_FAILED", kMsgUploadIngestFailed);
    return;
  }
  success = true;
  protocol::RelayPushResponse r{
      .ok = true, .transfer_id = id, .mode = "lan", .bytes = s->totalSize};
  writeJSON(w, 200, protocol::ToJson(r));
}

}  // namespace murvane::lan
