// lanReceipt: one receipt-backed item on its way in: the task of an item
// that holds its batch, the route check, the push of a body into a staged
// file, its publication to the receive store and the delivered receipt.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/crypto.h"
#include "core/deferred.h"
#include "core/encoding.h"
#include "core/files.h"
#include "lan/receipts.h"
#include "lan/receipts_internal.h"
#include "receiver/ingestor.h"
#include "receiver/pipeline.h"

namespace murvane::lan {

namespace fs = std::filesystem;
using protocol::TransferMeta;

// Items that are not exclusive_ get an empty task, and publish tests for that before calling
// Finish. For the rest, the registry's task reaches the item through two callbacks, one asking
// whether it may go on and one saving a cancel.
transfer::Task lanReceipt::batchTask(const TransferMeta& meta) {
  if (!exclusive_) {
    return {};
  }
  // The callbacks hold weak pointers, so a task that outlives the item does not keep it alive.
  // Once the item is gone, the check reports it revoked and a cancel reports itself unconfirmed,
  // since nothing was saved.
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
        // Set before the save, so releaseFile sees the request even when saveCancel fails.
        self->cancelRequested_.store(true);
        return self->saveCancel(self->cancelPath_, total);
      },
      meta);
  return task_;
}

// Runs its body once however often it is called. After a cancel publish opens no gap, so no gap
// will end the batch and it has to be ended here. lastPublished_ may also come from the gap this
// item took over in admitGap, which covers a cancel that arrives before this item is published.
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
  // Compares a fresh config with the values the item was admitted under. A change of group, epoch,
  // device id or peer version revokes the item, even halfway through a transfer.
  config::Config cfg = book_->host_.getConfig();
  if (cfg.GroupGeneration != generation_ || cfg.ReceiptEpoch != epoch_ ||
      !ConstantTimeEquals(std::span<const uint8_t>(GroupDigest(cfg)),
                          std::span<const uint8_t>(group_)) ||
      cfg.DeviceID != to_ || config::WindowsPeerVersion(cfg, from_) != version_ || from_.empty() ||
      hiddenPeer(cfg, from_)) {
    return Fail(errReceiptRevoked);
  }
  // A peer without a route entry is not refused here; only a recorded conflict is. The channel
  // mask below still has to allow LAN.
  auto route = cfg.Routes.find(from_);
  if (route != cfg.Routes.end() && route->second.Conflict != 0) {
    return Fail(errReceiptRevoked);
  }
  if ((config::Allowed(cfg, from_) & config::ChannelLAN) == 0) {
    return Fail(errReceiptRevoked);
  }
  return Ok();
}

// Adds the shutdown test to checkRoute. Code that tests exiting() itself, such as the gap
// functions, calls checkRoute directly.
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
  // Runs on each return below, and only after publish has finished, so the tracker sees the
  // receive as open through publication too.
  Deferred endReceive([&end] {
    if (end) {
      end();
    }
  });

  // An ingestor that can make cache files chooses where the body is staged; otherwise it goes to
  // the system temp directory.
  receiver::File file;
  if (auto* cached = dynamic_cast<receiver::CachedFileIngestor*>(ingestor)) {
    auto made = cached->CreateCacheFile(meta.batch_id, meta.filename);
    if (!made) {
      return Fail(made.error());
    }
    file = std::move(*made);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "murvane-lan-XXXXXX").string();
    // mkostemp writes the final name into tmpl, so the File built from it carries the real path.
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
      body, file.fd(), &hasher,
      {.pieceBytes = kPushCopyBuffer, .pieces = kPushCopyPieces, .expectedBytes = meta.size});
  const int64_t copied = result.bytes;
  std::optional<Error> copyErr = result.error;
  // The close result counts as much as the copy result, because a delayed write error may show up
  // only here. When both fail, the copy error is reported.
  Status closed = file.Close();
  if (copyErr || !closed) {
    ::unlink(staged.c_str());
    return Fail(copyErr ? *copyErr : closed.error());
  }
  // A body that ends early can still copy without an error: with meta.size 10 and 7 bytes copied,
  // the staged file is removed and the item fails as a mismatch.
  if (copied != meta.size) {
    ::unlink(staged.c_str());
    return Fail(errReceiptMismatch);
  }
  // From here publish removes the staged file, on success and on failure.
  return publish(meta, staged, hasher.Finish(), stillValid);
}

Status lanReceipt::publish(const TransferMeta& meta, const std::string& path,
                           const Sha256Digest& digest, const receiver::CheckFunc& stillValid) {
  // If the ingestor has moved the file away, this unlink finds no such name and its failure is
  // ignored.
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
  // Handed to the ingestor so validity can be tested again at commit time, since the route may
  // change after the checks above. It holds a strong pointer, so the item lives as long as the
  // check does.
  receiver::CheckFunc commitCheck = [self, stillValid]() -> Status {
    if (stillValid) {
      if (auto st = stillValid(); !st) {
        return st;
      }
    }
    return self->check();
  };
  auto* ingestor = book_->host_.ingestor;
  // The LAN receipt interface is tried first, then the verified file one. An ingestor with neither
  // gets the staged file as a plain stream, and its byte count is compared afterwards.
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
  // Items that are not exclusive_ have no gap to open, so the receipt is the last step.
  if (!exclusive_) {
    return confirm();
  }
  lastPublished_ = meta;
  // Held from the receipt write until the gap is open. describeGap takes the same lock, so a
  // lookup that has just read the new receipt waits and then finds the gap, instead of offering a
  // restart id for a gap about to open. confirm takes mu_ inside it, which fixes the lock order as
  // gapMu_ before mu_.
  std::lock_guard<std::mutex> lock(book_->gapMu_);
  if (auto st = confirm(); !st) {
    return st;
  }
  if (task_) {
    task_.Finish(true);
    // The item was delivered although its batch was cancelled, so this is a success, but no gap
    // opens for a next item.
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
  // The state prefix tells a later lookup or verifyRestart whether the item was delivered as part
  // of a tracked batch.
  std::string record =
      std::string(exclusive_ ? kReceiptStateDeliveredGap : kReceiptStateDelivered) + fingerprint_;
  std::unique_lock<std::shared_mutex> lock(book_->mu_);
  // Taken out of the member, so a prepared record is used at most once. It serves only if its text
  // equals the record to be written; otherwise the receipt is replaced the ordinary way.
  std::optional<StagedRecord> prepared = std::exchange(prepared_, std::nullopt);
  if (prepared && preparedText_ == record) {
    // Flushed at admission: the move and the folder flush make it durable.
    if (auto st = prepared->MoveTo(path_, 0, nullptr, &book_->spares_); !st) {
      return st;
    }
    if (auto st = SyncDirectory(fs::path(path_).parent_path()); !st) {
      return st;
    }
  } else if (auto st = ReplaceReceipt(path_, record); !st) {
    return st;
  }
  if (view_) {
    view_->saved.fetch_add(1);
  }
  return Ok();
}
}  // namespace murvane::lan
