/*
 * Asks a receiver about the items still pending in a delivery record and writes what it learns to
 * the shelf. `lookupAfterSend` wraps the sender's status call as a query for `lookupReceipts`,
 * which walks the items and may hand one silent item to `awaitResumeReceipt` for repeated queries.
 * Some answers end the walk at once; the rest set flags, from which one result is chosen at the
 * end.
 */
#include "app/records/receipt_lookup.h"

#include <array>
#include <chrono>

#include "app/errors.h"
#include "app/notices/notice_hub.h"
#include "app/send/send_flow.h"

namespace murvane::app {

using namespace std::chrono_literals;

namespace {

// An error does not count as saying something; callers test err separately.
bool saysSomething(const sender::LANReceiptAnswer& a) {
  return a.delivered || a.partial.has_value() || a.cancelled;
}

sender::LANReceiptAnswer failed(std::optional<Error> err) {
  sender::LANReceiptAnswer a;
  a.err = std::move(err);
  return a;
}

}  // namespace

sender::LANReceiptAnswer awaitResumeReceipt(
    const Context& ctx, const std::function<sender::LANReceiptAnswer(const Context&)>& query) {
  static constexpr std::array<Duration, 4> kWaits = {250ms, 500ms, 1000ms, 1500ms};
  for (Duration wait : kWaits) {
    // With 600 ms left, 250 + 250 fits and one query follows. Then 350 ms remain, less than 500 +
    // 250, and polling stops. Without a deadline all four waits run.
    if (auto deadline = ctx.Deadline();
        deadline && *deadline - ctx.clock().Monotonic() < wait + 250ms) {
      // Too little time left for another round: an ended context says why,
      // a live one simply reports nothing.
      return failed(ctx.Err());
    }
    if (auto st = ctx.SleepFor(wait); !st) {
      return failed(st.error());
    }
    if (auto err = ctx.Err()) {
      return failed(err);
    }
    auto answer = query(ctx);
    if (saysSomething(answer)) {
      return answer;
    }
    if (answer.err) {
      return failed(answer.err);
    }
  }
  return {};
}

Status lookupReceipts(const Context& ctx, const itemReceiptQuery& query, int64_t resumeIndex,
                      const delivery& record, deliveryShelf& shelf, sendNoticeHub* hub) {
  bool cancelSeen = false;
  bool queryFailed = false;
  bool unresolved = false;
  for (size_t i = 0; i < record.Items.size(); ++i) {
    const deliveryFile& item = record.Items[i];
    if (item.State != kItemPending) {
      continue;
    }
    auto answer = query(ctx, i, item);
    // Once a cancel has been seen, polling a silent item would only delay the result.
    if (static_cast<int64_t>(i) == resumeIndex && item.AllowPartial && !cancelSeen &&
        !saysSomething(answer) && !answer.err) {
      answer = awaitResumeReceipt(
          ctx, [&query, i, &item](const Context& c) { return query(c, i, item); });
    }
    // The confirmation is stored before the error is returned; otherwise an item known to have
    // arrived would stay pending.
    if (answer.delivered && answer.err) {
      if (auto st = shelf.mark(record.ID, i, kItemDelivered); !st) {
        return st;
      }
      if (hub != nullptr) {
        hub->recovered(i, record);
      }
      return tl::unexpected(*answer.err);
    }
    if (!answer.err && answer.cancelled) {
      if (auto st = shelf.cancelBatch(record.ID); !st) {
        return st;
      }
      // The walk goes on after a cancel, because later items may still be confirmed.
      cancelSeen = true;
    }
    if (answer.err && answer.err->Is(errCancelUnknown)) {
      shelf.partialHint(record.ID, i, std::nullopt);
      return tl::unexpected(*answer.err);
    }
    if (!answer.err && answer.delivered) {
      if (auto st = shelf.mark(record.ID, i, kItemDelivered); !st) {
        return st;
      }
      if (hub != nullptr) {
        hub->recovered(i, record);
      }
      continue;
    }
    // An empty hint is written as well, so a breakpoint from an earlier lookup does not outlive an
    // answer without one.
    std::optional<int64_t> hint;
    if (!answer.err && answer.partial) {
      hint = answer.partial->ReceivedBytes;
    }
    shelf.partialHint(record.ID, i, hint);
    if (answer.err) {
      queryFailed = true;
    }
    unresolved = true;
  }
  // A cancel outranks a failed query, which outranks an open item: one cancelled and one failed
  // item give errPeerCancelled.
  if (cancelSeen) {
    return tl::unexpected(errPeerCancelled);
  }
  if (queryFailed) {
    return tl::unexpected(errDeliveryPeerUnreachable);
  }
  if (unresolved) {
    return tl::unexpected(errCheckHome);
  }
  return {};
}

Status windowsSends::lookupAfterSend(const Context& ctx, sender::Sender& s, int64_t resumeIndex,
                                     const protocol::DeviceInfo& device, const delivery& record) {
  if (ledger == nullptr) {
    return tl::unexpected(errScopeChanged);
  }
  // Index and total count the whole record, not just its pending items.
  const auto total = static_cast<int64_t>(record.Items.size());
  auto query = [&s, &device, &record, total](const Context& c, size_t index,
                                             const deliveryFile& item) {
    return s.LANReceiptStatus(c, device, record.ID, static_cast<int64_t>(index), total,
                              item.Identity.Size, item.Identity.Digest);
  };
  return lookupReceipts(ctx, query, resumeIndex, record, *ledger, notices);
}

}  // namespace murvane::app
