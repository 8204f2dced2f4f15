#include "lan/receipts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/deferred.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "lan/receipt_messages.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"
#include "receiver/pipeline.h"
#include "transfer/lan_control.h"

namespace murvane::lan {

namespace fs = std::filesystem;
using protocol::Headers;
using protocol::TransferMeta;

const Error errReceiptRevoked = Error::Sentinel("LAN receipt permission revoked");
const Error errReceiptMismatch = Error::Sentinel("LAN receipt payload mismatch");

namespace {

constexpr std::string_view kPushPath = "/api/v1/lan/push";
constexpr std::string_view kGapTaskPrefix = "gap:";

// The receipt headers, in their order on the wire.
constexpr std::string_view kReceiptHeaders[] = {
    protocol::kHeaderReceipt,    protocol::kHeaderSHA256,  protocol::kHeaderFromId,
    protocol::kHeaderToId,       protocol::kHeaderBatchId, protocol::kHeaderBatchIndex,
    protocol::kHeaderBatchTotal, protocol::kHeaderSize,
};

bool once(const Headers& h, std::string_view name) { return h.Values(name).size() == 1; }

bool hiddenPeer(const config::Config& cfg, const std::string& id) {
  return std::find(cfg.HiddenDeviceIDs.begin(), cfg.HiddenDeviceIDs.end(), id) !=
         cfg.HiddenDeviceIDs.end();
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

ReceiptAnswer jsonAnswer(int status, const Json& value) {
  return {status,
          {{"Content-Type", "application/json; charset=utf-8"}},
          WriteJson(value, {.indent = false, .final_newline = true})};
}

int64_t monoNanos(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Monotonic().time_since_epoch())
      .count();
}

}  // namespace

ReceiptAnswer errorAnswer(int status, std::string_view code, std::string_view text) {
  protocol::ErrorResponse e;
  e.code = std::string(code);
  e.error = std::string(text);
  return {status,
          {{"Content-Type", "application/json; charset=utf-8"}},
          WriteJson(protocol::ToJson(e), {.indent = false, .final_newline = true})};
}

bool validReceipt(const Headers& h, const config::Config& cfg, const TransferMeta& meta) {
  if (!once(h, "Authorization")) {
    return false;
  }
  for (auto name : kReceiptHeaders) {
    auto values = h.Values(name);
    if (values.size() != 1 || values[0].empty() || TrimSpace(values[0]) != values[0]) {
      return false;
    }
  }
  if (h.Value(protocol::kHeaderReceipt) != "1" ||
      !IsLowerHex(h.Value(protocol::kHeaderSHA256), 64) || !IsReceiptBatchID(meta.batch_id)) {
    return false;
  }
  if (meta.kind == "text") {
    return false;
  }
  if (meta.from_device_id == cfg.DeviceID || meta.to_device_id != cfg.DeviceID) {
    return false;
  }
  for (const auto* id : {&meta.from_device_id, &meta.to_device_id}) {
    if (id->size() > kMaxReceiptPeerBytes || !ValidUtf8(*id)) {
      return false;
    }
  }
  if (meta.from_device_id.find('\0') != std::string::npos) {
    return false;
  }
  return meta.size >= 0 && std::to_string(meta.size) == h.Value(protocol::kHeaderSize) &&
         std::to_string(meta.batch_total) == h.Value(protocol::kHeaderBatchTotal) &&
         std::to_string(meta.batch_index) == h.Value(protocol::kHeaderBatchIndex);
}

Status lanPermission(const config::Config& snapshot, const config::Config& fresh,
                     const std::string& from) {
  auto route = fresh.Routes.find(from);
  if (fresh.DeviceID != snapshot.DeviceID || fresh.Token != snapshot.Token ||
      fresh.GroupGeneration != snapshot.GroupGeneration ||
      fresh.ReceiptEpoch != snapshot.ReceiptEpoch ||
      config::WindowsPeerVersion(fresh, from) != config::WindowsPeerVersion(snapshot, from) ||
      hiddenPeer(fresh, from) || (route != fresh.Routes.end() && route->second.Conflict != 0) ||
      (config::Allowed(fresh, from) & config::ChannelLAN) == 0) {
    return Fail(errReceiptRevoked);
  }
  return Ok();
}

// ---------------------------------------------------------------- gaps' record

struct receiptBook::receiptGap {
  std::shared_ptr<lanReceipt> item;
  TransferMeta meta;
  transfer::Task task;
  std::atomic<int64_t> until{0};  // monotonic nanoseconds
  std::shared_ptr<Timer> timer;
  bool released = false;

  [[nodiscard]] bool live(const Clock& c) const { return monoNanos(c) < until.load(); }
  void renew(const Clock& c) {
    until.store(monoNanos(c) +
                std::chrono::duration_cast<std::chrono::nanoseconds>(kGapLife).count());
  }
};

// ---------------------------------------------------------------- the book

receiptBook::receiptBook(fs::path dir, BookHost host)
    : dir_(std::move(dir)), host_(std::move(host)), view_(dir_, *host_.clock) {}

receiptBook::~receiptBook() {
  for (auto& [id, g] : gaps_) {
    if (g->timer) {
      g->timer->Stop();
    }
  }
}

Result<std::shared_ptr<receiptBook>> receiptBook::Make(const std::string& dir, BookHost host) {
  if (TrimSpace(dir).empty()) {
    return Fail("missing LAN receipt directory");
  }
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) {
    return Fail(Error("absolute " + dir + ": " + ec.message()));
  }
  if (auto st = MkdirAll(abs, 0700); !st) {
    return Fail(st.error());
  }
  if (host.clock == nullptr) {
    host.clock = &SystemClock();
  }
  if (host.executor == nullptr) {
    host.executor = &DefaultExecutor();
  }
  std::shared_ptr<receiptBook> book(new receiptBook(abs, std::move(host)));
  if (auto st = SecureRandom(book->restartKey_); !st) {
    return Fail(st.error());
  }
  // Loaded before any request can reach the book, so none sees a half view.
  book->view_.Load([raw = book.get()](const std::string& path) { return raw->cancelled(path); });
  return book;
}

std::string receiptBook::cancelPath(const config::Config& cfg, const TransferMeta& meta) const {
  std::string name = CancelName(cfg, meta);
  return name.empty() ? std::string() : (dir_ / name).string();
}

std::shared_ptr<lanReceipt> receiptBook::item(const std::string& digest, const config::Config& cfg,
                                              const TransferMeta& meta) {
  auto r = std::make_shared<lanReceipt>();
  std::string name = ReceiptName(cfg, meta);
  r->book_ = shared_from_this();
  r->path_ = (dir_ / name).string();
  r->fingerprint_ = ReceiptFingerprint(name, meta.batch_total, meta.size, digest);
  r->digest_ = digest;
  r->cancelPath_ = cancelPath(cfg, meta);
  r->group_ = GroupDigest(cfg);
  r->epoch_ = cfg.ReceiptEpoch;
  r->generation_ = cfg.GroupGeneration;
  r->from_ = meta.from_device_id;
  r->to_ = meta.to_device_id;
  r->version_ = config::WindowsPeerVersion(cfg, meta.from_device_id);
  return r;
}

int receiptBook::activeCount(const std::string& path) const {
  auto it = active_.find(path);
  return it == active_.end() ? 0 : it->second.count;
}

void receiptBook::endBatch(const TransferMeta& last) {
  if (auto* ender = dynamic_cast<receiver::LANReceiptBatchEnder*>(host_.ingestor)) {
    ender->EndLANReceiptBatch(last);
  }
}

// ---------------------------------------------------------------- cancel records

Result<uint64_t> receiptBook::cancelled(const std::string& path) {
  if (path.empty()) {
    return uint64_t{0};
  }
  std::lock_guard<std::mutex> lock(cancelMu_);
  if (cancelFailed_.count(path) != 0) {
    return Fail(errCancelUnconfirmed);
  }
  return readBatchRecord(path, kCancelPrefix);
}

std::optional<ReceiptAnswer> receiptBook::rejectCancelled(const std::string& path) {
  auto n = cancelled(path);
  if (!n) {
    return errorAnswer(500, "CANCEL_UNCONFIRMED", kMsgCancelUnconfirmed);
  }
  if (*n != 0) {
    return errorAnswer(409, "BATCH_CANCELLED");
  }
  return std::nullopt;
}

bool receiptBook::describeCancellation(const lanReceipt& r, int64_t total, Json& reply,
                                       bool* unconfirmed) {
  auto n = cancelled(r.cancelPath_);
  if (unconfirmed != nullptr) {
    *unconfirmed = !n.has_value();
  }
  if (!n) {
    reply["gap_cancel_unconfirmed"] = true;
    return true;
  }
  if (*n == static_cast<uint64_t>(total)) {
    reply["gap_cancelled"] = true;
  }
  return *n != 0;
}

Status lanReceipt::saveCancel(const std::string& path, int64_t total) {
  auto& book = *book_;
  bool saved = false;
  {
    std::lock_guard<std::mutex> lock(book.cancelMu_);
    auto existing = readBatchRecord(path, kCancelPrefix);
    if (!path.empty() && existing && *existing == static_cast<uint64_t>(total)) {
      saved = true;
    } else if (!path.empty() && total >= 2 &&
               writeBatchRecord(path, kCancelPrefix, static_cast<uint64_t>(total))) {
      saved = true;
    }
    if (saved) {
      book.cancelFailed_.erase(path);
    } else if (book.cancelFailed_.insert(path).second) {
      // Logged when the batch becomes unconfirmed, not on every retry.
      Logf("{}", kMsgCancelNotSaved);
    }
  }
  if (view_) {
    view_->stop.store(saved ? 1 : -1);
  }
  if (!saved) {
    return Fail(errCancelUnconfirmed);
  }
  return Ok();
}

void fileAdmission::release() {
  if (book == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(book->gapMu_);
  releaseLocked();
}

void fileAdmission::releaseLocked() {
  if (book == nullptr || path.empty()) {
    return;
  }
  auto it = book->active_.find(path);
  if (it != book->active_.end()) {
    if (it->second.count <= 1) {
      book->active_.erase(it);
    } else {
      it->second.count--;
    }
  }
  path.clear();
}

transfer::Task lanReceipt::batchTask(const TransferMeta& meta) {
  if (!exclusive_) {
    return {};
  }
  std::weak_ptr<lanReceipt> weak = weak_from_this();
  const int64_t total = meta.batch_total;
  task_ = book_->host_.registry->IncomingLANBatch(
      [weak]() -> Status {
        auto self = weak.lock();
        return self ? self->check() : Status(Fail(errReceiptRevoked));
      },
      [weak, total]() -> Status {
        auto self = weak.lock();
        if (!self) {
          return Fail(errCancelUnconfirmed);
        }
        self->cancelRequested_.store(true);
        return self->saveCancel(self->cancelPath_, total);
      },
      meta);
  return task_;
}

void lanReceipt::releaseFile() {
  if (released_.exchange(true)) {
    return;
  }
  if (cancelRequested_.load() && lastPublished_) {
    book_->endBatch(*lastPublished_);
  }
  if (admission_) {
    admission_->release();
  }
}

// ---------------------------------------------------------------- route check and delivery

Status lanReceipt::checkRoute() const {
  config::Config cfg = book_->host_.getConfig();
  if (cfg.GroupGeneration != generation_ || cfg.ReceiptEpoch != epoch_ ||
      !ConstantTimeEquals(std::span<const uint8_t>(GroupDigest(cfg)),
                          std::span<const uint8_t>(group_)) ||
      cfg.DeviceID != to_ || config::WindowsPeerVersion(cfg, from_) != version_ || from_.empty() ||
      hiddenPeer(cfg, from_)) {
    return Fail(errReceiptRevoked);
  }
  auto route = cfg.Routes.find(from_);
  if (route != cfg.Routes.end() && route->second.Conflict != 0) {
    return Fail(errReceiptRevoked);
  }
  if ((config::Allowed(cfg, from_) & config::ChannelLAN) == 0) {
    return Fail(errReceiptRevoked);
  }
  return Ok();
}

Status lanReceipt::check() const {
  if (book_->exiting()) {
    return Fail(errReceiptRevoked);
  }
  return checkRoute();
}

Status lanReceipt::push(const TransferMeta& meta, receiver::Reader& body,
                        const receiver::CheckFunc& stillValid) {
  auto* ingestor = book_->host_.ingestor;
  receiver::EndFunc end;
  if (auto* tracker = dynamic_cast<receiver::ReceiveTracker*>(ingestor)) {
    end = tracker->BeginReceive(meta);
  }
  Deferred endReceive([&end] {
    if (end) {
      end();
    }
  });

  receiver::File file;
  if (auto* cached = dynamic_cast<receiver::CachedFileIngestor*>(ingestor)) {
    auto made = cached->CreateCacheFile(meta.batch_id, meta.filename);
    if (!made) {
      return Fail(made.error());
    }
    file = std::move(*made);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "murvane-lan-XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      return Fail(PathError("create", tmpl, errno));
    }
    file = receiver::File(fd, tmpl);
  }
  const std::string staged = file.path();

  // The body goes into the file and the hasher at the same time, through a
  // small ring of copy buffers: the read (and its decryption), the digest
  // and the write overlap.
  Sha256Hasher hasher;
  receiver::CopyResult result = receiver::PipelinedCopy(
      body, file.fd(), &hasher, {.pieceBytes = kPushCopyBuffer, .pieces = kPushCopyPieces});
  const int64_t copied = result.bytes;
  std::optional<Error> copyErr = result.error;
  Status closed = file.Close();
  if (copyErr || !closed) {
    ::unlink(staged.c_str());
    return Fail(copyErr ? *copyErr : closed.error());
  }
  if (copied != meta.size) {
    ::unlink(staged.c_str());
    return Fail(errReceiptMismatch);
  }
  return publish(meta, staged, hasher.Finish(), stillValid);
}

Status lanReceipt::publish(const TransferMeta& meta, const std::string& path,
                           const Sha256Digest& digest, const receiver::CheckFunc& stillValid) {
  Deferred removeStaged([&path] { ::unlink(path.c_str()); });
  if (HexEncode(std::span<const uint8_t>(digest)) != digest_) {
    return Fail(errReceiptMismatch);
  }
  if (stillValid) {
    if (auto st = stillValid(); !st) {
      return st;
    }
  }
  if (auto st = check(); !st) {
    return st;
  }
  auto self = shared_from_this();
  receiver::CheckFunc commitCheck = [self, stillValid]() -> Status {
    if (stillValid) {
      if (auto st = stillValid(); !st) {
        return st;
      }
    }
    return self->check();
  };
  auto* ingestor = book_->host_.ingestor;
  if (auto* lan = dynamic_cast<receiver::LANReceiptIngestor*>(ingestor)) {
    if (auto st = lan->IngestLANReceiptFile(meta, path, meta.size, digest, commitCheck); !st) {
      return st;
    }
  } else if (auto* verified = dynamic_cast<receiver::VerifiedFileIngestor*>(ingestor)) {
    if (auto st = verified->IngestVerifiedFile(meta, path, meta.size, digest, commitCheck); !st) {
      return st;
    }
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Fail(PathError("open", path, errno));
    }
    receiver::FdReader reader(fd);
    auto taken = ingestor->Ingest(meta, reader);
    ::close(fd);
    if (!taken.status) {
      return taken.status;
    }
    if (taken.bytes != meta.size) {
      return Fail(errReceiptMismatch);
    }
  }
  if (!exclusive_) {
    return confirm();
  }
  lastPublished_ = meta;
  std::lock_guard<std::mutex> lock(book_->gapMu_);
  if (auto st = confirm(); !st) {
    return st;
  }
  if (task_) {
    task_.Finish(true);
    if (cancelRequested_.load()) {
      return Ok();
    }
  }
  if (!nextGap_.empty()) {
    openGap(meta);
  }
  return Ok();
}

Status lanReceipt::confirm() {
  std::string record =
      std::string(exclusive_ ? kReceiptStateDeliveredGap : kReceiptStateDelivered) + fingerprint_;
  std::unique_lock<std::shared_mutex> lock(book_->mu_);
  if (auto st = ReplaceReceipt(path_, record); !st) {
    return st;
  }
  if (view_) {
    view_->saved.fetch_add(1);
  }
  return Ok();
}

// ---------------------------------------------------------------- admission

AdmitResult receiptBook::begin(const ReceiptRequest& req, const config::Config& cfg,
                               TransferMeta meta) {
  const Headers& h = req.headers;
  AdmitResult out;
  auto refuse = [&out](ReceiptAnswer a) {
    out.answer = std::move(a);
    return std::move(out);
  };
  const bool receiptBacked = h.Has(protocol::kHeaderReceipt) || h.Has(protocol::kHeaderSHA256);
  if (receiptBacked) {
    if (!validReceipt(h, cfg, meta)) {
      return refuse(errorAnswer(400, "INVALID_HEADERS"));
    }
    if (req.path == kPushPath && req.contentLength && *req.contentLength != meta.size) {
      return refuse(errorAnswer(400, "INVALID_HEADERS"));
    }
  }

  std::lock_guard<std::mutex> lock(gapMu_);
  if (closed_ || exiting()) {
    return refuse(errorAnswer(409, "ROUTE_DISABLED"));
  }
  if (!receiptBacked) {
    meta.to_device_id = cfg.DeviceID;
  }
  const std::string cp = cancelPath(cfg, meta);
  if (auto rejected = rejectCancelled(cp)) {
    return refuse(std::move(*rejected));
  }
  uint64_t negotiated = 0;
  if (!cp.empty()) {
    auto n = readBatchRecord(batchRecord(cp), kNegotiatedPrefix);
    if (!n) {
      return refuse(errorAnswer(500, "DELIVERY_UNCONFIRMED"));
    }
    negotiated = *n;
  }
  if (auto it = active_.find(cp); !cp.empty() && it != active_.end() && it->second.exclusive) {
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }
  const bool restart = h.Has(protocol::kHeaderRestartAfter);
  if (restart && (!receiptBacked || negotiated == 0)) {
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }
  if (negotiated != 0 &&
      (!receiptBacked || negotiated != static_cast<uint64_t>(meta.batch_total) ||
       meta.batch_index == 0 || (!restart && h.Value(protocol::kHeaderPreviousGap).empty()))) {
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }

  if (!receiptBacked) {
    if (!legacyAllowed(h, cfg, meta)) {
      return refuse(errorAnswer(409, "GAP_CONFLICT"));
    }
    if (IsReceiptBatchID(meta.batch_id) && !noClaim(dir_ / ReceiptName(cfg, meta))) {
      return refuse(errorAnswer(409, "RECEIPT_CONFLICT"));
    }
    out.admitted = true;
    if (!cp.empty()) {
      active_[cp].count++;
      auto adm = std::make_shared<fileAdmission>(fileAdmission{this, cp});
      out.release = [adm, keep = shared_from_this()] { adm->release(); };
    }
    return out;
  }

  auto r = item(h.Value(protocol::kHeaderSHA256), cfg, meta);
  if (!r->check()) {
    return refuse(errorAnswer(409, "ROUTE_DISABLED"));
  }
  if (!r->admitGap(h, cfg, meta)) {
    if (auto rejected = rejectCancelled(cp)) {
      return refuse(std::move(*rejected));
    }
    return refuse(errorAnswer(409, "GAP_CONFLICT"));
  }
  const bool gapMode = restart || !h.Value(protocol::kHeaderGapId).empty() ||
                       !h.Value(protocol::kHeaderPreviousGap).empty();
  const int before = activeCount(cp);
  if (gapMode && negotiated == 0 && before == 0) {
    if (meta.batch_index != 0 || !noClaim(r->path_)) {
      return refuse(errorAnswer(409, "RECEIPT_CONFLICT"));
    }
    if (!writeBatchRecord(batchRecord(cp), kNegotiatedPrefix,
                          static_cast<uint64_t>(meta.batch_total))) {
      return refuse(errorAnswer(500, "DELIVERY_UNCONFIRMED"));
    }
  }
  auto made = CreatePendingReceipt(r->path_, std::string(kReceiptStatePending) + r->fingerprint_);
  if (made.result == PendingResult::kExists) {
    return refuse(errorAnswer(409, "RECEIPT_CONFLICT"));
  }
  if (made.result != PendingResult::kCreated) {
    Logf("lan receipt: create pending receipt: {}", made.error ? made.error->message() : "");
    return refuse(errorAnswer(500, "DELIVERY_UNCONFIRMED"));
  }
  r->view_ = view_.Claim(cp, receivePeer(r->from_, cfg), meta.batch_total,
                         fs::path(r->path_).filename().string(), r->fingerprint_);
  auto& counter = active_[cp];
  counter.count = before + 1;
  if (gapMode && before == 0) {
    counter.exclusive = true;
  }
  r->exclusive_ = counter.exclusive;
  r->admission_ = std::make_shared<fileAdmission>(fileAdmission{this, cp});
  out.entry = r;
  out.release = [r] { r->releaseFile(); };
  out.admitted = true;
  return out;
}

// ---------------------------------------------------------------- gaps

std::shared_ptr<receiptBook::receiptGap> receiptBook::sameBatchGap(const config::Config& cfg,
                                                                   const TransferMeta& meta) {
  for (auto& [id, g] : gaps_) {
    const lanReceipt& it = *g->item;
    if (it.generation_ == cfg.GroupGeneration && it.epoch_ == cfg.ReceiptEpoch &&
        it.to_ == cfg.DeviceID && it.from_ == meta.from_device_id &&
        g->meta.batch_id == meta.batch_id) {
      return g;
    }
  }
  return nullptr;
}

bool receiptBook::legacyAllowed(const Headers& h, const config::Config& cfg,
                                const TransferMeta& meta) {
  return !h.Has(protocol::kHeaderRestartAfter) && !h.Has(protocol::kHeaderGapId) &&
         !h.Has(protocol::kHeaderPreviousGap) && sameBatchGap(cfg, meta) == nullptr;
}

bool lanReceipt::admitGap(const Headers& h, const config::Config& cfg, const TransferMeta& meta) {
  auto& book = *book_;
  const bool restart = h.Has(protocol::kHeaderRestartAfter);
  if (restart && (h.Has(protocol::kHeaderPreviousGap) || meta.batch_index == 0)) {
    return false;
  }
  const std::string_view prevName =
      restart ? protocol::kHeaderRestartAfter : protocol::kHeaderPreviousGap;
  const bool hasPrev = h.Has(prevName);
  const bool hasGap = h.Has(protocol::kHeaderGapId);
  if (!hasPrev && !hasGap) {
    return book.legacyAllowed(h, cfg, meta);
  }
  const std::string prev = h.Value(prevName);
  const std::string gapID = h.Value(protocol::kHeaderGapId);
  if (meta.batch_total <= 1 || (hasPrev && hasGap && prev == gapID)) {
    return false;
  }
  auto required = [&h](std::string_view name, bool needed) {
    if (!needed) {
      return !h.Has(name);
    }
    return once(h, name) && IsGapID(h.Value(name));
  };
  if (!required(prevName, meta.batch_index > 0) ||
      !required(protocol::kHeaderGapId, meta.batch_index < meta.batch_total - 1)) {
    return false;
  }
  auto found = book.sameBatchGap(cfg, meta);
  if (book.exiting() || !checkRoute() || (hasGap && book.gaps_.count(gapID) != 0)) {
    return false;
  }
  if (restart) {
    if (found || !verifyRestart(prev, cfg, meta)) {
      return false;
    }
  } else if (hasPrev) {
    auto named = book.gaps_.find(prev);
    if (!found || named == book.gaps_.end() || named->second != found ||
        meta.batch_index != found->meta.batch_index + 1 ||
        meta.batch_total != found->meta.batch_total || !found->live(*book.host_.clock) ||
        !found->task.CloseLANGap(true)) {
      return false;
    }
    if (found->timer) {
      found->timer->Stop();
    }
    lastPublished_ = found->meta;
    book.gaps_.erase(named);
  } else if (found) {
    return false;
  }
  nextGap_ = hasGap ? gapID : std::string();
  return true;
}

void lanReceipt::openGap(const TransferMeta& meta) {
  auto& book = *book_;
  if (book.closed_ || book.exiting() || !checkRoute() || book.gaps_.count(nextGap_) != 0 ||
      !exclusive_ || book.sameBatchGap(book.host_.getConfig(), meta) != nullptr) {
    return;
  }
  auto g = std::make_shared<receiptBook::receiptGap>();
  g->item = shared_from_this();
  g->meta = meta;
  g->renew(*book.host_.clock);
  std::weak_ptr<receiptBook::receiptGap> weakGap = g;
  std::weak_ptr<lanReceipt> weakSelf = weak_from_this();
  const int64_t total = meta.batch_total;
  g->task = book.host_.registry->NewLANGap(
      nextGap_,
      [weakGap]() -> Status {
        auto gap = weakGap.lock();
        if (!gap || !gap->live(*gap->item->book_->host_.clock) || gap->item->book_->exiting()) {
          return Fail(errReceiptRevoked);
        }
        return gap->item->checkRoute();
      },
      [weakSelf, total]() -> Status {
        auto self = weakSelf.lock();
        if (!self) {
          return Fail(errCancelUnconfirmed);
        }
        return self->saveCancel(self->cancelPath_, total);
      },
      meta);
  if (!g->task) {
    return;
  }
  // From now on the gap holds the batch instead of this item.
  if (admission_) {
    admission_->releaseLocked();
  }
  book.gaps_[nextGap_] = g;
  book.armGap(nextGap_, g);
}

void receiptBook::armGap(const std::string& id, const std::shared_ptr<receiptGap>& g) {
  std::weak_ptr<receiptBook> weakBook = weak_from_this();
  std::weak_ptr<receiptGap> weakGap = g;
  Executor* executor = host_.executor;
  g->timer = host_.clock->AfterFunc(kGapTick, [weakBook, weakGap, id, executor] {
    // Timer callbacks only hand work on; the tick takes the gap lock.
    executor->Go([weakBook, weakGap, id] {
      auto book = weakBook.lock();
      auto gap = weakGap.lock();
      if (book && gap) {
        book->gapTick(id, gap);
      }
    });
  });
}

void receiptBook::gapTick(const std::string& id, const std::shared_ptr<receiptGap>& g) {
  std::lock_guard<std::mutex> lock(gapMu_);
  auto it = gaps_.find(id);
  if (it == gaps_.end() || it->second != g) {
    return;
  }
  if (!g->live(*host_.clock) || exiting() || !g->item->checkRoute()) {
    closeGap(g, true);
    return;
  }
  if (g->task.State() == transfer::kCancelled) {
    closeGap(g, false);
  }
  armGap(id, g);
}

void receiptBook::closeGap(const std::shared_ptr<receiptGap>& g, bool remove) {
  if (remove) {
    if (g->timer) {
      g->timer->Stop();
    }
    auto it = gaps_.find(g->item->nextGap_);
    if (it != gaps_.end() && it->second == g) {
      gaps_.erase(it);
    }
    (void)g->task.CloseLANGap(false);
  }
  if (!g->released) {
    g->released = true;
    endBatch(g->meta);
  }
}

void receiptBook::shutdownGaps() {
  std::lock_guard<std::mutex> lock(gapMu_);
  closed_ = true;
  auto open = gaps_;
  for (auto& [id, g] : open) {
    closeGap(g, true);
  }
}

size_t receiptBook::OpenGapsForTesting() {
  std::lock_guard<std::mutex> lock(gapMu_);
  return gaps_.size();
}

ReceiptAnswer receiptBook::controlGap(const ReceiptRequest& req, const config::Config& cfg) {
  const Headers& h = req.headers;
  const std::string taskHeader = h.Value(protocol::kHeaderTask);
  if (!taskHeader.starts_with(kGapTaskPrefix) ||
      !IsGapID(std::string_view(taskHeader).substr(kGapTaskPrefix.size())) ||
      !once(h, "Authorization") || h.Value(protocol::kHeaderToId) != cfg.DeviceID) {
    return {400, {}, ""};
  }
  const std::string id = taskHeader.substr(kGapTaskPrefix.size());
  const bool gapEnd = h.Has(protocol::kHeaderGapEnd);
  const std::string state = h.Value(protocol::kHeaderState);
  if (gapEnd) {
    auto values = h.Values(protocol::kHeaderGapEnd);
    if (values.size() != 1 || values[0] != "1" || state == transfer::kPaused ||
        h.Has(protocol::kHeaderResumeId)) {
      return {400, {}, ""};
    }
  }
  std::pair<OrderedJson, int> polled;
  {
    std::lock_guard<std::mutex> lock(gapMu_);
    auto it = gaps_.find(id);
    if (it == gaps_.end() || it->second->item->from_ != h.Value(protocol::kHeaderFromId) ||
        it->second->item->to_ != cfg.DeviceID) {
      return {404, {}, ""};
    }
    auto g = it->second;
    if (!g->live(*host_.clock) || exiting() || !g->item->checkRoute()) {
      closeGap(g, true);
      return {409, {}, ""};
    }
    if (!cancelled(g->item->cancelPath_) && !(gapEnd && state == transfer::kCancelled)) {
      return errorAnswer(500, "CANCEL_UNCONFIRMED", kMsgCancelUnconfirmed);
    }
    transfer::ControlRequest control{
        .method = req.method,
        .path = req.path,
        .headers = req.headers,
        .contentLength = req.transferEncoding ? std::optional<int64_t>(-1) : req.contentLength,
        .ctx = req.ctx,
    };
    polled = g->task.PollLANGap(control, gapEnd);
    if (polled.second == 200) {
      if (g->task.State() == transfer::kCancelled) {
        closeGap(g, false);
      } else if (gapEnd) {
        closeGap(g, true);
      } else {
        g->renew(*host_.clock);
        if (auto* holder = dynamic_cast<receiver::LANReceiptBatchHolder*>(host_.ingestor)) {
          holder->HoldLANReceiptBatch(g->meta);
        }
      }
    }
  }
  if (polled.second == 200) {
    return {200,
            {{"Content-Type", "application/json; charset=utf-8"}},
            WriteJson(polled.first, {.indent = false, .final_newline = true})};
  }
  if (polled.second == 500) {
    return errorAnswer(500, "CANCEL_UNCONFIRMED", kMsgCancelUnconfirmed);
  }
  return {polled.second, {}, ""};
}

void receiptBook::describeGap(lanReceipt& r, bool deliveredGap, Json& reply,
                              const config::Config& cfg, const TransferMeta& meta) {
  std::lock_guard<std::mutex> lock(gapMu_);
  bool unconfirmed = false;
  bool stopped = describeCancellation(r, meta.batch_total, reply, &unconfirmed);
  if (unconfirmed) {
    return;
  }
  for (auto& [id, g] : gaps_) {
    if (g->item->fingerprint_ == r.fingerprint_ && !exiting() && g->item->checkRoute() &&
        g->live(*host_.clock)) {
      reply["gap_id"] = id;
      if (!stopped) {
        reply["gap_cancelled"] = false;
      }
      return;
    }
  }
  if (deliveredGap && !stopped) {
    r.offerRestart(reply, cfg, meta);
  }
}

// ---------------------------------------------------------------- restart ids

void lanReceipt::offerRestart(Json& reply, const config::Config& cfg, const TransferMeta& meta) {
  auto& book = *book_;
  if (book.closed_ || book.exiting() || !checkRoute()) {
    return;
  }
  if (meta.batch_index >= meta.batch_total - 1 || book.activeCount(cancelPath_) != 0) {
    return;
  }
  if (book.sameBatchGap(cfg, meta) != nullptr) {
    return;
  }
  auto n = readBatchRecord(batchRecord(cancelPath_), kNegotiatedPrefix);
  if (!n || *n != static_cast<uint64_t>(meta.batch_total)) {
    return;
  }
  TransferMeta next = meta;
  next.batch_index++;
  if (!noClaim(book.dir_ / ReceiptName(cfg, next))) {
    return;
  }
  reply["restart_id"] = restartID(book.restartKey_, fingerprint_, cfg, meta);
}

bool lanReceipt::verifyRestart(const std::string& value, const config::Config& cfg,
                               const TransferMeta& meta) {
  auto& book = *book_;
  if (meta.batch_index <= 0 || book.activeCount(cancelPath_) != 0 || !noClaim(path_)) {
    return false;
  }
  TransferMeta prev = meta;
  prev.batch_index--;
  Result<std::string> content;
  {
    std::shared_lock<std::shared_mutex> lock(book.mu_);
    content = ReadReceipt(book.dir_ / ReceiptName(cfg, prev));
  }
  if (!content || !content->starts_with(kReceiptStateDeliveredGap)) {
    return false;
  }
  std::string recorded = content->substr(kReceiptStateDeliveredGap.size());
  if (!IsLowerHex(recorded, 64) || book.exiting() || !checkRoute()) {
    return false;
  }
  std::string want = restartID(book.restartKey_, recorded, book.host_.getConfig(), prev);
  return ConstantTimeEquals(value, want);
}

// ---------------------------------------------------------------- lookup

ReceiptAnswer receiptBook::lookup(const ReceiptRequest& req, const std::string& id) {
  auto answer = [&]() -> ReceiptAnswer {
    if (req.method != (id.empty() ? "GET" : "POST")) {
      return errorAnswer(405, "METHOD_NOT_ALLOWED");
    }
    auto cfg = host_.authenticate ? host_.authenticate(req) : std::nullopt;
    if (!cfg) {
      return errorAnswer(401, "UNAUTHORIZED");
    }
    const Headers& h = req.headers;
    auto parsed = protocol::ParseTransferMetaFromHeaders(h, "lan", *host_.clock);
    std::set<std::string> murvaneNames;
    for (const auto& f : h.fields()) {
      std::string lower = lowerAscii(f.name);
      if (lower.starts_with("x-murvane-")) {
        murvaneNames.insert(lower);
      }
    }
    if (!parsed || !validReceipt(h, *cfg, *parsed) || req.contentLength.value_or(0) != 0 ||
        req.transferEncoding || !req.query.empty() ||
        murvaneNames.size() != std::size(kReceiptHeaders)) {
      return errorAnswer(400, "INVALID_HEADERS");
    }
    const TransferMeta& meta = *parsed;
    const std::string digest = h.Value(protocol::kHeaderSHA256);
    auto r = item(digest, *cfg, meta);
    if (!r->checkRoute()) {
      return errorAnswer(409, "ROUTE_DISABLED");
    }
    Result<std::string> content;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      content = ReadReceipt(r->path_);
    }
    if (!content) {
      return errorAnswer(500, "DELIVERY_UNCONFIRMED");
    }
    if (!r->checkRoute()) {
      return errorAnswer(409, "ROUTE_DISABLED");
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["from_id"] = meta.from_device_id;
    reply["to_id"] = meta.to_device_id;
    reply["batch_id"] = meta.batch_id;
    reply["batch_index"] = meta.batch_index;
    reply["batch_total"] = meta.batch_total;
    reply["bytes"] = meta.size;
    reply["sha256"] = digest;
    const std::string pending = std::string(kReceiptStatePending) + r->fingerprint_;
    if (*content == pending) {
      bool stopped = describeCancellation(*r, meta.batch_total, reply);
      if (!stopped && host_.partial && host_.partial(req.ctx, id, *r, reply)) {
        return jsonAnswer(200, reply);
      }
      if (stopped && id.empty()) {
        reply["state"] = "unknown";
        return jsonAnswer(200, reply);
      }
    }
    if (!id.empty()) {
      return errorAnswer(409, "DELIVERY_UNCONFIRMED");
    }
    const bool deliveredGap = *content == std::string(kReceiptStateDeliveredGap) + r->fingerprint_;
    if (deliveredGap || *content == std::string(kReceiptStateDelivered) + r->fingerprint_) {
      reply["state"] = "delivered";
      describeGap(*r, deliveredGap, reply, *cfg, meta);
      return jsonAnswer(200, reply);
    }
    if (content->empty() || *content == pending) {
      Json short_reply = Json::object();
      short_reply["ok"] = true;
      short_reply["state"] = "unknown";
      return jsonAnswer(200, short_reply);
    }
    return errorAnswer(409, "RECEIPT_CONFLICT");
  }();
  answer.headers.Set("Cache-Control", "no-store");
  return answer;
}

// ---------------------------------------------------------------- receive cards

ReceiveView::Busy receiptBook::busyLocked() {
  std::set<std::string> held;
  for (auto& [id, g] : gaps_) {
    if (g->live(*host_.clock) && !g->released) {
      held.insert(receiveBatchID(g->item->cancelPath_));
    }
  }
  return {
      .admitted =
          [this](const std::string& batch) {
            return activeCount((dir_ / (std::string(kCancelFilePrefix) + batch)).string()) != 0;
          },
      .gapHeld = [held](const std::string& batch) { return held.count(batch) != 0; },
  };
}

std::vector<ReceiveCard> receiptBook::ReceiveCards() {
  std::lock_guard<std::mutex> lock(gapMu_);
  return view_.Cards(host_.getConfig(), busyLocked(), nullptr);
}

Status receiptBook::DismissReceiveCards(const std::vector<ReceiveCard>& cards, bool one) {
  std::lock_guard<std::mutex> lock(gapMu_);
  return view_.Dismiss(cards, one, host_.getConfig(), busyLocked(), closed_ || exiting());
}

}  // namespace murvane::lan
