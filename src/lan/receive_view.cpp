/*
 * Keeps a list of recently received batches, mirrors it in one JSON index file and turns it into
 * cards that can be dismissed. Load rebuilds the list from the index and checks every item it
 * keeps against its own receipt record. Claim adds an item and moves its batch to the front,
 * Unclaim takes the newest item back, and Save writes the whole list. Cards filters the list for
 * the current configuration, and Dismiss works only on cards that still match what Cards would
 * return now.
 */
#include "lan/receive_view.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "config/routes.h"
#include "lan/receipt_messages.h"
#include "lan/receipt_records.h"

namespace murvane::lan {

namespace {

// The stored form of one batch; decoding is strict so that a damaged index
// is ignored as a whole.
struct storedItem {
  std::string Locator;
  std::string Fingerprint;
};

struct storedBatch {
  std::string Batch;
  std::string Peer;
  int64_t Total = 0;
  int64_t Updated = 0;
  std::vector<storedItem> Items;
  bool Dismissed = false;
};

Status DecodeJson(const OrderedJson& v, std::string_view where, storedItem& out) {
  if (auto st = RequireObject(v, where); !st) {
    return st;
  }
  if (auto st = ReadField(v, "Locator", out.Locator, where); !st) {
    return st;
  }
  return ReadField(v, "Fingerprint", out.Fingerprint, where);
}

Status DecodeJson(const OrderedJson& v, std::string_view where, storedBatch& out) {
  if (auto st = RequireObject(v, where); !st) {
    return st;
  }
  // The braced list is built in full before the loop starts, so all six fields are read even if
  // the first fails. The error returned is the first one in the order listed.
  for (auto st :
       {ReadField(v, "Batch", out.Batch, where), ReadField(v, "Peer", out.Peer, where),
        ReadField(v, "Total", out.Total, where), ReadField(v, "Updated", out.Updated, where),
        ReadField(v, "Items", out.Items, where), ReadField(v, "Dismissed", out.Dismissed, where)}) {
    if (!st) {
      return st;
    }
  }
  return Ok();
}

// The order of the keys, and leaving out Dismissed when it is false, must stay in step with the
// format string in batchText, which writes the same text by hand.
OrderedJson batchJson(const receiveBatch& b) {
  OrderedJson items = OrderedJson::array();
  for (const auto& it : b.Items) {
    OrderedJson item = OrderedJson::object();
    item["Locator"] = it.Locator;
    item["Fingerprint"] = it.Fingerprint;
    items.push_back(std::move(item));
  }
  OrderedJson o = OrderedJson::object();
  o["Batch"] = b.Batch;
  o["Peer"] = b.Peer;
  o["Total"] = b.Total;
  o["Updated"] = b.Updated;
  o["Items"] = std::move(items);
  if (b.Dismissed) {
    o["Dismissed"] = true;
  }
  return o;
}

// Text that JSON writes as it is, between quotes (ids and hex digits).
bool plainText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// The batch as batchJson writes it. Listed items never change (a claim
// appends one, a refused claim takes the last one back), so the text of
// the items is kept and only items listed since the last save are added:
// saving a batch of n items costs n steps, not n squared over the batch.
std::string batchText(const receiveBatch& b) {
  if (!plainText(b.Batch) || !plainText(b.Peer)) {
    return WriteJson(batchJson(b));
  }
  // itemsCached counts the items already in itemsText. If it exceeds the list, the text holds
  // items that were taken back, so it is built again from the first item.
  if (b.itemsCached > b.Items.size()) {
    b.itemsText.clear();
    b.itemsCached = 0;
  }
  for (; b.itemsCached < b.Items.size(); ++b.itemsCached) {
    const receiveItem& it = b.Items[b.itemsCached];
    if (!plainText(it.Locator) || !plainText(it.Fingerprint)) {
      // The loop may have added some items already. Dropping them keeps text and count in
      // agreement for the next call.
      b.itemsText.clear();
      b.itemsCached = 0;
      return WriteJson(batchJson(b));
    }
    if (b.itemsCached > 0) {
      b.itemsText += ',';
    }
    // Doubled braces are literal braces to fmt; only the single pairs are filled in.
    b.itemsText +=
        fmt::format(R"({{"Locator":"{}","Fingerprint":"{}"}})", it.Locator, it.Fingerprint);
  }
  return fmt::format(R"({{"Batch":"{}","Peer":"{}","Total":{},"Updated":{},"Items":[{}]{}}})",
                     b.Batch, b.Peer, b.Total, b.Updated, b.itemsText,
                     b.Dismissed ? R"(,"Dismissed":true)" : "");
}

bool hidden(const config::Config& cfg, const std::string& id) {
  return std::find(cfg.HiddenDeviceIDs.begin(), cfg.HiddenDeviceIDs.end(), id) !=
         cfg.HiddenDeviceIDs.end();
}

std::set<std::string> allowedPeers(const config::Config& cfg) {
  std::set<std::string> peers;
  for (const auto& [sender, route] : cfg.Routes) {
    if (sender.empty() || hidden(cfg, sender) || route.Conflict != 0) {
      continue;
    }
    // A sender with no entry in WindowsPeers stays allowed; only an entry marked Removed shuts it
    // out.
    auto peer = cfg.WindowsPeers.find(sender);
    if (peer != cfg.WindowsPeers.end() && peer->second.Removed) {
      continue;
    }
    if ((config::Allowed(cfg, sender) & config::ChannelLAN) == 0) {
      continue;
    }
    // The set holds the result of receivePeer, not the sender id, because Cards looks up the Peer
    // of a batch in it.
    peers.insert(receivePeer(sender, cfg));
  }
  return peers;
}

}  // namespace

OrderedJson ToJson(const ReceiveSummary& s) {
  OrderedJson o = OrderedJson::object();
  o["Key"] = s.Key;
  o["Total"] = s.Total;
  o["Saved"] = s.Saved;
  o["Pending"] = s.Pending;
  o["Cancelled"] = s.Cancelled;
  o["Unconfirmed"] = s.Unconfirmed;
  return o;
}

OrderedJson ToJson(const ReceiveCard& c) {
  OrderedJson o =
      ToJson(ReceiveSummary{c.Key, c.Total, c.Saved, c.Pending, c.Cancelled, c.Unconfirmed});
  o["Revision"] = c.Revision;
  return o;
}

ReceiveView::ReceiveView(std::filesystem::path dir, const Clock& clock)
    : dir_(std::move(dir)), clock_(clock) {}

// A time in the future does not count as recent, and neither does an age of exactly
// kViewRecentMillis.
bool ReceiveView::recent(const receiveBatch& b) const {
  int64_t now = UnixMillis(clock_.Now());
  return b.Updated <= now && now - b.Updated < kViewRecentMillis;
}

// Starts from an empty list, so an index that is unreadable, malformed or over the batch limit
// leaves no batches at all. A single bad entry costs only that entry.
void ReceiveView::Load(const CancelledFunc& cancelled) {
  views_.clear();
  auto data = readViewFile(dir_ / kReceiveViewFile, kMaxViewIndexBytes);
  if (!data) {
    return;
  }
  auto parsed = ParseJson(*data);
  if (!parsed || !parsed->is_array() || parsed->size() > kMaxViewBatches) {
    return;
  }
  std::vector<std::optional<storedBatch>> stored;
  if (!murvane::DecodeJson(*parsed, "receive view", stored)) {
    return;
  }
  // Batch ids and locators share this set, so a value seen in either role cannot be used again.
  // Locators of a batch that is dropped later stay in it.
  std::set<std::string> noted;
  size_t itemSum = 0;
  for (auto& entry : stored) {
    if (!entry || !IsLowerHex(entry->Batch, 64) || !IsLowerHex(entry->Peer, 64) ||
        noted.count(entry->Batch) != 0 || entry->Items.empty() ||
        entry->Total < static_cast<int64_t>(entry->Items.size())) {
      continue;
    }
    auto b = std::make_shared<receiveBatch>();
    b->Batch = entry->Batch;
    b->Peer = entry->Peer;
    b->Total = entry->Total;
    b->Updated = entry->Updated;
    b->Dismissed = entry->Dismissed;
    if (!recent(*b)) {
      continue;
    }
    noted.insert(entry->Batch);
    itemSum += entry->Items.size();
    // Going over the item limit ends the load, but batches already taken are kept. The sum also
    // counts batches that turn out not to be backed.
    if (itemSum > kMaxViewItems) {
      break;
    }
    // Each item needs a record file named by its locator whose whole content is a state prefix
    // followed by the fingerprint. Both delivered states count as saved and a pending one is
    // merely kept; anything else drops the whole batch.
    bool backed = true;
    int32_t saved = 0;
    for (const auto& item : entry->Items) {
      if (!IsLowerHex(item.Locator, 64) || !IsLowerHex(item.Fingerprint, 64) ||
          noted.count(item.Locator) != 0) {
        backed = false;
        break;
      }
      noted.insert(item.Locator);
      auto content = readViewFile(dir_ / item.Locator, kMaxViewReceiptBytes);
      if (content && (*content == std::string(kReceiptStateDelivered) + item.Fingerprint ||
                      *content == std::string(kReceiptStateDeliveredGap) + item.Fingerprint)) {
        saved++;
      } else if (!content || *content != std::string(kReceiptStatePending) + item.Fingerprint) {
        backed = false;
        break;
      }
      b->Items.push_back({item.Locator, item.Fingerprint});
    }
    if (!backed || saved == b->Total) {
      continue;
    }
    b->saved.store(saved);
    // No answer gives stop -1, which Cards shows as Unconfirmed. A count equal to Total gives 1,
    // shown as Cancelled. Any other count leaves stop at its initial value.
    auto n = cancelled((dir_ / (std::string(kCancelFilePrefix) + b->Batch)).string());
    if (!n) {
      b->stop.store(-1);
    } else if (*n == static_cast<uint64_t>(b->Total)) {
      b->stop.store(1);
    }
    views_.push_back(std::move(b));
  }
}

// Returns null, with the list unchanged, when the claim does not fit. A known batch must have the
// same total and peer and still have room: with Total 3 and three items listed, a fourth is
// refused.
std::shared_ptr<receiveBatch> ReceiveView::Claim(const std::string& cancelPath,
                                                 const std::string& peer, int64_t total,
                                                 const std::string& locator,
                                                 const std::string& fingerprint, bool save) {
  if (total < 1 || total > kMaxViewTotal || cancelPath.empty()) {
    return nullptr;
  }
  std::string batch = receiveBatchID(cancelPath);
  auto found =
      std::find_if(views_.begin(), views_.end(), [&](const auto& b) { return b->Batch == batch; });
  std::shared_ptr<receiveBatch> entry;
  if (found != views_.end()) {
    entry = *found;
    if (entry->Total != total || entry->Peer != peer ||
        static_cast<int64_t>(entry->Items.size()) >= entry->Total) {
      return nullptr;
    }
    views_.erase(found);
  } else {
    entry = std::make_shared<receiveBatch>();
    entry->Batch = batch;
    entry->Peer = peer;
    entry->Total = total;
  }
  // A new item brings a dismissed batch back into view and restarts its recent period.
  entry->Dismissed = false;
  entry->Updated = UnixMillis(clock_.Now());
  entry->Items.push_back({locator, fingerprint});

  // The claimed batch goes first, so the list runs from the newest claim to the oldest. Expired
  // and fully saved batches are left out on the way.
  std::vector<std::shared_ptr<receiveBatch>> rebuilt{entry};
  size_t items = entry->Items.size();
  for (auto& b : views_) {
    if (!recent(*b) || b->saved.load() == b->Total) {
      continue;
    }
    // Stops at the first batch that does not fit instead of trying smaller ones behind it, so what
    // is lost is always the older end of the list.
    if (rebuilt.size() + 1 > kMaxViewBatches || items + b->Items.size() > kMaxViewItems) {
      break;
    }
    items += b->Items.size();
    rebuilt.push_back(b);
  }
  views_ = std::move(rebuilt);
  if (save) {
    (void)Save();  // the item is admitted even when the index cannot be saved
  }
  return entry;
}

// Only the last item can be taken back; if another item was claimed for the batch since, nothing
// happens. The index file is not written here.
void ReceiveView::Unclaim(const std::shared_ptr<receiveBatch>& entry, const std::string& locator) {
  if (!entry || entry->Items.empty() || entry->Items.back().Locator != locator) {
    return;
  }
  entry->Items.pop_back();
  // Without this reset a stale text could go unnoticed: with three items cached, one removed and
  // another claimed, the count is three again and batchText would keep the old item.
  if (entry->itemsCached > entry->Items.size()) {
    entry->itemsText.clear();  // written again whole at the next save
    entry->itemsCached = 0;
  }
  if (entry->Items.empty()) {
    std::erase(views_, entry);
  }
}

// Although const, this extends the cached item text of the batches, so two calls must not overlap.
Result<std::string> ReceiveView::Text() const {
  std::string text = "[";
  for (const auto& b : views_) {
    if (text.size() > 1) {
      text += ',';
    }
    text += batchText(*b);
  }
  text += ']';
  // This is the same limit Load passes when it reads the index back.
  if (text.size() > kMaxViewIndexBytes) {
    return Fail(std::string(kMsgViewSaveFailed));
  }
  return text;
}

Status ReceiveView::Save() {
  auto text = Text();
  if (!text) {
    return Fail(text.error());
  }
  if (auto st = ReplaceRecord(dir_ / kReceiveViewFile, ".receive-view-", *text); !st) {
    return Fail(Error::WithCause(std::string(kMsgViewSaveFailed), st.error()));
  }
  return Ok();
}

std::vector<ReceiveCard> ReceiveView::Cards(
    const config::Config& cfg, const Busy& busy,
    std::map<std::string, std::shared_ptr<receiveBatch>>* out) const {
  std::vector<ReceiveCard> cards;
  if (views_.empty() || cfg.Token.empty() || cfg.DeviceID.empty()) {
    return cards;
  }
  std::set<std::string> allowed = allowedPeers(cfg);
  for (const auto& b : views_) {
    // Each value is read once, so the filter, the card and its revision all rest on the same
    // numbers even if they change meanwhile.
    int32_t saved = b->saved.load();
    int32_t stop = b->stop.load();
    // Either busy callback may be unset. A batch held for a gap is hidden unless it was cancelled.
    if (b->Dismissed || allowed.count(b->Peer) == 0 || !recent(*b) || saved == b->Total ||
        (busy.admitted && busy.admitted(b->Batch)) ||
        (busy.gapHeld && busy.gapHeld(b->Batch) && stop != 1)) {
      continue;
    }
    ReceiveCard c;
    c.Key = CardKey(b->Batch);
    c.Total = b->Total;
    c.Saved = saved;
    // Counts listed items not yet saved, not what is missing from Total: with Total 5, three items
    // listed and one saved, Pending is 2.
    c.Pending = static_cast<int64_t>(b->Items.size()) - saved;
    c.Cancelled = stop == 1;
    c.Unconfirmed = stop < 0;
    c.Revision = CardRevision(b->Batch, b->Peer, cfg.GroupGeneration, b->Updated, b->Total,
                              static_cast<int64_t>(b->Items.size()), saved, stop);
    if (out != nullptr) {
      (*out)[c.Revision] = b;
    }
    cards.push_back(std::move(c));
  }
  return cards;
}

// The cards are worked out afresh and compared with the given ones, so a change since they were
// shown makes the call fail. With one set, a single current card is enough; otherwise the whole
// list must match, order included.
Status ReceiveView::Dismiss(const std::vector<ReceiveCard>& given, bool one,
                            const config::Config& cfg, const Busy& busy, bool refused) {
  std::map<std::string, std::shared_ptr<receiveBatch>> byRevision;
  std::vector<ReceiveCard> current = Cards(cfg, busy, &byRevision);
  // Equal revisions would collapse into one map entry, and the lookup below could then mark the
  // wrong batch.
  if (refused || byRevision.size() != current.size()) {
    return Fail(std::string(kMsgViewChanged));
  }
  if (one) {
    if (given.size() != 1 ||
        std::find(current.begin(), current.end(), given.front()) == current.end()) {
      return Fail(std::string(kMsgViewChanged));
    }
  } else if (given != current) {
    return Fail(std::string(kMsgViewChanged));
  }
  if (given.empty()) {
    return Ok();
  }
  std::vector<std::shared_ptr<receiveBatch>> changed;
  for (const auto& c : given) {
    auto entry = byRevision.at(c.Revision);
    entry->Dismissed = true;
    changed.push_back(entry);
  }
  // Cards skips dismissed batches, so every flag set here was false before. Setting them back
  // restores the earlier state when the save fails.
  if (auto st = Save(); !st) {
    for (auto& entry : changed) {
      entry->Dismissed = false;
    }
    return st;
  }
  return Ok();
}

}  // namespace murvane::lan
