// The channel prompt loop and the checks it makes each round: the option
// for the moment, the no-target message, the content check and the sizes.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "app/errors.h"
#include "app/messages.h"
#include "app/send/send_flow.h"
#include "config/routes.h"
#include "core/log.h"

namespace murvane::app {

using namespace std::chrono_literals;

namespace {

// Longest time one probe may take within a round.
constexpr Duration kRoundProbe = 1s;
// How long a discovery refresh or a channel option stands before it is renewed.
constexpr Duration kRefreshEvery = 6s;
constexpr Duration kRoundPause = 1200ms;

Error sourceChanged() { return errSourceChanged; }

}  // namespace

// An all-zero result means the sizes could not be worked out; checkContent reads its zero count as
// a changed source.
sendSelection::Sizes sendSelection::sizes() const {
  if (content.Kind == clipboard::kKindFiles) {
    Sizes s;
    if (approved.size() != content.Files.size()) {
      return {};
    }
    for (const auto& f : approved) {
      // The first test keeps the cast in range. The second subtracts from the maximum instead of
      // adding, so the check itself cannot overflow.
      if (f.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          s.total > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(f.size)) {
        return {};
      }
      auto n = static_cast<int64_t>(f.size);
      s.total += n;
      s.largest = std::max(s.largest, n);
    }
    s.count = static_cast<int64_t>(approved.size());
    return s;
  }
  auto n = static_cast<int64_t>(content.Kind == clipboard::kKindImage ? content.PNGBytes.size()
                                                                      : content.Text.size());
  // Text or an image counts as one item even when empty, which is why checkContent also tests the
  // total.
  return {1, n, n};
}

std::string sendSelection::detail() const {
  Sizes s = sizes();
  std::string text = fmt::format("{} B", s.total);
  const char* names[] = {"KB", "MB", "GB", "TB"};
  double unit = 1024;
  for (const char* name : names) {
    // Each larger unit that fits replaces the text, so the last one wins: 1,048,576 bytes first
    // gives "1024.0 KB" and then "1.0 MB".
    if (static_cast<double>(s.total) >= unit) {
      text = fmt::format("{:.1f} {}", static_cast<double>(s.total) / unit, name);
    }
    unit *= 1024;
  }
  return fmt::format(fmt::runtime(messages::kDetail), s.count, text);
}

Status sendSelection::checkContent() const {
  Sizes s = sizes();
  // Files may add up to zero bytes, since empty files can be sent; empty text or an empty image
  // cannot.
  if (s.count == 0 || (s.total == 0 && content.Kind != clipboard::kKindFiles)) {
    return tl::unexpected(sourceChanged());
  }
  if (content.Kind != clipboard::kKindFiles) {
    return {};
  }
  // Approves the same paths again and compares them with the first approval. A file swapped under
  // its old name shows up by device or inode, one edited in place by size or modification time.
  auto again = clipboard::ApproveFiles(content.Files);
  if (!again || again->size() != approved.size()) {
    return tl::unexpected(sourceChanged());
  }
  for (size_t i = 0; i < approved.size(); ++i) {
    const auto& a = approved[i];
    const auto& b = (*again)[i];
    if (a.device != b.device || a.inode != b.inode || a.size != b.size ||
        a.mod_time != b.mod_time) {
      return tl::unexpected(sourceChanged());
    }
  }
  return {};
}

void sendSelection::closePrompt() const {
  if (promptDone && closeOnce) {
    // The once flag lets several paths close the prompt while promptDone fires a single time.
    std::call_once(*closeOnce, [this] { promptDone->Fire(); });
  }
}

Error windowsSends::noSendTarget(const std::vector<protocol::DeviceInfo>& candidates,
                                 const config::Config& cfg) const {
  if (cfg.ServerURL.empty() || cfg.Disconnect) {
    return errNoOnline;
  }
  relay::Status st = statusNow();
  if (!st.Connected) {
    return errServerUnreachable;
  }
  for (const auto& c : candidates) {
    const protocol::DeviceInfo* listed = nullptr;
    for (const auto& d : st.Devices) {
      if (d.device_id == c.device_id) {
        listed = &d;
        break;
      }
    }
    // A candidate that is missing from the roster, or shown online there, leaves presence
    // undecided. errNoOnline is returned only when the roster lists every candidate as offline, or
    // when there are no candidates.
    if (listed == nullptr || listed->online) {
      return errPresenceUnknown;
    }
  }
  return errNoOnline;
}

// Succeeds only if the settings allow a P2P or online route to the peer, and then sets
// device.online from publicState. Without such a route, each path below returns an error that says
// why the LAN send cannot go on.
Status windowsSends::channelOption(const Context& ctx, sendSelection& r,
                                   protocol::DeviceInfo& device) {
  config::Config view = network();
  if (!r.valid(view)) {
    return tl::unexpected(errSendChanged);
  }
  int mask = config::Allowed(view, r.peer);
  if ((mask & (kRouteP2P | kRouteOnline)) != 0) {
    auto online = publicState(ctx, r, kRouteNone);
    if (!online) {
      return tl::unexpected(online.error());
    }
    device.online = *online;
    return {};
  }
  if (device.online || device.LANFound) {
    return tl::unexpected(errLANFailedOnline);
  }
  std::vector<protocol::DeviceInfo> discovered;
  {
    // Copied under the lock, so that candidates runs without holding it.
    std::lock_guard lock(r.fieldsMu);
    discovered = r.discovered.value_or(std::vector<protocol::DeviceInfo>{});
  }
  std::vector<protocol::DeviceInfo> listed;
  for (const numberedPeer& c : candidates(discovered, view).first) {
    // Another device can be reached, so the message blames the chosen target and not the
    // connection.
    if (c.device_id != r.peer && (c.online || c.LANFound)) {
      return tl::unexpected(errTargetUnreachable);
    }
    listed.push_back(c);
  }
  return tl::unexpected(noSendTarget(listed, view));
}

namespace {

// The answer MURVANE_SEND_CHANNEL gives the prompt ("public" or
// "storage"), display or not; empty when it gives none.
std::string environmentAnswer() {
  const char* env = std::getenv("MURVANE_SEND_CHANNEL");
  std::string answer = env != nullptr ? env : "";
  return answer == "public" || answer == "storage" ? answer : std::string();
}

}  // namespace

Status windowsSends::defaultPrompt(sendSelection& r) {
  std::string answer = environmentAnswer();
  int route = answer == "public" ? kRoutePublic : answer == "storage" ? kRouteStorage : 0;
  if (route == 0) {
    Logf("channel dialog not available");
    return tl::unexpected(errPromptFailed);
  }
  Logf("channel dialog not available: answered {}", answer);
  std::string offerID;
  {
    std::lock_guard lock(mu);
    offerID = r.offer.ID;
  }
  // Whatever chooseRoute reports, the caller sees errPromptFailed.
  if (auto st = chooseRoute(offerID, route); !st) {
    return tl::unexpected(errPromptFailed);
  }
  return {};
}

Status windowsSends::showPrompt(sendSelection& r) {
  // A valid answer in the environment takes precedence even when a prompt is installed.
  if (prompt && environmentAnswer().empty()) {
    return prompt(*this, r);
  }
  return defaultPrompt(r);
}

// Repeats probe, option and publish until the context ends, a LAN route turns up or a check fails.
// The channel picked in the prompt is not returned from here; a selection that is no longer valid
// or has expired ends the loop with errSendChanged.
windowsSends::RouteWait windowsSends::checkSend(const Context& ctx, sendSelection& r) {
  protocol::DeviceInfo last;
  last.device_id = r.peer;
  bool shown = false;
  std::optional<MonoTime> discoverAt;
  std::optional<MonoTime> optionAt;
  bool rememberedOnline = false;
  bool unknown = false;
  auto stale = [&] { return !ctx.Alive() || !r.valid(network()) || r.expired(); };
  for (;;) {
    if (stale()) {
      return RouteWait::Failed(errSendChanged, last);
    }
    std::optional<sendProbe> first;
    {
      std::lock_guard lock(r.fieldsMu);
      // The swap takes the stored first probe out, so it serves one round and later rounds probe
      // for themselves.
      first.swap(r.first);
      if (!first && shown) {
        MonoTime now = clock->Monotonic();
        // Until discoverAt the round works with an empty list; after it the list is unset and the
        // time moves on six seconds. With quick probes and the 1.2 second pause, about four rounds
        // use the empty list between refreshes.
        if (discoverAt && now < *discoverAt) {
          r.discovered = std::vector<protocol::DeviceInfo>{};
        } else {
          discoverAt = now + kRefreshEvery;
          r.discovered.reset();
        }
      }
    }
    int route = kRouteNone;
    if (first) {
      route = first->route;
      last = first->peer;
    } else {
      auto [pc, cancel] = WithTimeout(ctx, kRoundProbe);
      auto probed = probe(pc, r);
      cancel();
      route = probed.first;
      last = probed.second;
    }
    // An ended context is returned as a routed result, not a failure, so the caller has to look at
    // the context as well as the route.
    if (!ctx.Alive() || route == kRouteLAN) {
      return RouteWait::Routed(route, last);
    }
    if (last.device_id != r.peer) {
      return RouteWait::Failed(errIdentityConflict, last);
    }
    std::optional<Error> result;
    bool reuse = false;
    if (shown && optionAt && clock->Monotonic() < *optionAt) {
      Hint h = rosterHint(r);
      if (h.err) {
        r.trace->record("offer", "push_refresh", r.trace->startTime(), h.err);
        return RouteWait::Failed(h.err, last);
      }
      // The earlier option is reused only while the roster hint still matches the one in the
      // proof. A changed hint asks channelOption again at once, even within the six seconds.
      if (sendHint{.known = h.known, .online = h.online} == r.proofNow().hint) {
        reuse = true;
        last.online = rememberedOnline;
        if (unknown) {
          // Puts the earlier unknown presence back, so the handling below treats a reused round
          // like a fresh one.
          result = errPresenceUnknown;
        }
      }
    }
    if (!reuse) {
      auto st = channelOption(ctx, r, last);
      if (!st) {
        result = st.error();
      }
      optionAt = clock->Monotonic() + kRefreshEvery;
      // Saved before the unknown case below forces last.online to false.
      rememberedOnline = last.online;
    }
    unknown = false;
    // Unknown presence does not stop the send when r.auth allows the online route: the option is
    // published as offline and marked unknown.
    if (result && result->Is(errPresenceUnknown) &&
        (config::Allowed(r.auth, r.peer) & kRouteOnline) != 0) {
      unknown = true;
      last.online = false;
      result.reset();
    }
    if (result) {
      return RouteWait::Failed(result, last);
    }
    if (!shown) {
      if (auto st = r.checkContent(); !st) {
        return RouteWait::Failed(st.error(), last);
      }
    }
    // Checked again because the probe, the option and the content check take time, during which
    // the settings may change or the selection expire.
    if (stale()) {
      return RouteWait::Failed(errSendChanged, last);
    }
    publishOption(r, !last.online, unknown, last);
    // The prompt opens once, after the first option is published; later rounds only publish
    // updates.
    if (!shown && ctx.Alive()) {
      if (auto st = showPrompt(r); !st) {
        return RouteWait::Failed(st.error(), last);
      }
      shown = true;
    }
    {
      std::lock_guard lock(r.fieldsMu);
      r.discovered.reset();
    }
    (void)ctx.SleepFor(kRoundPause);
  }
}

}  // namespace murvane::app
