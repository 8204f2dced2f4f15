// Tracked LAN sends: the batch driver (senderEngine::SendTrackedLANWithCancel
// over the steps of a trackedBatch) and the step of one item
// (receiptEndpoint::sendTrackedItem).
//
// Every item is hashed and sent from the one handle its recovery session
// pinned. Gaps between items, the gap watch, the wait for the next item and
// rejoin records need the sender's LAN rediscovery: without one, gapReady is
// false and a batch that requires a gap is refused. An item marked Resume is
// only ever continued through the resume protocol, never pushed whole.
#include "sender/lan_tracked.h"

#include <sys/stat.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "protocol/kinds.h"
#include "sender/errors.h"
#include "sender/files.h"
#include "sender/internal.h"
#include "sender/kinds.h"
#include "sender/lan_client.h"
#include "sender/lan_recovery.h"
#include "sender/messages.h"
#include "sender/push_results.h"
#include "sender/receipt.h"
#include "sender/sender.h"
#include "sender/tracked_transport.h"

namespace murvane::sender {

namespace {

void JoinInto(std::optional<Error>& err, const Error& more) {
  err = err ? Error::Join(*err, more) : more;
}

// The SHA-256 of the first size bytes of file, in steps with wait before
// each; a failed or changed read is ErrSourceChanged.
Result<std::string> HashFile(const std::shared_ptr<const platform::PinnedSource>& file,
                             int64_t size, const std::function<Status()>& wait) {
  Sha256Hasher hasher;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kTrackedHashStep, size)));
  int64_t done = 0;
  while (done < size) {
    if (auto st = wait(); !st) {
      return Fail(st.error());
    }
    const int64_t step = std::min<int64_t>(kTrackedHashStep, size - done);
    auto n = file->ReadAt(done, std::span<uint8_t>(buf.data(), static_cast<size_t>(step)));
    if (!n) {
      return Fail(SourceChangedBecause(n.error()));
    }
    hasher.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(step)));
    done += step;
  }
  auto digest = hasher.Finish();
  return HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

// The items of a tracked batch, one per file: indexes rising, each a
// regular file whose batch id, index, total, size and digest name a tracked
// item.
Result<std::vector<uploadItem>> trackedItems(const std::string& batchID, int64_t total,
                                             const std::vector<TrackedFile>& files) {
  std::vector<uploadItem> items;
  items.reserve(files.size());
  int64_t last = -1;
  for (const auto& f : files) {
    if (f.Index <= last || f.Path.empty() || !f.Info || !S_ISREG(f.Info->mode) ||
        f.Info->size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        !validTrackedItem(batchID, f.Index, total, static_cast<int64_t>(f.Info->size), f.Digest)) {
      return Fail(ErrLANInvalidList);
    }
    last = f.Index;
    uploadItem item;
    item.batchID = batchID;
    item.batchIndex = f.Index;
    item.batchTotal = total;
    item.filename = BaseName(f.Path);
    auto [kind, mime] = DetectKindAndMime(item.filename);
    item.kind = kind;
    item.mimeType = mime;
    item.size = static_cast<int64_t>(f.Info->size);
    item.source = f.Info;
    item.sourcePath = f.Path;
    // A tracked batch is a set of files the user shared, never clipboard
    // content: the receiver files it as a share.
    item.syncSource = std::string(protocol::kSyncSourceShare);
    items.push_back(std::move(item));
  }
  return items;
}

using rediscoveryFunc = std::function<std::vector<protocol::DeviceInfo>(const Context&)>;
using taskHook =
    std::function<void(const transfer::Task&, const std::string& kind, const std::string& path)>;

// One tracked batch on its way to the peer, in the steps of
// senderEngine::SendTrackedLANWithCancel: the peer's admission, the tasks,
// the gap taken over before the first item, the items in order, and the end
// that leaves no task running. It holds the receipt endpoint, the client
// pinned to the peer and what the send has come to.
class trackedBatch {
 public:
  trackedBatch(const Context& ctx, const std::string& batchID, int64_t total,
               const std::vector<TrackedFile>& files, const LANRecordFunc& record,
               const LANBatchHooks& hooks, const lanRecoveryTimings& timings,
               const rediscoveryFunc& rediscovery, receiptEndpoint ep,
               std::vector<uploadItem> items)
      : ctx_(ctx),
        batchID_(batchID),
        total_(total),
        files_(files),
        record_(record),
        hooks_(hooks),
        timings_(timings),
        rediscovery_(rediscovery),
        ep_(std::move(ep)),
        items_(std::move(items)) {}

  // The peer keeps receipts and, when the caller requires them, gaps; a
  // whole fresh batch with gaps passes the caller's negotiation first.
  [[nodiscard]] Status admit() {
    if (!ep_.capable) {
      return Fail(Error(std::string(messages::kNoReceiptSupport)));
    }
    gapReady_ = ep_.gapCapable && rediscovery_ && total_ > 1;
    if (hooks_.RequireGap && !gapReady_) {
      return Fail(ErrLANNoReceipt);
    }
    if (gapReady_ && !files_.front().Resume && total_ == static_cast<int64_t>(files_.size()) &&
        hooks_.Negotiated) {
      if (auto st = hooks_.Negotiated(); !st) {
        return st;
      }
    }
    return Ok();
  }

  // A stop the receiver reports goes to the caller's stop hook, and a
  // delivered item to the record.
  void hearStops() {
    if (!hooks_.Stop) {
      return;
    }
    ep_.onStop = [stop = hooks_.Stop, record = record_](int64_t index, bool delivered) -> Status {
      if (auto st = stop(index, true); !st) {
        return st;
      }
      if (delivered) {
        return record(index, std::string(kTrackedDelivered));
      }
      return Ok();
    };
  }

  void pinClient(boost::asio::io_context& io) {
    client_ = newPinnedLANClient(io, ep_.peer.lan_cert_fp, Duration{0});
  }

  // One tracked task per item, whose check fails once the sender is gone;
  // onTask hears each, and the result names the batch and the peer.
  void beginTasks(transfer::Registry& registry, const std::weak_ptr<Sender>& self,
                  const taskHook& onTask) {
    const std::string label = ep_.peer.DisplayName();
    for (auto& item : items_) {
      const int64_t index = item.batchIndex;
      item.task = registry.BeginTrackedLAN(
          batchID_, index, total_, item.filename, label, item.size, ep_.peer.device_id,
          ep_.cfg.DeviceID, trackedTaskCheck(self, ep_),
          [stop = hooks_.Stop, index](bool whole) -> Status {
            return stop ? stop(index, whole) : Ok();
          },
          gapReady_);
    }
    if (onTask) {
      for (const auto& item : items_) {
        onTask(item.task, item.kind, item.sourcePath);
      }
    }
    out_.result.Mode = "lan";
    out_.result.BatchID = batchID_;
    out_.result.TargetName = TargetName(ep_.peer);
  }

  // Whether the items chain on gaps: a fresh tail that runs to the end of
  // the batch does, once the receiver reports the item before it delivered
  // and names the gap (or the restart) that the tail continues.
  void chainOntoHead() {
    const TrackedFile& head = files_.front();
    chained_ =
        gapReady_ && !head.Resume && total_ == head.Index + static_cast<int64_t>(files_.size());
    if (!chained_ || head.Index < 1) {
      return;
    }
    chained_ = false;
    if (head.PreviousDigest.empty()) {
      return;
    }
    if (!validTrackedItem(batchID_, head.Index - 1, total_, head.PreviousSize,
                          head.PreviousDigest)) {
      out_.err = ErrLANInvalidList;
      return;
    }
    uploadItem previous;
    previous.batchID = batchID_;
    previous.batchIndex = head.Index - 1;
    previous.batchTotal = total_;
    previous.size = head.PreviousSize;
    if (auto st = takeOver(previous, head.PreviousDigest); !st) {
      out_.err = st.error();
    }
  }

  // The items in index order, until the first that cannot be proven.
  void sendItems() {
    for (size_t j = 0; j < items_.size() && !out_.err; ++j) {
      if (auto st = prepareItem(j); !st) {
        out_.err = st.error();
        break;
      }
      if (!sendItem(j)) {
        break;
      }
    }
  }

  // The receiver learns that the open gaps are over, before the tasks end;
  // every way out leaves no task running: what did not finish is failed and
  // leaves the registry, what was cancelled is recorded so.
  [[nodiscard]] PushOutcome finish() {
    if (out_.err && chained_) {
      ep_.endGap(client_, wholeCancel_);
    }
    for (const auto& item : items_) {
      item.task.Fail(std::string(messages::kCheckLANRecords), nullptr);
      const std::string state = item.task.State();
      if (state == transfer::kFailed) {
        item.task.Release();
      } else if (state == transfer::kCancelled) {
        if (auto stopErr = item.task.LANStopError()) {
          JoinInto(out_.err, *stopErr);
        }
        if (auto st = record_(item.batchIndex, std::string(kTrackedCancelled)); !st) {
          JoinInto(out_.err, st.error());
        }
      }
    }
    client_.CloseIdleConnections();
    return std::move(out_);
  }

 private:
  // Takes the gap over from the item before a tail of the batch: the
  // receiver must report it delivered, and names the gap (or the restart)
  // that the tail continues.
  [[nodiscard]] Status takeOver(const uploadItem& previous, const std::string& digest) {
    lanGapStatus status;
    lanInspection r;
    {
      auto [limited, release] = WithTimeout(ctx_, timings_.queryLimit);
      r = ep_.inspectGap(limited, client_, digest, std::nullopt, &status, previous);
      release();
    }
    if (r.err) {
      return Fail(*r.err);
    }
    if (status.cancelled) {
      return Fail(ErrLANBatchCancelled);
    }
    ep_.nextGap = status.id;
    ep_.restartAfter = status.restart;
    if (!r.delivered) {
      return Fail(ErrLANNoReceipt);
    }
    chained_ = !status.id.empty() || !status.restart.empty();
    return Ok();
  }

  // Before item j: the gap taken over from a resumed item just before it
  // (the rest of the batch may chain on), the refusal of an item that
  // cannot continue the gaps the caller requires, and the gaps around the
  // item of a chained batch.
  [[nodiscard]] Status prepareItem(size_t j) {
    const uploadItem& item = items_[j];
    if (j > 0 && !chained_ && files_[j - 1].Resume && ep_.gapCapable && rediscovery_ &&
        item.batchIndex == files_[j - 1].Index + 1 &&
        total_ - item.batchIndex == static_cast<int64_t>(files_.size() - j)) {
      if (auto st = takeOver(items_[j - 1], files_[j - 1].Digest); !st) {
        return st;
      }
    }
    if (hooks_.RequireGap && !chained_ && !files_[j].Resume) {
      return Fail(ErrLANNoContinuation);
    }
    if (chained_) {
      ep_.previousGap = std::exchange(ep_.nextGap, "");
      if (item.batchIndex + 1 < total_) {
        // A gap id comes from the secure random source or not at all.
        auto id = RandomHex(16);
        if (!id) {
          return Fail(Error::Wrap("gap id", id.error()));
        }
        ep_.nextGap = *id;
      }
    }
    return Ok();
  }

  // Sends item j and counts it once its task is done and recorded
  // delivered; false (with the error in the result) when the batch stops.
  [[nodiscard]] bool sendItem(size_t j) {
    uploadItem& item = items_[j];
    const bool watch = (j > 0 || !ep_.previousGap.empty()) && ep_.resumable && rediscovery_;
    PushOutcome one = ep_.sendTrackedItem(ctx_, client_, files_[j].Digest, files_[j].Resume, watch,
                                          record_, item);
    ep_.restartAfter.clear();
    if (one.err && one.err->Is(ErrLANBatchCancelled)) {
      wholeCancel_ = true;
      out_.err = one.err;
      return false;
    }
    if (item.task.State() == transfer::kCancelled) {
      wholeCancel_ = item.task.WholeLANCancel();
      out_.err = transfer::ErrCancelled;
      return false;
    }
    if (one.err) {
      out_.err = one.err;
      return false;
    }
    if (item.task.State() != transfer::kDone) {
      out_.err = ErrLANNoReceipt;
      return false;
    }
    if (auto st = record_(item.batchIndex, std::string(kTrackedDelivered)); !st) {
      out_.err = st.error();
      return false;
    }
    ++out_.result.Count;
    out_.result.Bytes += one.result.Bytes;
    out_.result.TransferID = one.result.TransferID;
    return true;
  }

  const Context& ctx_;
  const std::string& batchID_;
  const int64_t total_;
  const std::vector<TrackedFile>& files_;
  const LANRecordFunc& record_;
  const LANBatchHooks& hooks_;
  const lanRecoveryTimings& timings_;
  // The sender's rediscovery, asked where the batch needs to know of one.
  const rediscoveryFunc& rediscovery_;
  receiptEndpoint ep_;
  std::vector<uploadItem> items_;
  HTTPClient client_;
  PushOutcome out_;
  bool gapReady_ = false;
  bool chained_ = false;
  bool wholeCancel_ = false;
};

}  // namespace

std::function<Status()> trackedTaskCheck(std::weak_ptr<Sender> sender, receiptEndpoint ep) {
  return [sender = std::move(sender), ep = std::move(ep)]() -> Status {
    // Held for the call: the last owner may let the sender go on another
    // thread while the endpoint reads its configuration.
    std::shared_ptr<Sender> held = sender.lock();
    if (!held) {
      return Fail(ErrChannelUnavailable);
    }
    return ep.check();
  };
}

bool validTrackedItem(std::string_view batchID, int64_t index, int64_t total, int64_t size,
                      std::string_view digest) {
  return batchID.size() == 34 && batchID.starts_with("b_") && IsLowerHex(batchID.substr(2), 32) &&
         index >= 0 && index < total && size >= 0 && IsLowerHex(digest, 64);
}

PushOutcome receiptEndpoint::sendTrackedItem(const Context& given_ctx, const HTTPClient& client,
                                             const std::string& digest, bool resume, bool watch,
                                             const LANRecordFunc& record, const uploadItem& given) {
  uploadItem item = given;
  const lanRecoveryTimings& t = s->lanTimings();
  Context ctx = given_ctx;
  std::function<void()> stopWatch;
  if (watch) {
    std::tie(ctx, stopWatch) = watchGap(given_ctx, item.task);
  }
  internal::Deferred endWatch([&stopWatch] {
    if (stopWatch) {
      stopWatch();
    }
  });
  transfer::GapControl gap;
  if (!previousGap.empty()) {
    gap = item.task.StartGapControl(previousGap);
  }
  internal::Deferred closeGap([&gap] {
    if (gap) {
      gap.Close();
    }
  });
  std::optional<MonoTime> lastAwait;
  Clock& clock = ctx.clock();
  // Without a gap only a pause holds the item; with one the receiver is
  // asked too, unless it confirmed the gap a moment ago.
  auto wait = [&]() -> Status {
    if (!gap) {
      return item.task.Wait(ctx);
    }
    if (lastAwait && clock.Monotonic() - *lastAwait < t.gapRecent &&
        item.task.State() == transfer::kRunning && !item.task.Held()) {
      if (auto err = ctx.Err()) {
        return Fail(*err);
      }
      return Ok();
    }
    auto st = awaitGap(ctx, client, item.task, gap);
    if (st) {
      lastAwait = clock.Monotonic();
    }
    return st;
  };
  if (auto st = wait(); !st) {
    return {{}, st.error()};
  }
  // The one handle the item is hashed and sent from: the path is opened once,
  // only while it is still the file that was prepared.
  auto session = s->beginLANRecovery(cfg, peer, item);
  if (!session) {
    return {{}, session.error()};
  }
  internal::Deferred closeSession([&session] { (*session)->close(); });
  std::shared_ptr<const platform::PinnedSource> file = (*session)->file();
  if (!file) {
    return {{}, ErrSourceChanged};
  }
  const int64_t size = item.size;
  auto hashed = HashFile(file, size, wait);
  if (!hashed) {
    // A read that failed or found the file changed, or a wait that ended.
    return {{}, hashed.error()};
  }
  if (*hashed != digest) {
    return {{}, ErrSourceChanged};
  }
  if (auto st = wait(); !st) {
    return {{}, st.error()};
  }
  if (auto st = check(); !st) {
    return {{}, st.error()};
  }
  if (gap) {
    // The gap is confirmed: later waits of this item only follow the task.
    gap.Close();
    gap = {};
  } else if (watch) {
    auto answered = waitForNext(ctx, client, item.task);
    if (!answered) {
      return {{}, answered.error()};
    }
    addr = *answered;
  }
  if (!resume) {
    if (auto st = record(item.batchIndex, std::string(kTrackedPending)); !st) {
      return {{}, st.error()};
    }
  }
  item.openRange = [file](int64_t offset, int64_t length) -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<pinnedRangeReader>(file, offset, length));
  };
  item.openBody = [file, size]() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<pinnedRangeReader>(file, 0, size));
  };
  item.sourcePath.clear();

  std::shared_ptr<lanRejoin> rejoin;
  if (resumable && s->lanRediscovery &&
      (resume || (item.size > kTrackedRejoinFloor && item.kind != "text"))) {
    rejoin = std::make_shared<lanRejoin>(*this, item, digest);
  }
  HTTPClient itemClient(
      client.Direct(), client.TLS(), client.Timeout(),
      std::make_shared<trackedTransport>(client.Decorator(), *this, digest, rejoin));
  PushOutcome pushed;
  if (resume) {
    pushed = resumeItem(ctx, itemClient, digest, item);
  } else {
    // A receipt endpoint exists only for a plain sender, which is all the
    // push needs of it: the configuration source and the recovery starter.
    pushed = s->pushLANItem(ctx, addr, itemClient, cfg, peer, item);
  }
  if (pushed.err) {
    if (pushed.err->Is(ErrLANBatchCancelled)) {
      return {{}, *pushed.err};
    }
    Logf("tracked lan push of item {}: {}", item.batchIndex, pushed.err->message());
    // Whatever went wrong, the receiver may hold the item.
    return {{}, ErrLANNoReceipt};
  }
  if (auto st = check(); !st) {
    return {{}, st.error()};
  }
  if (rejoin) {
    if (std::string moved = rejoin->movedTo(); !moved.empty()) {
      addr = moved;
    }
  }
  return pushed;
}

PushOutcome senderEngine::SendTrackedLAN(const Context& ctx, const protocol::DeviceInfo& peer,
                                         const std::string& batchID, int64_t total,
                                         const std::vector<TrackedFile>& files,
                                         const LANRecordFunc& record) {
  return SendTrackedLANWithCancel(ctx, peer, batchID, total, files, record, {});
}

PushOutcome senderEngine::SendTrackedLANWithCancel(const Context& ctx,
                                                   const protocol::DeviceInfo& peer,
                                                   const std::string& batchID, int64_t total,
                                                   const std::vector<TrackedFile>& files,
                                                   const LANRecordFunc& record,
                                                   const LANBatchHooks& hooks) {
  if (!record || files.empty()) {
    return {{}, ErrLANInvalidList};
  }
  auto items = trackedItems(batchID, total, files);
  if (!items) {
    return {{}, items.error()};
  }
  auto found = receiptPeer(ctx, peer);
  if (!found) {
    return {{}, found.error()};
  }
  trackedBatch batch(ctx, batchID, total, files, record, hooks, lanTimings_, lanRediscovery,
                     std::move(*found), std::move(*items));
  if (auto st = batch.admit(); !st) {
    return {{}, st.error()};
  }
  batch.hearStops();
  batch.pinClient(io_);
  // The registry may ask a task's check after this sender is gone.
  batch.beginTasks(*registry_, weak_from_this(), OnTask);
  batch.chainOntoHead();
  batch.sendItems();
  return batch.finish();
}

}  // namespace murvane::sender
