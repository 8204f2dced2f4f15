// The request's first half: send, begin, the route wait, the user's answer,
// the offer and the invalidation on configuration changes.
#include "app/send/send_flow.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "app/errors.h"
#include "app/messages.h"
#include "app/notices/notice_attempt.h"
#include "app/notices/send_notice.h"
#include "app/records/delivery_shelf.h"
#include "app/send/display_id.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/log.h"
#include "core/text.h"
#include "sender/files.h"

namespace murvane::app {

// ---- sendSelection ---------------------------------------------------------

bool sendSelection::valid(const config::Config& c) const {
  // The settings now, c, are compared with auth, the settings the request was made under; any
  // difference that matters ends the request. An empty token is refused even if both sides have
  // none.
  if (c.Token.empty() || c.Token != auth.Token || c.DeviceID != auth.DeviceID) {
    return false;
  }
  if (c.GroupGeneration != auth.GroupGeneration || c.ServerURL != auth.ServerURL) {
    return false;
  }
  if (c.Disconnect != auth.Disconnect) {
    return false;
  }
  if (c.Hidden(peer) || config::WindowsRemoved(c, peer)) {
    return false;
  }
  if (auto r = c.Routes.find(peer); r != c.Routes.end() && r->second.Conflict != 0) {
    return false;
  }
  if (!config::SameRoutePeer(c, auth, peer)) {
    return false;
  }
  // The allowed routes must be the same, not merely usable: a mask that went from 6 to 4, or from
  // 4 to 6, makes the request invalid although a route is left.
  int mask = config::Allowed(c, peer);
  return mask != 0 && mask == config::Allowed(auth, peer);
}

bool sendSelection::expired() const {
  // Either limit is enough, and reaching it exactly counts as expired. A limit that is not set
  // never runs out.
  MonoTime now = clock->Monotonic();
  return (deadline && now >= *deadline) || (expires && now >= *expires);
}

bool sendSelection::matchesPin(const std::string& fp) const {
  // Without a fingerprint there is nothing to contradict. Otherwise it must agree with the route's
  // saved fingerprint and with the request's pin, each only if known, ignoring ASCII case: "ab:cd"
  // matches "AB:CD".
  if (fp.empty()) {
    return true;
  }
  if (auto r = auth.Routes.find(peer); r != auth.Routes.end() && !r->second.Fingerprint.empty() &&
                                       !EqualFoldAscii(r->second.Fingerprint, fp)) {
    return false;
  }
  std::string p = pinNow();
  return p.empty() || EqualFoldAscii(p, fp);
}

std::string sendSelection::summary() const {
  if (content.Kind == clipboard::kKindFiles) {
    std::string name = content.Files.empty() ? "" : sender::BaseName(content.Files.front());
    // The count comes from approved and the name from the first path, so two approved files
    // starting with /data/a.txt read "2 个文件 · a.txt".
    return fmt::format(fmt::runtime(messages::kSummaryFiles), approved.size(), name);
  }
  if (content.Kind == clipboard::kKindImage) {
    return std::string(messages::kSummaryImage);
  }
  return std::string(messages::kSummaryText);
}

std::string sendSelection::pinNow() const {
  // Returns a copy made under fieldsMu, so the caller can go on using it after the lock is
  // released, whatever happens to the field.
  std::lock_guard lock(fieldsMu);
  return pin;
}

sendProof sendSelection::proofNow() const {
  std::lock_guard lock(fieldsMu);
  return proof;
}

// ---- names -----------------------------------------------------------------

std::string offerHint(const std::string& peer) { return protocol::ShortDeviceLabel(peer); }

// ---- windowsSends ----------------------------------------------------------

windowsSends::~windowsSends() { waitRequests(); }

// Works on a copy, so the probe's Io fills the gap only in the returned options and senderOptions
// keeps its own state.
sender::Options windowsSends::throwawayOptions() const {
  sender::Options o = senderOptions;
  if (!o.Io) {
    o.Io = probeIo;
  }
  return o;
}

config::Config windowsSends::network() const {
  return store != nullptr ? store->Network() : config::Config{};
}

relay::Status windowsSends::statusNow() const { return status ? status() : relay::Status{}; }

// Settles the peer and the content on the calling thread, then leaves the rest to dispatch. Every
// failure before that goes through fail, which raises the notice as well. The request is a local
// variable while pending and active hold plain pointers, so it must be out of both before this
// returns.
windowsSends::Outcome windowsSends::send(const Context& ctx, const std::string& peerID,
                                         std::optional<MonoTime> deadline,
                                         const config::Config& auth, clipboard::Content content) {
  auto fail = [&](const Error& e) {
    noticeError(e);
    return Outcome{.err = e};
  };
  if (deadline && clock->Monotonic() >= *deadline) {
    return fail(ErrDeadlineExceeded);
  }
  sendSelection r;
  r.clock = clock;
  r.auth = auth;
  r.peer = peerID;
  r.content = std::move(content);
  r.deadline = deadline;
  if (r.peer.empty()) {
    auto chosen = selectSend(ctx, false, r, auth);
    if (!chosen) {
      if (chosen.error().Is(errServerUnreachable)) {
        r.trace = newSendTrace(r.peer);
        r.trace->record("selection", "push", r.trace->startTime(), chosen.error());
      }
      return fail(chosen.error());
    }
    r.peer = *chosen;
  }
  // An ID with blanks around it is refused, not trimmed, and so is this device's own ID.
  if (r.peer.empty() || r.peer == auth.DeviceID || TrimSpace(r.peer) != r.peer) {
    return fail(errSendChanged);
  }
  const auto& kind = r.content.Kind;
  if (kind == clipboard::kKindFiles) {
    auto expanded = sender::ExpandFilePaths(r.content.Files);
    if (!expanded) {
      return fail(expanded.error());
    }
    auto approved = clipboard::ApproveFiles(*expanded);
    if (!approved) {
      return fail(approved.error());
    }
    // approved and Files come from the same expanded list, so entry i of one belongs to entry i of
    // the other. begin relies on this when it merges two requests.
    r.approved = std::move(*approved);
    r.content.Files = std::move(*expanded);
  } else if (kind == clipboard::kKindImage) {
    r.content.PNGBytes = Bytes(r.content.PNGBytes.begin(), r.content.PNGBytes.end());
  } else if (kind != clipboard::kKindText) {
    return fail(Error(std::string(messages::kNothingToSend)));
  }
  return dispatch(ctx, r);
}

// Runs send on a thread of its own. done is called on that thread, so it must not call
// waitRequests, which would have the thread join itself.
void windowsSends::start(const Context& ctx, const std::string& peerID,
                         std::optional<MonoTime> deadline, const config::Config& auth,
                         clipboard::Content content, std::function<void(const Outcome&)> done) {
  runTask([this, ctx, peerID, deadline, auth, content = std::move(content),
           done = std::move(done)]() mutable {
    auto out = send(ctx, peerID, deadline, auth, std::move(content));
    if (done) {
      done(out);
    }
  });
}

void windowsSends::runTask(std::function<void()> task) {
  std::lock_guard lock(threadsMu_);
  // Requests that ended are joined here, so that finished threads never
  // pile up in a long run.
  std::erase_if(threads_, [](requestThread& t) {
    // Only threads whose task has returned are joined, so this holds the mutex for no longer than
    // a thread needs to finish its last steps.
    if (!t.ended->load()) {
      return false;
    }
    t.thread.join();
    return true;
  });
  // Shared between the list entry and the thread, as entries move when the list grows or is
  // swapped out.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([task = std::move(task), ended] {
    task();
    ended->store(true);
  });
  threads_.push_back(requestThread{std::move(t), std::move(ended)});
}

void windowsSends::waitRequests() {
  std::vector<requestThread> running;
  {
    std::lock_guard lock(threadsMu_);
    // The list is taken out under the lock and joined without it, so a long request does not block
    // runTask meanwhile. A thread started after the swap is not waited for here.
    running.swap(threads_);
  }
  for (auto& t : running) {
    if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

// Makes the request the pending one, or says why not. All checks and the change itself happen
// under mu, so an exit or a settings change falls wholly before or after.
Status windowsSends::begin(sendSelection& r) {
  std::lock_guard lock(mu);
  if (exiting) {
    return tl::unexpected(errExiting);
  }
  config::Config cfg = network();
  // Conflicts and missing channels are tested ahead of valid(), which would refuse them too but
  // only with the general errSendChanged.
  if (auto route = cfg.Routes.find(r.peer);
      (route != cfg.Routes.end() && route->second.Conflict != 0) || lanConflicted(r.peer, cfg)) {
    return tl::unexpected(errIdentityConflict);
  }
  if (config::Allowed(cfg, r.peer) == 0) {
    return tl::unexpected(errNoChannel);
  }
  if (!r.valid(cfg)) {
    return tl::unexpected(errSendChanged);
  }
  // While a draft is being restored, only the request that carries this draft may pass.
  if (!restoring.empty() && restoring != r.draftID) {
    return tl::unexpected(Error(std::string(messages::kCheckingDrafts)));
  }
  // expired() covers the deadline as well; testing it first gives a missed deadline its own error
  // and leaves errSendExpired for the other limit.
  if (r.deadline && clock->Monotonic() >= *r.deadline) {
    return tl::unexpected(ErrDeadlineExceeded);
  }
  if (r.expired()) {
    return tl::unexpected(errSendExpired);
  }
  sendSelection* p = pending;
  // A waiting request that has expired or is no longer valid does not stand in the way; it is
  // simply replaced further down.
  if (p != nullptr && p != &r && !p->expired() && p->valid(cfg)) {
    // Two requests merge only if both send files to the same peer and neither comes from a draft.
    // Otherwise the new one is refused and the waiting one goes on.
    if (!p->draftID.empty() || !r.draftID.empty() || p->peer != r.peer ||
        p->content.Kind != clipboard::kKindFiles || r.content.Kind != clipboard::kKindFiles) {
      return tl::unexpected(Error(std::string(messages::kFinishWaitFirst)));
    }
    std::vector<std::string> files = p->content.Files;
    std::vector<clipboard::FileStatus> approved = p->approved;
    // The waiting request's files come first and repeated paths are dropped: a, b waiting and b, c
    // arriving give a, b, c. The test against approved.size() keeps both lists the same length.
    std::set<std::string> seen(files.begin(), files.end());
    for (size_t i = 0; i < r.content.Files.size(); ++i) {
      if (seen.insert(r.content.Files[i]).second && i < r.approved.size()) {
        files.push_back(r.content.Files[i]);
        approved.push_back(r.approved[i]);
      }
    }
    // The new request added no path, so it ends as merged and the waiting request goes on
    // untouched.
    if (files.size() <= p->content.Files.size()) {
      return tl::unexpected(errMerged);
    }
    // Tested again just before anything is changed, so a deadline that passes during the merge
    // still leaves both requests as they were.
    if (r.deadline && clock->Monotonic() >= *r.deadline) {
      return tl::unexpected(ErrDeadlineExceeded);
    }
    r.content.Files = std::move(files);
    r.approved = std::move(approved);
    r.displayID = p->displayID;
    // The closing notice counts the merged batch, not the request's own
    // files.
    if (r.notice != nullptr) {
      r.notice->setTotal(static_cast<int64_t>(r.content.Files.size()));
    }
    // Its files now belong to r, so an exit must not save them a second time and its row must go.
    // Stopping its wait makes its own waitRoute return errMerged.
    p->draftable = false;
    p->displayPhase.clear();
    p->stop();
  }
  if (r.displayID.empty()) {
    auto id = newDisplayID();
    if (!id) {
      return tl::unexpected(id.error());
    }
    r.displayID = *id;
  }
  // The caller's deadline limits only the way to this point; it must not cut short the time the
  // user takes to answer.
  r.deadline.reset();
  r.draftable = true;
  r.displayPhase = messages::kPhaseProbing;
  pending = &r;
  return {};
}

windowsSends::RouteWait windowsSends::waitRoute(const Context& ctx, sendSelection& r,
                                                const protocol::DeviceInfo& lanTarget) {
  // w ends with ctx but can also be stopped alone. The decision below needs that difference to
  // tell a cancelled request from a wait that was cut short.
  auto [w, cancelW] = WithCancel(ctx);
  {
    // Set before begin makes the request pending, because from then on other threads may call stop
    // or store an answer.
    std::lock_guard lock(mu);
    r.stop = cancelW;
    r.choice = std::make_shared<std::optional<int>>();
  }
  if (auto st = begin(r); !st) {
    cancelW();
    return RouteWait::Failed(st.error(), lanTarget);
  }
  // Runs without mu, so that an answer, a settings change or an exit can reach the request while
  // it waits.
  RouteWait checked = checkSend(w, r);

  std::lock_guard lock(mu);
  RouteWait out;
  // Another thread may have taken the request out already, or a newer one may stand there, which
  // must not be cleared.
  if (pending == &r) {
    pending = nullptr;
  }
  // The order decides what is reported. The user's choice has to come before w.Err(), since
  // chooseRoute also stops w and an answer would otherwise be taken for a merge.
  if (auto cause = ctx.Err()) {
    out = RouteWait::Failed(ctx.Cause().value_or(*cause));
  } else if (!r.valid(network())) {
    out = RouteWait::Failed(errSendChanged);
  } else if (r.choice && r.choice->has_value()) {
    int code = **r.choice;
    r.choice->reset();
    if (code != kRouteNone) {
      protocol::DeviceInfo t;
      t.device_id = r.peer;
      t.LANOnly = false;
      out = RouteWait::Routed(code, t);
    } else {
      out = RouteWait::Failed(ErrContextCanceled);
    }
  } else if (w.Err()) {
    out = RouteWait::Failed(errMerged);
  } else if (checked.err) {
    out = RouteWait::Failed(checked.err);
  } else if (r.expired()) {
    out = RouteWait::Failed(errSendExpired);
  } else if (checked.route == kRouteNone) {
    out = RouteWait::Failed(errSendChanged);
  } else {
    out = checked;
  }
  // A request that ends here loses its row and is not saved at exit. One that got a route stays
  // draftable.
  if (out.err || out.route == kRouteNone) {
    r.draftable = false;
    r.displayPhase.clear();
  } else {
    r.displayPhase = messages::kPhaseStarting;
  }
  cancelW();
  if (out.err) {
    out.target = lanTarget;
  }
  return out;
}

Status windowsSends::chooseRoute(const std::string& offerID, int route) {
  std::lock_guard lock(mu);
  sendSelection* p = pending;
  // The answer must name the offer as it stands now. publishOption numbers a changed offer anew,
  // so an answer to an earlier one is refused.
  if (p == nullptr || offerID.empty() || offerID != p->offer.ID || p->expired()) {
    return tl::unexpected(errSendChanged);
  }
  if ((route == kRouteStorage && !p->offer.CanStore) ||
      (route == kRoutePublic && !p->offer.CanWAN) ||
      (route != kRouteNone && route != kRouteStorage && route != kRoutePublic)) {
    return tl::unexpected(errSendChanged);
  }
  // Declining is accepted even when the settings have changed, as nothing will be sent.
  bool invalid = route != kRouteNone && !p->valid(network());
  pending = nullptr;
  if (invalid) {
    p->stop();
    return tl::unexpected(errSendChanged);
  }
  p->closePrompt();
  if (route == kRouteNone) {
    p->draftable = false;
    p->displayPhase.clear();
  } else {
    p->displayPhase = messages::kPhaseStarting;
  }
  // waitRoute is woken by the stop below but needs mu before it reads the choice, so it finds the
  // answer complete.
  if (p->choice) {
    *p->choice = route;
  }
  p->stop();
  return {};
}

void windowsSends::changed(config::Config c) {
  // A disconnected or unusable server counts as no server. Requests made with a server URL then
  // fail valid() and are cancelled with errSendChanged.
  if (c.Disconnect || !config::ValidServerURL(c.ServerURL)) {
    c.ServerURL.clear();
  }
  std::lock_guard lock(mu);
  // Under the flow's mutex, as its lock comes before the shelf's.
  if (ledger != nullptr) {
    ledger->changed(c);
  }
  for (auto& [req, cancel] : active) {
    if (!req->valid(c)) {
      cancel(errSendChanged);
    }
  }
  // The pending request's wait is stopped separately and taken out at once, so that no answer can
  // reach it any more.
  if (pending != nullptr && !pending->valid(c)) {
    sendSelection* p = pending;
    pending = nullptr;
    p->stop();
  }
}

void windowsSends::publishOption(sendSelection& r, bool offline, bool unknown,
                                 const protocol::DeviceInfo& t) {
  std::lock_guard lock(mu);
  // The probe may report after the request was answered or replaced; such a late result must not
  // produce an offer.
  if (pending != &r || r.expired()) {
    return;
  }
  std::string hint = !r.peerHint.empty() ? r.peerHint : offerHint(r.peer);
  std::string label = channelName(t.DisplayName()) + " · " + hint;
  std::string platform = t.platform;
  if (platform.empty()) {
    if (auto w = r.auth.WindowsPeers.find(r.peer); w != r.auth.WindowsPeers.end()) {
      platform = w->second.Platform;
    }
  }
  int mask = config::Allowed(r.auth, r.peer);
  bool canStore = offline && (mask & kRouteOnline) != 0;
  // Nothing to choose: the peer is neither offline with storage allowed nor online with a
  // permitted route. An offer made earlier stays as it is.
  if (!canStore && !(t.online && (mask & (kRouteP2P | kRouteOnline)) != 0)) {
    return;
  }
  const sendOffer& cur = r.offer;
  // An unchanged result keeps the offer and its ID, so an answer already on its way remains valid.
  if (!cur.ID.empty() && cur.Unknown == unknown && cur.Online == t.online &&
      cur.CanStore == canStore && cur.Target == label && cur.platform == platform) {
    return;
  }
  ++seq;
  r.offer = sendOffer{
      .ID = std::to_string(seq),
      .DisplayID = r.displayID,
      .Target = label,
      .Summary = r.summary(),
      .CanStore = canStore,
      .CanWAN = t.online,
      .Online = t.online,
      .Unknown = unknown,
      .WANMask = mask & (kRouteP2P | kRouteOnline),
      .Seconds = 0,
      .Detail = r.detail(),
      .platform = platform,
  };
}

std::optional<sendOffer> windowsSends::waitingLocked() const {
  // The caller must hold mu. A request without an offer ID has nothing to show yet, and an expired
  // one is hidden although it may still be pending.
  if (pending == nullptr || pending->offer.ID.empty() || pending->expired()) {
    return std::nullopt;
  }
  return pending->offer;
}

std::optional<sendOffer> windowsSends::waiting() const {
  std::lock_guard lock(mu);
  return waitingLocked();
}

}  // namespace murvane::app
