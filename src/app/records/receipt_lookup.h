// The receipt lookup after a tracked LAN send: asks the receiver, item by
// item, what it holds of the record's "pending" items and turns the answers
// into shelf changes (confirmed items delivered, breakpoints as hints, a
// cancelled batch). It never sends file data.
//
//   auto st = lookupReceipts(ctx, query, -1, record, shelf, hub);
//   if (!st && st.error().Is(errCheckHome)) ... // items still open
#pragma once

#include <cstdint>
#include <functional>

#include "app/records/delivery_shelf.h"
#include "core/context.h"
#include "core/result.h"
#include "sender/tracked_types.h"

namespace murvane::app {

class sendNoticeHub;

// One receipt query for the item at index of the record.
using itemReceiptQuery =
    std::function<sender::LANReceiptAnswer(const Context&, size_t index, const deliveryFile&)>;

// Polls one item that answered nothing: waits 250, 500, 1000 and 1500 ms on
// the context's clock, each only while the wait and 250 ms more fit before
// the context's deadline, and queries after each wait. Returns the first
// answer that says anything, an error alone, or nothing.
[[nodiscard]] sender::LANReceiptAnswer awaitResumeReceipt(
    const Context& ctx, const std::function<sender::LANReceiptAnswer(const Context&)>& query);

// Looks up every "pending" item of record (a copy of a record the caller
// has claimed) in batch order; resumeIndex is the item to poll when it
// answers nothing, or -1. Success: every pending item is confirmed.
// Otherwise errPeerCancelled, errDeliveryPeerUnreachable, errCheckHome,
// errCancelUnknown, a shelf error, or a query's error beside a confirmation.
[[nodiscard]] Status lookupReceipts(const Context& ctx, const itemReceiptQuery& query,
                                    int64_t resumeIndex, const delivery& record,
                                    deliveryShelf& shelf, sendNoticeHub* hub);

}  // namespace murvane::app
