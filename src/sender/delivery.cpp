/*
 * Sends the final request of a push and decides from its reply whether the item counts as
 * delivered. doDelivery derives the one acceptable mode from the status, reads a bounded body,
 * decodes it and has confirmDelivery compare it with what was sent. Failures split on whether the
 * peer may already hold the item: if so the outcome is ErrLANNoReceipt, otherwise the transport or
 * API error is passed on. A new exit path has to be put on the right side of that split, since a
 * wrong choice could lead to a second delivery.
 */
#include "sender/delivery.h"

#include <atomic>
#include <memory>

#include "core/json.h"
#include "core/log.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/json_tokens.h"

namespace murvane::sender {

namespace {

// The no-receipt outcome; the reason only goes to the log.
PushOutcome NoReceipt(std::string_view reason) {
  Logf("delivery not confirmed: {}", reason);
  return {{}, ErrLANNoReceipt};
}

}  // namespace

std::optional<deliveryReply> decodeDeliveryReply(std::string_view body) {
  // A decoder keeps one of two equal names: a reply naming a member twice
  // could confirm what it also denies.
  if (!uniqueReceiptFields(body)) {
    return std::nullopt;
  }
  auto j = ParseJson(body);
  if (!j || !j->is_object()) {
    return std::nullopt;
  }
  deliveryReply r;
  if (!ReadField(*j, "ok", r.ok) || !ReadField(*j, "delivered", r.delivered) ||
      !ReadField(*j, "mode", r.mode) || !ReadField(*j, "transfer_id", r.transferID)) {
    return std::nullopt;
  }
  // A missing or null count still decodes and leaves bytes unset; confirmDelivery then refuses it.
  if (auto it = j->find("bytes"); it != j->end() && !it->is_null()) {
    int64_t bytes = 0;
    if (!DecodeJson(*it, "bytes", bytes)) {
      return std::nullopt;
    }
    r.bytes = bytes;
  }
  return r;
}

std::string expectedDeliveryMode(int status, bool lan) {
  if (status == 200) {
    return lan ? "lan" : "stream";
  }
  if (status == 202 && !lan) {
    return "offline";
  }
  return "";
}

std::optional<PushResult> confirmDelivery(const deliveryReply& reply, std::string_view expectedMode,
                                          int64_t expectedBytes,
                                          std::string_view expectedTransferID) {
  if (!reply.ok || !reply.bytes || *reply.bytes < 0) {
    return std::nullopt;
  }
  // A negative expectation means the size is unknown, so any count that is not negative passes.
  // With 5 expected, a reply of 4 is refused.
  if (expectedBytes >= 0 && *reply.bytes != expectedBytes) {
    return std::nullopt;
  }
  if (!reply.mode.empty() && reply.mode != expectedMode) {
    return std::nullopt;
  }
  if (!expectedTransferID.empty() && reply.transferID != expectedTransferID) {
    return std::nullopt;
  }
  PushResult r;
  // Takes the expected mode and not the reply's, which may be empty.
  r.Mode = std::string(expectedMode);
  r.TransferID = reply.transferID;
  r.Bytes = *reply.bytes;
  // Needs the reply itself to say "stream": an empty mode confirms the delivery but leaves this
  // false, as does a LAN delivery.
  r.peerConfirmed = expectedMode == "stream" && reply.mode == "stream" && reply.delivered;
  return r;
}

PushOutcome doDelivery(const Context& ctx, const HTTPClient& client, net::Request req,
                       int64_t expectedBytes, bool lan, const std::string& expectedTransferID) {
  // Raised only by a request that left whole: from then on the peer may
  // hold the item.
  auto wrote = std::make_shared<std::atomic<bool>>(false);
  net::ClientTrace trace;
  // Captures the shared pointer by value, so the flag outlives this call if the client still holds
  // the trace.
  trace.wrote_request = [wrote] { wrote->store(true); };
  auto r = client.Do(net::WithClientTrace(ctx, std::move(trace)), std::move(req));
  if (!r) {
    // The flag separates a request that certainly did not leave whole, whose transport error is
    // returned, from one the peer may have acted on.
    if (wrote->load()) {
      return NoReceipt("the connection ended after the request was written: " +
                       r.error().message());
    }
    return {{}, r.error()};
  }
  internal::Deferred close([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  const std::string mode = expectedDeliveryMode(r->status, lan);
  if (mode.empty()) {
    // A 2xx that is not accepted may still mean the item was taken, so it is not reported as an
    // ordinary API error.
    if (r->status >= 200 && r->status <= 299) {
      return NoReceipt("status " + std::to_string(r->status));
    }
    Error api = ReplyError(*r);
    if (!lan && r->status == 504) {
      if (auto e = AsAPIError(api); e && e->Code == "DELIVERY_UNCONFIRMED") {
        return NoReceipt("the relay could not confirm the delivery");
      }
    }
    return {{}, api};
  }
  if (!r->Body) {
    return NoReceipt("no reply body");
  }
  // Asks for one byte over the limit, so a reply of exactly 65536 bytes is accepted and a longer
  // one is noticed instead of being silently cut.
  auto body = ReadAtMost(*r->Body, kDeliveryReplyLimit + 1);
  if (!body) {
    return NoReceipt("reading the reply: " + body.error().message());
  }
  if (body->size() > kDeliveryReplyLimit) {
    return NoReceipt("reply longer than " + std::to_string(kDeliveryReplyLimit) + " bytes");
  }
  auto reply = decodeDeliveryReply(*body);
  if (!reply) {
    return NoReceipt("malformed reply");
  }
  auto result = confirmDelivery(*reply, mode, expectedBytes, expectedTransferID);
  if (!result) {
    return NoReceipt("the reply does not confirm what was sent");
  }
  return {*result, std::nullopt};
}

}  // namespace murvane::sender
