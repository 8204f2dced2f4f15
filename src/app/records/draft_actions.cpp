// The draft shelf put to use by the send flow: the list of drafts that are
// not being restored (which also deletes the drafts the settings no longer
// allow), and the desktop window's commands to send or discard one.
#include "app/errors.h"
#include "app/messages.h"
#include "app/records/draft_shelf.h"
#include "app/send/draft_selection.h"
#include "app/send/send_flow.h"

namespace murvane::app {

std::vector<draftCard> windowsSends::draftsList() {
  if (drafts == nullptr) {
    return {};
  }
  // The shelf's lock and the flow's are never held together here.
  std::vector<draftCard> cards = drafts->cards(network());
  std::lock_guard lock(mu);
  std::erase_if(cards, [this](const draftCard& c) { return c.ID == restoring; });
  return cards;
}

Status windowsSends::draftAction(const Context& ctx, const std::string& id, bool send) {
  if (drafts == nullptr) {
    return tl::unexpected(errRecordExpired);
  }
  std::lock_guard lock(mu);
  if (exiting || id.empty() || id == restoring) {
    return tl::unexpected(errRecordExpired);
  }
  if (!send) {
    return drafts->discard(id);
  }
  if (pending != nullptr || !restoring.empty()) {
    return tl::unexpected(Error(std::string(messages::kFinishWaitFirst)));
  }
  restoring = id;
  runTask([this, ctx, id] {
    auto restored = drafts->restore(id, network());
    if (!restored) {
      noticeError(restored.error());
    } else {
      sendSelection r;
      r.clock = clock;
      restoreSelection(r, *restored);
      // The flow discards the draft once the batch goes out on a route.
      (void)dispatch(ctx, r);
    }
    std::lock_guard done(mu);
    if (restoring == id) {
      restoring.clear();
    }
  });
  return {};
}

}  // namespace murvane::app
