// Tracked LAN sends: the batch driver (Sender::SendTrackedLANWithCancel) and
// the step of one item (receiptEndpoint::sendTrackedItem).
//
// Gaps between items, the gap watch and resumed items need the sender's LAN
// rediscovery and the recovery session; until a sender has them, gapReady
// is false, a batch that requires a gap is refused, and an item marked
// Resume is never pushed whole (ErrLANNoReceipt).
#include "sender/lan_tracked.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "sender/errors.h"
#include "sender/files.h"
#include "sender/kinds.h"
#include "sender/lan_client.h"
#include "sender/messages.h"
#include "sender/receipt.h"
#include "sender/sender.h"
#include "sender/tracked_transport.h"

namespace murvane::sender {

namespace {

void JoinInto(std::optional<Error>& err, const Error& more) {
  err = err ? Error::Join(*err, more) : more;
}

// The name a result shows for the peer.
std::string TargetName(const protocol::DeviceInfo& peer) {
  return TrimSpace(peer.name).empty() ? peer.device_id : peer.name;
}

Error SourceChanged(const std::string& why) {
  return Error::WithCause(std::string(ErrSourceChanged.message()) + " (" + why + ")",
                          ErrSourceChanged);
}

// The SHA-256 of the first size bytes of file, in steps with wait before
// each.
Result<std::string> HashFile(const std::shared_ptr<const File>& file, int64_t size,
                             const std::function<Status()>& wait) {
  Sha256Hasher hasher;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kTrackedHashStep, size)));
  fileRangeReader reader(file, 0, size);
  int64_t done = 0;
  while (done < size) {
    if (auto st = wait(); !st) {
      return Fail(st.error());
    }
    const int64_t step = std::min<int64_t>(kTrackedHashStep, size - done);
    int64_t filled = 0;
    while (filled < step) {
      auto n =
          reader.Read(std::span<uint8_t>(buf.data() + filled, static_cast<size_t>(step - filled)));
      if (!n) {
        return Fail(n.error());
      }
      filled += static_cast<int64_t>(*n);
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

Result<size_t> fileRangeReader::Read(std::span<uint8_t> out) {
  if (pos_ >= end_ || out.empty()) {
    return size_t{0};
  }
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), end_ - pos_));
  for (;;) {
    ssize_t n = ::pread(file_->fd(), out.data(), want, static_cast<off_t>(pos_));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(SourceChanged(std::string("read: ") + std::strerror(errno)));
    }
    if (n == 0) {
      return Fail(SourceChanged("the file ended early"));
    }
    pos_ += n;
    return static_cast<size_t>(n);
  }
}

PushOutcome receiptEndpoint::sendTrackedItem(const Context& ctx, const HTTPClient& client,
                                             const std::string& digest, bool resume,
                                             bool /*watch: with rediscovery*/,
                                             const LANRecordFunc& record, const uploadItem& given) {
  uploadItem item = given;
  auto wait = [&]() -> Status { return item.task.Wait(ctx); };
  if (auto st = wait(); !st) {
    return {{}, st.error()};
  }
  // The one handle the item is hashed and sent from: the path is opened once,
  // only while it is still the file that was prepared.
  auto opened = openSelectedFile(item.sourcePath, item.source);
  if (!opened) {
    return {{},
            Error::WithCause(std::string(ErrSourceChanged.message()),
                             Error::Join(ErrSourceChanged, opened.error()))};
  }
  auto file = std::make_shared<const File>(std::move(*opened));
  const int64_t size = item.size;
  auto hashed = HashFile(file, size, wait);
  if (!hashed) {
    // A read that failed (ErrSourceChanged), or a wait that ended.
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
  if (!resume) {
    if (auto st = record(item.batchIndex, std::string(kTrackedPending)); !st) {
      return {{}, st.error()};
    }
  }
  item.openRange = [file](int64_t offset, int64_t length) -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<fileRangeReader>(file, offset, length));
  };
  item.openBody = [file, size]() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<fileRangeReader>(file, 0, size));
  };
  item.sourcePath.clear();

  HTTPClient itemClient(client.Direct(), client.TLS(), client.Timeout(),
                        std::make_shared<trackedTransport>(client.Decorator(), *this, digest));
  PushOutcome pushed;
  if (resume) {
    // Only the resume protocol may continue a partial item; it is never
    // pushed whole.
    pushed.err = ErrLANNoReceipt;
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
  return pushed;
}

PushOutcome Sender::SendTrackedLAN(const Context& ctx, const protocol::DeviceInfo& peer,
                                   const std::string& batchID, int64_t total,
                                   const std::vector<TrackedFile>& files,
                                   const LANRecordFunc& record) {
  return SendTrackedLANWithCancel(ctx, peer, batchID, total, files, record, {});
}

PushOutcome Sender::SendTrackedLANWithCancel(const Context& ctx, const protocol::DeviceInfo& peer,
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
  {
    if (OnTask) {
      for (const auto& item : items) {
        OnTask(item.task, item.kind, item.sourcePath);
      }
    }
    out.result.Mode = "lan";
    out.result.BatchID = batchID;
    out.result.TargetName = TargetName(ep.peer);
    for (size_t j = 0; j < items.size(); ++j) {
      uploadItem& item = items[j];
      PushOutcome one =
          ep.sendTrackedItem(ctx, client, files[j].Digest, files[j].Resume, false, record, item);
      ep.restartAfter.clear();
      if (one.err && one.err->Is(ErrLANBatchCancelled)) {
        out.err = one.err;
        break;
      }
      if (item.task.State() == transfer::kCancelled) {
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
