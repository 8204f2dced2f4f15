// The responder's frame handler: items one at a time, their chunks put in
// order through a 256-chunk window, acknowledged with coalesced SACKs,
// verified against FILE_END's length and digest, handed to the receive
// store and answered with three receipts.
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/crypto.h"
#include "net/direct_client.h"
#include "p2p/errors.h"
#include "p2p/frame_payloads.h"
#include "p2p/responder_internal.h"
#include "receiver/aggregator.h"
#include "transfer/task.h"

namespace murvane::p2p::internal {

namespace {

constexpr uint8_t kReceiptDelivered = FileEndAckDelivered;
constexpr uint8_t kReceiptFailed = FileEndAckFailed;

// A reader over bytes the caller keeps.
class bytesReader final : public receiver::Reader {
 public:
  explicit bytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::string Item(uint16_t idx) { return fmt::format("item={}", idx); }

}  // namespace

std::optional<responderStore> responderStore::Of(receiver::TransferIngestor* store) {
  if (store == nullptr) {
    return std::nullopt;
  }
  responderStore s;
  s.ingest = store;
  s.cache = dynamic_cast<receiver::CachedFileIngestor*>(store);
  s.verified = dynamic_cast<receiver::VerifiedFileIngestor*>(store);
  s.tracker = dynamic_cast<receiver::ReceiveTracker*>(store);
  if (s.cache == nullptr || s.verified == nullptr || s.tracker == nullptr) {
    return std::nullopt;
  }
  return s;
}

Status responderLink::SendFrame(uint8_t type, uint16_t fileIdx, uint32_t seq,
                                std::span<const uint8_t> payload) {
  return outbox.Queue(*aead, counter, RoleResponder, type, fileIdx, seq, payload, peer, send,
                      sendBatch);
}

void responderLink::Flush() { outbox.Flush(send, sendBatch); }

Status activeRecvFile::writeBytes(std::span<const uint8_t> b) {
  if (b.empty()) {
    return Ok();
  }
  hasher->Update(b);
  if (isText) {
    if (textBuf.size() + b.size() > static_cast<size_t>(receiver::kMaxTextBytes)) {
      return Fail(fmt::format("text payload exceeds {} bytes", receiver::kMaxTextBytes));
    }
    textBuf.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (buffered.size() + b.size() > kWriteBufferBytes) {
      if (auto st = flush(); !st) {
        return st;
      }
    }
    buffered.insert(buffered.end(), b.begin(), b.end());
  }
  writtenBytes += b.size();
  task.Add(static_cast<int64_t>(b.size()));
  return Ok();
}

Status activeRecvFile::flush() {
  if (buffered.empty() || !file) {
    return Ok();
  }
  auto st = file->Write(buffered);
  buffered.clear();
  return st;
}

void activeRecvFile::abort() {
  if (endReceive) {
    endReceive();
    endReceive = nullptr;
  }
  task.Finish(false);
  if (stopSync) {
    stopSync();
    stopSync = nullptr;
  }
  if (file) {
    (void)file->Close();
    file.reset();
  }
  if (!filePath.empty()) {
    std::error_code ec;
    std::filesystem::remove(filePath, ec);
    filePath.clear();
  }
}

frameHandler::frameHandler(const Context& ctx, const OfferOptions& o, responderLink& link,
                           sessionTrace& trace, responderStore store, transfer::Registry& registry,
                           std::optional<transfer::ControlClient> control)
    : ctx_(ctx),
      o_(o),
      link_(link),
      trace_(trace),
      store_(store),
      registry_(registry),
      control_(std::move(control)) {}

frameHandler::~frameHandler() { abortCurrent(); }

void frameHandler::abortCurrent() {
  if (current_) {
    current_->abort();
    current_.reset();
    trace_.failed = true;
  }
}

Result<bool> frameHandler::handleFrame(const Frame& f) { return handleFrame(FrameView::Of(f)); }

Result<bool> frameHandler::handleFrame(const FrameView& f) {
  switch (f.Type) {
    case FILE_START:
      return onFileStart(f);
    case DATA:
      if (auto st = onData(f); !st) {
        return Fail(st.error());
      }
      return false;
    case FILE_END:
      if (auto st = onFileEnd(f); !st) {
        return Fail(st.error());
      }
      return false;
    case CLOSE:
      return true;
    default:
      return false;
  }
}

Status frameHandler::check(const activeRecvFile& item) const {
  if (auto err = ctx_.Err()) {
    return Fail(*err);
  }
  if (item.task && item.task.State() == transfer::kCancelled) {
    return Fail(transfer::ErrCancelled);
  }
  // Without the configuration the sender would be admitted unchecked.
  if (!o_.GetConfig || !allowed(o_, o_.GetConfig(), item.meta)) {
    return Fail(ErrRouteDisabled);
  }
  return Ok();
}

activeRecvFile* frameHandler::taking(uint16_t fileIdx) {
  if (!current_ || current_->fileIdx != fileIdx || current_->task.Held()) {
    return nullptr;
  }
  return current_.get();
}

Result<bool> frameHandler::onFileStart(const FrameView& f) {
  const uint16_t idx = f.FileIdx;
  if (auto done = finished_.find(idx); done != finished_.end()) {
    if (auto st = sendFileEndAck(idx, done->second); !st) {
      return Fail(st.error());
    }
    return false;
  }
  if (current_ && current_->fileIdx == idx) {
    if (auto st = check(*current_); !st) {
      return Fail(st.error());
    }
    if (auto st = link_.SendFrame(FILE_START_ACK, idx, 0, AsBytes(current_->startReply)); !st) {
      return Fail(st.error());
    }
    return false;
  }
  if (current_) {
    // Another item starts: the one in progress is given up without a receipt.
    current_->abort();
    current_.reset();
  }
  auto decoded = DecodeFileStartMeta(f.Payload);
  if (!decoded) {
    return false;
  }
  trace_.setBatch(decoded->BatchID);
  trace_.event("file_start", Item(idx));
  protocol::TransferMeta meta = incomingMeta(o_, idx, *decoded, ctx_.clock().Now());
  if (!ctx_.Alive() || meta.batch_index < 0 || meta.batch_index >= meta.batch_total) {
    return Fail(ErrRouteDisabled);
  }
  admission admitted = admit(o_, ctx_, f.Payload, meta);
  if (!admitted.admitted) {
    for (int i = 0; i < kReceiptCopies; ++i) {
      if (auto st = link_.SendFrame(CLOSE, idx, 0, AsBytes(admitted.reply)); !st) {
        return Fail(st.error());
      }
    }
    return Fail(ErrRouteDisabled);
  }

  auto item = std::make_unique<activeRecvFile>();
  item->task = registry_.Incoming(meta);
  item->startReply = std::move(admitted.reply);
  item->fileIdx = idx;
  item->meta = std::move(meta);
  item->isText = item->meta.kind == "text";
  item->lastAckTime = ctx_.clock().Monotonic();
  current_ = std::move(item);
  activeRecvFile& cur = *current_;

  if (auto st = check(cur); !st) {
    return Fail(st.error());
  }
  if (!cur.isText) {
    auto file = store_.cache->CreateCacheFile(cur.meta.batch_id, cur.meta.filename);
    if (!file) {
      return Fail(Error::Wrap("create cache file", file.error()));
    }
    cur.filePath = file->path();
    cur.file.emplace(std::move(*file));
    cur.buffered.reserve(kWriteBufferBytes);
  }
  cur.endReceive = store_.tracker->BeginReceive(cur.meta);
  if (auto st = check(cur); !st) {
    return Fail(st.error());
  }
  if (control_ && control_->client != nullptr) {
    cur.stopSync = cur.task.Sync(ctx_, *control_, o_.ControlURL, o_.Token);
  }
  if (auto st = link_.SendFrame(FILE_START_ACK, idx, 0, AsBytes(cur.startReply)); !st) {
    return Fail(st.error());
  }
  return false;
}

Status frameHandler::onData(const FrameView& f) {
  activeRecvFile* cur = taking(f.FileIdx);
  if (cur == nullptr) {
    return Ok();
  }
  const uint32_t s = f.Seq;
  const uint32_t e = cur->expectedSeq;
  if (s < e) {
    if (++cur->dataSinceAck >= kAckEvery) {
      return sendSACK();
    }
    return Ok();
  }
  if (s > e) {
    if (s - e <= kReorderWindow && cur->outOfOrder.count(s) == 0) {
      Bytes held;
      if (!cur->spareChunks.empty()) {
        held = std::move(cur->spareChunks.back());
        cur->spareChunks.pop_back();
      }
      held.assign(f.Payload.begin(), f.Payload.end());
      cur->outOfOrder.emplace(s, std::move(held));
    }
    return sendSACK();
  }
  if (auto st = cur->writeBytes(f.Payload); !st) {
    return failItem();
  }
  if (e == 0) {
    trace_.event("first_data", Item(cur->fileIdx));
  }
  for (;;) {
    ++cur->expectedSeq;
    auto held = cur->outOfOrder.find(cur->expectedSeq);
    if (held == cur->outOfOrder.end()) {
      break;
    }
    Bytes chunk = std::move(held->second);
    cur->outOfOrder.erase(held);
    auto st = cur->writeBytes(chunk);
    cur->spareChunks.push_back(std::move(chunk));
    if (!st) {
      return failItem();
    }
  }
  ++cur->dataSinceAck;
  if (cur->endReceived && cur->writtenBytes >= cur->endTotal) {
    return completeFile();
  }
  if (cur->dataSinceAck >= kAckEvery || !cur->outOfOrder.empty()) {
    return sendSACK();
  }
  return Ok();
}

Status frameHandler::onFileEnd(const FrameView& f) {
  if (auto done = finished_.find(f.FileIdx); done != finished_.end()) {
    return sendFileEndAck(f.FileIdx, done->second);
  }
  activeRecvFile* cur = taking(f.FileIdx);
  if (cur == nullptr) {
    return Ok();
  }
  auto end = DecodeFileEnd(f.Payload);
  if (!end) {
    return Ok();
  }
  cur->endReceived = true;
  cur->endTotal = end->Length;
  cur->endSHA256 = end->SHA256;
  return completeFile();
}

Status frameHandler::completeFile() {
  if (!current_ || !current_->endReceived) {
    return Ok();
  }
  activeRecvFile& cur = *current_;
  if (cur.writtenBytes < cur.endTotal) {
    return sendSACK();
  }
  // The hasher is spent once read; the item ends here either way.
  Sha256Digest digest = cur.hasher->Finish();
  if (cur.writtenBytes != cur.endTotal || digest != cur.endSHA256) {
    trace_.event("verify_failed", Item(cur.fileIdx));
    return failItem();
  }
  if (!cur.isText) {
    if (auto st = cur.flush(); !st) {
      return failItem();
    }
  }
  cur.meta.size = static_cast<int64_t>(cur.writtenBytes);
  if (auto st = deliver(cur, digest); !st) {
    trace_.event("delivery_failed", Item(cur.fileIdx));
    return failItem();
  }
  if (cur.endReceive) {
    cur.endReceive();
    cur.endReceive = nullptr;
  }
  cur.task.Finish(true);
  if (cur.stopSync) {
    cur.stopSync();
    cur.stopSync = nullptr;
  }
  // The store owns the content now.
  cur.file.reset();
  cur.filePath.clear();
  const uint16_t idx = cur.fileIdx;
  current_.reset();
  finished_[idx] = kReceiptDelivered;
  if (auto st = sendFileEndAck(idx, kReceiptDelivered); !st) {
    return st;
  }
  ++trace_.confirmed;
  trace_.event("receipt_sent", Item(idx));
  return Ok();
}

Status frameHandler::deliver(activeRecvFile& item, const Sha256Digest& digest) {
  if (auto st = check(item); !st) {
    return st;
  }
  if (item.isText) {
    bytesReader body(item.textBuf);
    auto taken = store_.ingest->Ingest(item.meta, body);
    return taken.status;
  }
  if (auto st = item.file->Close(); !st) {
    return st;
  }
  // The recheck runs under the store's lock: it reads the configuration
  // and the task registry only.
  const activeRecvFile* self = &item;
  return store_.verified->IngestVerifiedFile(item.meta, item.filePath,
                                             static_cast<int64_t>(item.writtenBytes), digest,
                                             [this, self] { return check(*self); });
}

Status frameHandler::failItem() {
  const uint16_t idx = current_->fileIdx;
  current_->abort();
  current_.reset();
  finished_[idx] = kReceiptFailed;
  return sendFileEndAck(idx, kReceiptFailed);
}

Status frameHandler::sendFileEndAck(uint16_t fileIdx, uint8_t status) {
  if (status == kReceiptFailed) {
    trace_.failed = true;
  }
  const uint8_t payload[1] = {status};
  for (int i = 0; i < kReceiptCopies; ++i) {
    if (auto st = link_.SendFrame(FILE_END_ACK, fileIdx, 0, payload); !st) {
      return st;
    }
  }
  return Ok();
}

Status frameHandler::sendSACK() {
  if (!current_) {
    return Ok();
  }
  activeRecvFile& cur = *current_;
  SACKBitmap bitmap{};
  for (const auto& [s, chunk] : cur.outOfOrder) {
    if (s <= cur.expectedSeq) {
      continue;
    }
    uint32_t d = s - cur.expectedSeq - 1;
    if (d < kReorderWindow) {
      bitmap[d / 8] |= static_cast<uint8_t>(1u << (d % 8));
    }
  }
  size_t held = cur.outOfOrder.size();
  uint32_t window = held >= kReorderWindow ? 1 : static_cast<uint32_t>(kReorderWindow - held);
  auto payload = EncodeSACK(cur.expectedSeq, bitmap, window);
  if (auto st = link_.SendFrame(SACK, cur.fileIdx, cur.expectedSeq, payload); !st) {
    return st;
  }
  cur.dataSinceAck = 0;
  cur.lastAckTime = ctx_.clock().Monotonic();
  return Ok();
}

}  // namespace murvane::p2p::internal
