/*
 * Drives one item through a start, data and receipt exchange with the responder. sendSingleFile
 * runs the steps in a fixed order, and a failed step returns at once so that no later step runs.
 * Both waits have the same shape: a loop over cancellation, a deadline, a resend tick and the
 * link's queue, in which datagrams that do not open or that belong to another item are skipped.
 * Policies travel both ways, ours in FILE_START and the responder's in its reply, and both
 * exchanges go through options.Store.
 */
#include "p2p/file_send.h"

#include <fmt/format.h>

#include "config/policy_exchange.h"
#include "p2p/data_window.h"
#include "p2p/errors.h"
#include "p2p/session_auth.h"
#include "protocol/kinds.h"
#include "transfer/task.h"

namespace murvane::p2p {

namespace {

// The key of the clipboard-pull mark; its address is private to this file.
const char kClipboardPullKey = 0;

bool MarkedAsClipboardPull(const Context& ctx) {
  const std::any* v = ctx.Value(&kClipboardPullKey);
  if (v == nullptr) {
    return false;
  }
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so
  // only a stored bool that is true counts as a mark.
  const bool* marked = std::any_cast<bool>(v);
  return marked != nullptr && *marked;
}

// Closes the body on every way out of the item once it is open.
struct BodyCloser {
  BodyReader* body;
  ~BodyCloser() {
    if (body != nullptr) {
      (void)body->Close();
    }
  }
};

}  // namespace

Context WithClipboardPull(const Context& ctx) { return WithValue(ctx, &kClipboardPullKey, true); }

Result<std::string> fileStart(const SendOptions& options, const Context& ctx,
                              const FileStartMeta& meta) {
  auto cfg = auth(options, ctx);
  if (!cfg) {
    return Fail(cfg.error());
  }
  auto mine = config::ExchangePolicy(*options.Store, ctx, *cfg, options.TargetID, config::Policy{});
  if (!mine) {
    return Fail(mine.error());
  }
  std::optional<config::Policy> policy;
  // With a mask of 0 the optional stays empty, and EncodeFileStart is told that there is no policy
  // instead of being given a blank one.
  if (mine->Mask != 0) {
    policy = *mine;
  }
  // The context mark alone is not enough, since it could cover a whole batch: item 0 of 1 with
  // kind "text" and source "clipboard" qualifies, but item 0 of 2 does not.
  bool explicitPull = MarkedAsClipboardPull(ctx) && meta.Kind == "text" &&
                      meta.SyncSource == "clipboard" && meta.BatchIndex == 0 &&
                      meta.BatchTotal == 1;
  return EncodeFileStart(meta, policy, explicitPull);
}

Status handleRouteReply(const SendOptions& options, const Context& ctx,
                        std::span<const uint8_t> payload) {
  std::string code;
  if (!payload.empty()) {
    // A payload that does not decode is treated like an empty one: code stays empty and only the
    // final check decides.
    if (auto reply = DecodeRouteReply(payload)) {
      code = reply->Code;
      if (reply->Policy) {
        auto cfg = auth(options, ctx);
        if (!cfg) {
          return Fail(cfg.error());
        }
        // The merge comes before the test of the code, so a refusal that carries a policy still
        // updates the store.
        auto merged =
            config::ExchangePolicy(*options.Store, ctx, *cfg, options.TargetID, *reply->Policy);
        if (!merged) {
          return Fail(merged.error());
        }
      }
    }
  }
  if (code == RouteDisabledCode) {
    return Fail(ErrRouteDisabled);
  }
  return check(options, ctx);
}

namespace {

// Waits for the responder's FILE_START_ACK of item u, resending the start.
Status AwaitStartAck(const Context& ctx, internal::sessionLink& link, const SendOptions& options,
                     uint16_t u, std::span<const uint8_t> payload) {
  Clock& clock = ctx.clock();
  internal::Ticker ticker(clock, kFileStartInterval);
  // One timer covers the whole wait and resends do not extend it; 2500 ms leaves room for about 16
  // repeats at 150 ms.
  internal::OneShot timer(clock, kFileStartAckTimeout);
  for (;;) {
    auto ready = WaitAny({&ctx.Done(), &timer.C(), &ticker.C(), link.queue});
    // An empty result from WaitAny is handled like index 0, as a cancellation, with
    // ErrContextCanceled standing in when the context has no error of its own.
    switch (ready.value_or(0)) {
      case 0:
        return Fail(ctx.Err().value_or(ErrContextCanceled));
      case 1:
        return Fail(ErrFileStartAckTimeout);
      case 2: {
        // Checked before the resend, so a failed check ends the wait without another FILE_START
        // going out.
        if (auto st = check(options, ctx); !st) {
          return st;
        }
        auto sent = link.SendFrame(FILE_START, u, 0, payload);
        if (!sent) {
          return Fail(sent.error());
        }
        break;
      }
      default:
        // Takes everything queued before waiting again. Probes are answered here and go no
        // further.
        while (auto d = link.queue->Next()) {
          if (link.AnswerProbe(*d)) {
            continue;
          }
          auto frame = link.OpenResponderFrame(*d);
          // Frames of another item, such as a late reply to an earlier one, must not start this
          // item. CLOSE is let through because it can carry a route refusal.
          if (!frame || frame->FileIdx != u ||
              (frame->Type != FILE_START_ACK && frame->Type != CLOSE)) {
            continue;
          }
          if (auto st = handleRouteReply(options, ctx, frame->Payload); !st) {
            return st;
          }
          // Only the acknowledgement ends the wait with success; after a CLOSE without a refusal
          // the loop goes on until an acknowledgement, an error or the deadline.
          if (frame->Type == FILE_START_ACK) {
            return Ok();
          }
        }
        // Tested after the queue is drained, so an acknowledgement that arrived before the socket
        // closed still counts.
        if (link.queue->Finished()) {
          return Fail("socket closed waiting for FILE_START_ACK");
        }
        break;
    }
  }
}

// Sends FILE_END and waits for the receipt of item u.
Status AwaitReceipt(const Context& ctx, internal::sessionLink& link, const SendOptions& options,
                    uint16_t u, const SendItem& item, uint32_t chunks,
                    std::span<const uint8_t> payload) {
  bool endSent = false;
  auto sendEnd = [&]() -> Status {
    auto sent = link.SendFrame(FILE_END, u, chunks, payload);
    if (!sent) {
      return Fail(sent.error());
    }
    // Once true this stays true: a later resend that does not go out whole cannot undo that the
    // responder may already have the end.
    endSent = endSent || *sent;
    return Ok();
  };
  // Once the end went out whole the responder may hold the item.
  auto wrap = [&](const Error& e) -> Error {
    if (!endSent) {
      return e;
    }
    // The join keeps the cause matchable, while FailureReason reports the unconfirmed delivery
    // first. Before any whole FILE_END the error passes through bare.
    return Error::WithCause(ErrDeliveryUnconfirmed.message() + ": " + e.message(),
                            Error::Join(ErrDeliveryUnconfirmed, e));
  };
  if (auto st = sendEnd(); !st) {
    return Fail(wrap(st.error()));
  }
  Clock& clock = ctx.clock();
  internal::Ticker ticker(clock, kFileEndInterval);
  internal::OneShot timer(clock, kFileEndAckTimeout);
  for (;;) {
    auto ready = WaitAny({&ctx.Done(), &timer.C(), &ticker.C(), link.queue});
    switch (ready.value_or(0)) {
      case 0:
        return Fail(wrap(ctx.Err().value_or(ErrContextCanceled)));
      case 1:
        return Fail(wrap(Error("FILE_END_ACK timeout")));
      case 2: {
        // A task cancelled at this stage still ends as unconfirmed if FILE_END went out whole,
        // with ErrCancelled as the joined cause.
        if (item.Task && item.Task.State() == transfer::kCancelled) {
          return Fail(wrap(transfer::ErrCancelled));
        }
        if (auto st = check(options, ctx); !st) {
          return Fail(wrap(st.error()));
        }
        if (auto st = sendEnd(); !st) {
          return Fail(wrap(st.error()));
        }
        break;
      }
      default:
        while (auto d = link.queue->Next()) {
          auto frame = link.OpenResponderFrame(*d);
          if (!frame || frame->FileIdx != u || frame->Type != FILE_END_ACK) {
            continue;
          }
          auto status = DecodeFileEndAck(frame->Payload);
          if (!status) {
            continue;
          }
          // A delivered status counts only after a whole FILE_END of this call; an earlier one is
          // ignored and the wait goes on.
          if (*status == FileEndAckDelivered && endSent) {
            return Ok();
          }
          // Returned without wrap, because the responder has given a definite answer and delivery
          // is no longer in doubt.
          if (*status == FileEndAckFailed) {
            return Fail(ErrPeerCannotReceive);
          }
        }
        if (link.queue->Finished()) {
          return Fail(wrap(Error("socket closed waiting for FILE_END_ACK")));
        }
        break;
    }
  }
}

}  // namespace

Result<int64_t> sendSingleFile(const Context& ctx, internal::sessionLink& link,
                               const SendOptions& options, sessionTrace& trace, uint16_t u,
                               const SendItem& item, Duration stallLimit) {
  FileStartMeta meta{.BatchID = item.BatchID,
                     .BatchIndex = item.BatchIndex,
                     .BatchTotal = item.BatchTotal,
                     .FromDeviceID = options.DeviceID,
                     .FromDeviceName = options.DeviceName,
                     .ToDeviceID = options.TargetID,
                     .Kind = item.Kind,
                     .Filename = item.Filename,
                     .MimeType = item.MimeType,
                     .Size = item.Size,
                     .SyncSource = protocol::NormalizeSyncSource(item.SyncSource)};
  auto payload = fileStart(options, ctx, meta);
  if (!payload) {
    return Fail(payload.error());
  }
  if (auto st = check(options, ctx); !st) {
    return Fail(st.error());
  }
  auto start = AsBytes(*payload);
  if (auto sent = link.SendFrame(FILE_START, u, 0, start); !sent) {
    return Fail(sent.error());
  }
  if (auto st = AwaitStartAck(ctx, link, options, u, start); !st) {
    return Fail(st.error());
  }
  trace.event("start_ack", fmt::format("item={}", u));

  // The body is opened only after the acknowledgement, so a refused item never opens its source.
  if (!item.Open) {
    return Fail(Error::Wrap("open body", Error("no body")));
  }
  auto body = item.Open();
  if (!body) {
    return Fail(Error::Wrap("open body", body.error()));
  }
  // Declared after body, so it is destroyed first and Close runs while body still owns the reader.
  BodyCloser closer{body->get()};
  auto data = internal::runDataPhase(ctx, {.link = &link,
                                           .fileIdx = u,
                                           .guard = options.Permission,
                                           .task = item.Task,
                                           .trace = &trace,
                                           .body = body->get(),
                                           .stallLimit = stallLimit});
  if (!data) {
    return Fail(data.error());
  }
  auto end = EncodeFileEnd(data->total, data->digest);

  // FILE_END must not go out while the task is paused. The check comes after this wait, as its
  // answer may have changed meanwhile.
  if (auto st = item.Task.Wait(ctx); !st) {
    return Fail(st.error());
  }
  if (auto st = check(options, ctx); !st) {
    return Fail(st.error());
  }
  trace.event("wait_receipt", fmt::format("item={} empty={}", u, data->total == 0));
  if (auto st = AwaitReceipt(ctx, link, options, u, item, data->chunks, end); !st) {
    return Fail(st.error());
  }
  return static_cast<int64_t>(data->total);
}

}  // namespace murvane::p2p
