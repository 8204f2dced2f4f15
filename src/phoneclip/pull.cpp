#include "phoneclip/pull.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/deferred.h"
#include "core/text.h"
#include "net/url.h"
#include "phoneclip/decode.h"
#include "phoneclip/messages.h"

namespace murvane::phoneclip {

namespace {

Error text(std::string_view m) { return Error(std::string(m)); }

config::Route routeOf(const config::Config& c, const std::string& id) {
  auto it = c.Routes.find(id);
  return it == c.Routes.end() ? config::Route{} : it->second;
}

uint64_t peerVersionOf(const config::Config& c, const std::string& id) {
  auto it = c.WindowsPeers.find(id);
  return it == c.WindowsPeers.end() ? 0 : it->second.Version;
}

int64_t millisUntil(MonoTime deadline, MonoTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
}

// A response body seen as a Reader.
class bodyReader final : public Reader {
 public:
  explicit bodyReader(sender::ReadCloser& body) : body_(body) {}
  Result<size_t> Read(std::span<char> out) override {
    return body_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

 private:
  sender::ReadCloser& body_;
};

// A timer that cancels the pull when no data came for its period; Reset
// starts the period again.
class idleTimer {
 public:
  idleTimer(Clock& clock, Duration period, std::function<void()> fire)
      : clock_(clock), period_(period), fire_(std::move(fire)) {
    Reset();
  }
  ~idleTimer() { Stop(); }
  void Reset() {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    if (timer_) {
      timer_->Stop();
    }
    timer_ = clock_.AfterFunc(period_, fire_);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) {
      timer_->Stop();
    }
  }

 private:
  Clock& clock_;
  Duration period_;
  std::function<void()> fire_;
  std::mutex mu_;
  std::shared_ptr<Timer> timer_;
  bool stopped_ = false;
};

// The phone's prompt states as the pull sees them.
class promptObserver {
 public:
  promptObserver(const LiveOptions& opts, const Context& pctx) : opts_(opts), pctx_(pctx) {}
  // Copies what it calls, so that a hook that outlives the pull stays safe.

  void take(const std::string& state) {
    std::lock_guard lock(mu_);
    if (responded_ || !pctx_.Alive() || state == last_) {
      return;
    }
    if (state == "sent" && !last_.empty()) {
      return;
    }
    std::string previous = last_;
    last_ = state;
    if (state != "sent") {
      Step(opts_.Trace, "prompt", state, MonoTime{}, false);
    }
    if (opts_.Progress && (previous.empty() || previous == "sent")) {
      opts_.Progress(state != "sent");
    }
    if (opts_.ProgressState) {
      opts_.ProgressState(state);
    }
  }
  // Marks the response as arrived; true when a real prompt was seen.
  bool respond() {
    std::lock_guard lock(mu_);
    responded_ = true;
    return !last_.empty() && last_ != "sent";
  }

 private:
  LiveOptions opts_;
  Context pctx_;
  std::mutex mu_;
  std::string last_;
  bool responded_ = false;
};

// A task that runs tick every 100 ms (on the pull's clock) until stopped
// or the pull ends.
class watcher {
 public:
  watcher(const Context& pctx, std::function<void()> tick) {
    auto [wctx, stop] = WithCancel(pctx);
    stop_ = stop;
    thread_ = std::thread([wctx = wctx, tick = std::move(tick)] {
      while (wctx.SleepFor(kWatchInterval)) {
        tick();
      }
    });
  }
  ~watcher() { Stop(); }
  void Stop() {
    stop_();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  CancelFunc stop_;
  std::thread thread_;
};

bool singleEquals(const net::Headers& h, std::string_view name, std::string_view want) {
  auto values = h.Values(name);
  return values.size() == 1 && values[0] == want;
}

std::string failedBodyResult(const net::Headers& h) {
  auto kinds = h.Values("X-Murvane-Kind");
  if (kinds.size() == 1 && (kinds[0] == "error" || kinds[0] == "empty")) {
    return kinds[0];
  }
  return "invalid";
}

}  // namespace

bool PullResult::Valid(const config::Config& c) const {
  if (peer.empty() || (Via != kViaLAN && Via != kViaRelay)) {
    return false;
  }
  if (c.DeviceID != device || c.GroupGeneration != generation || c.ServerURL != server ||
      Sha256(c.Token) != group || c.Hidden(peer)) {
    return false;
  }
  config::Route now = routeOf(c, peer);
  if (now.Conflict != 0) {
    return false;
  }
  auto entry = c.WindowsPeers.find(peer);
  uint64_t version = entry == c.WindowsPeers.end() ? 0 : entry->second.Version;
  if (config::WindowsRemoved(c, peer) || version != peerVersion) {
    return false;
  }
  if (now.Address != route.Address || now.Fingerprint != route.Fingerprint) {
    return false;
  }
  return (config::Allowed(c, peer) & allowed & Via) != 0;
}

tl::expected<PullResult, Error> Puller::PullLive(const Context& ctx,
                                                 const std::function<config::Config()>& current,
                                                 const config::Config& cfg,
                                                 const protocol::DeviceInfo& source,
                                                 const LiveOptions& options) const {
  LiveOptions copy = options;
  return pull(ctx, current, &copy, cfg, source);
}

tl::expected<PullResult, Error> Puller::pull(const Context& ctx,
                                             const std::function<config::Config()>& current,
                                             const LiveOptions* opts, const config::Config& cfg,
                                             const protocol::DeviceInfo& src) const {
  static const LiveOptions kNone;
  const LiveOptions& o = opts != nullptr ? *opts : kNone;
  const TracePtr& trace = o.Trace;
  const std::string& id = src.device_id;
  Clock& clock = ctx.clock();

  // 1. Source eligibility.
  const bool android = EqualFoldAscii(src.platform, "android");
  const bool desktop = opts != nullptr && (EqualFoldAscii(src.platform, "windows") ||
                                           EqualFoldAscii(src.platform, "macos"));
  if ((!android && !desktop) || config::WindowsRemoved(cfg, id) || id.empty() ||
      TrimSpace(id) != id || id == cfg.DeviceID || cfg.DeviceID.empty() || cfg.Token.empty() ||
      cfg.Hidden(id) || routeOf(cfg, id).Conflict != 0) {
    return Fail(text(msg::kNotEligible));
  }
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }

  // 2. The pull's own context and the pairing snapshot.
  auto [pctx, pcancel] = WithCancel(ctx);
  Deferred endPull([cancel = pcancel] { cancel(); });
  PullResult res;
  res.peer = id;
  res.device = cfg.DeviceID;
  res.server = cfg.ServerURL;
  res.generation = cfg.GroupGeneration;
  res.group = Sha256(cfg.Token);
  res.route = routeOf(cfg, id);
  res.allowed = config::Allowed(cfg, id);
  res.peerVersion = peerVersionOf(cfg, id);

  // 3. The LAN attempt.
  LANProbe probe;
  if ((res.allowed & kViaLAN) != 0 && !o.RelayOnly) {
    if (!res.Valid(current())) {
      return Fail(ErrChanged);
    }
    if (opts != nullptr) {
      const MonoTime start = clock.Monotonic();
      MonoTime probeDeadline = start + kProbeLimit;
      if (o.ProbeDeadline != MonoTime{} && o.ProbeDeadline < probeDeadline) {
        probeDeadline = o.ProbeDeadline;
      }
      Bind(trace, "lan", "");
      auto [probeCtx, probeDone] = WithDeadline(pctx, probeDeadline);
      auto progress = std::make_shared<probeProgress>();
      Context observed = trace ? progress->observe(probeCtx) : probeCtx;
      if (observed.Alive() && net_.probeLive) {
        probe = net_.probeLive(observed, cfg, src);
      }
      probeDone();
      const MonoTime finished = clock.Monotonic();
      if (!pctx.Alive() || !res.Valid(current())) {
        probe.client.CloseIdleConnections();
        return Fail(ErrChanged);
      }
      if (probe.client && finished >= probeDeadline) {
        probe.client.CloseIdleConnections();
        probe = LANProbe{};
      }
      if (probe.client) {
        Step(trace, "pinned_ping", "verified", probeDeadline, false);
      } else if (finished < probeDeadline) {
        std::string why;
        if (TrimSpace(src.lan_cert_fp).empty() && TrimSpace(res.route.Fingerprint).empty()) {
          why = "missing_pin";
        } else if ((!src.lan_addrs || src.lan_addrs->empty()) &&
                   TrimSpace(res.route.Address).empty()) {
          why = "missing_address";
        } else {
          why = progress->reason();
        }
        Step(trace, "pinned_ping", why, probeDeadline, true);
      } else {
        Step(trace, "pinned_ping", "timeout", probeDeadline, true);
      }
      if (probe.client && probe.pull == false) {
        Step(trace, "capability", "unsupported", MonoTime{}, true);
        probe.client.CloseIdleConnections();
        return Fail(ErrUnsupported);
      }
    } else if (net_.probePinned) {
      probe = net_.probePinned(pctx, cfg, src);
    }
  }
  Deferred closeIdle([&probe] { probe.client.CloseIdleConnections(); });

  net::Request req;
  sender::HTTPClient client;
  if (probe.client) {
    client = probe.client;
    req.method = "GET";
    req.url = "https://" + probe.addr + "/api/v1/lan/clipboard";
  } else {
    // 4. The relay fallback.
    if (!android || src.LANOnly || (opts != nullptr && !src.online) ||
        (res.allowed & kViaRelay) == 0) {
      return Fail(ErrLANFailed);
    }
    res.Via = kViaRelay;
    Bind(trace, "relay", "");
    req.method = "POST";
    req.url = std::string(config::TrimTrailingSlashes(cfg.ServerURL)) + "/api/v1/clipboard/pull";
    nlohmann::ordered_json body;
    body["from_device_id"] = cfg.DeviceID;
    body["to_device_id"] = id;
    req.body = body.dump();
    std::shared_ptr<net::DirectClient> direct = net_.relay;
    if (!direct) {
      direct = std::shared_ptr<net::DirectClient>(&net::DefaultDirectClient(),
                                                  [](net::DirectClient*) {});
    }
    client = sender::HTTPClient(direct, {}, Duration{0});
  }
  const bool lan = res.Via == kViaLAN;

  // 5. The request must be one that can be sent.
  if (auto url = net::ParseUrl(req.url); !url) {
    return Fail(text(msg::kBadAddress));
  }
  if (!res.Valid(current())) {
    return Fail(ErrChanged);
  }

  // 6. Headers, in this order.
  if (!lan) {
    req.headers.Add("Content-Type", "application/json");
  }
  req.headers.Add("Authorization", "Bearer " + cfg.Token);
  req.headers.Add("X-Murvane-From-Id", cfg.DeviceID);
  req.headers.Add("X-Murvane-To-Id", id);
  req.headers.Add("Cache-Control", "no-store");

  // 7. Deadlines and consent mode.
  MonoTime now = clock.Monotonic();
  MonoTime endDeadline = now + kEndDeadline;
  const MonoTime mark15 = endDeadline;
  const auto ctxDeadline = pctx.Deadline();
  const bool consent = android && opts != nullptr && (!lan || o.Stage) &&
                       !(ctxDeadline && *ctxDeadline - now < kConsentFloor);
  if (consent) {
    endDeadline = now + kConsentEndDeadline;
    req.headers.Add("X-Murvane-Consent-Ms", "30000");
    req.headers.Add("X-Murvane-Pull-Hints", "1");
    if (lan && dynamic_cast<sender::directTransport*>(client.Decorator().get()) != nullptr) {
      // The phone may wait for its user: the answer's header has no limit
      // of its own, the end deadline bounds it.
      req.response_header_timeout = Duration{0};
    }
  }
  if (ctxDeadline && *ctxDeadline < endDeadline) {
    endDeadline = *ctxDeadline;
  }
  auto endFired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Timer> endTimer =
      clock.AfterFunc(endDeadline - now, [cancel = pcancel, endFired] {
        endFired->store(true);
        cancel(ErrDeadlineExceeded);
      });
  Deferred stopEndTimer([endTimer] { endTimer->Stop(); });
  if (opts != nullptr) {
    req.headers.Add("Accept-Encoding", "identity");
    if (o.BeforeRead) {
      if (auto st = o.BeforeRead(); !st) {
        Step(trace, "before_read", "revoked", endDeadline, true);
        return Fail(st.error());
      }
    }
    if (lan) {
      now = clock.Monotonic();
      int64_t ms = std::min(millisUntil(endDeadline, now), millisUntil(mark15, now));
      if (ms < 1) {
        return Fail(ErrDeadlineExceeded);
      }
      req.headers.Add("X-Murvane-Pull-Timeout-Ms", std::to_string(ms));
      if (o.Stage) {
        req.headers.Add("X-Murvane-Accept-File", "1");
        if (desktop) {
          req.headers.Add("X-Murvane-Accept-Files", "1");
        }
      }
    }
  }

  // 8. The reverse-check ticket and its waiting watcher.
  std::shared_ptr<lan::PullTicket> ticket;
  std::unique_ptr<watcher> waitingWatch;
  if (opts != nullptr && o.Stage && lan) {
    auto check = [&res, &cfg, &o, trace, pctx = pctx, endDeadline,
                  &clock](const config::Config& given) -> Status {
      config::Config c = given;
      if (c.Disconnect) {
        c.ServerURL.clear();
      }
      if (c.Disconnect != cfg.Disconnect || !res.Valid(c) || !pctx.Alive() ||
          clock.Monotonic() >= endDeadline) {
        return Fail(ErrChanged);
      }
      if (o.BeforeRead) {
        if (auto st = o.BeforeRead(); !st) {
          Step(trace, "reverse_check", "revoked", endDeadline, true);
          return st;
        }
      }
      Step(trace, "reverse_check", "verified", endDeadline, false);
      return Ok();
    };
    auto made = net_.newTicket ? net_.newTicket(id, cfg.DeviceID, probe.addr, check)
                               : lan::NewPullTicket(id, cfg.DeviceID, probe.addr, check);
    if (!made) {
      return Fail(text(msg::kBadAddress));
    }
    ticket = *made;
    Bind(trace, "lan", ticket->ID);
    req.headers.Add("X-Murvane-Pull-Id", ticket->ID);
    if (o.Waiting) {
      waitingWatch = std::make_unique<watcher>(pctx, [ticket, &o, cancel = pcancel] {
        ticket->CancelWaiting(o.Waiting, [cancel](const Error& e) { cancel(e); });
      });
    }
  }
  Deferred closeTicket([&ticket, &waitingWatch] {
    if (waitingWatch) {
      waitingWatch->Stop();
    }
    if (ticket) {
      ticket->Close();
    }
  });

  // 9. The prompt observer.
  // The hooks run on the client's I/O thread and hold what they use.
  auto observer = std::make_shared<promptObserver>(o, pctx);
  Context reqCtx = pctx;
  if (consent) {
    net::ClientTrace hooks;
    hooks.wrote_request = [observer] { observer->take("sent"); };
    hooks.got_1xx_response = [observer, snapshot = res, current, self = cfg.DeviceID, &clock, id,
                              endDeadline,
                              pctx = pctx](int status, const net::Headers& h) -> Status {
      if (status != 102) {
        return Ok();
      }
      if (!pctx.Alive() || clock.Monotonic() >= endDeadline || !snapshot.Valid(current()) ||
          !singleEquals(h, "X-Murvane-Pull-State", "pending") ||
          !singleEquals(h, "X-Murvane-From-Id", id) || !singleEquals(h, "X-Murvane-To-Id", self)) {
        return Fail(ErrChanged);
      }
      auto hints = h.Values("X-Murvane-Pull-Hint");
      std::string state = "pending";
      if (hints.size() == 1 &&
          (hints[0] == "open" || hints[0] == "locked" || hints[0] == "confirm")) {
        state = hints[0];
      }
      observer->take(state);
      return Ok();
    };
    reqCtx = net::WithClientTrace(pctx, std::move(hooks));
  }

  // 10. The relay's waiting watcher.
  std::unique_ptr<watcher> relayWatch;
  if (!lan && o.Waiting) {
    relayWatch = std::make_unique<watcher>(pctx, [&o, cancel = pcancel] {
      if (auto st = o.Waiting(); !st) {
        cancel(st.error());
      }
    });
  }

  // 11. Sending and the answer.
  Step(trace, "request", "start", endDeadline, false);
  auto resp = client.Do(reqCtx, std::move(req));
  const bool prompted = observer->respond();
  if (relayWatch) {
    relayWatch->Stop();
  }
  if (waitingWatch) {
    waitingWatch->Stop();
  }
  if (ticket) {
    ticket->Close();
  }
  if (!resp) {
    if (pctx.Alive()) {
      Step(trace, "headers", "transport", endDeadline, true);
      if (resp.error().Is(ErrChanged)) {
        return Fail(ErrChanged);  // an interim answer was refused
      }
      return Fail(text(msg::kNoAnswer));
    }
    Error cause = pctx.Cause().value_or(ErrContextCanceled);
    Step(trace, "headers", cause.Is(ErrDeadlineExceeded) ? "timeout" : "cancelled", endDeadline,
         true);
    return Fail(cause);
  }
  Deferred closeBody([&resp] {
    if (resp->Body) {
      (void)resp->Body->Close();
    }
  });
  if (endFired->load() || clock.Monotonic() >= endDeadline) {
    Step(trace, "headers", "late", endDeadline, true);
    return Fail(ErrDeadlineExceeded);
  }
  // Files stream without an end deadline once their headers came in time:
  // the idle timer and the pull context bound them from here on.
  {
    auto kinds = resp->headers.Values("X-Murvane-Kind");
    if (kinds.size() == 1 && (kinds[0] == "file" || kinds[0] == "files")) {
      endTimer->Stop();
    }
  }
  const int status = resp->status;
  Step(trace, "headers", std::to_string(status), endDeadline, status != 200);
  switch (status) {
    case 200:
      break;
    case 404:
    case 405:
      return Fail(lan ? ErrUnsupported : text(msg::kRelayUnsupported));
    case 409:
      return Fail(text(msg::kBusy));
    case 504:
      return Fail(ErrDeadlineExceeded);
    default:
      return Fail(text(msg::kRefused));
  }
  if (!singleEquals(resp->headers, "X-Murvane-From-Id", id)) {
    Step(trace, "response_identity", "wrong_source", endDeadline, true);
    return Fail(ErrChanged);
  }
  auto toIDs = resp->headers.Values("X-Murvane-To-Id");
  if ((toIDs.empty() && prompted) || toIDs.size() > 1 ||
      (toIDs.size() == 1 && toIDs[0] != cfg.DeviceID)) {
    Step(trace, "response_identity", "wrong_destination", endDeadline, true);
    return Fail(ErrChanged);
  }
  if (!res.Valid(current())) {
    return Fail(ErrChanged);
  }

  idleTimer idle(clock, kIdleBody, [cancel = pcancel] { cancel(ErrDeadlineExceeded); });
  bodyReader raw(*resp->Body);
  liveReader body(raw, [&idle] { idle.Reset(); });
  tl::expected<protocol::ClipboardSnapshot, Error> decoded;
  if (opts != nullptr && lan) {
    LiveAnswer answer{resp->headers, resp->content_length, false};
    decoded = decodeLive(answer, body, o.Stage, desktop);
  } else {
    LimitedReader limited(body, kMaxClipboardBody + 1);
    decoded = decode(resp->headers, limited);
  }
  idle.Stop();
  if (!pctx.Alive()) {
    Step(trace, "body", "interrupted", endDeadline, true);
    return Fail(pctx.Cause().value_or(ErrContextCanceled));
  }
  if (!decoded) {
    Step(trace, "body", failedBodyResult(resp->headers), endDeadline, true);
    return Fail(decoded.error());
  }
  static_cast<protocol::ClipboardSnapshot&>(res) = std::move(*decoded);
  if (!res.Valid(current())) {
    return Fail(ErrChanged);
  }
  Step(trace, "body", "verified", endDeadline, false);
  return res;
}

}  // namespace murvane::phoneclip
