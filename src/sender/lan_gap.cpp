// Between the items of a tracked LAN batch: the gap exchange with the
// receiver (gapRequest, awaitGap, endGap), the gap watch of an item and the
// wait for the receiver before an item without a gap (watchGap,
// waitForNext).
#include <atomic>
#include <thread>
#include <vector>

#include "net/url.h"
#include "protocol/header_names.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/json_tokens.h"
#include "sender/messages.h"
#include "sender/receipt.h"
#include "sender/sender.h"

namespace murvane::sender {

namespace {

constexpr size_t kGapReplyLimit = 4096;

// What one exchange with the receiver came to.
struct gapExchange {
  // With all fields at their defaults the receiver counts as unreachable and the wait goes on.
  // reached means it gave a valid answer, proceed that the next item may start, and a set err ends
  // the wait.
  bool reached = false;
  bool proceed = false;
  std::optional<Error> err{};
};

void CloseBody(Response& r) {
  if (r.Body) {
    (void)r.Body->Close();
  }
}

}  // namespace

// Carries only identity and gap headers. Exchange adds the prepared state fields, and endGap adds
// the end marker and final state.
Result<net::Request> receiptEndpoint::gapRequest(const std::string& address,
                                                 const std::string& gapID) const {
  const std::string url = "https://" + address + std::string(transfer::kLANControlPath);
  if (!net::ParseUrl(url)) {
    return Fail(Error("build gap request: bad address"));
  }
  net::Request req{.method = "POST", .url = url};
  auto& h = req.headers;
  h.Set("Authorization", "Bearer " + cfg.Token);
  h.Set(std::string(protocol::kHeaderFromId), cfg.DeviceID);
  h.Set(std::string(protocol::kHeaderToId), peer.device_id);
  h.Set(std::string(protocol::kHeaderControlVersion), "1");
  h.Set(std::string(protocol::kHeaderSide), "send");
  h.Set(std::string(protocol::kHeaderTask), "gap:" + gapID);
  return req;
}

namespace {

// One exchange with the receiver at address a under the waiting window.
gapExchange Exchange(receiptEndpoint& ep, const Context& window, const HTTPClient& client,
                     const transfer::Task& task, const transfer::GapControl& gap,
                     const std::string& a) {
  if (!window.Alive()) {
    return {false, false, window.Cause()};
  }
  if (auto st = ep.check(); !st) {
    return {false, false, st.error()};
  }
  // The ping works on a copy, so a trial address and whatever the ping finds out do not reach ep
  // unless the whole exchange succeeds.
  receiptEndpoint pinged = ep;
  pinged.addr = a;
  {
    auto [pingCtx, release] = WithTimeout(window, ep.s->lanTimings().gapPing);
    const bool answered = pinged.ping(pingCtx, client);
    release();
    if (!answered) {
      return {};
    }
  }
  // A receiver that answers but lacks gap support will not gain it by retrying, so this is an
  // error and not "unreachable".
  if (!pinged.gapCapable) {
    return {false, false, ErrLANNoReceipt};
  }
  auto req = ep.gapRequest(a, ep.previousGap);
  if (!req) {
    return {};  // counts as unreachable
  }
  protocol::Headers state;
  auto prepared = gap.Prepare(state);
  if (!prepared) {
    return {false, false, ErrLANNoReceipt};
  }
  for (const auto& f : state.fields()) {
    req->headers.Set(f.name, f.value);
  }
  // The deadline is on the registry's clock, the monotonic clock of the
  // process like the window's.
  auto [sendCtx, releaseSend] = WithDeadline(window, prepared->deadline);
  CancelFunc release = releaseSend;
  internal::Deferred end([release] { release(); });
  auto r = client.Do(sendCtx, std::move(*req));
  // No reply or a 5xx status is treated as passing trouble and tried again. Any other status but
  // 200 ends the wait below.
  if (!r || r->status >= 500) {
    if (r) {
      CloseBody(*r);
    }
    return {};
  }
  Response& reply = *r;
  // Declared after end and so destroyed before it: the body is closed while its context is still
  // live.
  internal::Deferred closeReply([&reply] { CloseBody(reply); });
  if (r->status != 200) {
    return {false, false, ErrLANNoReceipt};
  }
  // Reading one byte past the limit tells a full reply from an oversized one: 4096 bytes pass,
  // 4097 are refused. A missing body reads as empty, which then fails the unique-names check.
  auto body = r->Body ? ReadAtMost(*r->Body, kGapReplyLimit + 1) : Result<std::string>("");
  // A body that breaks off or outlasts the deadline counts as no answer, so it is retried.
  if (!body || !sendCtx.Alive()) {
    return {};
  }
  if (body->size() > kGapReplyLimit || !uniqueReceiptFields(*body)) {
    return {false, false, ErrLANNoReceipt};
  }
  transfer::GapControl::PollResult poll = prepared->handle(*body);
  if (!poll.ok) {
    return {false, false, ErrLANNoReceipt};
  }
  // The reply's own "state" decides whose cancellation is reported: "cancelled" there gives
  // ErrLANBatchCancelled, anything else the task's plain ErrCancelled.
  if (task.State() == transfer::kCancelled) {
    auto fields = parseReceiptBody(*body);
    if (fields && receiptString(*fields, "state") == std::optional<std::string>("cancelled")) {
      return {true, false, ErrLANBatchCancelled};
    }
    return {true, false, transfer::ErrCancelled};
  }
  // The exchange took time, so the conditions tested at the start are tested again before its
  // result is used.
  if (auto st = ep.check(); !st) {
    return {true, poll.proceed, st.error()};
  }
  // Keeps the address that answered, which later rounds and endGap then use first.
  ep.addr = a;
  task.ReportReconnect(false);
  return {true, poll.proceed, std::nullopt};
}

}  // namespace

// Each round asks the current address, then the alternates if it was unreachable, and sleeps
// before the next. It ends on leave to proceed, on an error or when the window runs out without an
// answer.
Status receiptEndpoint::awaitGap(const Context& ctx, const HTTPClient& client,
                                 const transfer::Task& task, const transfer::GapControl& gap) {
  const lanRecoveryTimings& t = s->lanTimings();
  auto [window, release] = WithTimeout(ctx, t.gapWindow);
  // release is captured by reference because the loop replaces it with each new window; a copy
  // would release only the first.
  internal::Deferred end([&release = release, &task] {
    release();
    task.Note("");
  });
  Duration delay = t.gapFirstDelay;
  for (;;) {
    gapExchange x = Exchange(*this, window, client, task, gap, addr);
    if (x.err) {
      return Fail(*x.err);
    }
    if (x.proceed) {
      return Ok();
    }
    if (!x.reached) {
      gap.Lost();
      if (window.Alive()) {
        task.ReportReconnect(true);
      }
      task.Note(std::string(messages::kWaitingNextItem));
      for (const auto& a : alternates(window, addr)) {
        x = Exchange(*this, window, client, task, gap, a);
        if (x.err) {
          return Fail(*x.err);
        }
        if (x.proceed) {
          return Ok();
        }
        // An answer without leave to proceed still ends the search, as Exchange has already made
        // this address the current one.
        if (x.reached) {
          break;
        }
      }
    }
    if (x.reached) {
      // An answer renews the window: a paused batch may wait for ever.
      release();
      std::tie(window, release) = WithTimeout(ctx, t.gapWindow);
      task.Note("");
      delay = t.gapReachedDelay;
    }
    // The window must stay at index 0, since the wait below recognizes its end by that number. A
    // wake or an elapsed delay just starts the next round.
    std::vector<Waitable*> signals{&window.Done()};
    if (WakeSlot* wake = gap.Wake()) {
      signals.push_back(wake);
    }
    if (WaitAny(signals, delay, window.clock()) == 0u) {
      return Fail(window.Cause().value_or(ErrContextCanceled));
    }
    // The delay doubles up to the cap while the receiver is silent: a delay of 1 s under a 5 s cap
    // would go 1, 2, 4, 5. Each answer sets it back to gapReachedDelay.
    delay = std::min(2 * delay, t.maxDelay);
  }
}

void receiptEndpoint::endGap(const HTTPClient& client, bool cancelled) const {
  // A window of its own: the batch's context may be over already.
  auto [window, release] = WithTimeout(Context::Background(), s->lanTimings().gapEnd);
  internal::Deferred end([release = release] { release(); });
  // Tells the receiver, as best it can, that the gaps on either side are over. Both requests share
  // one window, an unset id is skipped, and a failed request is ignored.
  for (const std::string* id : {&previousGap, &nextGap}) {
    if (id->empty() || !window.Alive() || !check()) {
      continue;
    }
    auto req = gapRequest(addr, *id);
    if (!req) {
      continue;
    }
    req->headers.Set(std::string(protocol::kHeaderGapEnd), "1");
    req->headers.Set(std::string(protocol::kHeaderState), cancelled ? "cancelled" : "running");
    if (auto r = client.Do(window, std::move(*req)); r) {
      CloseBody(*r);
    }
  }
}

// The returned context ends with ctx, through its binding to the task, or with the error of the
// first failed check. The caller must run the returned function, because a std::thread destroyed
// without a join terminates the process.
std::pair<Context, std::function<void()>> receiptEndpoint::watchGap(
    const Context& ctx, const transfer::Task& task) const {
  auto [bound, unbind] = task.Bind(ctx);
  auto [watched, cancel] = WithCancel(bound);
  const Duration period = s->lanTimings().watchPeriod;
  // The thread works on its own copy, so it does not read this object while others change it.
  receiptEndpoint self = *this;
  auto watcher = std::make_shared<std::thread>([self, watched = watched, cancel = cancel, period] {
    // Index 0 means the context has ended. Any other result means a period has passed and the
    // check is due.
    while (WaitAny({&watched.Done()}, period, watched.clock()) != 0u) {
      if (auto st = self.check(); !st) {
        cancel(st.error());
        return;
      }
    }
  });
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto stop = [watcher, cancel = cancel, unbind = unbind, stopped] {
    // Makes repeated calls harmless; a second join on the same thread would throw.
    if (stopped->exchange(true)) {
      return;
    }
    // Cancelling has to precede the join, because it is what wakes the watcher from its wait.
    cancel();
    unbind();
    watcher->join();
  };
  return {watched, stop};
}

// Returns the address that answered ready and leaves storing it to the caller. Unlike in awaitGap,
// an answer does not renew the window, so nextWindow bounds the whole wait.
Result<std::string> receiptEndpoint::waitForNext(const Context& ctx, const HTTPClient& client,
                                                 const transfer::Task& task) const {
  const lanRecoveryTimings& t = s->lanTimings();
  auto [limited, release] = WithTimeout(ctx, t.nextWindow);
  internal::Deferred end([release = release, &task] {
    release();
    task.Note("");
  });
  // One try at a: an error, true when the receiver answered ready.
  auto attempt = [&, limited = limited](const std::string& a) -> Result<bool> {
    if (auto st = task.Wait(limited); !st) {
      return Fail(st.error());
    }
    if (auto st = check(); !st) {
      return Fail(st.error());
    }
    receiptEndpoint pinged = *this;
    pinged.addr = a;
    auto [pingCtx, releasePing] = WithTimeout(limited, t.nextPing);
    const bool answered = pinged.ping(pingCtx, client);
    releasePing();
    // Repeated after the ping so that a condition lost meanwhile is reported as itself and not as
    // a missing answer.
    if (auto st = check(); !st) {
      return Fail(st.error());
    }
    if (!limited.Alive()) {
      return Fail(limited.Cause().value_or(ErrContextCanceled));
    }
    if (!answered) {
      task.ReportReconnect(true);
      return false;
    }
    if (!pinged.resumable) {
      return Fail(ErrLANNoReceipt);
    }
    // The receiver is there, but a task that is held or not running must not start its item. That
    // gives false without reporting a reconnect.
    if (task.State() == transfer::kRunning && !task.Held()) {
      task.ReportReconnect(false);
      return true;
    }
    return false;
  };
  Duration wait = t.nextFirstDelay;
  for (;;) {
    auto own = attempt(addr);
    if (!own) {
      return Fail(own.error());
    }
    if (*own) {
      return addr;
    }
    task.Note(std::string(messages::kWaitingNextItem));
    // Holds the search of other addresses back while the task is paused, within the same window.
    if (auto st = task.Wait(limited); !st) {
      return Fail(st.error());
    }
    for (const auto& a : alternates(limited, addr)) {
      auto other = attempt(a);
      if (!other) {
        return Fail(other.error());
      }
      if (*other) {
        return a;
      }
    }
    if (auto st = limited.SleepFor(wait); !st) {
      // The window's own cause says more than the error of the interrupted sleep, so it is
      // preferred.
      return Fail(limited.Cause().value_or(st.error()));
    }
    wait = std::min(2 * wait, t.maxDelay);
  }
}

}  // namespace murvane::sender
