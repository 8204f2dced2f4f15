// What the desktop window shows of unfinished tracked LAN batches: one card
// per record (why it waits, a line per item, the actions that make sense,
// the feedback of the last action), and the feedback text an action leaves.
//
//   auto cards = deliveryCards(shelf.records(), store.Network(), claimed);
//   OrderedJson page = deliveryCardsJson(cards);          // "lanBatches"
//   std::string text = recoveryFeedback(true, err, record);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/records/delivery_shelf.h"
#include "config/config.h"
#include "core/error.h"
#include "core/json.h"

namespace murvane::app {

// One card; its JSON keys are the field names, in this order.
struct deliveryCard {
  std::string ID;
  std::string Target;
  std::string Hold;
  std::string Feedback;
  std::vector<std::string> Items;
  bool CanCheck = false;
  bool CanResume = false;
  bool HasPartial = false;
  friend bool operator==(const deliveryCard&, const deliveryCard&) = default;
};

// The card of one record (validity and claims are the caller's tests).
[[nodiscard]] deliveryCard deliveryCardOf(const delivery& d);
// The cards of the records valid under c and not in claimed, by ID.
[[nodiscard]] std::vector<deliveryCard> deliveryCards(const std::vector<delivery>& records,
                                                      const config::Config& c,
                                                      const std::set<std::string>& claimed);
[[nodiscard]] OrderedJson deliveryCardJson(const deliveryCard& card);
[[nodiscard]] OrderedJson deliveryCardsJson(const std::vector<deliveryCard>& cards);

// The action names a card offers: always "removeLAN"; "checkLAN" when an
// item can be checked; "resumeLAN" or "continueLAN" when it can go on.
[[nodiscard]] std::vector<std::string> cardActions(const deliveryCard& card);

// The feedback a finished action leaves on its record: continued says
// whether the action sent (resume, continue) or only checked; outcome is
// its error, none on success.
[[nodiscard]] std::string recoveryFeedback(bool continued, const std::optional<Error>& outcome,
                                           const delivery& d);

}  // namespace murvane::app
