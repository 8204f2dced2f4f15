// receiptBook: makes LAN batches verifiable and resumable.
//
// For every receipt-backed item the book keeps one receipt file in its
// folder, "pending:" + fingerprint before the first byte of the body is
// taken and "delivered:" (or "delivered-gap:") + fingerprint once the item
// has been handed to the receive store; a delivered receipt is never
// rewritten. Cancelled batches stay refused across restarts through their
// cancel records, and anything doubtful about one is reported as
// CANCEL_UNCONFIRMED rather than guessed. Gaps keep a tracked batch open
// between its items; restart ids let a sender continue a batch whose gap
// was lost; the receive view lists batches that were left unfinished.
//
// The book knows no HTTP library: requests come in as ReceiptRequest and
// answers go out as ReceiptAnswer, which the LAN server writes.
//
//   auto book = receiptBook::Make(dir, host);
//   auto admitted = (*book)->begin(request, cfg, meta);
//   if (admitted.admitted && admitted.entry) st = admitted.entry->push(meta, body, stillValid);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/executor.h"
#include "core/json.h"
#include "core/result.h"
#include "lan/receipt_records.h"
#include "lan/receive_view.h"
#include "protocol/headers.h"
#include "protocol/records.h"
#include "receiver/ingestor.h"
#include "transfer/task.h"

namespace murvane::lan {

inline constexpr Duration kGapLife = std::chrono::seconds(115);
inline constexpr Duration kGapTick = std::chrono::seconds(1);
inline constexpr size_t kPushCopyBuffer = 262'144;
inline constexpr size_t kPushCopyPieces = 4;  // copy buffers in flight per push
inline constexpr size_t kMaxReceiptPeerBytes = 160;

// "LAN receipt permission revoked": answered 409 ROUTE_DISABLED.
extern const Error errReceiptRevoked;
// "LAN receipt payload mismatch": answered 409 RECEIPT_CONFLICT.
extern const Error errReceiptMismatch;

// A request as the LAN server received it (no body is handed over).
struct ReceiptRequest {
  std::string method;
  std::string path;
  std::string query;
  protocol::Headers headers;
  std::optional<int64_t> contentLength;
  bool transferEncoding = false;
  Context ctx = Context::Background();
};

// An answer for the server to write; status 0 means none.
struct ReceiptAnswer {
  int status = 0;
  protocol::Headers headers;
  std::string body;
};

class lanReceipt;

// What the book uses of the LAN server.
struct BookHost {
  std::function<config::Config()> getConfig;
  std::function<bool()> exiting;
  // The configuration of an authenticated request; nullopt when it fails.
  std::function<std::optional<config::Config>(const ReceiptRequest&)> authenticate;
  receiver::TransferIngestor* ingestor = nullptr;
  transfer::Registry* registry = nullptr;
  Clock* clock = nullptr;
  Executor* executor = nullptr;  // runs the gap timers' work
  // The state of a half-finished upload of receipt r for the lookup; with a
  // non-empty id it also moves the upload to a fresh id. Absent: no uploads.
  std::function<bool(const Context& ctx, const std::string& id, const lanReceipt& r, Json& reply)>
      partial;
};

class receiptBook;

// Per-batch admission counter.
struct activeFiles {
  int count = 0;
  bool exclusive = false;
};

// An admission counted under a cancel path; released at most once.
struct fileAdmission {
  receiptBook* book = nullptr;
  std::string path;
  void release();
  void releaseLocked();  // with the gap lock held
};

// One admitted (or looked-up) receipt-backed item: the receipt entry the
// server drives.
class lanReceipt : public std::enable_shared_from_this<lanReceipt> {
 public:
  // Receipt entry operations.
  [[nodiscard]] transfer::Task batchTask(const protocol::TransferMeta& meta);
  [[nodiscard]] Status check() const;
  [[nodiscard]] Status publish(const protocol::TransferMeta& meta, const std::string& path,
                               const Sha256Digest& digest, const receiver::CheckFunc& stillValid);
  [[nodiscard]] Status push(const protocol::TransferMeta& meta, receiver::Reader& body,
                            const receiver::CheckFunc& stillValid);
  // The release function handed out with the admitted item.
  void releaseFile();

  [[nodiscard]] Status checkRoute() const;
  [[nodiscard]] Status confirm();
  [[nodiscard]] Status saveCancel(const std::string& path, int64_t total);

  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  [[nodiscard]] uint64_t generation() const { return generation_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool exclusive() const { return exclusive_; }

 private:
  friend class receiptBook;
  bool admitGap(const protocol::Headers& h, const config::Config& cfg,
                const protocol::TransferMeta& meta);
  void openGap(const protocol::TransferMeta& meta);
  bool verifyRestart(const std::string& value, const config::Config& cfg,
                     const protocol::TransferMeta& meta);
  void offerRestart(Json& reply, const config::Config& cfg, const protocol::TransferMeta& meta);
  [[nodiscard]] Status confirmLocked();

  std::shared_ptr<receiptBook> book_;
  std::shared_ptr<receiveBatch> view_;
  std::string nextGap_;
  bool exclusive_ = false;
  transfer::Task task_;
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> released_{false};
  std::optional<protocol::TransferMeta> lastPublished_;
  std::string cancelPath_;
  std::shared_ptr<fileAdmission> admission_;
  std::string path_;
  std::string fingerprint_;
  std::string digest_;
  Sha256Digest group_{};
  uint64_t epoch_ = 0;
  uint64_t generation_ = 0;
  uint64_t version_ = 0;
  std::string from_;
  std::string to_;
  // The delivered record, written and flushed at admission; confirm moves
  // it into place when it still says what confirm would write.
  std::optional<StagedRecord> prepared_;
  std::string preparedText_;
};

struct AdmitResult {
  std::shared_ptr<lanReceipt> entry;  // receipt-backed items only
  std::function<void()> release;      // may be empty
  bool admitted = false;
  ReceiptAnswer answer;  // the refusal when not admitted
};

class receiptBook : public std::enable_shared_from_this<receiptBook> {
 public:
  // Creates dir (0700) and the book, and loads the receive view.
  [[nodiscard]] static Result<std::shared_ptr<receiptBook>> Make(const std::string& dir,
                                                                 BookHost host);
  ~receiptBook();

  // Admission of a push or an upload init (the begin hook).
  [[nodiscard]] AdmitResult begin(const ReceiptRequest& req, const config::Config& cfg,
                                  protocol::TransferMeta meta);
  // The receipt lookup (empty id) or an upload resume (the lookup hook).
  [[nodiscard]] ReceiptAnswer lookup(const ReceiptRequest& req, const std::string& id);
  // A gap control request (the gap hook).
  [[nodiscard]] ReceiptAnswer controlGap(const ReceiptRequest& req, const config::Config& cfg);
  // Closes every gap; no gap opens and no item is admitted afterwards.
  void shutdownGaps();

  [[nodiscard]] std::vector<ReceiveCard> ReceiveCards();
  [[nodiscard]] Status DismissReceiveCards(const std::vector<ReceiveCard>& cards, bool one);

  [[nodiscard]] std::shared_ptr<lanReceipt> item(const std::string& digest,
                                                 const config::Config& cfg,
                                                 const protocol::TransferMeta& meta);
  [[nodiscard]] std::string cancelPath(const config::Config& cfg,
                                       const protocol::TransferMeta& meta) const;
  [[nodiscard]] Result<uint64_t> cancelled(const std::string& path);
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] size_t OpenGapsForTesting();
  // The receipt key of restart ids of this run.
  [[nodiscard]] const Sha256Digest& restartKey() const { return restartKey_; }

 private:
  friend class lanReceipt;
  friend struct fileAdmission;
  struct receiptGap;

  receiptBook(std::filesystem::path dir, BookHost host);
  [[nodiscard]] bool exiting() const { return host_.exiting && host_.exiting(); }
  // 409 BATCH_CANCELLED or 500 CANCEL_UNCONFIRMED when the batch may not
  // take items; nullopt otherwise.
  [[nodiscard]] std::optional<ReceiptAnswer> rejectCancelled(const std::string& path);
  // Adds the batch's cancel state to reply; true when the batch has a cancel
  // record or its state is unconfirmed (unconfirmed, when given, tells which).
  bool describeCancellation(const lanReceipt& r, int64_t total, Json& reply,
                            bool* unconfirmed = nullptr);
  void describeGap(lanReceipt& r, bool deliveredGap, Json& reply, const config::Config& cfg,
                   const protocol::TransferMeta& meta);
  bool legacyAllowed(const protocol::Headers& h, const config::Config& cfg,
                     const protocol::TransferMeta& meta);
  std::shared_ptr<receiptGap> sameBatchGap(const config::Config& cfg,
                                           const protocol::TransferMeta& meta);
  void closeGap(const std::shared_ptr<receiptGap>& g, bool remove);
  void armGap(const std::string& id, const std::shared_ptr<receiptGap>& g);
  void gapTick(const std::string& id, const std::shared_ptr<receiptGap>& g);
  [[nodiscard]] int activeCount(const std::string& path) const;
  [[nodiscard]] ReceiveView::Busy busyLocked();
  // Writes the admission's records (pending receipt, receive view, the
  // prepared delivered record) in one commit; the refusal when it fails.
  [[nodiscard]] std::optional<ReceiptAnswer> commitAdmission(lanReceipt& r, const std::string& cp,
                                                             const config::Config& cfg,
                                                             const protocol::TransferMeta& meta);
  void endBatch(const protocol::TransferMeta& last);

  std::filesystem::path dir_;
  BookHost host_;
  Sha256Digest restartKey_{};
  bool closed_ = false;
  std::mutex gapMu_;
  std::map<std::string, std::shared_ptr<receiptGap>> gaps_;
  std::map<std::string, activeFiles> active_;
  ReceiveView view_;
  std::mutex cancelMu_;
  std::set<std::string> cancelFailed_;
  std::shared_mutex mu_;
  RecordSpares spares_{dir_};  // after dir_, which it is made from
};

// The LAN permission of a receiving task: nil while fresh keeps the
// identity, token, group, epoch and peer version of snapshot, and the sender
// is visible, without a route conflict and allowed on the LAN.
[[nodiscard]] Status lanPermission(const config::Config& snapshot, const config::Config& fresh,
                                   const std::string& from);

// Whether the receipt headers of an item are complete and consistent.
[[nodiscard]] bool validReceipt(const protocol::Headers& h, const config::Config& cfg,
                                const protocol::TransferMeta& meta);
// The JSON error object {"ok":false,"code":...,"error":...} as an answer.
[[nodiscard]] ReceiptAnswer errorAnswer(int status, std::string_view code,
                                        std::string_view text = "");

}  // namespace murvane::lan
