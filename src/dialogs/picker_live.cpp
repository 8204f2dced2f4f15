// The picker's presence source, the pick function over the dialog, and the
// refresh rules of the open picker.
#include "dialogs/picker_live.h"

#include <algorithm>

#include "app/peers/target_lists.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/text.h"

namespace murvane::dialogs {

namespace {

constexpr std::string_view kDefaultOfflineSuffix = " · 默认设备已离线";

bool equalFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

}  // namespace

// Keeps only the address of sends, so that object must outlive the returned function. Status,
// configuration and LAN list are read again on every call; the held map alone carries state
// between calls, and the calls change it.
app::presenceFunc livePresence(const app::windowsSends& sends, std::shared_ptr<heldOffline> held) {
  const app::windowsSends* flow = &sends;
  return [flow, held]() {
    const relay::Status st = flow->statusNow();
    const config::Config cfg = flow->network();
    const std::vector<protocol::DeviceInfo> lan =
        flow->local ? flow->local() : std::vector<protocol::DeviceInfo>{};
    std::map<std::string, app::pickerPresence> out;
    for (const auto& d : app::peerList(st.Devices, lan, true, cfg)) {
      if (cfg.Hidden(d.device_id) || config::WindowsRemoved(cfg, d.device_id)) continue;
      // The roster can still list a device as online after the session drops, so both are needed.
      // Disconnected with LANFound set gives online true and relay false.
      const bool relay = st.Connected && d.online;
      out[d.device_id] = app::pickerPresence{.online = relay || d.LANFound,
                                             .platform = d.platform,
                                             .pin = d.lan_cert_fp,
                                             .seen = d.last_seen,
                                             .relay = relay,
                                             .checking = d.LANChecking};
    }
    for (auto it = held->begin(); it != held->end();) {
      auto now = out.find(it->first);
      // A held device that has left the list is compared as an empty record, so hiding or removing
      // it releases the hold unless the two are equal.
      const app::pickerPresence current = now != out.end() ? now->second : app::pickerPresence{};
      if (current == it->second) {
        // Only the reported copy goes offline; the held record stays as first seen, because the
        // next call compares against it.
        app::pickerPresence kept = it->second;
        kept.online = false;
        out[it->first] = kept;
        ++it;
      } else {
        it = held->erase(it);  // changed once: never held again
      }
    }
    return out;
  };
}

app::pickFunc livePeerPicker(const app::windowsSends& sends, showFunc show) {
  const app::windowsSends* flow = &sends;
  return [flow, show = std::move(show)](const std::string& title,
                                        const std::vector<app::pickerRow>& given,
                                        bool allowDefault) -> std::pair<std::string, bool> {
    std::vector<app::pickerRow> rows = given;
    auto held = std::make_shared<heldOffline>();
    app::presenceFunc presence = livePresence(*flow, held);
    // Read while held is still empty, so these are the real records. Later calls of the same
    // function see the entries added below.
    const auto first = presence();
    for (auto& row : rows) {
      auto it = first.find(row.ID);
      const app::pickerPresence p = it != first.end() ? it->second : app::pickerPresence{};
      // Held when the caller had the default device offline and only the LAN shows it now. A relay
      // sighting, or a row passed in as online, is left alone.
      if (!row.Online && p.online && !p.relay && row.guard &&
          matchesDefault(row, row.guard->auth)) {
        (*held)[row.ID] = p;
      }
      // Values the caller gave stay, so that syncRows can compare them: a row given as windows
      // whose device reports android is disabled by the first refresh.
      if (row.Platform.empty()) row.Platform = p.platform;
      if (row.pin.empty()) row.pin = p.pin;
      row.presence = presence;
    }
    std::string shown = title;
    if (shown.size() >= kDefaultOfflineSuffix.size() &&
        shown.compare(shown.size() - kDefaultOfflineSuffix.size(), std::string::npos,
                      kDefaultOfflineSuffix) == 0) {
      shown.resize(shown.size() - kDefaultOfflineSuffix.size());
    }
    return show ? show(shown, rows, allowDefault) : std::pair<std::string, bool>{"", false};
  };
}

// An unset default matches nothing, not even a row with an empty ID.
bool matchesDefault(const app::pickerRow& row, const config::Config& cfg) {
  const std::string& id = row.source ? cfg.DefaultPullID : cfg.DefaultTargetID;
  return !id.empty() && id == row.ID;
}

std::pair<std::vector<size_t>, bool> pickerState::syncRows() {
  auto& rows = snap.rows;
  if (rows.empty() || !rows.front().ctx.Alive()) return {{}, false};
  const app::pickerRow& head = rows.front();
  config::Config cfg;
  if (head.guard && head.guard->store != nullptr) cfg = head.guard->store->Network();
  // No value means there is no presence source and rows keep their state; a source that lacks the
  // device gives that row an empty record instead.
  std::optional<std::map<std::string, app::pickerPresence>> presence;
  if (head.presence) presence = head.presence();
  std::vector<size_t> changed;
  for (size_t i = 0; i < rows.size(); ++i) {
    app::pickerRow& row = rows[i];
    if (row.disabled) continue;
    const bool online = row.Online, checking = row.checking, isDefault = row.isDefault;
    const std::string platform = row.Platform;
    row.isDefault = matchesDefault(row, cfg);
    if (row.guard && !row.guard->valid(cfg, row.ID)) row.disabled = true;
    if (presence && !row.disabled) {
      auto it = presence->find(row.ID);
      const app::pickerPresence p = it != presence->end() ? it->second : app::pickerPresence{};
      row.Online = p.online;
      row.checking = p.checking && !p.relay;
      if (!p.platform.empty()) {
        if (!row.Platform.empty() && !equalFold(row.Platform, p.platform)) row.disabled = true;
        row.Platform = p.platform;
      }
      config::Route route;
      if (auto r = cfg.Routes.find(row.ID); r != cfg.Routes.end()) route = r->second;
      if (row.source && row.guard) {
        if (route.Conflict != 0 ||
            config::Allowed(cfg, row.ID) != config::Allowed(row.guard->auth, row.ID)) {
          row.disabled = true;
        }
      }
      if (!p.pin.empty()) {
        // The row's own pin is compared first, the route's only when the row has none. The
        // reported pin is then stored and binds later refreshes: aa11 against BB22 disables, aa11
        // against AA11 does not.
        if (!row.pin.empty()) {
          if (!equalFold(row.pin, p.pin)) row.disabled = true;
        } else if (!route.Fingerprint.empty() && !equalFold(route.Fingerprint, p.pin)) {
          row.disabled = true;
        }
        row.pin = p.pin;
      }
    }
    // Rows disabled earlier were skipped, so the flag here means disabled in this pass. The text
    // comparison is exact: windows to Windows is reported although the row stays enabled.
    if (row.disabled || row.Online != online || row.checking != checking ||
        row.Platform != platform || row.isDefault != isDefault) {
      changed.push_back(i);
    }
  }
  // Runs after the loop because defaultOffline reads the refreshed rows. It is called on each
  // successful pass, changed rows or not, so the callback has to tolerate repeats.
  if (theme) theme(defaultOffline(cfg), cfg);
  return {changed, true};
}

// Asks the guard against the store's current configuration but does not read presence. A row
// disabled here is skipped by syncRows from then on and never appears in its changed list, hence
// the redraw.
bool pickerState::enabled(size_t index) {
  if (index >= snap.rows.size()) return false;
  app::pickerRow& row = snap.rows[index];
  if (!row.ctx.Alive()) return false;
  if (!row.disabled && row.guard) {
    config::Config cfg;
    if (row.guard->store != nullptr) cfg = row.guard->store->Network();
    if (!row.guard->valid(cfg, row.ID)) {
      row.disabled = true;
      if (redraw) redraw();
    }
  }
  return !row.disabled && !row.ID.empty();
}

bool pickerState::defaultOffline(const config::Config& cfg) const {
  for (const auto& row : snap.rows) {
    // Matched against cfg rather than row.isDefault, which is no longer refreshed once a row is
    // disabled.
    if (matchesDefault(row, cfg)) return !row.Online && !row.checking && !row.disabled;
  }
  return false;
}

}  // namespace murvane::dialogs
