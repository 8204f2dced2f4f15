// The transfer page's view of the send flow: rows for requests that have no
// transfer task yet, and the binding of sent batches to those rows.
//
// Every request has a display ID ("display_" and 32 hex digits, or the one a
// restored draft brings). While a request probes the LAN, waits for the
// user's channel choice or sets up its transfer, the page shows it as a
// `sendPreparation`; once its batch is bound to the display ID
// (`bindDisplay`) and sending, the batch's tasks take the row over. The draft
// being restored shows as a row of its own until its request shows a phase.
//
//   flow.bindDisplay(request, batchID);      // from the tracked LAN delivery
//   auto shown = flow.transferDisplay();
//   state.update(displayStateJson(shown));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/records/draft_shelf.h"
#include "app/send/send_flow.h"
#include "core/json.h"
#include "transfer/task.h"

namespace murvane::app {

// One row of a request without a task.
struct sendPreparation {
  std::string DisplayID;
  std::string Target;
  std::string Summary;
  std::string Phase;
  friend bool operator==(const sendPreparation&, const sendPreparation&) = default;
};

// What transferDisplay hands the desktop window.
struct displaySnapshot {
  std::vector<transfer::View> tasks;                  // the registry's views
  std::optional<sendOffer> waiting;                   // the waiting offer
  std::vector<draftCard> unsent;                      // the draft cards, minus the one restoring
  std::map<std::string, std::string> displayBatches;  // batch ID -> display ID, batches being sent
  std::vector<sendPreparation> preparations;          // sorted by DisplayID
};

// The offer as the page reads it: its fields by name, without the platform.
[[nodiscard]] OrderedJson sendOfferJson(const sendOffer& o);
[[nodiscard]] OrderedJson sendPreparationJson(const sendPreparation& p);
// The four keys of the desktop state: "sendWait" (the offer or null),
// "sendPreparations", "displayBatches" and "unsent". The task views travel
// under the state's own task key.
[[nodiscard]] OrderedJson displayStateJson(const displaySnapshot& s);

}  // namespace murvane::app
