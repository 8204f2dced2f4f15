/*
 * Turns delivery records into what the user sees of them and may do with them. deliveryCards
 * passes over claimed records and those not valid for the settings, and hands the rest to
 * deliveryCardOf, which derives flags from the item states and lets itemText refine them while it
 * writes the item lines. cardActions and the JSON functions then read only the finished card.
 * recoveryFeedback stands apart: it is an ordered chain of tests whose first match gives the text,
 * which deliveryShelf::completeAction puts on the record for the next card to show.
 */
#include "app/records/delivery_cards.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app/errors.h"
#include "app/messages.h"

namespace murvane::app {

namespace {

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The state text of one item; sets the card's resume flags for a usable
// breakpoint.
std::string itemText(const delivery& d, const deliveryFile& item, deliveryCard& card) {
  if (item.State == kItemUnsent) {
    return std::string(messages::kItemTextUnsent);
  }
  if (item.State == kItemPending) {
    // The breakpoint is tested before the exit progress, so an item that has both shows the
    // breakpoint.
    if (!d.BatchCancelled && item.AllowPartial && item.Partial) {
      // This makes a batch resumable even when nothing is unsent, a case where deliveryCardOf
      // alone would leave the flag false.
      card.CanResume = true;
      card.HasPartial = true;
      return fmt::format("已接收 {} / {} 字节 · 可续传", *item.Partial, item.Identity.Size);
    }
    // ExitBytes is only a progress figure and sets no flag: it does not make the batch resumable.
    if (d.ExitPaused && item.AllowPartial && item.ExitBytes > 0) {
      return fmt::format("待确认 · 退出时发送进度 {} / {} 字节", item.ExitBytes,
                         item.Identity.Size);
    }
    return std::string(item.AllowPartial ? messages::kItemTextPending
                                         : messages::kItemTextCheckOnly);
  }
  if (item.State == kItemDelivered) {
    return std::string(messages::kItemTextDelivered);
  }
  if (item.State == kItemCancelled) {
    return std::string(messages::kItemTextCancelled);
  }
  // decodeDelivery does not check the state string, so an unknown one gets the pending text.
  return std::string(messages::kItemTextPending);
}

}  // namespace

deliveryCard deliveryCardOf(const delivery& d) {
  deliveryCard card;
  card.ID = d.ID;
  card.Target = d.Target;
  card.Feedback = d.Feedback;
  card.CanCheck = d.has(kItemPending);
  card.CanResume = !d.BatchCancelled && d.has(kItemUnsent);
  // Testing this before the item loop is enough, because a breakpoint needs a pending item and
  // that already sets CanCheck.
  if (!d.BatchCancelled && (card.CanCheck || card.CanResume)) {
    card.Hold = std::string(d.ExitPaused ? messages::kHoldExitPaused : messages::kHoldInterrupted);
  }
  // This loop has to run before the gap test below, which reads the HasPartial that itemText sets.
  for (size_t i = 0; i < d.Items.size(); ++i) {
    const auto& item = d.Items[i];
    std::string state = itemText(d, item, card);
    card.Items.push_back(fmt::format("{}. {} · {}", i + 1, state, baseName(item.Path)));
  }
  if (d.BatchCancelled) {
    // With one pending and one unsent item, CanResume is true up to here; gap mode clears it,
    // which leaves removeLAN and checkLAN. A breakpoint lifts the block, since resuming starts
    // with the earlier item.
    card.Hold = std::string(messages::kBatchStopped);
  } else if (d.RequireGap && card.CanCheck && !card.HasPartial) {
    // In gap mode a later file must wait for the earlier one's receipt.
    card.CanResume = false;
    card.Hold += messages::kHoldGapSuffix;
  }
  return card;
}

std::vector<deliveryCard> deliveryCards(const std::vector<delivery>& records,
                                        const config::Config& c,
                                        const std::set<std::string>& claimed) {
  std::vector<deliveryCard> out;
  for (const auto& d : records) {
    if (d.valid(c) && !claimed.contains(d.ID)) {
      out.push_back(deliveryCardOf(d));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const deliveryCard& a, const deliveryCard& b) { return a.ID < b.ID; });
  return out;
}

// OrderedJson keeps insertion order, so reordering these lines changes the output.
OrderedJson deliveryCardJson(const deliveryCard& card) {
  OrderedJson o = OrderedJson::object();
  o["ID"] = card.ID;
  o["Target"] = card.Target;
  o["Hold"] = card.Hold;
  o["Feedback"] = card.Feedback;
  o["Items"] = card.Items;
  o["CanCheck"] = card.CanCheck;
  o["CanResume"] = card.CanResume;
  o["HasPartial"] = card.HasPartial;
  return o;
}

OrderedJson deliveryCardsJson(const std::vector<deliveryCard>& cards) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : cards) {
    list.push_back(deliveryCardJson(c));
  }
  return list;
}

std::vector<std::string> cardActions(const deliveryCard& card) {
  std::vector<std::string> out{"removeLAN"};
  if (card.CanCheck) {
    out.emplace_back("checkLAN");
  }
  if (card.CanResume) {
    out.emplace_back(card.HasPartial ? "resumeLAN" : "continueLAN");
  }
  return out;
}

std::string recoveryFeedback(bool continued, const std::optional<Error>& outcome,
                             const delivery& d) {
  // False for every error when there is no outcome, so a success falls through to the last two
  // returns unless the batch was stopped.
  auto is = [&](const Error& e) { return outcome && outcome->Is(e); };
  if (is(errLedgerWrite)) {
    return errLedgerWrite.message();
  }
  if (is(errCancelUnknown)) {
    return std::string(messages::kFeedbackCancelUnknown);
  }
  if (d.BatchCancelled) {
    return d.has(kItemPending) ? errStoppedPending.message() : errBatchStopped.message();
  }
  if (outcome) {
    // This comes before the unreachable test because an error made by recoveryIssue also matches
    // errDeliveryPeerUnreachable, and the general text would hide the specific one.
    if (auto text = recoveryIssueText(*outcome)) {
      return *text;
    }
  }
  if (is(errDeliveryPeerUnreachable)) {
    return std::string(messages::kFeedbackUnreachable);
  }
  if (is(errSourceAltered)) {
    return errSourceAltered.message();
  }
  if (is(errNoResumeProof)) {
    return errNoResumeProof.message();
  }
  if (is(errScopeChanged) || is(errServerDisconnected)) {
    return std::string(messages::kFeedbackScope);
  }
  if (is(errBreakpointFound)) {
    return errBreakpointFound.message();
  }
  // With nothing pending, errCheckHome goes on to the general incomplete text.
  if (is(errCheckHome) && d.has(kItemPending)) {
    return d.hasPartial() ? errBreakpointFound.message()
                          : std::string(messages::kFeedbackNoBreakpoint);
  }
  if (outcome) {
    return std::string(messages::kFeedbackIncomplete);
  }
  // A cancelled item also rules out the all-delivered text.
  if (!d.has(kItemUnsent) && !d.has(kItemPending) && !d.has(kItemCancelled)) {
    return std::string(messages::kFeedbackAllDelivered);
  }
  return std::string(continued ? messages::kFeedbackContinued : messages::kFeedbackChecked);
}

}  // namespace murvane::app
