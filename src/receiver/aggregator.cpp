#include "receiver/aggregator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "core/deferred.h"
#include "core/files.h"
#include "core/log.h"
#include "protocol/kinds.h"
#include "receiver/aggregator_internal.h"
#include "receiver/io_internal.h"
#include "receiver/messages.h"
#include "receiver/pipeline.h"

namespace murvane::receiver {

const Error ErrGroupChanged = Error::Sentinel(messages::kGroupChanged);
const Error ErrClosed = Error::Sentinel(messages::kClosed);

namespace {

constexpr auto kUpkeepInterval = std::chrono::hours(1);

// "Murvane-YYYYMMDD-HHMMSS.txt" in local time.
std::string TextFileName(WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "Murvane-%Y%m%d-%H%M%S.txt", &local);
  return buf;
}

}  // namespace

std::shared_ptr<Aggregator> NewAggregator(AggregatorOptions options) {
  std::shared_ptr<Aggregator> agg(new Aggregator(std::move(options)));
  agg->Start();
  return agg;
}

Aggregator::Aggregator(AggregatorOptions o)
    : cache_(o.cache),
      clip_(std::move(o.clip)),
      echoGuard_(o.echoGuard),
      getConfig_(o.getConfig ? std::move(o.getConfig) : [] { return config::Config{}; }),
      inactivityTimeout_(o.inactivityTimeout > Duration::zero() ? o.inactivityTimeout
                                                                : kDefaultInactivityTimeout),
      lanBatchGap_(o.lanBatchGap > Duration::zero() ? o.lanBatchGap : Duration::zero()),
      onDelivered_(std::move(o.onDelivered)),
      onPublished_(std::move(o.onPublished)),
      onDuplicate_(std::move(o.onDuplicate)),
      batchActive_(std::move(o.batchActive)),
      groupLock_(o.groupLock),
      clipboardForDelivery_(std::move(o.clipboardForDelivery)),
      clock_(o.clock != nullptr ? *o.clock : SystemClock()),
      executor_(o.executor != nullptr ? *o.executor : DefaultExecutor()),
      wg_(std::make_unique<WaitGroup>()) {}

Aggregator::~Aggregator() { Close(); }

void Aggregator::Start() {
  (void)cleanupCh_.Post();  // one pass right away
  upkeep_ = std::thread([this] { cleanupLoop(); });
}

void Aggregator::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    for (auto& [key, batch] : batches_) {
      if (batch->timer) {
        batch->timer->Stop();
        batch->timer.reset();
      }
    }
    batches_.clear();
  }
  stopCh_.Fire();
  wg_->CloseAndWait();
  if (upkeep_.joinable()) {
    upkeep_.join();
  }
}

void Aggregator::TriggerCleanup() { (void)cleanupCh_.Post(); }

void Aggregator::cleanupLoop() {
  auto tick = std::make_shared<WakeSlot>();
  auto arm = [&] { return clock_.AfterFunc(kUpkeepInterval, [tick] { (void)tick->Post(); }); };
  std::shared_ptr<Timer> ticker = arm();
  for (;;) {
    auto which = WaitAny({&stopCh_, &cleanupCh_, tick.get()});
    if (!which || *which == 0) {
      break;
    }
    if (*which == 2) {
      expireReceipts(clock_.Now());
      cleanupPass();
      ticker = arm();
      continue;
    }
    cleanupPass();
  }
  ticker->Stop();
}

void Aggregator::cleanupPass() {
  if (cache_ == nullptr) {
    return;
  }
  config::Config cfg = getConfig_();
  const int64_t days = cfg.CacheRetentionDays;
  const int64_t mb = cfg.CacheMaxMB;
  // Results are ignored: the next pass tries again.
  if (cache_->IsStaging()) {
    if (days > 0 && mb > 0) {
      (void)cache_->PruneStaging(days, mb, clock_.Now());
    }
  } else if (cfg.ReceiveDir.empty()) {
    (void)cache_->Cleanup(days, mb, clock_.Now());
  }
}

Result<config::Config> Aggregator::admit(protocol::TransferMeta& meta) {
  config::Config cfg = getConfig_();
  if (meta.GroupGeneration && *meta.GroupGeneration != cfg.GroupGeneration) {
    return Fail(ErrGroupChanged);
  }
  meta.GroupGeneration = cfg.GroupGeneration;
  if (meta.batch_total == 0) {
    meta.batch_total = 1;
  }
  if (meta.batch_index < 0 || meta.batch_index >= meta.batch_total) {
    return Fail(messages::kInvalidBatchIndex);
  }
  if (meta.batch_id.empty()) {
    meta.batch_id = fmt::format("b_{}", UnixNanos(clock_.Now()));
  }
  return cfg;
}

EndFunc Aggregator::BeginReceive(const protocol::TransferMeta& meta) {
  if (!meta.GroupGeneration) {
    return [] {};
  }
  batchKey key = KeyOf(meta);
  {
    std::lock_guard lock(mu_);
    active_[key]++;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [weak = weak_from_this(), key, ended] {
    if (ended->exchange(true)) {
      return;
    }
    auto self = weak.lock();
    if (!self) {
      return;
    }
    std::lock_guard lock(self->mu_);
    auto it = self->active_.find(key);
    if (it != self->active_.end() && --it->second <= 0) {
      self->active_.erase(it);
    }
  };
}

Result<File> Aggregator::CreateCacheFile(std::string_view, std::string_view) {
  return cache_->CreateTempFile("incoming-");
}

Result<File> Aggregator::CreateRelayTemp() { return cache_->CreateTempFile("relay-"); }

std::pair<Result<Aggregator::Staged>, int64_t> Aggregator::stage(Reader& body,
                                                                 int64_t expectedBytes) {
  auto file = CreateCacheFile("", "");
  if (!file) {
    return {Fail(file.error()), 0};
  }
  std::string path = file->path();
  Sha256Hasher hasher;
  // Reading the body, hashing it and writing it overlap; the pieces are the
  // 512 KiB blocks a buffered copy would write.
  CopyResult copied = PipelinedCopy(
      body, file->fd(), &hasher,
      {.pieceBytes = internal::kCopyBufferBytes, .pieces = 4, .expectedBytes = expectedBytes});
  Status closed = file->Close();
  std::optional<Error> err = copied.error;
  if (!err && !closed) {
    err = closed.error();
  }
  if (err) {
    ::unlink(path.c_str());
    return {Fail(*err), copied.bytes};
  }
  return {Staged{path, copied.bytes, hasher.Finish()}, copied.bytes};
}

bool Aggregator::hasReceipt(const protocol::TransferMeta& meta) {
  std::lock_guard lock(mu_);
  auto it = batches_.find(KeyOf(meta));
  return it != batches_.end() && it->second->seen.contains(meta.batch_index);
}

IngestResult Aggregator::Ingest(protocol::TransferMeta meta, Reader& body) {
  return ingestStream(std::move(meta), body, nullptr);
}

IngestResult Aggregator::IngestChecked(protocol::TransferMeta meta, Reader& body, CheckFunc check) {
  return ingestStream(std::move(meta), body, std::move(check));
}

IngestResult Aggregator::ingestStream(protocol::TransferMeta meta, Reader& body, CheckFunc check) {
  auto cfg = admit(meta);
  if (!cfg) {
    return {0, Fail(cfg.error())};
  }
  Deferred end(BeginReceive(meta));
  const bool is_text = meta.kind == protocol::kKindText;

  if (hasReceipt(meta)) {
    // A repeat costs no disk space: fingerprint it and let the commit decide.
    Sha256Hasher hasher;
    int64_t read = 0;
    auto st =
        internal::ReadLimited(body, is_text ? kMaxTextBytes : INT64_MAX - 1, nullptr, hasher, read);
    if (!st) {
      return {read, Fail(st.error())};
    }
    receivedItem item{std::move(meta), "", "", read, std::move(check), hasher.Finish(), false};
    return {read, commit(std::move(item))};
  }

  receivedItem item;
  item.meta = std::move(meta);
  item.check = std::move(check);
  int64_t read = 0;
  if (is_text) {
    Sha256Hasher hasher;
    std::string text;
    auto st = internal::ReadLimited(body, kMaxTextBytes, &text, hasher, read);
    if (!st) {
      return {read, Fail(Error::Wrap("read text payload", st.error()))};
    }
    if (read > kMaxTextBytes) {
      return {read, Fail(fmt::format("text payload exceeds {} bytes", kMaxTextBytes))};
    }
    item.digest = hasher.Finish();
    item.bytes = read;
    if (item.meta.batch_total > 1 || cfg->DisableClipboardWrite) {
      if (item.meta.batch_total == 1) {
        item.meta.filename = TextFileName(clock_.Now());
      } else if (item.meta.filename.empty()) {
        item.meta.filename = "clipboard.txt";
      }
      internal::StringReader text_reader(text);
      auto [staged, unused] = stage(text_reader, read);
      if (!staged) {
        return {read, Fail(staged.error())};
      }
      item.path = staged->path;
    }
    item.text = std::move(text);
  } else {
    auto [staged, count] = stage(body, item.meta.size);
    read = count;
    if (!staged) {
      return {read, Fail(staged.error())};
    }
    item.path = staged->path;
    item.bytes = staged->bytes;
    item.digest = staged->digest;
  }
  std::string staged_path = item.path;
  Status st = commit(std::move(item));
  if (!st && !staged_path.empty()) {
    ::unlink(staged_path.c_str());
  }
  return {read, std::move(st)};
}

Status Aggregator::IngestCachedFile(protocol::TransferMeta meta, const std::string& path,
                                    int64_t size) {
  if (auto cfg = admit(meta); !cfg) {
    return Fail(cfg.error());
  }
  Deferred end(BeginReceive(meta));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  FdReader reader(fd);
  Sha256Hasher hasher;
  int64_t read = 0;
  auto st = internal::ReadLimited(reader, INT64_MAX - 1, nullptr, hasher, read);
  ::close(fd);
  if (!st) {
    return Fail(Error::Wrap("read " + path, st.error()));
  }
  if (read != size) {
    return Fail(fmt::format(fmt::runtime(messages::kFileSizeMismatch), size));
  }
  receivedItem item{std::move(meta), path, "", size, nullptr, hasher.Finish(), false};
  return commit(std::move(item));
}

Status Aggregator::IngestRelayFile(protocol::TransferMeta meta, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != meta.size) {
    return Fail(fmt::format(fmt::runtime(messages::kRelayFileSizeMismatch), meta.size));
  }
  int64_t size = meta.size;
  return IngestCachedFile(std::move(meta), path, size);
}

Status Aggregator::IngestVerifiedFile(protocol::TransferMeta meta, const std::string& path,
                                      int64_t size, const Sha256Digest& digest, CheckFunc check) {
  return ingestFile(std::move(meta), path, size, digest, std::move(check), false);
}

Status Aggregator::IngestLANReceiptFile(protocol::TransferMeta meta, const std::string& path,
                                        int64_t size, const Sha256Digest& digest, CheckFunc check) {
  const bool lan = (meta.kind == protocol::kKindFile || meta.kind == protocol::kKindImage ||
                    meta.kind == protocol::kKindVideo) &&
                   meta.mode == "lan";
  return ingestFile(std::move(meta), path, size, digest, std::move(check), lan);
}

Status Aggregator::ingestFile(protocol::TransferMeta meta, const std::string& path, int64_t size,
                              const Sha256Digest& digest, CheckFunc check, bool lan_receipt) {
  if (auto cfg = admit(meta); !cfg) {
    return Fail(cfg.error());
  }
  // Not followed: a link handed over as a body is not a regular file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != size) {
    return Fail(fmt::format(fmt::runtime(messages::kFileSizeMismatch), size));
  }
  receivedItem item{std::move(meta), path, "", size, std::move(check), digest, lan_receipt};
  return commit(std::move(item));
}

}  // namespace murvane::receiver
