// The chunked (v2) transfers: the sender uploads 512 KiB chunks, each with
// its SHA-256, at most 32 ahead of what the receiver acknowledged; the
// receiver fetches them and acknowledges its written prefix. Every chunk is
// on disk (checked, written into the transfer's chunk file and flushed by a
// group commit) before it is counted or answered, and the acknowledged
// position (in the chunk file's position records, or in the item's record
// when it binds or ends the transfer) before that position is reported, so
// both sides resume where they were after the relay restarts. The chunk
// file's 32 places are taken in turn, so a transfer holds at most 32
// chunks of disk (a file of the old layout gives acknowledged chunks back
// eight at a time and holds at most 40).
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/deferred.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "protocol/header_names.h"
#include "relayd/transfer_http.h"
#include "relayd/transfer_internal.h"

namespace murvane::relayd {

using internal::Chunked;
using internal::GroupState;
using internal::IntakeKind;

namespace {

// The slots of the chunk file are the window's places.
static_assert(internal::kV2Window == ChunkFile::kSlots);
// Acknowledged chunks whose disk goes back at once.
constexpr int64_t kDiscardStep = 8;

OrderedJson Receipt(const Chunked& c) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = true;
  o["transfer_id"] = c.rec.meta.transfer_id;
  o["mode"] = "stream";
  o["chunk_size"] = kChunkSize;
  o["next"] = c.rec.next;
  o["done"] = c.rec.done;
  return o;
}

int64_t ChunkLength(const Chunked& c, int64_t n) {
  return std::min(kChunkSize, c.rec.meta.size - n * kChunkSize);
}

void Gone(net::ResponseWriter& w) { WriteError(w, 410, kCodeGone, "transfer cancelled"); }

// The pull id of a receiver request; nullopt after answering.
std::optional<std::string> PullIdOf(net::ServerRequest& req, net::ResponseWriter& w) {
  auto values = req.headers().Values(protocol::kHeaderPullId);
  if (values.size() != 1 || !ValidTransferId(values[0])) {
    WriteError(w, 400, kCodeInvalidHeaders, "invalid X-Murvane-Pull-Id");
    return std::nullopt;
  }
  return values[0];
}

std::shared_ptr<Chunked> FindChunked(GroupState& g, const std::string& id) {
  auto it = g.chunked.find(id);
  return it == g.chunked.end() ? nullptr : it->second;
}

// The transfer a request names, while it is neither unknown (404) nor
// cancelled (410); otherwise the lock is let go, the refusal written and
// null returned.
std::shared_ptr<Chunked> LiveChunked(std::unique_lock<std::mutex>& lock, GroupState& g,
                                     const std::string& id, net::ResponseWriter& w) {
  auto c = FindChunked(g, id);
  if (!c) {
    lock.unlock();
    WriteError(w, 404, kCodeNotFound, "transfer not found");
    return nullptr;
  }
  if (c->rec.cancelled) {
    lock.unlock();
    Gone(w);
    return nullptr;
  }
  return c;
}

// LiveChunked for a request on chunk n, which must lie inside the transfer.
std::shared_ptr<Chunked> LiveChunkedAt(std::unique_lock<std::mutex>& lock, GroupState& g,
                                       const std::string& id, int64_t n, net::ResponseWriter& w) {
  auto c = LiveChunked(lock, g, id, w);
  if (c && n >= c->count) {
    lock.unlock();
    WriteError(w, 400, kCodeInvalidIndex, "chunk index out of range");
    return nullptr;
  }
  return c;
}

// The pieces a chunk's body is read and written in: its first bytes start
// for the disk while the rest is still coming.
constexpr size_t kBodyPiece = 128 * 1024;

// Reads the body of chunk n (expected bytes) and hashes it as it comes,
// writing each piece to the chunk's place in file when there is one. On a
// short, long, unreadable or unwritable body the refusal is written and
// nullopt returned.
std::optional<Sha256Digest> ReceiveChunkBody(const std::string& id, int64_t n, int64_t expected,
                                             ChunkFile* file, net::ServerRequest& req,
                                             net::ResponseWriter& w) {
  std::vector<uint8_t> piece(std::min<size_t>(kBodyPiece, static_cast<size_t>(expected) + 1));
  Sha256Hasher hasher;
  int64_t got = 0;
  for (bool end = false; !end;) {
    auto read = FillFromBody(req, w, piece);
    if (!read) {
      return std::nullopt;
    }
    const size_t filled = *read;
    end = filled < piece.size();
    if (got + static_cast<int64_t>(filled) > expected) {
      WriteError(w, 400, kCodeSizeMismatch, "chunk length differs from the expected size");
      return std::nullopt;
    }
    const auto bytes = std::span<const uint8_t>(piece.data(), filled);
    hasher.Update(bytes);
    if (file != nullptr && filled > 0) {
      if (auto st = file->WritePart(n, got, bytes); !st) {
        Logf("relay v2 {}: chunk {}: {}", id, n, st.error().message());
        WriteError(w, 500, kCodeStorageFailed, "cannot store the chunk");
        return std::nullopt;
      }
    }
    got += static_cast<int64_t>(filled);
  }
  if (got != expected) {
    WriteError(w, 400, kCodeSizeMismatch, "chunk length differs from the expected size");
    return std::nullopt;
  }
  return hasher.Finish();
}

}  // namespace

void Transfers::Impl::LoadChunkedLocked(GroupState& g, const std::string& group,
                                        ItemStore::Loaded& loaded) {
  auto c = std::make_shared<Chunked>();
  c->group = group;
  c->rec = loaded.record;
  c->count = (c->rec.meta.size - 1) / kChunkSize + 1;
  c->uploaded.assign(static_cast<size_t>(c->count), false);
  for (int64_t n = 0; n < c->rec.next; ++n) {
    c->uploaded[static_cast<size_t>(n)] = true;
  }
  for (const StoredChunk& held : loaded.chunks) {
    if (held.index >= c->rec.next && held.index < c->count) {
      c->uploaded[static_cast<size_t>(held.index)] = true;
      c->held[static_cast<size_t>(held.index % internal::kV2Window)] = held.sha;
    }
  }
  c->file = std::make_shared<ChunkFile>(g.store->ChunkFilePath(c->rec.meta.transfer_id));
  c->file->ResumePosition(loaded.positionSequence);
  bool all = std::all_of(c->uploaded.begin(), c->uploaded.end(), [](bool b) { return b; });
  if (c->rec.done || c->rec.cancelled) {
    c->finishedAt = host.clock().Monotonic();
  } else {
    // Its chunks on disk count against the quota again.
    c->reservedBytes = std::clamp<int64_t>(c->rec.meta.size - c->rec.next * kChunkSize, 0,
                                           internal::kV2Window * kChunkSize);
    g.reservedBytes += c->reservedBytes;
    if (!all) {
      ++g.uploads;
      c->holdsUploadSlot = true;
    }
  }
  g.chunked[c->rec.meta.transfer_id] = c;
}

void Transfers::Impl::ReleaseChunkedQuotaLocked(GroupState& g, Chunked& c) {
  g.reservedBytes -= c.reservedBytes;
  c.reservedBytes = 0;
}

void Transfers::Impl::RemoveChunkedLocked(GroupState& g, std::shared_ptr<Chunked> c) {
  ReleaseSlotLocked(g, c->holdsUploadSlot);
  ReleaseChunkedQuotaLocked(g, *c);
  g.chunked.erase(c->rec.meta.transfer_id);
  c->file->Close();
  g.store->Remove(c->rec.meta.transfer_id);
  c->cv.notify_all();
}

Status Transfers::Impl::SaveChunked(const std::string& group, Chunked& c,
                                    const std::function<void(ItemRecord&)>& change) {
  std::lock_guard<std::mutex> save(c.saveMu);
  ItemRecord r;
  ItemStore* store = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = c.rec;
    store = GroupLocked(group).store.get();
  }
  change(r);
  r.touched_at = UnixSeconds(host.clock().Now());
  if (auto st = store->Save(r); !st) {
    return st;
  }
  std::lock_guard<std::mutex> lock(mu);
  change(c.rec);
  c.rec.touched_at = r.touched_at;
  c.cv.notify_all();
  return Ok();
}

Status Transfers::Impl::SaveChunkedPosition(Chunked& c, int64_t next, const Context& ctx) {
  std::lock_guard<std::mutex> save(c.saveMu);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (next <= c.rec.next) {
      return Ok();
    }
  }
  const int64_t touched = UnixSeconds(host.clock().Now());
  if (auto st = c.file->WritePositionDurably(next, touched, ctx); !st) {
    return st;
  }
  std::lock_guard<std::mutex> lock(mu);
  c.rec.next = std::max(c.rec.next, next);
  c.rec.touched_at = touched;
  c.cv.notify_all();
  return Ok();
}

void Transfers::Impl::HandleV2Init(const std::string& group, net::ServerRequest& req,
                                   net::ResponseWriter& w) {
  auto in = Admit(group, req, w, IntakeKind::kV2);
  if (!in) {
    return;
  }
  Deferred release([&] { Release(group, *in); });
  if (in->legacy) {
    OrderedJson o = OrderedJson::object();
    o["ok"] = true;
    o["mode"] = "legacy";
    WriteJsonAnswer(w, 200, o);
    return;
  }
  auto id = internal::NewTransferId("rl_");
  if (!id) {
    WriteError(w, 500, kCodeStorageFailed, "no random source");
    return;
  }
  auto c = std::make_shared<Chunked>();
  c->group = group;
  c->rec.meta = in->meta;
  c->rec.meta.transfer_id = *id;
  c->rec.meta.mode = "stream";
  c->rec.meta.relay_v = 2;
  c->rec.meta.chunk_size = kChunkSize;
  c->rec.staged_at = UnixSeconds(host.clock().Now());
  c->rec.touched_at = c->rec.staged_at;
  c->count = (c->rec.meta.size - 1) / kChunkSize + 1;
  c->uploaded.assign(static_cast<size_t>(c->count), false);
  ItemStore* store = StoreOf(group);
  c->file = std::make_shared<ChunkFile>(store->ChunkFilePath(*id));
  Status made = store->Create(*id, true);
  if (made) made = store->Save(c->rec);
  if (!made) {
    Logf("relay v2 init: {}", made.error().message());
    store->Remove(*id);
    WriteError(w, 500, kCodeStorageFailed, "cannot store the transfer");
    return;
  }
  {
    // The upload slot and the quota reservation now belong to the transfer.
    std::lock_guard<std::mutex> lock(mu);
    c->holdsUploadSlot = in->slot;
    in->slot = false;
    c->reservedBytes = in->reserved;
    in->reserved = 0;
    GroupLocked(group).chunked[*id] = c;
  }
  if (!Announce(group, c->rec.meta)) {
    std::lock_guard<std::mutex> lock(mu);
    RemoveChunkedLocked(GroupLocked(group), c);
    WriteError(w, 409, kCodeTargetOffline, "target device is offline");
    return;
  }
  OrderedJson reply;
  {
    std::lock_guard<std::mutex> lock(mu);
    reply = Receipt(*c);
  }
  WriteJsonAnswer(w, 200, reply);
}

void Transfers::Impl::HandleV2Status(const std::string& group, const std::string& id,
                                     net::ServerRequest& req, net::ResponseWriter& w) {
  std::optional<int64_t> after;
  if (auto text = QueryValue(req.target(), "after")) {
    after = ParseIndex(*text);
    if (!after) {
      WriteError(w, 400, kCodeInvalidIndex, "invalid after");
      return;
    }
  }
  std::shared_ptr<Chunked> c;
  {
    std::unique_lock<std::mutex> lock(mu);
    c = LiveChunked(lock, GroupLocked(group), id, w);
    if (!c) {
      return;
    }
    if (!after || c->rec.next > *after || c->rec.done) {
      OrderedJson reply = Receipt(*c);
      lock.unlock();
      WriteJsonAnswer(w, 200, reply);
      return;
    }
  }
  // The sender waits here for the receiver to move on, at most kStatusHold.
  auto lock = HoldChunked(group, c, internal::kStatusHold, req,
                          [&] { return c->rec.next > *after || c->rec.done || c->rec.cancelled; });
  if (!lock) {
    WriteError(w, 429, kCodeBusy, "too many waiting requests");
    return;
  }
  if (c->rec.cancelled) {
    lock->unlock();
    Gone(w);
    return;
  }
  OrderedJson reply = Receipt(*c);
  lock->unlock();
  WriteJsonAnswer(w, 200, reply);
}

std::optional<std::unique_lock<std::mutex>> Transfers::Impl::HoldChunked(
    const std::string& group, const std::shared_ptr<Chunked>& c, Duration hold,
    net::ServerRequest& req, const std::function<bool()>& settled) {
  auto ticket = host.TryWait(group);
  if (!ticket) {
    return std::nullopt;
  }
  auto expired = std::make_shared<bool>(false);
  std::weak_ptr<Chunked> weak = c;
  auto timer = host.clock().AfterFunc(hold, [this, weak, expired] {
    std::lock_guard<std::mutex> lock(mu);
    *expired = true;
    if (auto it = weak.lock()) {
      it->cv.notify_all();
    }
  });
  std::unique_lock<std::mutex> lock(mu);
  WaitLocked(lock, c->cv, req.context(), [&] { return *expired || settled(); });
  // The timer's callback takes mu, and the wait slot the host's own lock:
  // both end without holding mu.
  lock.unlock();
  timer->Stop();
  ticket.reset();
  lock.lock();
  return lock;
}

void Transfers::Impl::HandleV2ChunkPut(const std::string& group, const std::string& id, int64_t n,
                                       net::ServerRequest& req, net::ResponseWriter& w) {
  std::shared_ptr<Chunked> c;
  int64_t expected = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    c = LiveChunkedAt(lock, g, id, n, w);
    if (!c) {
      return;
    }
    if (n >= c->rec.next + internal::kV2Window) {
      lock.unlock();
      WriteError(w, 409, kCodeWindowFull, "chunk too far ahead of the receiver");
      return;
    }
    c->rec.touched_at = UnixSeconds(host.clock().Now());
    if (c->uploaded[static_cast<size_t>(n)]) {
      // Sent again after a lost answer: the stored chunk stays.
      OrderedJson reply = Receipt(*c);
      lock.unlock();
      WriteJsonAnswer(w, 200, reply);
      return;
    }
    expected = ChunkLength(*c, n);
  }
  std::string want = ToLower(req.headers().Value(protocol::kHeaderSHA256));
  if (!IsLowerHex(want, 64)) {
    WriteError(w, 400, kCodeShaMismatch, "missing or malformed X-Murvane-SHA256");
    return;
  }
  if (req.contentLength() && *req.contentLength() != expected) {
    WriteError(w, 400, kCodeSizeMismatch, "chunk length differs from the expected size");
    return;
  }
  // One writer per chunk, from its first byte on: the body goes to the
  // chunk's place as it arrives (its flush then mostly finds it on disk),
  // so a copy sent again while the first is on its way waits for it, and
  // the bytes at the place are never two uploads' mixed. A chunk stored or
  // acknowledged meanwhile is not written again; its body is still read and
  // checked, and the answer is the receipt. The place holds no chunk to
  // keep: the one before there is acknowledged (the window), and until its
  // slot is written the place counts for none.
  bool writer = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    bool free = WaitLocked(lock, c->cv, req.context(),
                           [&] { return !c->writing.contains(n) || c->rec.cancelled; });
    if (c->rec.cancelled || FindChunked(GroupLocked(group), id) != c) {
      lock.unlock();
      Gone(w);
      return;
    }
    if (!free) {
      lock.unlock();
      WriteError(w, 503, kCodeShuttingDown, "relay is shutting down");
      return;
    }
    writer = !c->uploaded[static_cast<size_t>(n)] && n >= c->rec.next;
    if (writer) {
      c->writing.insert(n);
    }
  }
  Deferred unguard([&] {
    if (writer) {
      std::lock_guard<std::mutex> lock(mu);
      c->writing.erase(n);
      c->cv.notify_all();
    }
  });
  auto sha = ReceiveChunkBody(id, n, expected, writer ? c->file.get() : nullptr, req, w);
  if (!sha) {
    return;  // answered
  }
  if (!ConstantTimeEquals(HexEncode(*sha), want)) {
    WriteError(w, 400, kCodeShaMismatch, "chunk does not match its SHA-256");
    return;
  }
  if (!writer) {
    OrderedJson reply;
    {
      std::lock_guard<std::mutex> lock(mu);
      reply = Receipt(*c);
    }
    WriteJsonAnswer(w, 200, reply);
    return;
  }
  Status st = c->file->CommitDurably(n, expected, *sha, req.context());
  OrderedJson reply;
  {
    std::unique_lock<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    c->writing.erase(n);
    c->cv.notify_all();
    writer = false;
    if (c->rec.cancelled || FindChunked(g, id) != c) {
      lock.unlock();
      Gone(w);
      return;
    }
    if (!st) {
      lock.unlock();
      Logf("relay v2 {}: chunk {}: {}", id, n, st.error().message());
      WriteError(w, 500, kCodeStorageFailed, "cannot store the chunk");
      return;
    }
    c->uploaded[static_cast<size_t>(n)] = true;
    c->held[static_cast<size_t>(n % internal::kV2Window)] = *sha;
    if (std::all_of(c->uploaded.begin(), c->uploaded.end(), [](bool b) { return b; })) {
      ReleaseSlotLocked(g, c->holdsUploadSlot);
    }
    reply = Receipt(*c);
  }
  WriteJsonAnswer(w, 200, reply);
}

void Transfers::Impl::HandleV2ChunkGet(const std::string& group, const std::string& id, int64_t n,
                                       net::ServerRequest& req, net::ResponseWriter& w) {
  auto pull = PullIdOf(req, w);
  if (!pull) {
    return;
  }
  std::shared_ptr<Chunked> c;
  bool bind = false;
  bool stored = false;
  Sha256Digest sha{};
  int64_t expected = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    c = LiveChunkedAt(lock, g, id, n, w);
    if (!c) {
      return;
    }
    if (!c->rec.pull_id.empty() && c->rec.pull_id != *pull) {
      lock.unlock();
      WriteError(w, 409, kCodePullIdMismatch, "transfer is bound to another download");
      return;
    }
    bind = c->rec.pull_id.empty();
    c->rec.touched_at = UnixSeconds(host.clock().Now());
    if (n < c->rec.next) {
      lock.unlock();
      WriteError(w, 409, kCodeNotFound, "chunk already acknowledged");
      return;
    }
    if (c->uploaded[static_cast<size_t>(n)]) {
      stored = true;
      sha = c->held[static_cast<size_t>(n % internal::kV2Window)];
      expected = ChunkLength(*c, n);
    }
  }
  if (bind) {
    std::string given = *pull;
    Status st = SaveChunked(group, *c, [&](ItemRecord& r) {
      if (r.pull_id.empty()) r.pull_id = given;
    });
    if (!st) {
      Logf("relay v2 {}: {}", id, st.error().message());
      WriteError(w, 500, kCodeStorageFailed, "cannot store the transfer");
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (c->rec.pull_id != *pull) {
      WriteError(w, 409, kCodePullIdMismatch, "transfer is bound to another download");
      return;
    }
  }
  if (!stored) {
    // Not stored yet. Mostly the sender is uploading it right now: hold the
    // request until it is, so that the receiver does not back off for a
    // chunk that arrives a moment later. The 204 comes once the hold
    // passes, or at once when the group has no wait slot free or already
    // holds kMaxChunkHolds chunk requests.
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      GroupState& g = GroupLocked(group);
      hold = g.chunkHolds < internal::kMaxChunkHolds;
      g.chunkHolds += hold ? 1 : 0;
    }
    // Declared before the lock below: runs once that is released.
    Deferred unhold([&] {
      if (hold) {
        std::lock_guard<std::mutex> lock(mu);
        --GroupLocked(group).chunkHolds;
      }
    });
    std::optional<std::unique_lock<std::mutex>> lock;
    if (hold) {
      lock = HoldChunked(group, c, internal::kChunkHold, req, [&] {
        return c->uploaded[static_cast<size_t>(n)] || c->rec.cancelled ||
               FindChunked(GroupLocked(group), id) != c;
      });
    }
    if (lock) {
      if (c->rec.cancelled || FindChunked(GroupLocked(group), id) != c) {
        lock->unlock();
        Gone(w);
        return;
      }
      if (c->uploaded[static_cast<size_t>(n)] && n >= c->rec.next) {
        stored = true;
        sha = c->held[static_cast<size_t>(n % internal::kV2Window)];
        expected = ChunkLength(*c, n);
      }
    }
  }
  if (!stored) {
    w.Respond(204, {}, "");  // not uploaded yet
    return;
  }
  std::string data(static_cast<size_t>(expected), '\0');
  auto bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size());
  if (!c->file->Read(n, bytes) || Sha256(std::span<const uint8_t>(bytes)) != sha) {
    // Acknowledged (and its disk given back) meanwhile, or lost: the
    // receiver asks anew.
    WriteError(w, 409, kCodeNotFound, "chunk no longer held");
    return;
  }
  w.Respond(200,
            {{"Content-Type", "application/octet-stream"},
             {std::string(protocol::kHeaderSHA256), HexEncode(sha)}},
            data);
}

void Transfers::Impl::HandleV2Ack(const std::string& group, const std::string& id,
                                  net::ServerRequest& req, net::ResponseWriter& w) {
  auto pull = PullIdOf(req, w);
  if (!pull) {
    return;
  }
  auto text = QueryValue(req.target(), "next");
  auto next = text ? ParseIndex(*text) : std::nullopt;
  if (!next) {
    WriteError(w, 400, kCodeInvalidIndex, "invalid next");
    return;
  }
  std::shared_ptr<Chunked> c;
  bool advance = false;
  int64_t from = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    c = LiveChunked(lock, g, id, w);
    if (!c) {
      return;
    }
    if (!c->rec.pull_id.empty() && c->rec.pull_id != *pull) {
      lock.unlock();
      WriteError(w, 409, kCodePullIdMismatch, "transfer is bound to another download");
      return;
    }
    if (*next > c->count) {
      lock.unlock();
      WriteError(w, 400, kCodeInvalidIndex, "next beyond the last chunk");
      return;
    }
    from = c->rec.next;
    // An acknowledgement past what the sender has uploaded keeps the
    // current position: the receiver cannot hold chunks the relay never had.
    advance = *next > from && std::all_of(c->uploaded.begin() + from, c->uploaded.begin() + *next,
                                          [](bool b) { return b; });
  }
  std::string given = *pull;
  const int64_t to = *next;
  const int64_t count = c->count;
  bool bindOnly = false;
  bool bound = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    bound = !c->rec.pull_id.empty();
    bindOnly = !advance && !bound;
  }
  if (advance && bound && to < count) {
    // The position is on disk before anyone is told of it; on the way it
    // goes into the chunk file, in the group commit of the chunks.
    if (auto st = SaveChunkedPosition(*c, to, req.context()); !st) {
      Logf("relay v2 {}: {}", id, st.error().message());
      WriteError(w, 500, kCodeStorageFailed, "cannot store the transfer");
      return;
    }
  } else if (advance || bindOnly) {
    // The binding and the end go into the record itself.
    Status st = SaveChunked(group, *c, [&](ItemRecord& r) {
      if (r.pull_id.empty()) r.pull_id = given;
      if (advance && to > r.next) {
        r.next = to;
        r.done = r.next == count;
      }
    });
    if (!st) {
      Logf("relay v2 {}: {}", id, st.error().message());
      WriteError(w, 500, kCodeStorageFailed, "cannot store the transfer");
      return;
    }
  }
  OrderedJson reply;
  int64_t discardFrom = 0;
  int64_t discardTo = 0;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    if (c->rec.pull_id != *pull) {
      WriteError(w, 409, kCodePullIdMismatch, "transfer is bound to another download");
      return;
    }
    if (advance && (c->rec.next - c->discarded >= kDiscardStep || c->rec.done)) {
      discardFrom = c->discarded;
      discardTo = c->rec.next;
      c->discarded = c->rec.next;
    }
    if (advance) {
      if (c->rec.done) {
        finished = true;
        c->finishedAt = host.clock().Monotonic();
        ReleaseSlotLocked(g, c->holdsUploadSlot);
        ReleaseChunkedQuotaLocked(g, *c);
      }
    }
    reply = Receipt(*c);
  }
  if (finished) {
    // Every chunk is with the receiver: the file goes, the record stays.
    c->file->Close();
    std::error_code ec;
    std::filesystem::remove(StoreOf(group)->ChunkFilePath(id), ec);
  }
  WriteJsonAnswer(w, 200, reply);
  // The disk of acknowledged chunks (of a file of the old layout) goes back
  // some at a time, and after the answer, which need not wait for it.
  if (!finished && discardTo > discardFrom) {
    c->file->Discard(discardFrom, discardTo);
  }
}

void Transfers::Impl::HandleV2Delete(const std::string& group, const std::string& id,
                                     net::ResponseWriter& w) {
  std::shared_ptr<Chunked> c;
  {
    std::unique_lock<std::mutex> lock(mu);
    c = FindChunked(GroupLocked(group), id);
    if (!c) {
      lock.unlock();
      WriteError(w, 404, kCodeNotFound, "transfer not found");
      return;
    }
  }
  if (auto st = SaveChunked(group, *c, [](ItemRecord& r) { r.cancelled = true; }); !st) {
    Logf("relay v2 {}: {}", id, st.error().message());
    std::lock_guard<std::mutex> lock(mu);
    c->rec.cancelled = true;  // 410 to both at least until a restart
  }
  std::filesystem::path chunks;
  {
    std::lock_guard<std::mutex> lock(mu);
    GroupState& g = GroupLocked(group);
    c->finishedAt = host.clock().Monotonic();
    ReleaseSlotLocked(g, c->holdsUploadSlot);
    ReleaseChunkedQuotaLocked(g, *c);
    c->cv.notify_all();
    chunks = g.store->ChunksDir(id);
  }
  c->file->Close();
  std::error_code ec;
  std::filesystem::remove_all(chunks, ec);
  WriteOk(w);
}

void Transfers::Impl::SweepChunkedLocked(GroupState& g, WallTime now, MonoTime mono) {
  const int64_t t = UnixSeconds(now);
  std::vector<std::shared_ptr<Chunked>> gone;
  for (auto& [id, c] : g.chunked) {
    bool finished = c->rec.done || c->rec.cancelled;
    if ((finished && mono - c->finishedAt >= internal::kChunkedTombstone) ||
        (!finished && t - c->rec.touched_at >= internal::kChunkedIdleSeconds)) {
      gone.push_back(c);
    }
  }
  for (const auto& c : gone) {
    RemoveChunkedLocked(g, c);
  }
}

}  // namespace murvane::relayd
