// receiptBook: the receipt lookup of an item and the resume of a
// half-finished upload: what the receiver holds of it, delivered, partial
// or unknown, with its batch's cancel and gap state.
#include <cctype>
#include <set>
#include <string>

#include "lan/receipts.h"
#include "lan/receipts_internal.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"

namespace murvane::lan {

using protocol::Headers;
using protocol::TransferMeta;

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- lookup

ReceiptAnswer receiptBook::lookup(const ReceiptRequest& req, const std::string& id) {
  // All answers are built in this lambda, so the no-store header below is set on errors and
  // successes alike.
  auto answer = [&]() -> ReceiptAnswer {
    // An empty id means a plain lookup by GET; with an id the request is a resume and must be a
    // POST.
    if (req.method != (id.empty() ? "GET" : "POST")) {
      return errorAnswer(405, "METHOD_NOT_ALLOWED");
    }
    auto cfg = host_.authenticate ? host_.authenticate(req) : std::nullopt;
    if (!cfg) {
      return errorAnswer(401, "UNAUTHORIZED");
    }
    const Headers& h = req.headers;
    auto parsed = protocol::ParseTransferMetaFromHeaders(h, "lan", *host_.clock);
    // The set folds names that differ only in case. Its size must equal the number of receipt
    // headers, so one extra x-murvane- header is refused with 400, as is a missing one.
    std::set<std::string> murvaneNames;
    for (const auto& f : h.fields()) {
      std::string lower = lowerAscii(f.name);
      if (lower.starts_with("x-murvane-")) {
        murvaneNames.insert(lower);
      }
    }
    if (!parsed || !validReceipt(h, *cfg, *parsed) || req.contentLength.value_or(0) != 0 ||
        req.transferEncoding || !req.query.empty() ||
        murvaneNames.size() != std::size(kReceiptHeaders)) {
      return errorAnswer(400, "INVALID_HEADERS");
    }
    const TransferMeta& meta = *parsed;
    const std::string digest = h.Value(protocol::kHeaderSHA256);
    auto r = item(digest, *cfg, meta);
    if (!r->checkRoute()) {
      return errorAnswer(409, "ROUTE_DISABLED");
    }
    // The shared lock keeps the read apart from confirm, which replaces the receipt under the
    // exclusive lock. The route is checked again afterwards, since it may have changed during the
    // read.
    Result<std::string> content;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      content = ReadReceipt(r->path_);
    }
    if (!content) {
      return errorAnswer(500, "DELIVERY_UNCONFIRMED");
    }
    if (!r->checkRoute()) {
      return errorAnswer(409, "ROUTE_DISABLED");
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["from_id"] = meta.from_device_id;
    reply["to_id"] = meta.to_device_id;
    reply["batch_id"] = meta.batch_id;
    reply["batch_index"] = meta.batch_index;
    reply["batch_total"] = meta.batch_total;
    reply["bytes"] = meta.size;
    reply["sha256"] = digest;
    const std::string pending = std::string(kReceiptStatePending) + r->fingerprint_;
    // Pending means admitted but not delivered. The cancel state comes first: a cancelled batch
    // offers no partial upload, and a plain lookup then answers unknown, along with whatever
    // describeCancellation added to the reply.
    if (*content == pending) {
      bool stopped = describeCancellation(*r, meta.batch_total, reply);
      if (!stopped && host_.partial && host_.partial(req.ctx, id, *r, reply)) {
        return jsonAnswer(200, reply);
      }
      if (stopped && id.empty()) {
        reply["state"] = "unknown";
        return jsonAnswer(200, reply);
      }
    }
    // A resume that host_.partial did not answer ends here, even if the item is already delivered;
    // the states below are for plain lookups.
    if (!id.empty()) {
      return errorAnswer(409, "DELIVERY_UNCONFIRMED");
    }
    // Both delivered forms read the same to the sender, but only the gap form can lead to a
    // restart id.
    const bool deliveredGap = *content == std::string(kReceiptStateDeliveredGap) + r->fingerprint_;
    if (deliveredGap || *content == std::string(kReceiptStateDelivered) + r->fingerprint_) {
      reply["state"] = "delivered";
      describeGap(*r, deliveredGap, reply, *cfg, meta);
      return jsonAnswer(200, reply);
    }
    // No receipt, or a pending one without a usable partial, gets a short reply without the item's
    // fields.
    if (content->empty() || *content == pending) {
      Json short_reply = Json::object();
      short_reply["ok"] = true;
      short_reply["state"] = "unknown";
      return jsonAnswer(200, short_reply);
    }
    // The receipt holds something else, such as another fingerprint under the same name, so it is
    // neither this item's delivery nor free.
    return errorAnswer(409, "RECEIPT_CONFLICT");
  }();
  answer.headers.Set("Cache-Control", "no-store");
  return answer;
}
}  // namespace murvane::lan
