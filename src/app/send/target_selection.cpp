#include "app/send/target_selection.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "app/errors.h"
#include "app/peers/target_lists.h"
#include "app/send/send_flow.h"
#include "config/peer_groups.h"
#include "config/routes.h"

namespace murvane::app {

namespace {

using protocol::DeviceInfo;

// A probe or discovery made on the way to a target waits at most this long:
// the user is waiting for the picker or the send to start.
constexpr Duration kSelectionWait = std::chrono::seconds(1);

bool reachable(const DeviceInfo& d) { return !d.device_id.empty() && (d.online || d.LANFound); }

// No channel both sides allow: a route claimed by two devices, or a mask of 0.
bool noChannel(const config::Config& cfg, const std::string& id) {
  if (auto r = cfg.Routes.find(id); r != cfg.Routes.end() && r->second.Conflict != 0) {
    return true;
  }
  return config::Allowed(cfg, id) == 0;
}

const numberedPeer* findCandidate(const std::vector<numberedPeer>& list, const std::string& id) {
  for (const auto& c : list) {
    if (c.device_id == id) {
      return &c;
    }
  }
  return nullptr;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of white space to one blank, none at either end.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      out += ' ';
    }
    gap = false;
    out += c;
  }
  return out;
}

// The candidates with their confirm flag, and the devices they came from.
struct candidateSet {
  std::vector<numberedPeer> list;
  bool confirm = false;
  std::vector<DeviceInfo> source;
};

}  // namespace

bool pickerGuard::valid(const config::Config& cfg, const std::string& id) const {
  if (cfg.Hidden(id) || config::WindowsRemoved(cfg, id)) {
    return false;
  }
  return config::SameRoutePeer(cfg, auth, id) && cfg.ServerURL == auth.ServerURL &&
         cfg.Disconnect == auth.Disconnect;
}

std::string pickerLabel(const DeviceInfo& d, const std::string& idText) {
  return collapseSpace(d.DisplayName() + " " + d.platform) + " · " + idText;
}

std::vector<pickerRow> pickerRows(const std::vector<numberedPeer>& candidates, const Context& ctx,
                                  std::shared_ptr<const pickerGuard> guard) {
  std::map<std::string, int> shared;
  for (const auto& c : candidates) {
    ++shared[c.Hint()];
  }
  std::vector<pickerRow> rows;
  rows.reserve(candidates.size());
  for (const auto& c : candidates) {
    std::string hint = c.Hint();
    pickerRow row;
    row.ID = c.device_id;
    row.Label = pickerLabel(c, shared[hint] > 1 ? c.device_id : hint);
    row.Platform = c.platform;
    row.pin = c.lan_cert_fp;
    row.ctx = ctx;
    row.Number = c.Number;
    row.Online = c.online || c.LANFound;
    row.guard = guard;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::pair<std::vector<numberedPeer>, bool> windowsSends::candidates(
    const std::vector<DeviceInfo>& devices, const config::Config& cfg) const {
  auto merged = rosterPeers(devices, cfg, statusNow());
  config::Config view = network();
  if (view.GroupGeneration != cfg.GroupGeneration || view.Token != cfg.Token ||
      view.DeviceID != cfg.DeviceID || book == nullptr) {
    // Under another group, or with nothing to number them by, no device is
    // offered and nothing is chosen without the user.
    return {{}, true};
  }
  return book->list(merged, cfg);
}

namespace {

// The candidates among devices, numbered by the flow's peer book.
candidateSet candidateSetOf(const windowsSends& w, std::vector<DeviceInfo> devices,
                            const config::Config& cfg) {
  candidateSet set;
  std::tie(set.list, set.confirm) = w.candidates(devices, cfg);
  set.source = std::move(devices);
  return set;
}

bool anyReachable(const std::vector<numberedPeer>& list, const std::string& except) {
  return std::any_of(list.begin(), list.end(),
                     [&](const numberedPeer& c) { return c.device_id != except && reachable(c); });
}

// The default target decides: it is the target when it is online or no
// other device is reachable, the send fails when it changed; nullopt when
// it is away while another device is reachable, so the user picks (under
// the title that says so).
std::optional<Result<std::string>> defaultTarget(windowsSends& w, const Context& ctx,
                                                 sendSelection& r, const config::Config& cfg,
                                                 candidateSet& set, std::string& title) {
  const std::string target = cfg.DefaultTargetID;
  r.peer = target;
  if (noChannel(cfg, target)) {
    return tl::unexpected(errNoChannel);
  }
  auto stillDefault = [&] {
    config::Config now = w.network();
    return r.valid(now) && now.DefaultTargetID == target;
  };
  if (!stillDefault()) {
    return tl::unexpected(errSendChanged);
  }
  if (const auto* c = findCandidate(set.list, target); c != nullptr && c->online) {
    return target;
  }
  auto [pc, cancel] = WithTimeout(ctx, kSelectionWait);
  auto [route, probed] = w.probe(pc, r);
  cancel();
  if (!ctx.Alive() || !stillDefault() ||
      (!probed.device_id.empty() && probed.device_id != target)) {
    return tl::unexpected(errSendChanged);
  }
  std::vector<DeviceInfo> discovered;
  {
    std::lock_guard lock(r.fieldsMu);
    discovered = r.discovered.value_or(std::vector<DeviceInfo>{});
  }
  set = candidateSetOf(w, std::move(discovered), cfg);
  if (route != kRouteLAN && !probed.online && anyReachable(set.list, target)) {
    // The default is away: the picker must not show it as found nearby,
    // and what the probe saw of it is not what the next steps should use.
    for (auto& c : set.list) {
      if (c.device_id == target) {
        c.LANFound = false;
      }
    }
    std::lock_guard lock(r.fieldsMu);
    r.discovered.reset();
    r.pin.clear();
    title = std::string(kPickerTitleDefaultOffline);
    return std::nullopt;
  }
  // Reachable or not, the default stays the target; the channel check
  // starts from this probe and offers the server when it is away.
  std::lock_guard lock(r.fieldsMu);
  r.first = sendProbe{.peer = probed, .route = route};
  return target;
}

// Without a default: the only device when nothing needs confirming (after
// one discovery when none is reachable), a failure when there is nothing
// to pick; nullopt when the user picks.
std::optional<Result<std::string>> onlyDevice(windowsSends& w, const Context& ctx, bool choose,
                                              sendSelection& r, const config::Config& cfg,
                                              candidateSet& set) {
  if (set.list.size() == 1 && !set.confirm && !choose) {
    return set.list.front().device_id;
  }
  if (!anyReachable(set.list, "") && (!choose || set.list.empty()) && w.discover) {
    auto [dc, cancel] = WithTimeout(ctx, kSelectionWait);
    auto found = w.discover(dc, cfg);
    cancel();
    set = candidateSetOf(w, std::move(found), cfg);
  }
  if (!ctx.Alive()) {
    return tl::unexpected(ctx.Cause().value_or(ErrContextCanceled));
  }
  if (set.list.size() == 1 && !set.confirm && !choose) {
    std::lock_guard lock(r.fieldsMu);
    r.discovered = set.source;
    return set.list.front().device_id;
  }
  if (set.list.empty() || (!choose && !anyReachable(set.list, ""))) {
    std::vector<DeviceInfo> plain(set.list.begin(), set.list.end());
    return tl::unexpected(w.noSendTarget(plain, cfg));
  }
  return std::nullopt;
}

// The picked device made the default (when asked) and the confirmation
// cleared, in one guarded update of the settings they were picked under.
Status writeBackChoice(windowsSends& w, sendSelection& r, const config::Config& cfg,
                       const std::string& chosen, bool makeDefault) {
  bool applied = false;
  // The function sees only the configuration being updated: it must not
  // call the store, which holds its locks while it runs.
  auto updated = w.store->updateIf([&](config::Config& c) {
    config::Config view = config::NetworkConfig(c);
    if (!r.valid(view) || view.DefaultTargetID != cfg.DefaultTargetID ||
        view.WindowsConfirm != cfg.WindowsConfirm) {
      return false;
    }
    if (makeDefault) {
      c.DefaultTargetID = chosen;
    }
    c.WindowsConfirm = 0;
    applied = true;
    return true;
  });
  if (!updated) {
    return tl::unexpected(updated.error());
  }
  if (!applied) {
    return tl::unexpected(errSendChanged);
  }
  return Ok();
}

// The device picker over the candidates, and what its answer changes.
Result<std::string> pickTarget(windowsSends& w, const Context& ctx, sendSelection& r,
                               const config::Config& cfg, const candidateSet& set,
                               const std::string& title) {
  auto guard = std::make_shared<pickerGuard>(pickerGuard{.store = w.store, .auth = cfg});
  auto rows = pickerRows(set.list, ctx, guard);
  std::pair<std::string, bool> answer;
  if (w.pick) {
    answer = w.pick(title, rows, true);
  }
  const std::string& chosen = answer.first;
  const bool makeDefault = answer.second;
  if (!ctx.Alive() || chosen.empty()) {
    return tl::unexpected(ErrContextCanceled);
  }
  const numberedPeer* picked = findCandidate(set.list, chosen);
  r.peer = chosen;
  {
    std::lock_guard lock(r.fieldsMu);
    r.pin = picked != nullptr ? picked->lan_cert_fp : std::string();
  }
  if (noChannel(cfg, chosen)) {
    return tl::unexpected(errNoChannel);
  }
  if (picked == nullptr || !r.valid(w.network())) {
    return tl::unexpected(errSendChanged);
  }
  if ((makeDefault || cfg.WindowsConfirm != 0) && w.store != nullptr) {
    if (auto st = writeBackChoice(w, r, cfg, chosen, makeDefault); !st) {
      return tl::unexpected(st.error());
    }
  }
  if (set.confirm && w.book != nullptr) {
    if (auto st = w.book->confirmed(cfg); !st) {
      return tl::unexpected(st.error());
    }
  }
  return chosen;
}

}  // namespace

Result<std::string> windowsSends::selectSend(const Context& ctx, bool choose, sendSelection& r,
                                             const config::Config& cfg) {
  candidateSet set = candidateSetOf(*this, local ? local() : std::vector<DeviceInfo>{}, cfg);
  std::string title(kPickerTitle);
  // The default target first, unless the user asked to pick; then the only
  // device; else the picker.
  if (!choose && !cfg.DefaultTargetID.empty()) {
    if (auto decided = defaultTarget(*this, ctx, r, cfg, set, title)) {
      return *decided;
    }
  } else if (auto decided = onlyDevice(*this, ctx, choose, r, cfg, set)) {
    return *decided;
  }
  return pickTarget(*this, ctx, r, cfg, set, title);
}

}  // namespace murvane::app
