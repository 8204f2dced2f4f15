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

Result<std::string> windowsSends::selectSend(const Context& ctx, bool choose, sendSelection& r,
                                             const config::Config& cfg) {
  auto compute = [&](std::vector<DeviceInfo> devices) {
    candidateSet set;
    std::tie(set.list, set.confirm) = candidates(devices, cfg);
    set.source = std::move(devices);
    return set;
  };
  auto anyReachable = [](const std::vector<numberedPeer>& list, const std::string& except) {
    return std::any_of(list.begin(), list.end(), [&](const numberedPeer& c) {
      return c.device_id != except && reachable(c);
    });
  };

  candidateSet set = compute(local ? local() : std::vector<DeviceInfo>{});
  std::string title(kPickerTitle);

  // The default target first, unless the user asked to pick.
  bool picking = false;
  const std::string target = cfg.DefaultTargetID;
  if (!choose && !target.empty()) {
    r.peer = target;
    if (noChannel(cfg, target)) {
      return tl::unexpected(errNoChannel);
    }
    auto stillDefault = [&] {
      config::Config now = network();
      return r.valid(now) && now.DefaultTargetID == target;
    };
    if (!stillDefault()) {
      return tl::unexpected(errSendChanged);
    }
    if (const auto* c = findCandidate(set.list, target); c != nullptr && c->online) {
      return target;
    }
    auto [pc, cancel] = WithTimeout(ctx, kSelectionWait);
    auto [route, probed] = probe(pc, r);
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
    set = compute(std::move(discovered));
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
      picking = true;
    } else {
      // Reachable or not, the default stays the target; the channel check
      // starts from this probe and offers the server when it is away.
      std::lock_guard lock(r.fieldsMu);
      r.first = sendProbe{.peer = probed, .route = route};
      return target;
    }
  }

  if (!picking) {
    if (set.list.size() == 1 && !set.confirm && !choose) {
      return set.list.front().device_id;
    }
    if (!anyReachable(set.list, "") && (!choose || set.list.empty()) && discover) {
      auto [dc, cancel] = WithTimeout(ctx, kSelectionWait);
      auto found = discover(dc, cfg);
      cancel();
      set = compute(std::move(found));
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
      return tl::unexpected(noSendTarget(plain, cfg));
    }
  }

  // The picker.
  auto guard = std::make_shared<pickerGuard>(pickerGuard{.store = store, .auth = cfg});
  auto rows = pickerRows(set.list, ctx, guard);
  std::pair<std::string, bool> answer;
  if (pick) {
    answer = pick(title, rows, true);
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
  if (picked == nullptr || !r.valid(network())) {
    return tl::unexpected(errSendChanged);
  }
  if ((makeDefault || cfg.WindowsConfirm != 0) && store != nullptr) {
    bool applied = false;
    // The function sees only the configuration being updated: it must not
    // call the store, which holds its locks while it runs.
    auto updated = store->updateIf([&](config::Config& c) {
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
  }
  if (set.confirm && book != nullptr) {
    if (auto st = book->confirmed(cfg); !st) {
      return tl::unexpected(st.error());
    }
  }
  return chosen;
}

}  // namespace murvane::app
