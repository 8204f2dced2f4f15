// The v1 items: single-request pushes, multipart uploads, the receiver's
// pull, commit and ack, and the sender's outgoing list.
//
// A push to an online receiver is a stream: the body is spooled into the
// item's folder as it arrives and the receiver's pull follows the received
// prefix, so neither side waits on the other's pace. The sender's answer
// waits for the receiver's commit; "delivered" is only said after it. A push
// to an offline receiver is staged: body and record are on disk (fsynced)
// before the 202.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/deferred.h"
#include "core/files.h"
#include "core/log.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"
#include "protocol/kinds.h"
#include "relayd/transfer_http.h"
#include "relayd/transfer_internal.h"

namespace murvane::relayd {

using internal::GroupState;
using internal::Intake;
using internal::IntakeKind;
using internal::Item;
using internal::UniqueFd;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The thirteen item headers of a pull, once each, and the receipt offer.
protocol::Headers PullHeaders(const Item& item) {
  const protocol::TransferMeta& m = item.meta;
  std::string mime = m.mime_type.empty() ? std::string(kOctetStream) : m.mime_type;
  protocol::Headers h;
  h.Set("Content-Type", mime);
  h.Set(protocol::kHeaderTransferId, m.transfer_id);
  h.Set(protocol::kHeaderMode, m.mode);
  h.Set(protocol::kHeaderFromId, m.from_device_id);
  h.Set(protocol::kHeaderToId, m.to_device_id);
  h.Set(protocol::kHeaderBatchId, m.batch_id);
  h.Set(protocol::kHeaderBatchIndex, std::to_string(m.batch_index));
  h.Set(protocol::kHeaderBatchTotal, std::to_string(m.batch_total));
  h.Set(protocol::kHeaderKind, m.kind);
  h.Set(protocol::kHeaderFilename, protocol::EncodeHeaderValue(m.filename));
  h.Set(protocol::kHeaderSize, std::to_string(m.size));
  h.Set(protocol::kHeaderFromName, protocol::EncodeHeaderValue(m.from_device_name));
  h.Set(protocol::kHeaderMime, mime);
  h.Set(protocol::kHeaderSyncSource, protocol::NormalizeSyncSource(m.sync_source));
  h.Set(protocol::kHeaderReceipt, "commit-v1");
  if (item.staged) {
    h.Set(protocol::kHeaderReceiptId, item.receiptId);
  }
  if (m.size >= 0) {
    h.Set("Content-Length", std::to_string(m.size));
  }
  return h;
}

OrderedJson DeliveryReply(const protocol::TransferMeta& m, int64_t bytes,
                          std::optional<bool> delivered) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = true;
  o["transfer_id"] = m.transfer_id;
  o["mode"] = m.mode;
  o["bytes"] = bytes;
  if (delivered) {
    o["delivered"] = *delivered;
  }
  return o;
}

Status WriteAllTo(net::ResponseWriter& w, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = w.Write(data);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return Fail("response write made no progress");
    }
    data = data.subspan(*n);
  }
  return Ok();
}

// Reads exactly want bytes of body (one more is refused as a mismatch).
// nullopt after answering.
std::optional<std::vector<uint8_t>> ReadExact(net::ServerRequest& req, net::ResponseWriter& w,
                                              int64_t want) {
  std::vector<uint8_t> buf(static_cast<size_t>(want) + 1);
  auto got = FillFromBody(req, w, buf);
  if (!got) {
    return std::nullopt;
  }
  if (static_cast<int64_t>(*got) != want) {
    WriteError(w, 400, kCodeSizeMismatch, "body length differs from the expected size");
    return std::nullopt;
  }
  buf.resize(*got);
  return buf;
}

// The v1 item a receipt (commit or ack) may name: a staged item or a
// stream; null when the group has none such.
std::shared_ptr<Item> ReceiptItemLocked(GroupState& g, const std::string& id) {
  auto it = g.items.find(id);
  if (it == g.items.end() || it->second->removed ||
      (!it->second->staged && it->second->meta.mode != "stream")) {
    return nullptr;
  }
  return it->second;
}

}  // namespace

// ------------------------------------------------------------------ common

void Transfers::Impl::RemoveItemLocked(GroupState& g, std::shared_ptr<Item> item) {
  if (item->removed) {
    return;
  }
  item->removed = true;
  for (auto& t : item->timers) {
    t->Stop();
  }
  item->timers.clear();
  auto it = g.items.find(item->meta.transfer_id);
  if (it != g.items.end() && it->second == item) {
    g.items.erase(it);
  }
  if (item->staged) {
    g.stagedBytes -= item->meta.size;
  }
  g.reservedBytes -= item->reservedBytes;
  item->reservedBytes = 0;
  ReleaseSlotLocked(g, item->holdsUploadSlot);
  item->spool.reset();
  g.store->Remove(item->meta.transfer_id);
  item->cv.notify_all();
}

void Transfers::Impl::ArmPullTimer(const std::shared_ptr<Item>& item,
                                   std::function<void()> onTimeout) {
  std::weak_ptr<Item> weak = item;
  auto t = host.clock().AfterFunc(internal::kPullWait, [this, weak, onTimeout] {
    std::lock_guard<std::mutex> lock(mu);
    auto it = weak.lock();
    if (!it || it->removed || it->pullStarted) {
      return;
    }
    it->timedOut = true;
    if (onTimeout) {
      onTimeout();
    }
    it->cv.notify_all();
  });
  std::lock_guard<std::mutex> lock(mu);
  item->timers.push_back(std::move(t));
}

void Transfers::Impl::ArmCommitTimer(const std::shared_ptr<Item>& item) {
  std::weak_ptr<Item> weak = item;
  auto t = host.clock().AfterFunc(internal::kCommitWait, [this, weak] {
    std::lock_guard<std::mutex> lock(mu);
    auto it = weak.lock();
    if (!it || it->removed || it->committed || it->acked) {
      return;
    }
    it->unconfirmed = true;
    it->cv.notify_all();
  });
  std::lock_guard<std::mutex> lock(mu);
  item->timers.push_back(std::move(t));
}

Status Transfers::Impl::Stage(const std::string& group, const std::shared_ptr<Item>& item, int fd) {
  ItemStore* store = StoreOf(group);
  const int64_t ttl =
      std::chrono::duration_cast<std::chrono::seconds>(host.Limits(group).offlineTTL).count();
  const std::string& id = item->meta.transfer_id;
  if (::fsync(fd) != 0) {
    return Fail(PathError("sync", store->BodyPartPath(id), errno));
  }
  if (auto st = CommitPart(store->BodyPartPath(id), store->BodyPath(id)); !st) {
    return st;
  }
  auto receipt = internal::NewTransferId("rc_");
  if (!receipt) {
    return Fail(receipt.error());
  }
  ItemRecord rec;
  rec.meta = item->meta;
  rec.receipt_id = *receipt;
  rec.staged_at = UnixSeconds(host.clock().Now());
  rec.expires_at = ttl > 0 ? rec.staged_at + ttl : 0;
  if (auto st = store->Save(rec); !st) {
    return st;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    if (item->removed) {
      return Fail("item withdrawn while it was staged");
    }
    item->staged = true;
    item->receiptId = rec.receipt_id;
    item->stagedAt = rec.staged_at;
    item->expiresAt = rec.expires_at;
    item->available = item->meta.size;
    item->bodyComplete = true;
    g.stagedBytes += item->meta.size;
    g.reservedBytes -= item->reservedBytes;
    item->reservedBytes = 0;
    ReleaseSlotLocked(g, item->holdsUploadSlot);
    item->spool.reset();
    g.items[id] = item;
  }
  // The receiver may have come online while the body arrived.
  if (host.Online(group, item->meta.to_device_id)) {
    (void)Announce(group, item->meta);
  }
  return Ok();
}

void Transfers::Impl::AwaitDelivery(const std::string& group, const std::shared_ptr<Item>& item,
                                    net::ServerRequest& req, net::ResponseWriter& w) {
  (void)group;
  int status = 0;
  std::string_view code;
  std::string_view text;
  OrderedJson reply;
  {
    std::unique_lock<std::mutex> lock(mu);
    WaitLocked(lock, item->cv, req.context(), [&] {
      return item->committed || item->acked || item->receiverFailed || item->timedOut ||
             item->unconfirmed || item->removed;
    });
    if (item->committed || item->acked) {
      status = 200;
      reply = DeliveryReply(item->meta, item->available, item->committed);
    } else if (item->timedOut) {
      status = 504, code = kCodeReceiverTimeout, text = "receiver did not pull the item in time";
    } else if (item->unconfirmed || (item->pullDone && !item->receiverFailed)) {
      status = 504, code = kCodeDeliveryUnconfirmed, text = "receiver did not confirm the item";
    } else if (item->receiverFailed) {
      status = 502, code = kCodeReceiverGone, text = "receiver broke off the download";
    } else {
      status = 503, code = kCodeShuttingDown, text = "relay is shutting down";
    }
  }
  if (status == 200) {
    WriteJsonAnswer(w, 200, reply);
  } else {
    WriteError(w, status, code, text);
  }
}

// ------------------------------------------------------------------ push

// A v1 item (single push or multipart) gets its transfer id and its mode
// from whether the receiver is online; false once 500 is answered.
bool Transfers::Impl::NameV1Item(internal::Intake& in, net::ResponseWriter& w) {
  auto id = internal::NewTransferId("rl_");
  if (!id) {
    WriteError(w, 500, kCodeStorageFailed, "no random source");
    return false;
  }
  in.meta.transfer_id = *id;
  in.meta.relay_v = 1;
  in.meta.chunk_size = 0;
  in.meta.mode = in.online ? "stream" : "offline";
  return true;
}

UniqueFd Transfers::Impl::CreateBodyPart(ItemStore& store, const std::string& id,
                                         std::string_view logPrefix, std::string_view text,
                                         net::ResponseWriter& w) {
  if (auto st = store.Create(id, false); !st) {
    Logf("{}: {}", logPrefix, st.error().message());
    WriteError(w, 500, kCodeStorageFailed, text);
    return UniqueFd();
  }
  const auto part = store.BodyPartPath(id);
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    Logf("{}: {}", logPrefix, PathError("create", part, errno).message());
    store.Remove(id);
    WriteError(w, 500, kCodeStorageFailed, text);
  }
  return fd;
}

void Transfers::Impl::HandlePush(const std::string& group, net::ServerRequest& req,
                                 net::ResponseWriter& w) {
  auto in = Admit(group, req, w, IntakeKind::kPush);
  if (!in) {
    return;
  }
  Deferred release([&] { Release(group, *in); });
  if (!NameV1Item(*in, w)) {
    return;
  }
  if (in->online) {
    PushStream(group, *in, req, w);
  } else {
    PushOffline(group, *in, req, w);
  }
}

void Transfers::Impl::PushOffline(const std::string& group, Intake& in, net::ServerRequest& req,
                                  net::ResponseWriter& w) {
  const std::string id = in.meta.transfer_id;
  ItemStore* store = StoreOf(group);
  UniqueFd fd = CreateBodyPart(*store, id, "relay push", "cannot stage the item", w);
  if (!fd.valid()) {
    return;
  }
  Deferred drop([&] { store->Remove(id); });
  std::vector<uint8_t> buf(internal::kCopyPiece);
  int64_t total = 0;
  while (true) {
    // One byte past the size is asked for, so a longer body is seen.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), in.meta.size - total + 1));
    auto n = req.ReadBody(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      WriteError(w, 400, kCodeSenderGone, "body read failed");
      return;
    }
    if (*n == 0) {
      break;
    }
    total += static_cast<int64_t>(*n);
    if (total > in.meta.size) {
      break;
    }
    if (auto st =
            WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
        !st) {
      Logf("relay push: {}", st.error().message());
      WriteError(w, 500, kCodeStorageFailed, "cannot stage the item");
      return;
    }
  }
  if (total != in.meta.size) {
    WriteError(w, 400, kCodeSizeMismatch, "body length differs from X-Murvane-Size");
    return;
  }
  auto item = std::make_shared<Item>();
  item->group = group;
  item->meta = in.meta;
  {
    // The reservation moves to the item, which Stage turns into staged bytes.
    std::lock_guard<std::mutex> lock(mu);
    item->reservedBytes = in.reserved;
    in.reserved = 0;
  }
  if (auto st = Stage(group, item, fd.get()); !st) {
    Logf("relay push {}: {}", id, st.error().message());
    std::lock_guard<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    g.reservedBytes -= item->reservedBytes;
    item->reservedBytes = 0;
    WriteError(w, 500, kCodeStorageFailed, "cannot stage the item");
    return;
  }
  drop.Cancel();
  WriteJsonAnswer(w, 202, DeliveryReply(in.meta, total, std::nullopt));
}

void Transfers::Impl::PushStream(const std::string& group, Intake& in, net::ServerRequest& req,
                                 net::ResponseWriter& w) {
  auto ticket = host.TryWait(group);
  if (!ticket) {
    WriteError(w, 429, kCodeBusy, "too many waiting requests");
    return;
  }
  const std::string id = in.meta.transfer_id;
  UniqueFd fd = CreateBodyPart(*StoreOf(group), id, "relay push", "cannot spool the item", w);
  if (!fd.valid()) {
    return;
  }
  auto item = std::make_shared<Item>();
  item->group = group;
  item->meta = in.meta;
  item->lastActivity = host.clock().Monotonic();
  // The pull timer cuts the body read when nobody pulls in time; the handle
  // to this request is dropped before the handler returns.
  auto reqHandle = std::make_shared<net::ServerRequest*>(&req);
  {
    // The spool's quota reservation now belongs to the item.
    std::lock_guard<std::mutex> lock(mu);
    item->reservedBytes = in.reserved;
    in.reserved = 0;
    GroupLocked(group).items[id] = item;
  }
  Deferred cleanup([&] {
    std::lock_guard<std::mutex> lock(mu);
    *reqHandle = nullptr;
    RemoveItemLocked(GroupLocked(group), item);
  });
  if (!Announce(group, item->meta)) {
    WriteError(w, 409, kCodeTargetOffline, "target device is offline");
    return;
  }
  ArmPullTimer(item, [reqHandle] {
    if (*reqHandle) {
      (*reqHandle)->CutReads();
    }
  });

  std::vector<uint8_t> buf(internal::kCopyPiece);
  int64_t total = 0;
  auto fail = [&](int status, std::string_view code, std::string_view text) {
    std::unique_lock<std::mutex> lock(mu);
    item->senderFailed = true;
    item->cv.notify_all();
    bool timedOut = item->timedOut;
    bool receiverGone = item->receiverFailed;
    lock.unlock();
    if (timedOut) {
      WriteError(w, 504, kCodeReceiverTimeout, "receiver did not pull the item in time");
    } else if (receiverGone) {
      WriteError(w, 502, kCodeReceiverGone, "receiver broke off the download");
    } else {
      WriteError(w, status, code, text);
    }
  };
  const int64_t limit = in.meta.size >= 0 ? in.meta.size : in.limits.maxItemBytes;
  while (true) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total + 1));
    auto n = req.ReadBody(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      fail(400, kCodeSenderGone, "body read failed");
      return;
    }
    if (*n == 0) {
      break;
    }
    if (total + static_cast<int64_t>(*n) > limit) {
      if (in.meta.size >= 0) {
        fail(400, kCodeSizeMismatch, "body length differs from X-Murvane-Size");
      } else {
        fail(413, kCodeBodyTooLarge, "item larger than the relay accepts");
      }
      return;
    }
    if (!ReserveSpool(group, *item, total + static_cast<int64_t>(*n), limit,
                      in.limits.quotaBytes)) {
      fail(507, kCodeQuotaFull, "offline storage of the relay is full");
      return;
    }
    if (auto st = internal::PwriteAll(fd.get(), std::span<const uint8_t>(buf.data(), *n), total);
        !st) {
      Logf("relay push {}: spool: {}", id, st.error().message());
      fail(500, kCodeStorageFailed, "cannot spool the item");
      return;
    }
    total += static_cast<int64_t>(*n);
    std::lock_guard<std::mutex> lock(mu);
    item->available = total;
    item->cv.notify_all();
    if (item->receiverFailed || item->timedOut) {
      break;
    }
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // The body is in: the pull timer has nothing left to cut.
    *reqHandle = nullptr;
    bool cutShort = in.meta.size >= 0 && total != in.meta.size;
    if (item->receiverFailed || item->timedOut || cutShort) {
      lock.unlock();
      fail(400, kCodeSizeMismatch, "body length differs from X-Murvane-Size");
      return;
    }
    item->bodyComplete = true;
    item->cv.notify_all();
  }
  AwaitDelivery(group, item, req, w);
}

bool Transfers::Impl::ReserveSpool(const std::string& group, Item& item, int64_t upTo,
                                   int64_t limit, int64_t quota) {
  // A stream of unknown size reserves a piece ahead of what it writes.
  constexpr int64_t kStep = int64_t{8} << 20;
  std::lock_guard<std::mutex> lock(mu);
  if (upTo <= item.reservedBytes) {
    return true;
  }
  GroupState& g = GroupLocked(group);
  int64_t room = RoomLeftLocked(g, quota);
  int64_t want = std::min(upTo - item.reservedBytes + kStep, limit - item.reservedBytes);
  int64_t more = std::min(want, room);
  if (item.reservedBytes + more < upTo) {
    return false;
  }
  item.reservedBytes += more;
  g.reservedBytes += more;
  return true;
}

// ------------------------------------------------------------------ pull

void Transfers::Impl::HandlePull(const std::string& group, const std::string& id,
                                 net::ServerRequest& req, net::ResponseWriter& w) {
  const int64_t now = UnixSeconds(host.clock().Now());
  std::shared_ptr<Item> item;
  std::filesystem::path path;
  protocol::Headers headers;
  {
    std::lock_guard<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    auto it = g.items.find(id);
    if (it != g.items.end() && !it->second->removed) {
      item = it->second;
    }
    bool pullable = item && (item->staged ? (item->expiresAt == 0 || now < item->expiresAt)
                                          : item->meta.mode == "stream" && !item->timedOut);
    if (!pullable) {
      item = nullptr;
    } else if (item->pullsOpen > 0 || (!item->staged && item->pullStarted)) {
      // A stream is passed on once; a staged body to one pull at a time.
      item = nullptr;
      headers.Set("X-In-Flight", "1");
    }
    if (item) {
      item->pullStarted = true;
      ++item->pullsOpen;
      path = item->staged ? g.store->BodyPath(id) : g.store->BodyPartPath(id);
      headers = PullHeaders(*item);
      item->cv.notify_all();
    }
  }
  if (!item) {
    if (headers.Has("X-In-Flight")) {
      WriteError(w, 409, kCodeInFlight, "item is being downloaded");
    } else {
      WriteError(w, 404, kCodeNotFound, "item not found");
    }
    return;
  }
  const bool staged = item->staged;
  bool complete = false;
  Deferred endPull([&] {
    std::lock_guard<std::mutex> lock(mu);
    --item->pullsOpen;
    if (!staged && !complete) {
      item->receiverFailed = true;
    }
    item->cv.notify_all();
  });
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    WriteError(w, 500, kCodeStorageFailed, "cannot read the item");
    return;
  }
  if (!w.WriteHeader(200, headers)) {
    return;
  }
  std::vector<uint8_t> buf(internal::kCopyPiece);
  int64_t sent = 0;
  while (true) {
    int64_t ready = 0;
    {
      std::unique_lock<std::mutex> lock(mu);
      // A body of known size is whole once that many bytes are in, even
      // before the sender's last request has ended.
      auto whole = [&] {
        return item->bodyComplete || (item->meta.size >= 0 && item->available == item->meta.size);
      };
      bool woke = WaitLocked(lock, item->cv, req.context(), [&] {
        return item->available > sent || whole() || item->senderFailed || item->removed;
      });
      if (!woke || (item->available == sent && !whole())) {
        return;  // the body stays short: the receiver sees a cut download
      }
      ready = item->available - sent;
    }
    if (ready == 0) {
      break;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(ready, static_cast<int64_t>(buf.size())));
    if (auto st = internal::PreadAll(fd.get(), std::span<uint8_t>(buf.data(), n), sent); !st) {
      Logf("relay pull {}: {}", id, st.error().message());
      return;
    }
    if (!WriteAllTo(w, std::span<const uint8_t>(buf.data(), n))) {
      return;
    }
    sent += static_cast<int64_t>(n);
  }
  if (item->meta.size < 0 && !w.Finish()) {
    return;
  }
  complete = true;
  if (!staged) {
    {
      std::lock_guard<std::mutex> lock(mu);
      item->pullDone = true;
      item->cv.notify_all();
    }
    ArmCommitTimer(item);
  }
}

void Transfers::Impl::HandleCommit(const std::string& group, const std::string& id,
                                   net::ServerRequest& req, net::ResponseWriter& w) {
  const protocol::Headers& h = req.headers();
  auto once = [&](std::string_view name, const std::string& want) {
    auto v = h.Values(name);
    return v.size() == 1 && v[0] == want;
  };
  std::unique_lock<std::mutex> lock(mu);
  GroupState& g = GroupLocked(group);
  std::shared_ptr<Item> item = ReceiptItemLocked(g, id);
  if (!item) {
    lock.unlock();
    WriteError(w, 404, kCodeNotFound, "item not found");
    return;
  }
  const protocol::TransferMeta& m = item->meta;
  if (!item->staged && !item->bodyComplete &&
      !(item->meta.size >= 0 && item->available == item->meta.size)) {
    lock.unlock();
    WriteError(w, 409, kCodeNotDelivered, "item not yet fully received");
    return;
  }
  bool match = once(protocol::kHeaderFromId, m.to_device_id) &&
               once(protocol::kHeaderToId, m.from_device_id) &&
               once(protocol::kHeaderBatchId, m.batch_id) &&
               once(protocol::kHeaderBatchIndex, std::to_string(m.batch_index)) &&
               once(protocol::kHeaderBatchTotal, std::to_string(m.batch_total)) &&
               once(protocol::kHeaderSize, std::to_string(item->available));
  if (item->staged) {
    match = match && ConstantTimeEquals(h.Value(protocol::kHeaderReceiptId), item->receiptId) &&
            h.Values(protocol::kHeaderReceiptId).size() == 1;
  } else {
    match = match && h.Value(protocol::kHeaderReceiptId).empty();
  }
  if (!match) {
    lock.unlock();
    WriteError(w, 409, kCodeReceiptMismatch, "receipt does not match the item");
    return;
  }
  TakeReceiptLocked(g, item, &Item::committed);
  lock.unlock();
  WriteOk(w);
}

void Transfers::Impl::TakeReceiptLocked(GroupState& g, const std::shared_ptr<Item>& item,
                                        bool Item::*noted) {
  if (item->staged) {
    RemoveItemLocked(g, item);
  } else {
    (*item).*noted = true;
    item->cv.notify_all();
  }
}

void Transfers::Impl::HandleAck(const std::string& group, const std::string& id,
                                net::ResponseWriter& w) {
  std::unique_lock<std::mutex> lock(mu);
  GroupState& g = GroupLocked(group);
  std::shared_ptr<Item> item = ReceiptItemLocked(g, id);
  if (!item) {
    lock.unlock();
    WriteError(w, 404, kCodeNotFound, "item not found");
    return;
  }
  TakeReceiptLocked(g, item, &Item::acked);
  lock.unlock();
  WriteOk(w);
}

// ------------------------------------------------------------------ outgoing

void Transfers::Impl::HandleOutgoing(const std::string& group, net::ServerRequest& req,
                                     net::ResponseWriter& w) {
  auto device = QueryValue(req.target(), "device_id");
  if (!device || !ValidTransferId(*device)) {
    WriteError(w, 400, kCodeInvalidId, "invalid device_id");
    return;
  }
  const int64_t now = UnixSeconds(host.clock().Now());
  std::vector<std::shared_ptr<Item>> mine;
  OrderedJson items = OrderedJson::array();
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, item] : GroupLocked(group).items) {
      if (item->staged && !item->removed && item->meta.from_device_id == *device &&
          (item->expiresAt == 0 || now < item->expiresAt)) {
        mine.push_back(item);
      }
    }
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
      return std::tie(a->stagedAt, a->meta.transfer_id) <
             std::tie(b->stagedAt, b->meta.transfer_id);
    });
    for (const auto& item : mine) {
      OrderedJson o = OrderedJson::object();
      o["transfer_id"] = item->meta.transfer_id;
      o["filename"] = item->meta.filename;
      o["expires_at"] = item->expiresAt;
      o["in_flight"] = item->pullsOpen > 0;
      items.push_back(std::move(o));
    }
  }
  OrderedJson o = OrderedJson::object();
  o["ok"] = true;
  o["items"] = std::move(items);
  WriteJsonAnswer(w, 200, o);
}

void Transfers::Impl::HandleOutgoingDelete(const std::string& group, const std::string& id,
                                           net::ServerRequest& req, net::ResponseWriter& w) {
  auto device = QueryValue(req.target(), "device_id");
  if (!device || !ValidTransferId(*device)) {
    WriteError(w, 400, kCodeInvalidId, "invalid device_id");
    return;
  }
  std::unique_lock<std::mutex> lock(mu);
  GroupState& g = GroupLocked(group);
  auto it = g.items.find(id);
  if (it == g.items.end() || it->second->removed || !it->second->staged ||
      it->second->meta.from_device_id != *device) {
    lock.unlock();
    WriteError(w, 404, kCodeNotFound, "item not found");
    return;
  }
  if (it->second->pullsOpen > 0) {
    lock.unlock();
    WriteError(w, 409, kCodeInFlight, "item is being downloaded");
    return;
  }
  RemoveItemLocked(g, it->second);
  lock.unlock();
  WriteOk(w);
}

// ------------------------------------------------------------------ multipart

void Transfers::Impl::HandleMultipartInit(const std::string& group, net::ServerRequest& req,
                                          net::ResponseWriter& w) {
  auto in = Admit(group, req, w, IntakeKind::kMultipart);
  if (!in) {
    return;
  }
  Deferred release([&] { Release(group, *in); });
  if (!NameV1Item(*in, w)) {
    return;
  }
  const std::string id = in->meta.transfer_id;
  const int64_t count = (in->meta.size - 1) / kChunkSize + 1;

  auto spool = std::make_shared<UniqueFd>(
      CreateBodyPart(*StoreOf(group), id, "relay multipart", "cannot store the item", w));
  if (!spool->valid()) {
    return;
  }
  auto item = std::make_shared<Item>();
  item->group = group;
  item->meta = in->meta;
  item->multipart = true;
  item->chunkCount = count;
  item->chunks.assign(static_cast<size_t>(count), false);
  item->spool = spool;
  item->lastActivity = host.clock().Monotonic();
  {
    // The upload slot and the quota reservation now belong to the session.
    std::lock_guard<std::mutex> lock(mu);
    item->holdsUploadSlot = in->slot;
    in->slot = false;
    item->reservedBytes = in->reserved;
    in->reserved = 0;
    GroupLocked(group).items[id] = item;
  }
  if (in->online) {
    if (!Announce(group, item->meta)) {
      std::lock_guard<std::mutex> lock(mu);
      RemoveItemLocked(GroupLocked(group), item);
      WriteError(w, 409, kCodeTargetOffline, "target device is offline");
      return;
    }
    ArmPullTimer(item, nullptr);
  }
  protocol::MultipartInitResponse r{.ok = true,
                                    .transfer_id = id,
                                    .mode = item->meta.mode,
                                    .chunk_size = kChunkSize,
                                    .chunk_count = count};
  WriteJsonAnswer(w, 200, protocol::ToJson(r));
}

void Transfers::Impl::HandleMultipartChunk(const std::string& group, const std::string& id,
                                           int64_t index, net::ServerRequest& req,
                                           net::ResponseWriter& w) {
  std::shared_ptr<Item> item;
  std::shared_ptr<UniqueFd> spool;
  bool already = false;
  int64_t expected = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    auto it = g.items.find(id);
    if (it == g.items.end() || it->second->removed || !it->second->multipart ||
        it->second->staged || it->second->bodyComplete) {
      lock.unlock();
      WriteError(w, 404, kCodeNotFound, "multipart upload not found");
      return;
    }
    item = it->second;
    if (item->timedOut || item->receiverFailed) {
      bool timedOut = item->timedOut;
      RemoveItemLocked(g, item);
      lock.unlock();
      if (timedOut) {
        WriteError(w, 504, kCodeReceiverTimeout, "receiver did not pull the item in time");
      } else {
        WriteError(w, 502, kCodeReceiverGone, "receiver broke off the download");
      }
      return;
    }
    if (index >= item->chunkCount) {
      lock.unlock();
      WriteError(w, 400, kCodeInvalidIndex, "chunk index out of range");
      return;
    }
    expected = std::min(kChunkSize, item->meta.size - index * kChunkSize);
    already = item->chunks[static_cast<size_t>(index)];
    spool = item->spool;
    item->lastActivity = host.clock().Monotonic();
  }
  if (req.contentLength() && *req.contentLength() != expected) {
    WriteError(w, 400, kCodeSizeMismatch, "chunk length differs from the expected size");
    return;
  }
  auto data = ReadExact(req, w, expected);
  if (!data) {
    return;
  }
  // A chunk sent again (a retry whose answer was lost) is taken as it is:
  // the bytes already stored, possibly already streamed on, stay.
  if (!already) {
    if (auto st = internal::PwriteAll(spool->get(), *data, index * kChunkSize); !st) {
      Logf("relay multipart {}: {}", id, st.error().message());
      WriteError(w, 500, kCodeStorageFailed, "cannot store the chunk");
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (item->removed) {
      WriteError(w, 404, kCodeNotFound, "multipart upload not found");
      return;
    }
    if (!item->chunks[static_cast<size_t>(index)]) {
      item->chunks[static_cast<size_t>(index)] = true;
      while (item->prefixChunks < item->chunkCount &&
             item->chunks[static_cast<size_t>(item->prefixChunks)]) {
        ++item->prefixChunks;
      }
      item->available = std::min(item->prefixChunks * kChunkSize, item->meta.size);
      item->cv.notify_all();
    }
    item->lastActivity = host.clock().Monotonic();
  }
  protocol::MultipartChunkResponse r{.ok = true, .chunk_index = index, .bytes = expected};
  WriteJsonAnswer(w, 200, protocol::ToJson(r));
}

void Transfers::Impl::HandleMultipartComplete(const std::string& group, const std::string& id,
                                              net::ServerRequest& req, net::ResponseWriter& w) {
  std::shared_ptr<Item> item;
  {
    std::unique_lock<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    auto it = g.items.find(id);
    if (it == g.items.end() || it->second->removed || !it->second->multipart) {
      lock.unlock();
      WriteError(w, 404, kCodeNotFound, "multipart upload not found");
      return;
    }
    item = it->second;
    if (item->staged) {
      lock.unlock();
      WriteError(w, 409, kCodeInFlight, "upload already completed");
      return;
    }
    if (item->timedOut) {
      RemoveItemLocked(g, item);
      lock.unlock();
      WriteError(w, 504, kCodeReceiverTimeout, "receiver did not pull the item in time");
      return;
    }
    if (item->bodyComplete) {
      lock.unlock();
      WriteError(w, 409, kCodeInFlight, "upload already completed");
      return;
    }
    if (item->prefixChunks < item->chunkCount) {
      lock.unlock();
      WriteError(w, 400, kCodeIncomplete, "chunks missing");
      return;
    }
    item->lastActivity = host.clock().Monotonic();
  }
  if (item->meta.mode == "offline") {
    if (auto st = Stage(group, item, item->spool->get()); !st) {
      Logf("relay multipart {}: {}", id, st.error().message());
      std::lock_guard<std::mutex> lock(mu);
      RemoveItemLocked(GroupLocked(group), item);
      WriteError(w, 500, kCodeStorageFailed, "cannot stage the item");
      return;
    }
    WriteJsonAnswer(w, 202, DeliveryReply(item->meta, item->meta.size, std::nullopt));
    return;
  }
  auto ticket = host.TryWait(group);
  if (!ticket) {
    WriteError(w, 429, kCodeBusy, "too many waiting requests");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    item->bodyComplete = true;
    item->cv.notify_all();
  }
  AwaitDelivery(group, item, req, w);
  std::lock_guard<std::mutex> lock(mu);
  RemoveItemLocked(GroupLocked(group), item);
}

void Transfers::Impl::SweepItemsLocked(GroupState& g, WallTime now, MonoTime mono) {
  const int64_t t = UnixSeconds(now);
  std::vector<std::shared_ptr<Item>> gone;
  for (auto& [id, item] : g.items) {
    if (item->pullsOpen > 0) {
      continue;
    }
    bool expired = item->staged && item->expiresAt != 0 && t >= item->expiresAt;
    bool abandoned = item->multipart && !item->staged && !item->bodyComplete &&
                     mono - item->lastActivity >= internal::kMultipartIdle;
    if (expired || abandoned) {
      gone.push_back(item);
    }
  }
  for (const auto& item : gone) {
    RemoveItemLocked(g, item);
  }
}

}  // namespace murvane::relayd
