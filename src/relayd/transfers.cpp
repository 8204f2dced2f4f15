/*
 * Routes transfer requests by path and decides, before an upload's body is read, whether it may
 * start. Handle picks the handler; Admit checks headers, roster, limits and permit, then takes an
 * upload slot and a quota reservation, which Release gives back. The state of each group comes
 * from disk through LoadGroupLocked, at Open or at the group's first use, and one mutex guards it;
 * methods ending in Locked expect that mutex to be held already. PendingItems records what it
 * listed for a device, so that a following DeviceOnline announces only what came in between. Close
 * sets the flag that Handle tests and wakes the waiting requests.
 */
#include "relayd/transfers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"
#include "relayd/transfer_http.h"
#include "relayd/transfer_internal.h"

namespace murvane::relayd {

namespace internal {

Result<std::string> NewTransferId(std::string_view prefix) {
  auto hex = RandomHex(16);
  if (!hex) {
    return Fail(hex.error());
  }
  return std::string(prefix) + *hex;
}

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and lose it.
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset() {
  // The value -1 means nothing is owned, so a second reset, or the destructor after a reset or a
  // move, closes nothing. That matters because the kernel may already have given the same number
  // to another file.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Loops because one pwrite may take only part of the data: with 10 bytes at offset 100, a first
// write of 4 leaves 6 bytes to go at offset 104. The descriptor's own file position is neither
// used nor moved. Empty data succeeds without a system call.
Status PwriteAll(int fd, std::span<const uint8_t> data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return Fail(fmt::format("write: {}", ErrnoText(errno)));
    }
    data = data.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return Ok();
}

// Fills the whole span or fails; after a failure the front of the span may already hold bytes from
// earlier rounds.
Status PreadAll(int fd, std::span<uint8_t> out, int64_t offset) {
  while (!out.empty()) {
    ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read: {}", ErrnoText(errno)));
    }
    // The file ends before the span is full. Without this test the loop would spin forever, as
    // each further read would also return 0.
    if (n == 0) {
      return Fail("read: unexpected end of file");
    }
    out = out.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return Ok();
}

}  // namespace internal

using internal::GroupState;
using internal::Intake;
using internal::IntakeKind;

namespace {

constexpr int64_t kMiB = 1 << 20;

// The disk an upload of this kind and declared size holds at most: its
// body, or for a v2 transfer the chunks it may hold ahead of its receiver.
// A stream of unknown size (-1) reserves as it arrives.
int64_t DiskNeed(IntakeKind kind, int64_t size) {
  // With nothing reserved here, such a stream passes the quota check in Admit even when no room is
  // left.
  if (size < 0) {
    return 0;
  }
  if (kind == IntakeKind::kV2) {
    return std::min(size, internal::kV2Window * kChunkSize);
  }
  return size;
}

// The permit terms of an upload: what the sender asked the permit for.
PermitTerms TermsOf(const protocol::TransferMeta& m) {
  // online_only stays at its default here. HandleAuthorize sets it when issuing, while an upload
  // learns it from the permit through Inspect.
  return {.from = m.from_device_id,
          .to = m.to_device_id,
          .batch_id = m.batch_id,
          .batch_index = m.batch_index,
          .size = m.size};
}

}  // namespace

// ------------------------------------------------------------------ groups

Status Transfers::Impl::LoadGroupLocked(const std::string& group, GroupState& g) {
  std::filesystem::path dir = host.GroupDir(group);
  // Both stores are created before anything can fail, so the pointers that StoreOf and ClaimPermit
  // fetch are set even when loading the records fails.
  g.store = std::make_unique<ItemStore>(dir);
  g.permits = std::make_unique<PermitStore>(dir / "permits");
  if (auto st = g.permits->Load(); !st) {
    return st;
  }
  auto loaded = g.store->Load();
  if (!loaded) {
    return Fail(loaded.error());
  }
  for (auto& l : *loaded) {
    // Chunked transfers have progress of their own to restore and go to a separate loader; the
    // code below handles whole bodies only.
    if (l.record.meta.relay_v == 2) {
      LoadChunkedLocked(g, group, l);
      continue;
    }
    auto item = std::make_shared<internal::Item>();
    item->group = group;
    item->meta = l.record.meta;
    item->staged = true;
    item->receiptId = l.record.receipt_id;
    item->stagedAt = l.record.staged_at;
    item->expiresAt = l.record.expires_at;
    // A staged record stands for a body that arrived in full, so all its bytes count as available
    // at once and no reader has to wait for more.
    item->available = item->meta.size;
    item->bodyComplete = true;
    // The quota use is rebuilt from the records: two items of 3 and 5 MiB start the group at 8 MiB
    // staged.
    g.stagedBytes += item->meta.size;
    g.items[item->meta.transfer_id] = item;
  }
  return Ok();
}

// Needs mu held. A group not named at Open is loaded on first use, with the disk reads done under
// the lock. A failed load is logged rather than returned, whereas Open fails as a whole.
GroupState& Transfers::Impl::GroupLocked(const std::string& group) {
  auto it = groups.find(group);
  if (it != groups.end()) {
    return it->second;
  }
  GroupState& g = groups[group];
  if (auto st = LoadGroupLocked(group, g); !st) {
    Logf("relay transfers: load group: {}", st.error().message());
  }
  return g;
}

ItemStore* Transfers::Impl::StoreOf(const std::string& group) {
  std::lock_guard<std::mutex> lock(mu);
  return GroupLocked(group).store.get();
}

// Counts both what is staged and what running uploads have reserved. The floor of 0 matters when
// the quota is overdrawn: with a quota of 100, 70 staged and 40 reserved the result is 0, not -10,
// so an upload that needs 0 bytes still passes the comparison in Admit.
int64_t Transfers::Impl::RoomLeftLocked(GroupState& g, int64_t quota) {
  return std::max<int64_t>(0, quota - g.stagedBytes - g.reservedBytes);
}

// Clearing the flag together with the count means one holder gives its slot back once, however
// often this is called.
void Transfers::Impl::ReleaseSlotLocked(GroupState& g, bool& holds) {
  if (holds) {
    holds = false;
    --g.uploads;
  }
}

// Undoes what Admit took. The flag and the reservation are both cleared in the intake, so a second
// call changes nothing. Takes mu itself, so the caller must not hold it.
void Transfers::Impl::Release(const std::string& group, Intake& in) {
  std::lock_guard<std::mutex> lock(mu);
  GroupState& g = GroupLocked(group);
  ReleaseSlotLocked(g, in.slot);
  g.reservedBytes -= in.reserved;
  in.reserved = 0;
}

bool Transfers::Impl::Announce(const std::string& group, const protocol::TransferMeta& meta) {
  // Uses the same JSON form of the metadata as PendingItems, so a device reads an announced item
  // just like a listed one.
  nlohmann::json msg = nlohmann::json::object();
  msg["type"] = "incoming_transfer";
  msg["transfer"] = nlohmann::json(protocol::ToJson(meta));
  return host.Send(group, meta.to_device_id, msg);
}

// ------------------------------------------------------------------ intake

std::optional<Intake> Transfers::Impl::Admit(const std::string& group, net::ServerRequest& req,
                                             net::ResponseWriter& w, IntakeKind kind) {
  auto meta = protocol::ParseTransferMetaFromHeaders(req.headers(), "", host.clock());
  if (!meta) {
    WriteError(w, 400, kCodeInvalidHeaders, meta.error().message());
    return std::nullopt;
  }
  Intake in;
  in.meta = std::move(*meta);
  const std::string& from = in.meta.from_device_id;
  const std::string& to = in.meta.to_device_id;
  if (!ValidTransferId(from)) {
    WriteError(w, 400, kCodeInvalidId, "invalid X-Murvane-From-Id");
    return std::nullopt;
  }
  if (!ValidTransferId(to)) {
    WriteError(w, 400, kCodeInvalidId, "invalid X-Murvane-To-Id");
    return std::nullopt;
  }
  // A device that sends to itself gets the same answer as one that names a target outside the
  // group.
  if (to == from || !host.InRoster(group, to)) {
    WriteError(w, 404, kCodeTargetNotFound, "target device not found");
    return std::nullopt;
  }
  if (!host.UploadsAllowed(group, from, to)) {
    WriteError(w, 409, kCodeRouteDisabled, "relay uploads are disabled for this device");
    return std::nullopt;
  }
  in.limits = host.Limits(group);
  // An undeclared size (-1) passes this comparison, so the limit can't be enforced here for such a
  // stream.
  if (in.meta.size > in.limits.maxItemBytes) {
    WriteError(w, 413, kCodeBodyTooLarge, "item larger than the relay accepts");
    return std::nullopt;
  }
  if (kind == IntakeKind::kMultipart && in.meta.size <= 0) {
    WriteError(w, 400, kCodeInvalidHeaders, "multipart needs a positive X-Murvane-Size");
    return std::nullopt;
  }
  // Read once and used for every later decision in this call, so the checks agree with each other
  // even if the receiver connects or leaves meanwhile.
  in.online = host.Online(group, to);
  // Authorizing moves no body. It returns before the lock, so the intake holds no slot and no
  // reservation, and there is nothing to release.
  if (kind == IntakeKind::kAuthorize) {
    std::string storage = req.headers().Value(protocol::kHeaderStorage);
    if (storage != "online" && storage != "allow") {
      WriteError(w, 400, kCodeInvalidHeaders, "X-Murvane-Storage must be online or allow");
      return std::nullopt;
    }
    in.onlineOnly = storage == "online";
    if (in.onlineOnly && !in.online) {
      WriteError(w, 409, kCodeTargetOffline, "target device is offline");
      return std::nullopt;
    }
    return in;
  }
  if (kind == IntakeKind::kV2) {
    if (!in.online) {
      WriteError(w, 409, kCodeTargetOffline, "target device is offline");
      return std::nullopt;
    }
    // Signals through legacy, not through an error, that the chunked protocol doesn't fit this
    // transfer. No answer has been written, no permit looked at and no slot taken at this point.
    if (!host.SpeaksV2(group, to) || in.meta.kind == "text" || in.meta.size <= 0) {
      in.legacy = true;
      return in;
    }
  }

  const WallTime now = host.clock().Now();
  if (auto permit = req.headers().Get(protocol::kHeaderPermit)) {
    in.permit = *permit;
  }
  std::unique_lock<std::mutex> lock(mu);
  GroupState& g = GroupLocked(group);
  // First of two permit checks. This one refuses early; the permit is claimed only after quota and
  // slot are secured, so an upload turned away as busy or too large doesn't spend it.
  if (in.permit) {
    auto seen = g.permits->Inspect(*in.permit, TermsOf(in.meta), now);
    if (seen.check == PermitCheck::kUsed) {
      // The lock covers all groups, so it is dropped before the answer is written; a slow client
      // would otherwise hold up the others.
      lock.unlock();
      WriteError(w, 409, kCodePermitUsed, "permit already used");
      return std::nullopt;
    }
    if (seen.check != PermitCheck::kOk) {
      lock.unlock();
      WriteError(w, 403, kCodePermitInvalid, "permit invalid or expired");
      return std::nullopt;
    }
    in.onlineOnly = seen.online_only;
    if (in.onlineOnly && !in.online) {
      lock.unlock();
      WriteError(w, 409, kCodeTargetOffline, "target device is offline");
      return std::nullopt;
    }
  }
  if (!in.online) {
    // An offline receiver means the whole body must be stored, so a size that is unknown up front
    // is refused along with one that is too large.
    if (in.meta.size < 0 || in.meta.size > in.limits.maxOfflineFileBytes) {
      lock.unlock();
      WriteError(
          w, 413, kCodeOfflineTooLarge,
          fmt::format(fmt::runtime(kTextOfflineTooLarge), in.limits.maxOfflineFileBytes / kMiB));
      return std::nullopt;
    }
  }
  // Every body kept on disk counts against the group's quota, staged or
  // passing through, and is refused before its first byte when it would
  // not fit.
  const int64_t need = DiskNeed(kind, in.meta.size);
  if (need > RoomLeftLocked(g, in.limits.quotaBytes)) {
    lock.unlock();
    WriteError(w, 507, kCodeQuotaFull, "offline storage of the relay is full");
    return std::nullopt;
  }
  // Compared only when both lengths are known; a push without a declared size or without a content
  // length goes on.
  if (kind == IntakeKind::kPush && in.meta.size >= 0 && req.contentLength() &&
      *req.contentLength() != in.meta.size) {
    lock.unlock();
    WriteError(w, 400, kCodeSizeMismatch, "body length differs from X-Murvane-Size");
    return std::nullopt;
  }
  if (g.uploads >= internal::kMaxUploadsPerGroup) {
    lock.unlock();
    WriteError(w, 429, kCodeBusy, "too many uploads");
    return std::nullopt;
  }
  // Slot and reservation are taken under the same lock as the checks above, so two requests can't
  // both get the last slot or the same free bytes.
  ++g.uploads;
  in.slot = true;
  in.reserved = need;
  g.reservedBytes += in.reserved;
  lock.unlock();
  // ClaimPermit locks mu itself, so the lock has to be released first. If the claim fails, the
  // slot and the bytes just taken are returned.
  if (in.permit && !ClaimPermit(group, in, w)) {
    Release(group, in);
    return std::nullopt;
  }
  return in;
}

// Needs in.permit to be set. On false the error answer is already written, and the caller only has
// to release the intake.
bool Transfers::Impl::ClaimPermit(const std::string& group, Intake& in, net::ResponseWriter& w) {
  PermitStore* permits = nullptr;
  {
    // The lock is held just to find the store; the claim, which writes to disk, runs without
    // blocking other requests.
    std::lock_guard<std::mutex> lock(mu);
    permits = GroupLocked(group).permits.get();
  }
  // Marked used on disk before any byte of the body is read, so that a cut
  // upload or a killed relay never lets the permit work a second time.
  auto claimed = permits->Claim(*in.permit, TermsOf(in.meta), host.clock().Now());
  if (!claimed) {
    Logf("relay permits: mark used: {}", claimed.error().message());
    WriteError(w, 500, kCodeStorageFailed, "cannot record the permit");
    return false;
  }
  // Possible although Admit found the permit valid: another request with the same permit may have
  // claimed it after that check.
  if (*claimed == PermitCheck::kUsed) {
    WriteError(w, 409, kCodePermitUsed, "permit already used");
    return false;
  }
  if (*claimed != PermitCheck::kOk) {
    WriteError(w, 403, kCodePermitInvalid, "permit invalid or expired");
    return false;
  }
  return true;
}

void Transfers::Impl::HandleAuthorize(const std::string& group, net::ServerRequest& req,
                                      net::ResponseWriter& w) {
  auto in = Admit(group, req, w, IntakeKind::kAuthorize);
  if (!in) {
    return;
  }
  PermitTerms terms = TermsOf(in->meta);
  // Stored with the permit, so that the later upload is refused if its receiver has gone offline
  // by then.
  terms.online_only = in->onlineOnly;
  PermitStore* permits = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    permits = GroupLocked(group).permits.get();
  }
  auto permit =
      permits->Issue(terms, host.clock().Now(), internal::kPermitLife, in->limits.maxPermits);
  // Reaching the permit limit is answered as a busy state the client can retry, apart from storage
  // failures, which are logged and answered with 500.
  if (!permit && permit.error().Is(ErrTooManyPermits)) {
    WriteError(w, 429, kCodeBusy, "too many permits");
    return;
  }
  if (!permit) {
    Logf("relay permits: issue: {}", permit.error().message());
    WriteError(w, 500, kCodeStorageFailed, "cannot record the permit");
    return;
  }
  OrderedJson o = OrderedJson::object();
  o["ok"] = true;
  o["permit"] = *permit;
  if (in->onlineOnly) {
    o["online_only"] = true;
  }
  WriteJsonAnswer(w, 200, o);
}

// ------------------------------------------------------------------ public

Transfers::Transfers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transfers::~Transfers() { Close(); }

// One group that can't be loaded fails the whole call, and the groups loaded before it are dropped
// with impl.
Result<std::unique_ptr<Transfers>> Transfers::Open(TransferHost& host,
                                                   std::vector<std::string> groups) {
  auto impl = std::make_unique<Impl>(host);
  for (const std::string& group : groups) {
    std::lock_guard<std::mutex> lock(impl->mu);
    GroupState& g = impl->groups[group];
    if (auto st = impl->LoadGroupLocked(group, g); !st) {
      return Fail(Error::Wrap("open relay transfers", st.error()));
    }
  }
  // The constructor is private, so std::make_unique can't call it.
  return std::unique_ptr<Transfers>(new Transfers(std::move(impl)));
}

// Returns false only for a path that isn't a transfer path, with nothing written; errors such as
// 405 or 503 count as answered and return true.
bool Transfers::Handle(const std::string& group, net::ServerRequest& req, net::ResponseWriter& w) {
  auto path = ParseTransferPath(req.path());
  if (!path) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) {
      WriteError(w, 503, kCodeShuttingDown, "relay is shutting down");
      return true;
    }
  }
  const std::string& m = req.method();
  // Each of these helpers writes its own error answer when it returns false or nothing, so the &&
  // chains below just stop. The method is tested before the id: a wrong method with a bad id gets
  // 405, not 400.
  auto allow = [&](std::string_view method) {
    if (m == method) {
      return true;
    }
    w.Respond(405, {{"Allow", std::string(method)}}, "");
    return false;
  };
  auto id = [&]() -> bool {
    if (ValidTransferId(path->id)) {
      return true;
    }
    WriteError(w, 400, kCodeInvalidId, "invalid id");
    return false;
  };
  auto index = [&]() -> std::optional<int64_t> {
    auto n = ParseIndex(path->index);
    if (!n) {
      WriteError(w, 400, kCodeInvalidIndex, "invalid chunk index");
    }
    return n;
  };
  Impl& s = *impl_;
  using K = PathKind;
  switch (path->kind) {
    case K::kPush:
      if (allow("POST")) s.HandlePush(group, req, w);
      break;
    case K::kAuthorize:
      if (allow("POST")) s.HandleAuthorize(group, req, w);
      break;
    case K::kPull:
      if (allow("GET") && id()) s.HandlePull(group, path->id, req, w);
      break;
    case K::kCommit:
      if (allow("POST") && id()) s.HandleCommit(group, path->id, req, w);
      break;
    case K::kAck:
      if (allow("DELETE") && id()) s.HandleAck(group, path->id, w);
      break;
    case K::kOutgoing:
      if (allow("GET")) s.HandleOutgoing(group, req, w);
      break;
    case K::kOutgoingItem:
      if (allow("DELETE") && id()) s.HandleOutgoingDelete(group, path->id, req, w);
      break;
    case K::kMultipartInit:
      if (allow("POST")) s.HandleMultipartInit(group, req, w);
      break;
    case K::kMultipartChunk:
      if (allow("PUT") && id()) {
        if (auto n = index()) s.HandleMultipartChunk(group, path->id, *n, req, w);
      }
      break;
    case K::kMultipartComplete:
      if (allow("POST") && id()) s.HandleMultipartComplete(group, path->id, req, w);
      break;
    case K::kV2Init:
      if (allow("POST")) s.HandleV2Init(group, req, w);
      break;
    case K::kV2Session:
      if (allow("DELETE") && id()) s.HandleV2Delete(group, path->id, w);
      break;
    case K::kV2Status:
      if (allow("GET") && id()) s.HandleV2Status(group, path->id, req, w);
      break;
    case K::kV2Ack:
      if (allow("POST") && id()) s.HandleV2Ack(group, path->id, req, w);
      break;
    case K::kV2Chunk:
      // Two methods share this path, and allow can name only one in its Allow header, so the test
      // is written out here.
      if (m != "GET" && m != "PUT") {
        w.Respond(405, {{"Allow", "GET, PUT"}}, "");
        break;
      }
      if (!id()) break;
      if (auto n = index()) {
        if (m == "PUT") {
          s.HandleV2ChunkPut(group, path->id, *n, req, w);
        } else {
          s.HandleV2ChunkGet(group, path->id, *n, req, w);
        }
      }
      break;
  }
  return true;
}

nlohmann::json Transfers::PendingItems(const std::string& group, const std::string& device) {
  const int64_t now = UnixSeconds(impl_->host.clock().Now());
  std::lock_guard<std::mutex> lock(impl_->mu);
  GroupState& g = impl_->GroupLocked(group);
  std::vector<std::shared_ptr<internal::Item>> staged;
  for (auto& [id, item] : g.items) {
    // An expiresAt of 0 means the item doesn't expire. An expired item is left out from its expiry
    // second on, even if Sweep hasn't removed it yet.
    if (item->staged && !item->removed && item->meta.to_device_id == device &&
        (item->expiresAt == 0 || now < item->expiresAt)) {
      staged.push_back(item);
    }
  }
  // Oldest first; the transfer id breaks ties between items staged in the same second, which keeps
  // the order the same from call to call.
  std::sort(staged.begin(), staged.end(), [](const auto& a, const auto& b) {
    return std::tie(a->stagedAt, a->meta.transfer_id) < std::tie(b->stagedAt, b->meta.transfer_id);
  });
  nlohmann::json out = nlohmann::json::array();
  std::set<std::string>& listed = g.listed[device];
  // Each call replaces the earlier record, so DeviceOnline compares against the latest list only.
  listed.clear();
  for (const auto& item : staged) {
    out.push_back(nlohmann::json(protocol::ToJson(item->meta)));
    listed.insert(item->meta.transfer_id);
  }
  for (auto& [id, c] : g.chunked) {
    if (c->rec.meta.to_device_id == device && !c->rec.done && !c->rec.cancelled) {
      out.push_back(nlohmann::json(protocol::ToJson(c->rec.meta)));
      listed.insert(id);
    }
  }
  return out;
}

// Closes the gap between building the welcome and the session being ready: if PendingItems listed
// a and b was staged since, only b is announced. Without a preceding PendingItems the set is empty
// and everything pending is announced.
void Transfers::DeviceOnline(const std::string& group, const std::string& device) {
  const int64_t now = UnixSeconds(impl_->host.clock().Now());
  std::vector<protocol::TransferMeta> announce;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    GroupState& g = impl_->GroupLocked(group);
    // Takes the record and erases it, so it serves for one session start only.
    std::set<std::string> listed = std::move(g.listed[device]);
    g.listed.erase(device);
    for (auto& [id, item] : g.items) {
      if (item->staged && !item->removed && item->meta.to_device_id == device &&
          (item->expiresAt == 0 || now < item->expiresAt) && !listed.contains(id)) {
        announce.push_back(item->meta);
      }
    }
    for (auto& [id, c] : g.chunked) {
      if (c->rec.meta.to_device_id == device && !c->rec.done && !c->rec.cancelled &&
          !listed.contains(id)) {
        announce.push_back(c->rec.meta);
      }
    }
  }
  // Sent from copies after the lock is released, so mu isn't held while messages go out. A failed
  // send is ignored, as the item stays pending and a later PendingItems can list it again.
  for (const auto& meta : announce) {
    (void)impl_->Announce(group, meta);
  }
}

int64_t Transfers::RoomLeft(const std::string& group) {
  const int64_t quota = impl_->host.Limits(group).quotaBytes;
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->RoomLeftLocked(impl_->GroupLocked(group), quota);
}

void Transfers::Sweep() {
  // Wall time and monotonic time are both read once, so all groups in one pass are judged against
  // the same moment.
  const WallTime now = impl_->host.clock().Now();
  const MonoTime mono = impl_->host.clock().Monotonic();
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& [group, g] : impl_->groups) {
    impl_->SweepItemsLocked(g, now, mono);
    impl_->SweepChunkedLocked(g, now, mono);
    if (g.permits) {
      g.permits->Sweep(now);
    }
  }
}

// Can run more than once: the destructor calls it again after an explicit Close, which only
// repeats the same stops and wake-ups.
void Transfers::Close() {
  if (!impl_) {
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Set under mu and before the notifications, so a waiter that wakes and takes the lock already
  // sees the flag.
  impl_->closed = true;
  for (auto& [group, g] : impl_->groups) {
    for (auto& [id, item] : g.items) {
      for (auto& t : item->timers) {
        t->Stop();
      }
      item->cv.notify_all();
    }
    for (auto& [id, c] : g.chunked) {
      c->cv.notify_all();
    }
  }
}

}  // namespace murvane::relayd
