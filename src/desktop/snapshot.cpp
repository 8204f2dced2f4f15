/*
 * Collects the state behind one poll into a single JSON object. desktopSnapshot takes the roster
 * once and passes it to snapshotRows for the visible devices and to deviceRecords for the other
 * and removed ones, so the three lists come from the same split. Small helpers turn single parts
 * of the configuration or of a service into JSON. A service can be absent, as a null pointer, an
 * expired weak pointer or an empty callable; its keys are then written with fixed fallback values.
 * The clock has no such fallback and must be set.
 */
#include "desktop/snapshot.h"

#include <algorithm>

#include "app/peers/desktop_peers.h"
#include "app/peers/rosters.h"
#include "app/pull/phone_pull.h"
#include "app/records/delivery_cards.h"
#include "app/send/send_display.h"
#include "desktop/device_rows.h"
#include "desktop/pull_choice_seam.h"
#include "lan/receive_view.h"
#include "transfer/task.h"

namespace murvane::desktop {

namespace {

OrderedJson deviceRecords(const std::vector<protocol::DeviceInfo>& devices,
                          const config::Config& cfg, Clock& clock) {
  OrderedJson out = OrderedJson::array();
  for (auto& r : app::managementDevices(devices, cfg, [&clock] { return clock.Now(); })) {
    out.push_back(std::move(r));
  }
  return out;
}

bool anyRemoved(const config::Config& cfg) {
  return std::any_of(cfg.WindowsPeers.begin(), cfg.WindowsPeers.end(),
                     [](const auto& p) { return p.second.Removed; });
}

// An inbox without a callable gives JSON null, one without cards an empty array, so a reader can
// tell the two apart.
OrderedJson receiveCards(const app::receiveInbox& inbox) {
  if (!inbox.ReceiveCards) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& card : inbox.ReceiveCards()) {
    // Tested before the append: of 25 cards the first 20 in the inbox's order are kept and the
    // rest are not converted.
    if (out.size() >= kSnapshotReceiveCards) break;
    out.push_back(lan::ToJson(card));
  }
  return out;
}

OrderedJson sendNotices(const config::Config& cfg) {
  const config::SendNoticePreferences n = cfg.SendNotices();
  OrderedJson o = OrderedJson::object();
  o["enabled"] = n.enabled;
  o["start"] = n.start;
  o["failure"] = n.failure;
  o["success"] = n.success;
  o["sound"] = n.sound;
  return o;
}

OrderedJson dropPosition(const config::Config& cfg) {
  OrderedJson o = OrderedJson::object();
  o["edge"] = cfg.DropPosition.edge;
  o["percent"] = cfg.DropPosition.percent;
  return o;
}

OrderedJson taskViews(const std::vector<transfer::View>& views) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : views) out.push_back(transfer::ViewJson(v));
  return out;
}

// The configuration half of "online": an intended disconnect, an empty address or an invalid one
// each rule the server out before its connection is looked at.
bool serverUsable(const config::Config& cfg) {
  return !cfg.Disconnect && !cfg.ServerURL.empty() && config::ValidServerURL(cfg.ServerURL);
}

}  // namespace

OrderedJson snapshotRows(const handlerArgs& a, const app::desktopRoster& roster,
                         const config::Config& cfg) {
  OrderedJson rows = desktopDevices(roster.visible, cfg, a.clock->Now());
  if (auto phone = a.desktop.phone.lock()) {
    phone->annotate(roster.visible, rows, cfg);
    // The rows follow desktopPeers of the same list, index by index.
    auto shown = app::desktopPeers(roster.visible, cfg);
    // Bounded by both lengths, so a row without a counterpart keeps what annotate gave it.
    for (size_t i = 0; i < shown.size() && i < rows.size(); ++i) {
      // An empty reason writes nothing here, so the key appears only where there is something to
      // say.
      if (auto reason = pullReason(*phone, cfg, shown[i]); !reason.empty()) {
        rows[i]["pullReason"] = reason;
      }
    }
  }
  for (auto& row : rows) {
    // Numbers are looked up by the row's own id, not by position; an id the roster has not
    // numbered gets 0.
    auto it = roster.numbers.find(row["id"].get<std::string>());
    row["number"] = it == roster.numbers.end() ? 0 : it->second;
  }
  return rows;
}

OrderedJson desktopSnapshot(const handlerArgs& a, const deviceLists& lists,
                            const config::Config& cfg, const std::string& receiveDir) {
  const app::desktopRoster roster = lists.roster(cfg);
  OrderedJson rows = snapshotRows(a, roster, cfg);

  auto [version, warning] =
      a.history != nullptr ? a.history->status() : std::pair<int64_t, std::string>{0, ""};
  // Fetched once and used twice, for the send state in shown and for "tasks" below, so both
  // describe the same moment.
  app::displaySnapshot display;
  OrderedJson batches = OrderedJson::array();
  if (a.desktop.sends != nullptr) {
    display = a.desktop.sends->transferDisplay();
    batches = app::deliveryCardsJson(a.desktop.sends->deliveries());
  }
  OrderedJson shown = app::displayStateJson(display);
  // Without a probe the time is -1 and the server is not reported as unreachable.
  auto [ms, failed] = a.desktop.probe != nullptr ? a.desktop.probe->snapshot(a.clock->Now(), cfg)
                                                 : std::pair<int64_t, bool>{-1, false};
  // An empty address counts as not set up, not as invalid: "serverInvalid" and "online" are then
  // both false.
  const bool invalidServer = !cfg.ServerURL.empty() && !config::ValidServerURL(cfg.ServerURL);

  // The object keeps insertion order, so these assignments have to follow kSnapshotKeys line by
  // line; a new key needs its place in both.
  OrderedJson s = OrderedJson::object();
  s["otherDevices"] = deviceRecords(roster.other, cfg, *a.clock);
  s["removedDevices"] = deviceRecords(roster.removed, cfg, *a.clock);
  s["confirmTarget"] = roster.confirm;
  s["canRepair"] = anyRemoved(cfg);
  s["listVersion"] = cfg.WindowsListVersion;
  s["devices"] = std::move(rows);
  s["target"] = cfg.DefaultTargetID;
  s["id"] = cfg.DeviceID;
  s["name"] = cfg.DeviceName;
  s["lanReceived"] = receiveCards(a.desktop.received);
  s["lanBatches"] = std::move(batches);
  s["unsent"] = shown["unsent"];
  s["sendWait"] = shown["sendWait"];
  s["sendPreparations"] = shown["sendPreparations"];
  s["displayBatches"] = shown["displayBatches"];
  s["sendGroup"] = cfg.GroupGeneration;
  s["sendNotices"] = sendNotices(cfg);
  s["taskbarScope"] = cfg.TaskbarScope;
  s["taskbarColor"] = cfg.TaskbarColor;
  s["theme"] = cfg.Theme;
  s["accent"] = cfg.Accent;
  s["dropPosition"] = dropPosition(cfg);
  s["phoneGroup"] = cfg.GroupGeneration;
  // Locked anew, since snapshotRows held its pointer only while it ran; if the service has gone
  // since, a default status is sent.
  auto phone = a.desktop.phone.lock();
  s["phonePull"] = app::toJson(phone ? phone->status() : app::phonePullStatus{});
  s["pullSource"] = cfg.DefaultPullID;
  s["server"] = cfg.ServerURL;
  s["serverInvalid"] = invalidServer;
  s["disconnect"] = cfg.Disconnect;
  // relayOnline is asked only when the configuration allows a connection.
  s["online"] = serverUsable(cfg) && a.relayOnline && a.relayOnline();
  s["serverMs"] = ms;
  s["serverUnreachable"] = failed;
  s["dir"] = receiveDir;
  s["configPath"] = a.store != nullptr ? a.store->Path().string() : std::string();
  s["historyWarning"] = warning;
  s["tasks"] = taskViews(display.tasks);
  s["page"] = a.desktop.takePage ? a.desktop.takePage() : OrderedJson(nullptr);
  s["version"] = version;
  s["filesKey"] = cfg.FilesKey;
  s["clipboardKey"] = cfg.ClipboardKey;
  s["pullKey"] = cfg.PullKey;
  s["hotkeysGlobal"] = cfg.HotkeysGlobal;
  s["dragKey"] = cfg.QuickSendHotkey;
  s["dragEnabled"] = cfg.HotkeyEnabled;
  s["lanOnly"] = cfg.SendLANOnly;
  // Stored as a "disable" flag and sent inverted.
  s["autoCopy"] = !cfg.DisableClipboardWrite;
  s["atomic"] = cfg.BatchMode == "atomic";
  s["bitmap"] = cfg.SingleImageMode == "bitmap";
  s["lanPort"] = cfg.LANPort;
  s["cacheDays"] = cfg.CacheRetentionDays;
  s["cacheMB"] = cfg.CacheMaxMB;
  s["relayThreads"] = cfg.RelayMaxThreads;
  return s;
}

}  // namespace murvane::desktop
