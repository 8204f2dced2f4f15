// The tracked LAN send of a file batch: its delivery record made and stored
// before the first byte, the draft retired, the sender's tracked send with
// hooks that keep every item's state on the shelf, and the judgement of
// how it ended, with a receipt lookup for items left unconfirmed.
#include <chrono>

#include "app/errors.h"
#include "app/messages.h"
#include "app/notices/notice_attempt.h"
#include "app/peers/lan_cache.h"
#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/send/send_flow.h"
#include "app/send/tracked_dispatch.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/crypto.h"
#include "core/deferred.h"
#include "core/text.h"

namespace murvane::app {

using namespace std::chrono_literals;

namespace {

constexpr Duration kLookupAfterSend = 4s;

}  // namespace

// The receiver's label in a delivery record and its result.
std::string deliveryTarget(const protocol::DeviceInfo& device) {
  return device.DisplayName() + " · " + device.Hint();
}

Result<delivery> windowsSends::prepareDelivery(const sendSelection& r,
                                               const protocol::DeviceInfo& device) {
  auto random = RandomHex(16);
  if (!random) {
    return tl::unexpected(errLedgerWrite);
  }
  const config::Config& a = r.auth;
  delivery d;
  d.ID = "b_" + *random;
  d.NoticeID = r.notice != nullptr ? r.notice->id() : "";
  d.DraftID = r.draftID;
  d.Epoch = a.ReceiptEpoch;
  d.Certificate = device.lan_cert_fp;
  d.Target = deliveryTarget(device);
  d.Scope.Group = config::WindowsGroupKey(a);
  d.Scope.Peer = r.peer;
  d.Scope.Server = a.ServerURL;
  if (auto route = a.Routes.find(r.peer); route != a.Routes.end()) {
    d.Scope.Pin = route->second.Fingerprint;
  }
  d.Scope.PeerVersion = config::WindowsPeerVersion(a, r.peer);
  d.Scope.Disconnected = a.Disconnect;
  d.Scope.Mask = config::Allowed(a, r.peer);
  const auto& files = r.content.Files;
  if (device.device_id != r.peer || !d.valid(a) || files.empty() ||
      r.approved.size() != files.size()) {
    return tl::unexpected(errScopeChanged);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto identity = draftIdentity(files[i], r.approved[i]);
    if (!identity) {
      return tl::unexpected(errSourceChanged);
    }
    deliveryFile item;
    item.Path = files[i];
    item.Identity = *identity;
    item.State = std::string(kItemUnsent);
    item.AllowPartial = true;
    d.Items.push_back(std::move(item));
  }
  return d;
}

windowsSends::Outcome windowsSends::initDelivery(const Context& ctx, sendSelection& r,
                                                 sender::Sender& s,
                                                 const protocol::DeviceInfo& device) {
  if (ledger == nullptr) {
    return Outcome{.err = errScopeChanged};
  }
  auto prepared = prepareDelivery(r, device);
  if (!prepared) {
    return Outcome{.err = prepared.error()};
  }
  const delivery record = std::move(*prepared);
  {
    std::unique_lock flow(mu);
    if (exiting) {
      return Outcome{.err = ErrContextCanceled};
    }
    // Lock order: the flow's mutex, then the shelf's, then the draft shelf's.
    auto held = ledger->lock();
    r.draftable = false;
    flow.unlock();
    const bool draftExpired = !r.draftID.empty() && r.expires && r.clock->Monotonic() >= *r.expires;
    if (ledger->closingLocked(held) || !ctx.Alive() || !r.valid(network()) || draftExpired) {
      return Outcome{.err = errScopeChanged};
    }
    if (auto st = ledger->write(record, held); !st) {
      return Outcome{.err = st.error()};
    }
    // The record is on disk before the draft goes, and the draft goes before
    // any data moves: a crash in between leaves both, and the next start
    // keeps the draft and drops the record.
    if (!record.DraftID.empty() && drafts != nullptr) {
      if (auto st = drafts->discard(record.DraftID); !st) {
        (void)ledger->remove(record.ID, held);
        return Outcome{.err = st.error()};
      }
    }
    if (!ledger->claimLocked(record.ID, held)) {
      return Outcome{.err = errScopeChanged};
    }
  }
  Deferred releaseClaim([this, &record] { ledger->release(record.ID); });
  bindDisplay(r, record.ID);
  if (r.notice != nullptr) {
    r.notice->track(record.ID, s);
  }
  if (!record.DraftID.empty()) {
    std::lock_guard lock(mu);
    if (restoring == record.DraftID) {
      restoring.clear();
    }
  }
  std::vector<sender::TrackedFile> files;
  for (size_t i = 0; i < record.Items.size(); ++i) {
    sender::TrackedFile f;
    f.Index = static_cast<int64_t>(i);
    f.Path = record.Items[i].Path;
    f.Info = r.approved[i];
    f.Digest = record.Items[i].Identity.Digest;
    files.push_back(std::move(f));
  }
  Outcome out = dispatchTracked(ctx, s, files, device, record);
  if (r.notice != nullptr) {
    r.notice->capture(*ledger, record.ID);
  }
  if (!out.err) {
    // Every item confirmed: the record has done its work.
    auto held = ledger->lock();
    auto now = ledger->getLocked(record.ID, held);
    if (now && !now->has(kItemCancelled)) {
      if (auto st = ledger->remove(record.ID, held); !st) {
        out.err = st.error();
      }
    }
  }
  return out;
}

namespace {

using Outcome = windowsSends::Outcome;

Outcome withError(Outcome sent, const Error& e) {
  sent.err = e;
  return sent;
}

// The record's item states as the tracked send reports them.
sender::LANRecordFunc markItems(deliveryShelf& shelf, const std::string& id) {
  return [&shelf, id](int64_t index, const std::string& state) -> Status {
    if (index < 0) {
      return tl::unexpected(errScopeChanged);
    }
    if (state == kItemDelivered) {
      // Durable at the receiver already: written with the next item's start.
      return shelf.markDeliveredWithNext(id, static_cast<size_t>(index));
    }
    return shelf.mark(id, static_cast<size_t>(index), state);
  };
}

// The gap negotiation and the stops of items or of the whole batch, kept
// in the record.
sender::LANBatchHooks batchHooks(deliveryShelf& shelf, const delivery& record) {
  const std::string id = record.ID;
  sender::LANBatchHooks hooks;
  hooks.RequireGap = record.RequireGap;
  hooks.Negotiated = [&shelf, id] { return shelf.requireGap(id); };
  hooks.Stop = [&shelf, id](int64_t index, bool whole) -> Status {
    if (whole) {
      return shelf.cancelBatch(id);
    }
    if (index < 0) {
      return tl::unexpected(errScopeChanged);
    }
    return shelf.mark(id, static_cast<size_t>(index), kItemCancelled);
  };
  return hooks;
}

// How the send ended when no item is left whose arrival is unknown (or the
// send's own error says all); nullopt when pending items are to be looked up.
std::optional<Outcome> settledEnd(const Outcome& sent, const delivery& now) {
  if (sent.err && sent.err->Is(errLedgerWrite)) {
    return withError(sent, errLedgerWrite);
  }
  if (sent.err && (sent.err->Is(errNoResumeProof) || sent.err->Is(errCancelUnknown))) {
    return sent;
  }
  if (!now.has(kItemPending)) {
    if (now.BatchCancelled) {
      return withError(sent, errBatchStopped);
    }
    if (now.has(kItemUnsent) || now.has(kItemCancelled)) {
      return withError(sent, errCheckHome);
    }
    return sent;
  }
  return std::nullopt;
}

// Items whose arrival is unknown: ask the receiver at once. An item whose
// data was on the way when the receiver died stays "pending" for good: the
// receiver lost the half upload and can only answer "unknown", and in gap
// mode the items after it stay unsent. Only the user sends them again;
// nothing here resends an item whose arrival is unknown.
Outcome confirmPending(windowsSends& w, const Context& ctx, sender::Sender& s, const Outcome& sent,
                       const std::vector<sender::TrackedFile>& files,
                       const protocol::DeviceInfo& device, const std::string& id,
                       const delivery& now) {
  int64_t resumeIndex = -1;
  if (sent.err && sent.err->Is(errNoReceipt) && !now.BatchCancelled) {
    const auto done = static_cast<size_t>(std::max(sent.result.Count, 0));
    if (done < files.size() && files[done].Resume) {
      resumeIndex = files[done].Index;
    }
  }
  auto [lookupCtx, cancelLookup] = WithTimeout(ctx, kLookupAfterSend);
  Deferred endLookup([cancel = cancelLookup] { cancel(); });
  auto looked = w.lookupAfterSend(lookupCtx, s, resumeIndex, device, now);
  if (!looked) {
    const Error& e = looked.error();
    if (now.BatchCancelled && (e.Is(errCheckHome) || e.Is(errDeliveryPeerUnreachable))) {
      return withError(sent, errStoppedPending);
    }
    return withError(sent, e);
  }
  auto after = w.ledger->get(id);
  if (!after) {
    return withError(sent, errScopeChanged);
  }
  if (after->BatchCancelled) {
    return withError(sent, errBatchStopped);
  }
  if (after->has(kItemUnsent) || after->has(kItemCancelled)) {
    return withError(sent, errCheckHome);
  }
  Outcome whole;
  whole.result.Mode = "lan";
  whole.result.BatchID = id;
  whole.result.Count = static_cast<int>(files.size());
  whole.result.TargetName = deliveryTarget(device);
  return whole;
}

}  // namespace

// The tracked send of files with hooks that keep every item's state in the
// record, and the judgement of how it ended.
windowsSends::Outcome windowsSends::dispatchTracked(const Context& ctx, sender::Sender& s,
                                                    const std::vector<sender::TrackedFile>& files,
                                                    const protocol::DeviceInfo& device,
                                                    const delivery& record) {
  if (ledger == nullptr) {
    return Outcome{.err = errScopeChanged};
  }
  deliveryShelf& shelf = *ledger;
  if (discover || local) {
    lanRecoveryDelivery which;
    which.valid = [record](const config::Config& c) { return record.valid(c); };
    which.peer = record.Scope.Peer;
    which.certificate = record.Certificate;
    s.SetLANRediscovery(recoveryCandidates(
        std::move(which), network(), [this] { return network(); }, discover, local));
  }
  const std::string id = record.ID;
  const sender::LANRecordFunc mark = markItems(shelf, id);
  const sender::LANBatchHooks hooks = batchHooks(shelf, record);
  Outcome sent = s.SendTrackedLANWithCancel(
      ctx, device, id, static_cast<int64_t>(record.Items.size()), files, mark, hooks);
  if (sent.err && sent.err->Is(errPeerCancelled)) {
    if (auto st = shelf.cancelBatch(id); !st) {
      return withError(sent, st.error());
    }
    return withError(sent, errPeerCancelled);
  }
  if (auto err = ctx.Err()) {
    return withError(sent, ctx.Cause().value_or(*err));
  }
  auto now = shelf.get(id);
  if (!now || !now->valid(network())) {
    return withError(sent, errScopeChanged);
  }
  if (auto settled = settledEnd(sent, *now)) {
    return *settled;
  }
  return confirmPending(*this, ctx, s, sent, files, device, id, *now);
}

}  // namespace murvane::app
