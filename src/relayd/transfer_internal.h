// Internal state of Transfers, shared by its three parts: the common intake
// and bookkeeping (transfers.cpp), the v1 items with multipart uploads
// (transfer_v1.cpp) and the chunked v2 transfers (chunked.cpp).
//
// One mutex (`mu`) guards every table and every item's progress; it is
// never held across network I/O or a body write. Each item has its own
// condition variable for the requests that wait on it; those waits also
// wake up every 200 ms to notice the end of their request or Close.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/crypto.h"
#include "net/http_server.h"
#include "protocol/records.h"
#include "relayd/chunk_file.h"
#include "relayd/item_store.h"
#include "relayd/permit_store.h"
#include "relayd/transfer_host.h"
#include "relayd/transfers.h"

namespace murvane::relayd::internal {

inline constexpr Duration kPullWait = std::chrono::seconds(20);
inline constexpr Duration kCommitWait = std::chrono::seconds(45);
inline constexpr Duration kStatusHold = std::chrono::seconds(20);
// A receiver's GET of a v2 chunk the sender has not stored yet waits this
// long for it before the 204; well below the receiver's 25 s chunk limit.
inline constexpr Duration kChunkHold = std::chrono::seconds(10);
// Such held chunk requests per group, so that they never take the wait
// slots the senders' held status queries need.
inline constexpr int kMaxChunkHolds = 16;
inline constexpr Duration kPermitLife = std::chrono::minutes(10);
// A multipart upload with no request for this long is dropped.
inline constexpr Duration kMultipartIdle = std::chrono::minutes(15);
// A finished or deleted v2 transfer still answers (done, 410) this long.
inline constexpr Duration kChunkedTombstone = std::chrono::minutes(10);
// A v2 transfer with no request for this long is dropped.
inline constexpr int64_t kChunkedIdleSeconds = 24 * 3600;
inline constexpr int kMaxUploadsPerGroup = 256;
inline constexpr int64_t kV2Window = 32;
inline constexpr size_t kCopyPiece = 256 << 10;

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A new id: prefix followed by 32 random hex digits.
[[nodiscard]] Result<std::string> NewTransferId(std::string_view prefix);

// Writes all of data at offset.
[[nodiscard]] Status PwriteAll(int fd, std::span<const uint8_t> data, int64_t offset);
// Reads exactly out.size() bytes at offset.
[[nodiscard]] Status PreadAll(int fd, std::span<uint8_t> out, int64_t offset);

// One v1 item: a stream passing through (spooled in its folder) or a
// staged body; multipart uploads of either kind too.
struct Item {
  std::string group;
  protocol::TransferMeta meta;  // mode "stream" or "offline"
  bool staged = false;          // its body and record are on disk
  std::string receiptId;        // staged only
  int64_t stagedAt = 0;
  int64_t expiresAt = 0;

  // Progress of the upload (stream items and multipart uploads).
  int64_t available = 0;  // leading body bytes on disk
  bool bodyComplete = false;
  bool senderFailed = false;
  bool timedOut = false;     // nobody pulled within kPullWait
  bool unconfirmed = false;  // no commit within kCommitWait of the delivery
  // Pulls.
  bool pullStarted = false;  // a stream is pulled once
  int pullsOpen = 0;         // in flight
  bool pullDone = false;     // a pull sent the whole body
  bool receiverFailed = false;
  bool committed = false;
  bool acked = false;
  bool removed = false;

  // Multipart.
  bool multipart = false;
  int64_t chunkCount = 0;
  std::vector<bool> chunks;
  int64_t prefixChunks = 0;
  std::shared_ptr<UniqueFd> spool;  // the upload's body.part, open for writing
  MonoTime lastActivity{};
  int64_t reservedBytes = 0;  // of the group's quota, while its body is on disk unstaged
  bool holdsUploadSlot = false;
  std::vector<std::shared_ptr<Timer>> timers;

  std::condition_variable cv;
};

// One chunked (v2) transfer.
struct Chunked {
  std::string group;
  ItemRecord rec;
  int64_t count = 0;
  std::vector<bool> uploaded;
  // The SHA-256 of each held chunk (uploaded, not yet acknowledged), at
  // its index modulo the window; a read that does not match is not sent.
  std::array<Sha256Digest, kV2Window> held{};
  std::set<int64_t> writing;        // chunks being written right now
  std::shared_ptr<ChunkFile> file;  // the held chunks on disk
  int64_t discarded = 0;            // chunks below this gave their disk back
  bool holdsUploadSlot = false;
  int64_t reservedBytes = 0;  // of the group's quota, until done or deleted
  MonoTime finishedAt{};      // done or cancelled, for the tombstone
  std::mutex saveMu;          // serialises writes of meta.json
  std::condition_variable cv;
};

struct GroupState {
  std::unique_ptr<ItemStore> store;
  std::unique_ptr<PermitStore> permits;
  std::map<std::string, std::shared_ptr<Item>> items;
  std::map<std::string, std::shared_ptr<Chunked>> chunked;
  int uploads = 0;
  int chunkHolds = 0;  // chunk requests held for their chunk
  int64_t stagedBytes = 0;
  int64_t reservedBytes = 0;
  // The staged ids each device's last welcome listed (DeviceOnline skips them).
  std::map<std::string, std::set<std::string>> listed;
};

enum class IntakeKind { kPush, kMultipart, kV2, kAuthorize };

// An upload that passed the common checks.
struct Intake {
  protocol::TransferMeta meta;
  GroupLimits limits;
  bool online = false;
  std::optional<std::string> permit;  // X-Murvane-Permit, when sent
  bool onlineOnly = false;            // the permit allows live relay only
  bool legacy = false;                // v2: the receiver wants the v1 push
  int64_t reserved = 0;               // quota bytes held for an offline upload
  bool slot = false;                  // an upload slot is held
};

}  // namespace murvane::relayd::internal

namespace murvane::relayd {

struct Transfers::Impl {
  explicit Impl(TransferHost& h) : host(h) {}

  TransferHost& host;
  std::mutex mu;
  bool closed = false;
  std::map<std::string, internal::GroupState> groups;

  // Common (transfers.cpp).
  internal::GroupState& GroupLocked(const std::string& group);
  // The group's item store, looked up under mu (it lives as long as the
  // group's state).
  ItemStore* StoreOf(const std::string& group);
  Status LoadGroupLocked(const std::string& group, internal::GroupState& g);
  std::optional<internal::Intake> Admit(const std::string& group, net::ServerRequest& req,
                                        net::ResponseWriter& w, internal::IntakeKind kind);
  bool ClaimPermit(const std::string& group, internal::Intake& in, net::ResponseWriter& w);
  void Release(const std::string& group, internal::Intake& in);
  void ReleaseSlotLocked(internal::GroupState& g, bool& holds);
  int64_t RoomLeftLocked(internal::GroupState& g, int64_t quota);
  bool Announce(const std::string& group, const protocol::TransferMeta& meta);
  void HandleAuthorize(const std::string& group, net::ServerRequest& req, net::ResponseWriter& w);
  // Waits on cv until done() holds; false when the request ended or the
  // transfers closed first.
  template <typename Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const Context& ctx, Pred done) {
    while (!done()) {
      if (closed || !ctx.Alive()) {
        return false;
      }
      cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    return true;
  }

  // v1 items (transfer_v1.cpp).
  bool NameV1Item(internal::Intake& in, net::ResponseWriter& w);
  // Makes item id's folder in store and its body part, open for writing. On
  // failure the folder is gone again, the cause logged after logPrefix and
  // 500 answered with text; the descriptor is then not valid.
  internal::UniqueFd CreateBodyPart(ItemStore& store, const std::string& id,
                                    std::string_view logPrefix, std::string_view text,
                                    net::ResponseWriter& w);
  void HandlePush(const std::string& group, net::ServerRequest& req, net::ResponseWriter& w);
  void PushStream(const std::string& group, internal::Intake& in, net::ServerRequest& req,
                  net::ResponseWriter& w);
  void PushOffline(const std::string& group, internal::Intake& in, net::ServerRequest& req,
                   net::ResponseWriter& w);
  void HandlePull(const std::string& group, const std::string& id, net::ServerRequest& req,
                  net::ResponseWriter& w);
  void HandleCommit(const std::string& group, const std::string& id, net::ServerRequest& req,
                    net::ResponseWriter& w);
  void HandleAck(const std::string& group, const std::string& id, net::ResponseWriter& w);
  // A receipt taken for item: a staged item is done with; a stream notes it
  // (committed or acked) for the sender's request waiting on the item.
  void TakeReceiptLocked(internal::GroupState& g, const std::shared_ptr<internal::Item>& item,
                         bool internal::Item::*noted);
  void HandleOutgoing(const std::string& group, net::ServerRequest& req, net::ResponseWriter& w);
  void HandleOutgoingDelete(const std::string& group, const std::string& id,
                            net::ServerRequest& req, net::ResponseWriter& w);
  void HandleMultipartInit(const std::string& group, net::ServerRequest& req,
                           net::ResponseWriter& w);
  void HandleMultipartChunk(const std::string& group, const std::string& id, int64_t index,
                            net::ServerRequest& req, net::ResponseWriter& w);
  void HandleMultipartComplete(const std::string& group, const std::string& id,
                               net::ServerRequest& req, net::ResponseWriter& w);
  // Waits for the receiver's pull and commit of a stream item whose body
  // is complete, then answers the sender.
  void AwaitDelivery(const std::string& group, const std::shared_ptr<internal::Item>& item,
                     net::ServerRequest& req, net::ResponseWriter& w);
  // Grows a stream spool's quota reservation to cover upTo bytes (at most
  // limit); false when the group's quota has no room for them.
  bool ReserveSpool(const std::string& group, internal::Item& item, int64_t upTo, int64_t limit,
                    int64_t quota);
  void ArmPullTimer(const std::shared_ptr<internal::Item>& item, std::function<void()> onTimeout);
  void ArmCommitTimer(const std::shared_ptr<internal::Item>& item);
  void RemoveItemLocked(internal::GroupState& g, std::shared_ptr<internal::Item> item);
  // Makes an uploaded body (its .part file complete and checked) a staged
  // item: fsync, rename, record; then announces it when its receiver is on.
  Status Stage(const std::string& group, const std::shared_ptr<internal::Item>& item, int fd);
  void SweepItemsLocked(internal::GroupState& g, WallTime now, MonoTime mono);

  // v2 transfers (chunked.cpp).
  void HandleV2Init(const std::string& group, net::ServerRequest& req, net::ResponseWriter& w);
  void HandleV2Status(const std::string& group, const std::string& id, net::ServerRequest& req,
                      net::ResponseWriter& w);
  void HandleV2ChunkPut(const std::string& group, const std::string& id, int64_t n,
                        net::ServerRequest& req, net::ResponseWriter& w);
  void HandleV2ChunkGet(const std::string& group, const std::string& id, int64_t n,
                        net::ServerRequest& req, net::ResponseWriter& w);
  void HandleV2Ack(const std::string& group, const std::string& id, net::ServerRequest& req,
                   net::ResponseWriter& w);
  void HandleV2Delete(const std::string& group, const std::string& id, net::ResponseWriter& w);
  void LoadChunkedLocked(internal::GroupState& g, const std::string& group,
                         ItemStore::Loaded& loaded);
  void SweepChunkedLocked(internal::GroupState& g, WallTime now, MonoTime mono);
  // Writes the transfer's record with change applied, then applies change
  // to the record in memory; writes are serialised per transfer, so the
  // file never goes back to an older state.
  Status SaveChunked(const std::string& group, internal::Chunked& c,
                     const std::function<void(ItemRecord&)>& change);
  // Moves the receiver's position of a bound transfer on to next: on disk
  // in the chunk file's position record first, then in memory. Serialised
  // with SaveChunked, so the position never goes back.
  Status SaveChunkedPosition(internal::Chunked& c, int64_t next, const Context& ctx);
  void RemoveChunkedLocked(internal::GroupState& g, std::shared_ptr<internal::Chunked> c);
  // Gives back the quota a finished, deleted or removed transfer held.
  static void ReleaseChunkedQuotaLocked(internal::GroupState& g, internal::Chunked& c);
  // Holds a request on c until settled() holds (checked under mu), hold
  // passes, the request ends or the transfers close; returns the lock on
  // mu then. nullopt, without waiting, when the group has no wait slot.
  std::optional<std::unique_lock<std::mutex>> HoldChunked(
      const std::string& group, const std::shared_ptr<internal::Chunked>& c, Duration hold,
      net::ServerRequest& req, const std::function<bool()>& settled);
};

}  // namespace murvane::relayd
