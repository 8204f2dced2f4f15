// Aggregator: the one sink for every item another device sends to this PC.
//
// Each ingest operation admits the item against the current device group,
// stages and fingerprints its body (512 KiB blocks, SHA-256 in the same
// pass; only texts are held in memory, up to 16 MiB), recognises repeats
// without writing them, moves file bodies into the receive folder and
// collects the items of a batch. A complete batch is delivered at once; a
// quiet one after the inactivity timeout (LAN receipt batches after the
// longer LAN gap) with what has arrived. Delivery writes the clipboard
// through the echo guard and raises onDelivered. An hourly upkeep forgets
// day-old batch records and prunes the staging area.
//
//   auto agg = receiver::NewAggregator({.cache = staging.get(), .clip = clip, ...});
//   store.OnChange([agg](config::Config c) { agg->GroupChanged(c); });
//   auto taken = agg->Ingest(meta, body);  ...  agg->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "config/rw_lock.h"
#include "core/clock.h"
#include "core/executor.h"
#include "core/signals.h"
#include "receiver/cache_manager.h"
#include "receiver/delivery.h"
#include "receiver/ingestor.h"

namespace murvane::receiver {

// "接收期间设备组已变更": the one error of an item whose group changed.
extern const Error ErrGroupChanged;
// "接收器已关闭".
extern const Error ErrClosed;

inline constexpr Duration kDefaultInactivityTimeout = std::chrono::seconds(15);
inline constexpr Duration kAppLANBatchGap = std::chrono::seconds(120);
inline constexpr int64_t kMaxTextBytes = 16'777'216;

struct AggregatorOptions {
  CacheManager* cache = nullptr;                // required; outlives the aggregator
  std::shared_ptr<clipboard::Writer> clip{};    // default writer for deliveries
  clipboard::EchoGuard* echoGuard = nullptr;    // told about every clipboard write
  std::function<config::Config()> getConfig{};  // required
  Duration inactivityTimeout{0};                // 15 s when zero or less
  Duration lanBatchGap{0};                      // zero switches holding off
  std::function<void(const DeliveryEvent&)> onDelivered{};
  std::function<void(const protocol::TransferMeta&, const std::string& path,
                     const std::string& text)>
      onPublished{};
  std::function<void(const protocol::TransferMeta&)> onDuplicate{};
  std::function<bool(const std::string& peer, const std::string& batch)> batchActive{};
  config::RwLock* groupLock = nullptr;  // taken shared around commits and deliveries
  std::function<std::shared_ptr<clipboard::Writer>(const DeliveryEvent&)> clipboardForDelivery{};
  Clock* clock = nullptr;        // SystemClock() when null
  Executor* executor = nullptr;  // DefaultExecutor() when null; runs timed deliveries
};

struct receivedItem;
struct pendingBatch;

// Identifies a batch: the group generation of admission, the sender, the id.
struct batchKey {
  uint64_t generation = 0;
  std::string peer;
  std::string batch;
  friend bool operator<(const batchKey& a, const batchKey& b) {
    return std::tie(a.generation, a.peer, a.batch) < std::tie(b.generation, b.peer, b.batch);
  }
};

class Aggregator final : public TransferIngestor,
                         public CheckedIngestor,
                         public CachedFileIngestor,
                         public VerifiedFileIngestor,
                         public LANReceiptIngestor,
                         public RelayFileIngestor,
                         public ReceiveTracker,
                         public LANReceiptBatchHolder,
                         public LANReceiptBatchEnder,
                         public std::enable_shared_from_this<Aggregator> {
 public:
  ~Aggregator() override;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  IngestResult Ingest(protocol::TransferMeta meta, Reader& body) override;
  IngestResult IngestChecked(protocol::TransferMeta meta, Reader& body, CheckFunc check) override;
  [[nodiscard]] Result<File> CreateCacheFile(std::string_view batch_id,
                                             std::string_view filename) override;
  [[nodiscard]] Status IngestCachedFile(protocol::TransferMeta meta, const std::string& path,
                                        int64_t size) override;
  [[nodiscard]] Status IngestVerifiedFile(protocol::TransferMeta meta, const std::string& path,
                                          int64_t size, const Sha256Digest& digest,
                                          CheckFunc check) override;
  [[nodiscard]] Status IngestLANReceiptFile(protocol::TransferMeta meta, const std::string& path,
                                            int64_t size, const Sha256Digest& digest,
                                            CheckFunc check) override;
  [[nodiscard]] Result<File> CreateRelayTemp() override;
  [[nodiscard]] Status IngestRelayFile(protocol::TransferMeta meta,
                                       const std::string& path) override;
  [[nodiscard]] EndFunc BeginReceive(const protocol::TransferMeta& meta) override;
  void HoldLANReceiptBatch(const protocol::TransferMeta& last) override;
  void EndLANReceiptBatch(const protocol::TransferMeta& last) override;

  // Configuration listener: a newer group generation drops older batches.
  void GroupChanged(const config::Config& cfg);
  // Asks the upkeep task for a cleanup pass without waiting.
  void TriggerCleanup();
  // Stops the upkeep, forgets waiting items and waits for running
  // deliveries. Later ingests fail with "接收器已关闭"; a second call returns.
  void Close();

 private:
  friend std::shared_ptr<Aggregator> NewAggregator(AggregatorOptions options);
  struct WaitGroup;
  explicit Aggregator(AggregatorOptions options);
  void Start();

  // Intake.
  [[nodiscard]] Result<config::Config> admit(protocol::TransferMeta& meta);
  IngestResult ingestStream(protocol::TransferMeta meta, Reader& body, CheckFunc check);
  [[nodiscard]] Status ingestFile(protocol::TransferMeta meta, const std::string& path,
                                  int64_t size, const Sha256Digest& digest, CheckFunc check,
                                  bool lan_receipt);
  struct Staged {
    std::string path;
    int64_t bytes = 0;
    Sha256Digest digest{};
  };
  // Copies body into a new cache file with SHA-256 over the same bytes; the
  // file is removed on failure (the count read travels with the error).
  // expectedBytes is the announced size, or -1.
  [[nodiscard]] std::pair<Result<Staged>, int64_t> stage(Reader& body, int64_t expectedBytes);
  [[nodiscard]] bool hasReceipt(const protocol::TransferMeta& meta);

  // Batch assembly.
  [[nodiscard]] Status commit(receivedItem item);
  struct Recorded {
    bool repeat = false;
    std::vector<receivedItem> deliver;
  };
  [[nodiscard]] Result<Recorded> record(receivedItem& item, const config::Config& cfg);
  [[nodiscard]] Status publishInDir(receivedItem& item, const std::filesystem::path& dir);
  void armLocked(const batchKey& key, const std::shared_ptr<pendingBatch>& batch, Duration timeout);
  void flushTask(const batchKey& key, const std::shared_ptr<pendingBatch>& batch, uint64_t timer_id,
                 Duration timeout);
  void expireReceipts(WallTime now);
  [[nodiscard]] std::shared_ptr<pendingBatch> matchLANBatchLocked(
      const protocol::TransferMeta& meta, batchKey& key);

  // Delivery.
  void deliverItems(const std::string& batch_id, std::vector<receivedItem> items, bool partial);

  // Upkeep.
  void cleanupLoop();
  void cleanupPass();

  CacheManager* cache_;
  std::shared_ptr<clipboard::Writer> clip_;
  clipboard::EchoGuard* echoGuard_;
  std::function<config::Config()> getConfig_;
  Duration inactivityTimeout_;
  Duration lanBatchGap_;
  std::function<void(const DeliveryEvent&)> onDelivered_;
  std::function<void(const protocol::TransferMeta&, const std::string&, const std::string&)>
      onPublished_;
  std::function<void(const protocol::TransferMeta&)> onDuplicate_;
  std::function<bool(const std::string&, const std::string&)> batchActive_;
  config::RwLock* groupLock_;
  std::function<std::shared_ptr<clipboard::Writer>(const DeliveryEvent&)> clipboardForDelivery_;
  Clock& clock_;
  Executor& executor_;

  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  uint64_t generation_ = 0;
  std::map<batchKey, std::shared_ptr<pendingBatch>> batches_;
  std::map<batchKey, int> active_;
  uint64_t nextTimerID_ = 1;

  WakeSlot cleanupCh_;
  Latch stopCh_;
  std::unique_ptr<WaitGroup> wg_;
  std::thread upkeep_;
};

// Makes an aggregator and starts its upkeep task with one cleanup pass.
[[nodiscard]] std::shared_ptr<Aggregator> NewAggregator(AggregatorOptions options);

}  // namespace murvane::receiver
