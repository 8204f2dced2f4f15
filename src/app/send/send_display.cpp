// The transfer page's rows of requests without a task, and the binding of
// batches to those rows.
#include "app/send/send_display.h"

#include <algorithm>
#include <set>

#include "app/messages.h"
#include "app/send/exit_messages.h"

namespace murvane::app {

OrderedJson sendOfferJson(const sendOffer& o) {
  OrderedJson j = OrderedJson::object();
  j["ID"] = o.ID;
  j["DisplayID"] = o.DisplayID;
  j["Target"] = o.Target;
  j["Summary"] = o.Summary;
  j["CanStore"] = o.CanStore;
  j["CanWAN"] = o.CanWAN;
  j["Online"] = o.Online;
  j["Unknown"] = o.Unknown;
  j["WANMask"] = o.WANMask;
  j["Seconds"] = o.Seconds;
  j["Detail"] = o.Detail;
  return j;
}

OrderedJson sendPreparationJson(const sendPreparation& p) {
  OrderedJson j = OrderedJson::object();
  j["DisplayID"] = p.DisplayID;
  j["Target"] = p.Target;
  j["Summary"] = p.Summary;
  j["Phase"] = p.Phase;
  return j;
}

OrderedJson displayStateJson(const displaySnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["sendWait"] = s.waiting ? sendOfferJson(*s.waiting) : OrderedJson(nullptr);
  OrderedJson rows = OrderedJson::array();
  for (const auto& p : s.preparations) {
    rows.push_back(sendPreparationJson(p));
  }
  j["sendPreparations"] = std::move(rows);
  OrderedJson batches = OrderedJson::object();
  for (const auto& [batch, display] : s.displayBatches) {
    batches[batch] = display;
  }
  j["displayBatches"] = std::move(batches);
  OrderedJson cards = OrderedJson::array();
  for (const auto& c : s.unsent) {
    cards.push_back(draftCardJson(c));
  }
  j["unsent"] = std::move(cards);
  return j;
}

transfer::Registry& windowsSends::taskRegistry() const {
  return senderOptions.Registry != nullptr ? *senderOptions.Registry : transfer::DefaultRegistry();
}

void windowsSends::bindDisplay(sendSelection& r, const std::string& batch) {
  std::lock_guard lock(mu);
  if (r.displayID.empty() || batch.empty()) {
    return;
  }
  for (const auto& [b, display] : displayBatches) {
    if (display == r.displayID) {
      return;  // this row already has its batch
    }
  }
  if (displayBatches.contains(batch)) {
    return;  // the batch belongs to another row
  }
  displayBatches[batch] = r.displayID;
}

namespace {

// The label of a request's target on its row.
std::string rowTarget(const sendSelection& r, const config::Config& c) {
  if (!r.offer.Target.empty()) {
    return r.offer.Target;
  }
  if (auto a = c.Aliases.find(r.peer); a != c.Aliases.end() && !a->second.empty()) {
    return a->second;
  }
  if (auto route = c.Routes.find(r.peer); route != c.Routes.end() && !route->second.Name.empty()) {
    return route->second.Name;
  }
  return std::string(messages::kDeviceFallback);
}

}  // namespace

std::map<std::string, std::string> windowsSends::pruneDisplayBatchesLocked(
    const std::vector<transfer::View>& tasks) {
  std::set<std::string> sent, received;
  for (const auto& v : tasks) {
    (v.Sending ? sent : received).insert(v.Batch);
  }
  std::map<std::string, std::string> shown;
  for (auto it = displayBatches.begin(); it != displayBatches.end();) {
    const auto& [batch, display] = *it;
    if (sent.contains(batch) && !received.contains(batch)) {
      shown[batch] = display;
      ++it;
    } else if (showsPhaseLocked(display)) {
      ++it;
    } else {
      it = displayBatches.erase(it);
    }
  }
  return shown;
}

bool windowsSends::showsPhaseLocked(const std::string& display) const {
  return std::any_of(active.begin(), active.end(), [&](const auto& entry) {
    return entry.first->displayID == display && !entry.first->displayPhase.empty();
  });
}

void windowsSends::batchEnded() {
  std::lock_guard lock(mu);
  if (!displayBatches.empty()) {
    (void)pruneDisplayBatchesLocked(taskRegistry().Snapshot());
  }
}

displaySnapshot windowsSends::transferDisplay() {
  std::lock_guard lock(mu);
  displaySnapshot out;
  out.tasks = taskRegistry().Snapshot();
  const config::Config c = network();
  out.waiting = waitingLocked();
  if (drafts != nullptr) {
    out.unsent = drafts->cards(c);
  }
  auto showsPhase = [this](const std::string& display) { return showsPhaseLocked(display); };

  out.displayBatches = pruneDisplayBatchesLocked(out.tasks);
  std::set<std::string> covered;
  for (const auto& [batch, display] : out.displayBatches) {
    covered.insert(display);
  }
  if (out.waiting) {
    covered.insert(out.waiting->DisplayID);
  }

  for (auto& card : out.unsent) {
    if (card.DisplayID.empty()) {
      card.DisplayID = std::string(messages::kDraftDisplayPrefix) + card.ID;
    }
    if (restoring.empty() || card.ID != restoring || showsPhase(card.DisplayID)) {
      continue;
    }
    if (!covered.contains(card.DisplayID)) {
      out.preparations.push_back(
          sendPreparation{.DisplayID = card.DisplayID,
                          .Target = card.Target,
                          .Summary = card.Summary,
                          .Phase = std::string(messages::kPhaseCheckingDraft)});
    }
    covered.insert(card.DisplayID);
  }
  std::erase_if(out.unsent, [this](const draftCard& card) {
    return !restoring.empty() && card.ID == restoring;
  });
  for (const auto& card : out.unsent) {
    covered.insert(card.DisplayID);
  }

  for (const auto& [req, cancel] : active) {
    const sendSelection& r = *req;
    if (r.displayPhase.empty() || !r.valid(c)) {
      continue;
    }
    std::string phase = r.displayPhase;
    if (pending == req && r.expired()) {
      phase = messages::kPhaseSavingUnsent;
    }
    if (!r.displayID.empty() && !covered.contains(r.displayID)) {
      out.preparations.push_back(sendPreparation{.DisplayID = r.displayID,
                                                 .Target = rowTarget(r, c),
                                                 .Summary = r.summary(),
                                                 .Phase = std::move(phase)});
      covered.insert(r.displayID);
    }
  }
  std::sort(
      out.preparations.begin(), out.preparations.end(),
      [](const sendPreparation& a, const sendPreparation& b) { return a.DisplayID < b.DisplayID; });
  return out;
}

}  // namespace murvane::app
