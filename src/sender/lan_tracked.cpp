// Tracked LAN sends: the batch driver (senderEngine::SendTrackedLANWithCancel)
// and the step of one item (receiptEndpoint::sendTrackedItem).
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

// The name a result shows for the peer.

Error SourceChanged(const std::string& why) {
  return Error::WithCause(std::string(ErrSourceChanged.message()) + " (" + why + ")",
                          ErrSourceChanged);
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
      return Fail(SourceChanged(n.error().message()));
    }
    hasher.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(step)));
    done += step;
  }
  auto digest = hasher.Finish();
  return HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

}  // namespace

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
  std::vector<uploadItem> items;
  items.reserve(files.size());
  int64_t last = -1;
  for (const auto& f : files) {
    if (f.Index <= last || f.Path.empty() || !f.Info || !S_ISREG(f.Info->mode) ||
        f.Info->size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        !validTrackedItem(batchID, f.Index, total, static_cast<int64_t>(f.Info->size), f.Digest)) {
      return {{}, ErrLANInvalidList};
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
    items.push_back(std::move(item));
  }

  auto found = receiptPeer(ctx, peer);
  if (!found) {
    return {{}, found.error()};
  }
  receiptEndpoint ep = std::move(*found);
  if (!ep.capable) {
    return {{}, Error(std::string(messages::kNoReceiptSupport))};
  }
  const bool gapReady = ep.gapCapable && lanRediscovery && total > 1;
  if (hooks.RequireGap && !gapReady) {
    return {{}, ErrLANNoReceipt};
  }
  if (gapReady && !files.front().Resume && total == static_cast<int64_t>(files.size()) &&
      hooks.Negotiated) {
    if (auto st = hooks.Negotiated(); !st) {
      return {{}, st.error()};
    }
  }
  if (hooks.Stop) {
    ep.onStop = [stop = hooks.Stop, record](int64_t index, bool delivered) -> Status {
      if (auto st = stop(index, true); !st) {
        return st;
      }
      if (delivered) {
        return record(index, std::string(kTrackedDelivered));
      }
      return Ok();
    };
  }
  HTTPClient client = newPinnedLANClient(io_, ep.peer.lan_cert_fp, Duration{0});

  const std::string label = ep.peer.DisplayName();
  // The registry may ask a task's check after this sender is gone.
  std::weak_ptr<Sender> self = weak_from_this();
  for (auto& item : items) {
    const int64_t index = item.batchIndex;
    item.task = registry_->BeginTrackedLAN(
        batchID, index, total, item.filename, label, item.size, ep.peer.device_id, ep.cfg.DeviceID,
        [self, ep]() -> Status {
          if (self.expired()) {
            return Fail(ErrChannelUnavailable);
          }
          return ep.check();
        },
        [stop = hooks.Stop, index](bool whole) -> Status {
          return stop ? stop(index, whole) : Ok();
        },
        gapReady);
  }

  PushOutcome out;
  bool chained = false;
  bool wholeCancel = false;
  {
    if (OnTask) {
      for (const auto& item : items) {
        OnTask(item.task, item.kind, item.sourcePath);
      }
    }
    out.result.Mode = "lan";
    out.result.BatchID = batchID;
    out.result.TargetName = TargetName(ep.peer);

    // Takes the gap over from the item before a tail of the batch: the
    // receiver must report it delivered, and names the gap (or the restart)
    // that the tail continues.
    auto takeOver = [&](const uploadItem& previous, const std::string& digest) -> Status {
      lanGapStatus status;
      lanInspection r;
      {
        auto [limited, release] = WithTimeout(ctx, lanTimings_.queryLimit);
        r = ep.inspectGap(limited, client, digest, std::nullopt, &status, previous);
        release();
      }
      if (r.err) {
        return Fail(*r.err);
      }
      if (status.cancelled) {
        return Fail(ErrLANBatchCancelled);
      }
      ep.nextGap = status.id;
      ep.restartAfter = status.restart;
      if (!r.delivered) {
        return Fail(ErrLANNoReceipt);
      }
      chained = !status.id.empty() || !status.restart.empty();
      return Ok();
    };
    const TrackedFile& head = files.front();
    chained = gapReady && !head.Resume && total == head.Index + static_cast<int64_t>(files.size());
    if (chained && head.Index >= 1) {
      chained = false;
      if (!head.PreviousDigest.empty()) {
        if (!validTrackedItem(batchID, head.Index - 1, total, head.PreviousSize,
                              head.PreviousDigest)) {
          out.err = ErrLANInvalidList;
        } else {
          uploadItem previous;
          previous.batchID = batchID;
          previous.batchIndex = head.Index - 1;
          previous.batchTotal = total;
          previous.size = head.PreviousSize;
          if (auto st = takeOver(previous, head.PreviousDigest); !st) {
            out.err = st.error();
          }
        }
      }
    }
    for (size_t j = 0; j < items.size() && !out.err; ++j) {
      uploadItem& item = items[j];
      if (j > 0 && !chained && files[j - 1].Resume && ep.gapCapable && lanRediscovery &&
          item.batchIndex == files[j - 1].Index + 1 &&
          total - item.batchIndex == static_cast<int64_t>(files.size() - j)) {
        // The resumed item delivered: the rest of the batch may chain on.
        if (auto st = takeOver(items[j - 1], files[j - 1].Digest); !st) {
          out.err = st.error();
          break;
        }
      }
      if (hooks.RequireGap && !chained && !files[j].Resume) {
        out.err = ErrLANNoContinuation;
        break;
      }
      if (chained) {
        ep.previousGap = std::exchange(ep.nextGap, "");
        if (item.batchIndex + 1 < total) {
          // A gap id comes from the secure random source or not at all.
          auto id = RandomHex(16);
          if (!id) {
            out.err = Error::Wrap("gap id", id.error());
            break;
          }
          ep.nextGap = *id;
        }
      }
      const bool watch = (j > 0 || !ep.previousGap.empty()) && ep.resumable && lanRediscovery;
      PushOutcome one =
          ep.sendTrackedItem(ctx, client, files[j].Digest, files[j].Resume, watch, record, item);
      ep.restartAfter.clear();
      if (one.err && one.err->Is(ErrLANBatchCancelled)) {
        wholeCancel = true;
        out.err = one.err;
        break;
      }
      if (item.task.State() == transfer::kCancelled) {
        wholeCancel = item.task.WholeLANCancel();
        out.err = transfer::ErrCancelled;
        break;
      }
      if (one.err) {
        out.err = one.err;
        break;
      }
      if (item.task.State() != transfer::kDone) {
        out.err = ErrLANNoReceipt;
        break;
      }
      if (auto st = record(item.batchIndex, std::string(kTrackedDelivered)); !st) {
        out.err = st.error();
        break;
      }
      ++out.result.Count;
      out.result.Bytes += one.result.Bytes;
      out.result.TransferID = one.result.TransferID;
    }
  }

  // The receiver learns that the open gaps are over, before the tasks end.
  if (out.err && chained) {
    ep.endGap(client, wholeCancel);
  }
  // Every way out leaves no task running: what did not finish is failed and
  // leaves the registry, what was cancelled is recorded so.
  for (const auto& item : items) {
    item.task.Fail(std::string(messages::kCheckLANRecords), nullptr);
    const std::string state = item.task.State();
    if (state == transfer::kFailed) {
      item.task.Release();
    } else if (state == transfer::kCancelled) {
      if (auto stopErr = item.task.LANStopError()) {
        JoinInto(out.err, *stopErr);
      }
      if (auto st = record(item.batchIndex, std::string(kTrackedCancelled)); !st) {
        JoinInto(out.err, st.error());
      }
    }
  }
  client.CloseIdleConnections();
  return out;
}

}  // namespace murvane::sender
