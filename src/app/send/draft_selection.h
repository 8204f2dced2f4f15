// Between a send request and the draft shelf: what the shelf saves of a
// request, and a request rebuilt from a restored draft.
//
// The shelf knows nothing of the send flow; it reads a `draftSource` and
// hands back a `restoredDraft`. These two functions translate, converting
// the request's monotonic deadline and expiry to the wall-clock times the
// shelf keeps, and back.
//
//   auto src = draftSourceOf(request);
//   shelf.saveAs(src, [&] { return store.Network(); }, &request.exitDraft);
//   sendSelection again;
//   restoreSelection(again, *shelf.restore(id, store.Network()));
#pragma once

#include "app/records/draft_shelf.h"
#include "app/send/send_flow.h"

namespace murvane::app {

// What the draft shelf saves of r: its notice key (the attempt's, else the
// key a restored draft brought), settings, peer, content and approvals, its
// expiry on the wall clock, display ID, offer target and summary. Its
// validity test works on copies, so it may outlive r. Call it with mu of the
// send flow held once r is registered, as the offer and the display ID are
// guarded by it.
[[nodiscard]] draftSource draftSourceOf(const sendSelection& r);

// Fills a fresh request r (its clock set first) from a restored draft: notice key, peer, settings,
// content, approvals, expiry, draft ID, display ID and the start deadline,
// turned into times of r's clock.
void restoreSelection(sendSelection& r, const restoredDraft& d);

}  // namespace murvane::app
