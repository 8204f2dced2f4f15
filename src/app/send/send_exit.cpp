// Pause and exit: whether sending work is busy, and the pause itself, which
// keeps what the user asked to send. Every request that has not started its
// push is saved as an unsent draft, every tracked LAN batch in flight is
// marked paused with the bytes already sent, and no request starts after.
#include <algorithm>

#include "app/errors.h"
#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/send/draft_selection.h"
#include "app/send/send_flow.h"

namespace murvane::app {

bool windowsSends::busyLocked(const std::vector<transfer::View>& views) const {
  if (pending != nullptr || !active.empty() || !restoring.empty()) {
    return true;
  }
  if (ledger != nullptr && ledger->busy()) {
    return true;
  }
  return std::any_of(views.begin(), views.end(), [](const transfer::View& v) {
    return v.State == transfer::kRunning || v.State == transfer::kPaused;
  });
}

bool windowsSends::exitStatus() const {
  std::lock_guard lock(mu);
  return busyLocked(taskRegistry().Snapshot());
}

Status windowsSends::prepareExit(bool force) {
  // Held throughout, draft saves and record writes included, so that no
  // request registers, becomes pending or starts its push meanwhile.
  std::lock_guard lock(mu);
  if (exiting) {
    return tl::unexpected(errExiting);
  }
  const std::vector<transfer::View> views = taskRegistry().Snapshot();
  if (!force && busyLocked(views)) {
    return tl::unexpected(errExitBusy);
  }

  // A failed exit lets the program run on: the requests already saved stop,
  // as their drafts now stand for them; every other request goes on.
  auto failWith = [this](const Error& err) -> Status {
    for (auto& [req, cancel] : active) {
      if (req->exitDraft.empty()) {
        continue;
      }
      cancel(ErrContextCanceled);
      if (pending == req) {
        pending = nullptr;
        req->stop();
      }
    }
    return tl::unexpected(err);
  };

  for (auto& [req, cancel] : active) {
    sendSelection& r = *req;
    if (!r.draftable || !r.draftID.empty() || !r.exitDraft.empty()) {
      continue;
    }
    if (drafts == nullptr) {
      return failWith(errExitDraftFailed);
    }
    auto saved = drafts->saveAs(
        draftSourceOf(r), [this] { return network(); }, &r.exitDraft);
    if (!saved) {
      return failWith(saved.error());
    }
  }
  if (ledger != nullptr) {
    if (auto held = ledger->holdForExit(views); !held) {
      return failWith(held.error());
    }
  }

  exiting = true;
  for (auto& [req, cancel] : active) {
    cancel(ErrContextCanceled);
  }
  if (pending != nullptr) {
    sendSelection* p = pending;
    pending = nullptr;
    p->stop();
  }
  return {};
}

}  // namespace murvane::app
