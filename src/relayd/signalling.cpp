// Requests that wait for another device's session: the peer-to-peer offer
// (forwarded as "p2p_offer", answered by the target's "p2p_answer") and the
// clipboard pull (forwarded as "clipboard_pull_request", answered by the
// source's POST of its clipboard). Each holds a wait slot of its group and
// ends at its deadline, when its connection breaks or when the server
// closes. A clipboard answer holds its declared length of its group's
// share of the clipboard budget while it is read and held, and its read is
// cut once its requester stops waiting.
#include <charconv>
#include <optional>
#include <vector>

#include "core/log.h"
#include "relayd/http_util.h"
#include "relayd/ids.h"
#include "relayd/server_internal.h"

namespace murvane::relayd {

namespace {

constexpr size_t kMaxCandidates = 32;
constexpr size_t kMaxCandidateBytes = 64;
// Bounds what a requester can ask for: with the grace added, a pull waits at most 40 s.
constexpr int64_t kMaxConsentMs = 30000;
constexpr Duration kPullGrace = std::chrono::seconds(10);
constexpr Duration kPullDefaultWait = std::chrono::seconds(14);
constexpr size_t kMaxClipboardBytes = 25 << 20;

// Used for offers and answers alike. An absent list is fine, but a single empty or overlong
// candidate rejects the whole list.
bool CandidatesOK(const protocol::StringList& c) {
  if (!c) {
    return true;
  }
  if (c->size() > kMaxCandidates) {
    return false;
  }
  for (const auto& s : *c) {
    if (s.empty() || s.size() > kMaxCandidateBytes) {
      return false;
    }
  }
  return true;
}

// Waits until done fires, the timeout passes on the clock or ctx ends.
// True when done fired before the timeout.
template <typename P>
void WaitFor(const std::shared_ptr<P>& pending, Clock& clock, Duration timeout,
             const Context& ctx) {
  // The callbacks hold only a weak pointer, so one that still runs after the wait is over and the
  // entry is gone does nothing.
  std::weak_ptr<P> weak = pending;
  auto fire = [weak] {
    if (auto p = weak.lock()) {
      p->done.Fire();
    }
  };
  auto timer = clock.AfterFunc(timeout, fire);
  auto id = ctx.OnDone(fire);
  // An answer, the timeout, the end of ctx and a shutdown all end the wait in the same way. The
  // callers tell them apart afterwards by the entry's flags and by closing.
  pending->done.Wait();
  timer->Stop();
  ctx.RemoveOnDone(id);
}

// A clipboard answer's body, at most limit bytes; nullopt when it broke
// off, was cut, or is longer (tooLarge).
std::optional<std::string> ReadAnswer(net::ServerRequest& req, int64_t limit, bool& tooLarge) {
  std::string body;
  std::vector<uint8_t> buf(16 << 10);
  for (;;) {
    auto n = req.ReadBody(buf);
    if (!n) {
      return std::nullopt;
    }
    if (*n == 0) {
      return body;
    }
    // Checked before appending, so the body never outgrows what the caller reserved for it.
    // tooLarge is set only here, which lets the caller tell an overlong body from a broken read.
    if (static_cast<int64_t>(body.size() + *n) > limit) {
      tooLarge = true;
      return std::nullopt;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace

// ---- offers ----

void RelayServer::Impl::HandleOffer(Group& g, net::ServerRequest& req, net::ResponseWriter& w) {
  auto body = ReadJsonBody(req, w);
  if (!body) {
    return;
  }
  protocol::P2POfferRequest offer;
  if (auto st = protocol::DecodeJson(*body, "offer", offer); !st) {
    Refuse(w, 400, "INVALID_REQUEST", st.error().message());
    return;
  }
  if (!ValidDeviceID(offer.session_id) || !ValidDeviceID(offer.from_device_id) ||
      !ValidDeviceID(offer.to_device_id) || offer.from_device_id == offer.to_device_id) {
    Refuse(w, 400, "INVALID_ID", "invalid session or device id");
    return;
  }
  if (!CandidatesOK(offer.candidates)) {
    Refuse(w, 400, "INVALID_CANDIDATES", "at most 32 candidates of at most 64 bytes");
    return;
  }
  {
    // The group's lock covers only these checks and is released before the wait, so a waiting
    // offer does not block others that need the group. The target may go offline in between;
    // SendTo below deals with that.
    std::lock_guard lock(g.mu);
    if (g.FindDevice(offer.to_device_id) == nullptr) {
      Refuse(w, 404, "TARGET_NOT_FOUND", "target device not found");
      return;
    }
    if (!g.Online(offer.to_device_id)) {
      Refuse(w, 409, "TARGET_OFFLINE", "target device offline");
      return;
    }
    if ((g.routes.Mask(offer.from_device_id, offer.to_device_id) & kChannelP2P) == 0) {
      Refuse(w, 409, "ROUTE_DISABLED", "peer-to-peer is disabled for this pair");
      return;
    }
  }
  auto ticket = TryWait(g);
  if (!ticket) {
    Refuse(w, 429, "BUSY", "too many waiting requests");
    return;
  }
  auto key = std::pair{g.id, offer.session_id};
  auto pending = std::make_shared<PendingOffer>();
  pending->from = offer.from_device_id;
  pending->to = offer.to_device_id;
  // Comes after the wait slot is taken, so an offer refused for want of a slot has not used up its
  // session id and may be repeated with the same one. It comes before offers is written, so an id
  // still remembered cannot replace a waiting entry.
  switch (usedOfferIDs.Remember(g.id, offer.session_id, clock->Monotonic())) {
    case OfferIdMemory::kReused:
      Refuse(w, 409, "SESSION_REUSED", "session id already used");
      return;
    case OfferIdMemory::kGroupFull:
      Refuse(w, 429, "BUSY", "too many offers");
      return;
    case OfferIdMemory::kFresh:
      break;
  }
  {
    // Registered before the message goes out: a quick answer would otherwise find no entry and be
    // dropped.
    std::lock_guard lock(sigMu);
    offers[key] = pending;
  }
  OrderedJson fwd = OrderedJson::object();
  fwd["type"] = "p2p_offer";
  fwd["session_id"] = offer.session_id;
  fwd["from_device_id"] = offer.from_device_id;
  fwd["to_device_id"] = offer.to_device_id;
  fwd["candidates"] = offer.candidates.value_or(std::vector<std::string>{});
  // If the message cannot be sent there is nothing to wait for. The entry is still erased below,
  // and the caller gets its 504 (or 503 while closing) without delay.
  if (SendTo(g, offer.to_device_id, WriteJson(fwd))) {
    WaitFor(pending, *clock, opt.offerTimeout, req.context());
  }
  bool answered = false;
  std::vector<std::string> candidates;
  {
    // OnOfferAnswer writes under the same lock, so an answer is either seen here complete or finds
    // no entry. One that slips in after the timeout but before this block still counts and gives a
    // 200.
    std::lock_guard lock(sigMu);
    offers.erase(key);
    answered = pending->answered;
    candidates = pending->candidates;
  }
  if (answered) {
    AnswerJson(
        w, 200,
        OrderedJson{
            {"ok", true}, {"session_id", offer.session_id}, {"candidates", std::move(candidates)}});
  } else if (closing.load()) {
    Refuse(w, 503, "SHUTTING_DOWN", "server is shutting down");
  } else {
    Refuse(w, 504, "P2P_TIMEOUT", "p2p answer timeout");
  }
}

void RelayServer::Impl::OnOfferAnswer(Group& g, const std::string& device,
                                      const OrderedJson& message) {
  protocol::WSP2PAnswer a;
  // A malformed answer is dropped silently and the offer keeps waiting, so a later valid answer
  // can still complete it.
  if (auto st = protocol::DecodeJson(message, "p2p_answer", a);
      !st || !CandidatesOK(a.candidates)) {
    return;
  }
  std::shared_ptr<PendingOffer> p;
  {
    std::lock_guard lock(sigMu);
    auto it = offers.find({g.id, a.session_id});
    // Only the device the offer went to may answer it, once.
    if (it == offers.end() || it->second->to != device || it->second->answered) {
      return;
    }
    p = it->second;
    p->answered = true;
    p->candidates = a.candidates.value_or(std::vector<std::string>{});
  }
  // Fired after sigMu is released, since the woken handler takes that lock next. The shared
  // pointer keeps the entry alive even if the handler has erased it by then.
  p->done.Fire();
}

// ---- clipboard pulls ----

void RelayServer::Impl::HandleClipboardPull(Group& g, net::ServerRequest& req,
                                            net::ResponseWriter& w) {
  auto body = ReadJsonBody(req, w);
  if (!body) {
    return;
  }
  std::string requester, source;
  if (auto st = ReadField(*body, "from_device_id", requester, "pull"); !st) {
    Refuse(w, 400, "INVALID_REQUEST", st.error().message());
    return;
  }
  if (auto st = ReadField(*body, "to_device_id", source, "pull"); !st) {
    Refuse(w, 400, "INVALID_REQUEST", st.error().message());
    return;
  }
  if (!ValidDeviceID(requester) || !ValidDeviceID(source) || requester == source) {
    Refuse(w, 400, "INVALID_ID", "invalid device id");
    return;
  }
  const auto& h = req.headers();
  // The headers are optional, but one that is present must agree with the body.
  if ((h.Has("X-Murvane-From-Id") && h.Value("X-Murvane-From-Id") != requester) ||
      (h.Has("X-Murvane-To-Id") && h.Value("X-Murvane-To-Id") != source)) {
    Refuse(w, 400, "INVALID_HEADERS", "device headers do not match the body");
    return;
  }
  Duration wait = kPullDefaultWait;
  if (auto consent = h.Get("X-Murvane-Consent-Ms")) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(consent->data(), consent->data() + consent->size(), ms);
    // The whole value must be a positive number: "5s", "0" or one too large for 64 bits leaves the
    // 14 s default.
    if (ec == std::errc() && end == consent->data() + consent->size() && ms > 0) {
      // "5000" waits 5 + 10 = 15 s; "60000" is cut to 30 s and waits 40 s.
      wait = std::chrono::milliseconds(std::min(ms, kMaxConsentMs)) + kPullGrace;
    }
  }
  {
    std::lock_guard lock(g.mu);
    if (g.FindDevice(source) == nullptr) {
      Refuse(w, 404, "TARGET_NOT_FOUND", "source device not found");
      return;
    }
    if (!g.Online(source)) {
      Refuse(w, 409, "TARGET_OFFLINE", "source device offline");
      return;
    }
  }
  auto ticket = TryWait(g);
  if (!ticket) {
    Refuse(w, 429, "BUSY", "too many waiting requests");
    return;
  }
  auto id = NewID("cp_", 12);
  if (!id) {
    Refuse(w, 500, "INTERNAL", "could not make a request id");
    return;
  }
  auto key = std::pair{g.id, *id};
  auto pending = std::make_shared<PendingPull>();
  pending->requester = requester;
  pending->source = source;
  {
    // Registered before the source is asked, because its POST may arrive at once and an unknown id
    // is answered with 404.
    std::lock_guard lock(sigMu);
    pulls[key] = pending;
  }
  OrderedJson ask = OrderedJson::object();
  ask["type"] = "clipboard_pull_request";
  ask["request_id"] = *id;
  ask["from_device_id"] = requester;
  ask["to_device_id"] = source;
  if (SendTo(g, source, WriteJson(ask))) {
    WaitFor(pending, *clock, wait, req.context());
  }
  bool delivered = false;
  {
    std::lock_guard lock(sigMu);
    // Once the entry is erased, an answer still being read finds itself expired.
    pulls.erase(key);
    delivered = pending->delivered;
    // The pointer refers to a request owned by the answering handler, which clears it under sigMu
    // before it returns. Holding the lock here is therefore what keeps it valid. Cutting the read
    // frees that handler and its share early instead of leaving it with a stalled sender.
    if (pending->answering != nullptr) {
      pending->answering->CutReads();
    }
  }
  if (delivered) {
    // Headers and body are read without the lock: they were filled before delivered was set, and
    // the answering handler does not touch them afterwards.
    w.Respond(200, pending->headers, pending->body);
    // Gives back the last part of the reservation, after the response is written. If no length was
    // declared and 2 bytes came, the answering handler has already returned 26214398 of 26214400
    // and these are the other 2.
    clipboardShares->Release(g.index, static_cast<int64_t>(pending->body.size()));
  } else if (closing.load()) {
    Refuse(w, 503, "SHUTTING_DOWN", "server is shutting down");
  } else {
    Refuse(w, 504, "PULL_TIMEOUT", "clipboard pull timed out");
  }
}

void RelayServer::Impl::HandleClipboardPullID(Group& g, const std::string& id,
                                              net::ServerRequest& req, net::ResponseWriter& w) {
  const auto& h = req.headers();
  std::string from = h.Value("X-Murvane-From-Id");
  std::string to = h.Value("X-Murvane-To-Id");
  auto key = std::pair{g.id, id};
  if (req.method() == "HEAD") {
    // The source asks whether the requester still waits: From-Id names the
    // requester, To-Id the source.
    std::lock_guard lock(sigMu);
    // This is only a snapshot, and it is also 404 while another answer is being read, even though
    // the requester still waits.
    auto it = pulls.find(key);
    bool awaited = it != pulls.end() && !it->second->taken && !it->second->done.Fired() &&
                   it->second->requester == from && it->second->source == to;
    w.Respond(awaited ? 204 : 404, {}, "");
    return;
  }
  // The source's answer: From-Id names the source, To-Id the requester.
  std::string kind = h.Value("X-Murvane-Kind");
  if (kind.empty()) {
    Refuse(w, 400, "INVALID_HEADERS", "X-Murvane-Kind is required");
    return;
  }
  auto declared = req.contentLength();
  if (declared && (*declared < 0 || *declared > static_cast<int64_t>(kMaxClipboardBytes))) {
    Refuse(w, 413, "BODY_TOO_LARGE", "clipboard answers are at most 25 MiB");
    return;
  }
  // What the answer may bring: its declared length, else the largest.
  const int64_t reserved = declared ? *declared : static_cast<int64_t>(kMaxClipboardBytes);
  std::shared_ptr<PendingPull> p;
  {
    std::lock_guard lock(sigMu);
    auto it = pulls.find(key);
    // done can have fired while the entry is still in the map, in the gap before the requester's
    // handler erases it. Such a pull counts as gone.
    if (it == pulls.end() || it->second->done.Fired() || it->second->source != from ||
        it->second->requester != to) {
      Refuse(w, 404, "NOT_FOUND", "no such pending pull");
      return;
    }
    if (it->second->taken) {
      Refuse(w, 409, "IN_FLIGHT", "this pull is already being answered");
      return;
    }
    // Taken last, after the other checks, so none of the refusals has to give units back. A
    // refusal here leaves the pull untouched, and the source may try again while the requester
    // waits.
    if (!clipboardShares->TryTake(g.index, reserved)) {
      Refuse(w, 429, "BUSY", "too many clipboard answers in flight");
      return;
    }
    p = it->second;
    p->taken = true;
    // Lets the requester's handler cut this read when its wait ends.
    p->answering = &req;
  }
  bool tooLarge = false;
  // Read without sigMu: a slow body would otherwise block the other offers and pulls, and the
  // requester could not get the lock to cut it.
  auto body = ReadAnswer(req, reserved, tooLarge);
  bool expired = false;
  {
    std::lock_guard lock(sigMu);
    // Must be cleared before this handler returns on any path, since the requester's handler would
    // otherwise call into a request that is gone.
    p->answering = nullptr;
    auto it = pulls.find(key);
    expired = it == pulls.end() || it->second != p || p->done.Fired();
    if (expired || !body) {
      // Nothing will be delivered, so the whole reservation goes back. Clearing taken lets the
      // source send again after a failed read if the requester still waits.
      clipboardShares->Release(g.index, reserved);
      p->taken = false;
    } else {
      // Only what arrived stays reserved, until the requester has it.
      clipboardShares->Release(g.index, reserved - static_cast<int64_t>(body->size()));
      // The entry was still in the map under this same lock, so the requester's handler has yet to
      // do its final check. It will see delivered set and release the remaining body->size()
      // units, which keeps each unit released exactly once.
      p->headers = AnswerHeaders(*p, h, kind);
      p->body = std::move(*body);
      p->delivered = true;
      p->done.Fire();
    }
  }
  // Tested first, because a read cut by the requester's handler also yields no body and would
  // otherwise be reported as a failed read.
  if (expired) {
    Refuse(w, 410, "PULL_EXPIRED", "the requester stopped waiting");
  } else if (tooLarge) {
    Refuse(w, 413, "BODY_TOO_LARGE", "clipboard answers are at most 25 MiB");
  } else if (!body) {
    Refuse(w, 400, "BAD_BODY", "read body failed");
  } else {
    AnswerJson(w, 200, OrderedJson{{"ok", true}});
  }
}

// Builds what the requester receives. The ids come from the pending pull, and of the source's
// optional headers only the three named below pass, when not empty.
protocol::Headers RelayServer::Impl::AnswerHeaders(const PendingPull& p, const protocol::Headers& h,
                                                   const std::string& kind) {
  protocol::Headers out;
  out.Set("X-Murvane-From-Id", p.source);
  out.Set("X-Murvane-To-Id", p.requester);
  out.Set("X-Murvane-Kind", kind);
  for (const char* name : {"X-Murvane-Mime", "X-Murvane-Filename", "X-Murvane-Message"}) {
    if (auto v = h.Get(name); v && !v->empty()) {
      out.Set(name, *v);
    }
  }
  // The type goes out twice, under its own header and as the Content-Type of the body.
  if (auto mime = h.Get("X-Murvane-Mime"); mime && !mime->empty()) {
    out.Set("Content-Type", *mime);
  }
  out.Set("Cache-Control", "no-store");
  return out;
}

// Only the remembered session ids age out here; pending offers and pulls are erased by the
// handlers that wait on them.
void RelayServer::Impl::SweepSignalling(MonoTime now) { usedOfferIDs.Sweep(now); }

// Wakes the waiting handlers but leaves the maps alone, as each handler erases its own entry. They
// answer 503 only if closing is already set when they wake; an entry answered before that still
// gets its 200.
void RelayServer::Impl::EndWaits() {
  std::vector<std::shared_ptr<PendingOffer>> o;
  std::vector<std::shared_ptr<PendingPull>> p;
  {
    // The entries are copied so that they can be fired without sigMu, which the woken handlers
    // need at once.
    std::lock_guard lock(sigMu);
    for (auto& [_, v] : offers) {
      o.push_back(v);
    }
    for (auto& [_, v] : pulls) {
      p.push_back(v);
    }
  }
  for (auto& v : o) {
    v->done.Fire();
  }
  for (auto& v : p) {
    v->done.Fire();
  }
}

}  // namespace murvane::relayd
