// The desktop window's cards of unfinished tracked LAN batches and the
// user's actions on them: check the receipts, resume from breakpoints,
// continue with the unsent files, remove the record. Every action but the
// removal claims its record and runs as a task of its own; nothing here ever
// sends a "pending" or "delivered" item again in whole.
#include <chrono>

#include "app/errors.h"
#include "app/messages.h"
#include "app/notices/notice_attempt.h"
#include "app/notices/notice_hub.h"
#include "app/records/delivery_cards.h"
#include "app/records/delivery_shelf.h"
#include "app/send/send_flow.h"
#include "clipboard/file_approval.h"
#include "core/deferred.h"
#include "core/text.h"

namespace murvane::app {

using namespace std::chrono_literals;

namespace {

constexpr Duration kAttemptChecks = 6s;

constexpr std::string_view kCheck = "checkLAN";
constexpr std::string_view kResume = "resumeLAN";
constexpr std::string_view kContinue = "continueLAN";
constexpr std::string_view kRemove = "removeLAN";

// Whether the action may start on d (already found valid and unclaimed).
bool actionAllowed(std::string_view action, const delivery& d) {
  if (action == kCheck) {
    return d.has(kItemPending);
  }
  if (action == kResume) {
    return !d.BatchCancelled && d.hasPartial();
  }
  if (action == kContinue) {
    // In gap mode a later file must not go while an earlier one is open.
    return !d.BatchCancelled && d.has(kItemUnsent) && !d.hasPartial() &&
           !(d.RequireGap && d.has(kItemPending));
  }
  return false;
}

}  // namespace

std::vector<deliveryCard> windowsSends::deliveries() {
  if (ledger == nullptr) {
    return {};
  }
  const config::Config c = network();
  auto held = ledger->lock();
  return deliveryCards(ledger->recordsLocked(held), c, ledger->claimsLocked(held));
}

Status windowsSends::deliveryAction(const Context& ctx, const std::string& id,
                                    const std::string& action) {
  if (ledger == nullptr) {
    return tl::unexpected(errRecordExpired);
  }
  const config::Config cfg = network();
  auto held = ledger->lock();
  auto record = ledger->getLocked(id, held);
  if (ledger->closingLocked(held) || !record || !record->valid(cfg) ||
      ledger->claimedLocked(id, held)) {
    return tl::unexpected(errRecordExpired);
  }
  if (action == kRemove) {
    return ledger->remove(id, held);
  }
  if (!actionAllowed(action, *record) || !ledger->claimLocked(id, held)) {
    return tl::unexpected(errRecordExpired);
  }
  held.unlock();
  const bool continuing = action != kCheck;
  runTask([this, ctx, continuing, cfg, copy = std::move(*record)] {
    std::shared_ptr<sendAttempt> attempt;
    if (notices != nullptr) {
      attempt = notices->resume(copy, cfg);
    }
    std::optional<Error> outcome = reconcileAttempt(ctx, continuing, attempt.get(), cfg, copy);
    if (attempt) {
      attempt->capture(*ledger, copy.ID);
    }
    // A record that a settings change deleted meanwhile ends here without
    // feedback or notice.
    std::string text = ledger->completeAction(copy.ID, continuing, outcome);
    if (!text.empty() && attempt) {
      attempt->finish(outcome);
    }
  });
  return {};
}

namespace {

// The attempt's own sender: it stops as soon as the attempt ends or the
// selection or the record lose their validity. The getter may outlive the
// attempt (a retry from the task list), so it holds copies only.
std::shared_ptr<sender::Sender> attemptSender(windowsSends& w, const Context& live,
                                              const config::Config& cfg, const delivery& record) {
  auto scope = std::make_shared<sendSelection>();
  scope->auth = cfg;
  scope->peer = record.Scope.Peer;
  return lanSendOnly(
      [&w, live, scope, record] {
        if (!live.Alive()) {
          return config::Config{};
        }
        config::Config cur = w.network();
        if (!scope->valid(cur) || !record.valid(cur)) {
          return config::Config{};
        }
        return cur;
      },
      w.senderOptions);
}

// The last confirmed item must still be confirmed before more follow it; a
// batch the receiver cancelled is marked so. nullopt when more may follow.
std::optional<Error> recheckLastDelivered(const Context& checks, sender::Sender& via,
                                          const protocol::DeviceInfo& found, const std::string& id,
                                          const delivery& now, deliveryShelf& shelf) {
  const auto total = static_cast<int64_t>(now.Items.size());
  for (size_t k = now.Items.size(); k-- > 0;) {
    const auto& item = now.Items[k];
    if (item.State != kItemDelivered) {
      continue;
    }
    auto st = via.RecheckLANBatch(checks, found, id, static_cast<int64_t>(k), total,
                                  item.Identity.Size, item.Identity.Digest);
    if (!st) {
      if (st.error().Is(errPeerCancelled)) {
        if (auto c = shelf.cancelBatch(id); !c) {
          return c.error();
        }
        return errPeerCancelled;
      }
      if (st.error().Is(errCancelUnknown)) {
        return st.error();
      }
      return recoveryIssue(messages::kIssueRecheck);
    }
    break;
  }
  return std::nullopt;
}

// The files still to send, in order: the unsent ones, and a pending one
// from its breakpoint; each must be the very file the record names.
Result<std::vector<sender::TrackedFile>> unsentFiles(const delivery& now, const delivery& record) {
  std::vector<sender::TrackedFile> files;
  for (size_t i = 0; i < now.Items.size(); ++i) {
    const auto& item = now.Items[i];
    bool resume = false;
    if (item.State == kItemUnsent) {
      resume = false;
    } else if (item.State == kItemPending && item.AllowPartial && item.Partial &&
               i < record.Items.size() && record.Items[i].Partial) {
      // Only a breakpoint the receiver itself reported, now and when the
      // user asked, is resumed.
      resume = true;
    } else {
      continue;
    }
    auto approved = clipboard::ApproveFiles({item.Path});
    if (!approved || approved->size() != 1) {
      return tl::unexpected(errSourceAltered);
    }
    auto identity = draftIdentity(item.Path, approved->front());
    if (!identity || !(*identity == item.Identity)) {
      return tl::unexpected(errSourceAltered);
    }
    sender::TrackedFile f;
    f.Index = static_cast<int64_t>(i);
    f.Path = item.Path;
    f.Info = approved->front();
    f.Digest = identity->Digest;
    f.Resume = resume;
    files.push_back(std::move(f));
  }
  if (!files.empty() && files.front().Index > 0) {
    const auto& before = now.Items[static_cast<size_t>(files.front().Index - 1)];
    if (before.State == kItemDelivered) {
      files.front().PreviousDigest = before.Identity.Digest;
      files.front().PreviousSize = before.Identity.Size;
    }
  }
  return files;
}

}  // namespace

// The attempt behind an action: the receiver found on the LAN with the
// record's certificate and able to recover, the receipts looked up; then,
// to continue, the last confirmed item checked again and the files still
// to send sent as the tracked batch.
std::optional<Error> windowsSends::reconcileAttempt(const Context& ctx, bool continuing,
                                                    sendAttempt* attempt, const config::Config& cfg,
                                                    const delivery& record) {
  if (ledger == nullptr) {
    return errScopeChanged;
  }
  deliveryShelf& shelf = *ledger;
  sendSelection sel;
  sel.clock = clock;
  sel.auth = cfg;
  sel.peer = record.Scope.Peer;

  auto [actx, cancel] = WithCancel(ctx);
  Deferred cancelAtEnd([cancel = cancel] { cancel(); });
  {
    std::lock_guard lock(mu);
    if (exiting) {
      return errExiting;
    }
    active[&sel] = cancel;
  }
  Deferred unregister([this, &sel] {
    std::lock_guard lock(mu);
    active.erase(&sel);
  });
  if (!record.valid(cfg) || !sel.valid(network())) {
    return errScopeChanged;
  }
  auto [checks, endChecks] = WithTimeout(actx, kAttemptChecks);
  Deferred endChecksAtEnd([endChecks = endChecks] { endChecks(); });

  auto [route, found] = probe(checks, sel);
  if (route != kRouteLAN) {
    return errDeliveryPeerUnreachable;
  }
  if (!EqualFoldAscii(found.lan_cert_fp, record.Certificate)) {
    return recoveryIssue(messages::kIssueCertificate);
  }
  auto via = attemptSender(*this, actx, cfg, record);
  auto supported = via->SupportsLANRecovery(checks, found, continuing && record.RequireGap);
  if (!supported) {
    return errDeliveryPeerUnreachable;
  }
  if (!*supported) {
    return recoveryIssue(messages::kIssueNoRecovery);
  }
  auto looked = lookupAfterSend(checks, *via, -1, found, record);
  if (!looked && !looked.error().Is(errCheckHome)) {
    return looked.error();
  }
  auto now = shelf.get(record.ID);
  if (!now || !now->valid(network())) {
    return errScopeChanged;
  }
  if (!continuing) {
    if (now->hasPartial()) {
      return errBreakpointFound;
    }
    return looked ? std::nullopt : std::optional<Error>(looked.error());
  }

  if (now->BatchCancelled) {
    return errPeerCancelled;
  }
  if (auto err = recheckLastDelivered(checks, *via, found, record.ID, *now, shelf)) {
    return err;
  }
  auto files = unsentFiles(*now, record);
  if (!files) {
    return files.error();
  }
  if (files->empty()) {
    return now->has(kItemPending) ? std::optional<Error>(errCheckHome) : std::nullopt;
  }
  if (now->ExitPaused) {
    if (auto st = shelf.resumeAfterExit(record.ID); !st) {
      return st.error();
    }
  }
  if (attempt != nullptr) {
    via->OnTask = attempt->observe(via->OnTask);
  }
  // The send itself runs under the attempt's context, not the 6 s one.
  return dispatchTracked(actx, *via, *files, found, *now).err;
}

}  // namespace murvane::app
