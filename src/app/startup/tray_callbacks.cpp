#include "app/startup/tray_callbacks.h"

#include <fmt/format.h>

#include "app/errors.h"
#include "app/peers/desktop_peers.h"
#include "app/peers/rosters.h"
#include "app/peers/target_lists.h"
#include "app/startup/tray_messages.h"
#include "config/peer_groups.h"
#include "core/log.h"

namespace murvane::app {

namespace {

constexpr Duration kRefreshRouteSyncTimeout = std::chrono::seconds(2);
constexpr double kMiB = 1048576.0;

void balloon(const appParts& p, const std::string& title, const std::string& text) {
  if (p.cell == nullptr) return;
  if (auto a = p.cell->get()) a->ShowNotification(title, text);
}

config::Config networkView(const appParts& p) {
  return p.store != nullptr ? p.store->Network() : config::Config{};
}

config::Config fullSettings(const appParts& p) {
  return p.store != nullptr ? p.store->Get() : config::Config{};
}

std::vector<protocol::DeviceInfo> lanSnapshot(const appParts& p) {
  return p.lan != nullptr ? p.lan->snapshot() : std::vector<protocol::DeviceInfo>{};
}

// selectable of the peer book; without a book only the empty id (let the
// flow choose) can be accepted.
bool selectableID(const appParts& p, const std::string& id, const config::Config& view) {
  if (p.book == nullptr) return id.empty();
  return selectable(*p.book, id, view);
}

void reportError(const appParts& p, const Error& err) {
  if (p.sends != nullptr) {
    p.sends->noticeError(err);
    return;
  }
  Logf("send not available: {}", err.message());
}

void navigate(const appParts& p, const std::string& page) {
  navigateDesktop(p.desktop, p.root, page);
}

std::vector<protocol::DeviceInfo> candidateDevices(const appParts& p) {
  if (p.sends == nullptr) return {};
  auto [numbered, confirm] = p.sends->candidates(lanSnapshot(p), networkView(p));
  (void)confirm;
  return {numbered.begin(), numbered.end()};
}

MenuState menuState(appParts& p, appHandlers& h) {
  MenuState m;
  auto view = networkView(p);
  auto status = h.relayStatus().ForDeviceGroup(view);
  auto snap = lanSnapshot(p);
  std::vector<numberedPeer> candidates;
  if (p.sends != nullptr) candidates = p.sends->candidates(snap, view).first;

  auto devices = peerList(status.Devices, snap, false, view);
  std::tie(m.Connected, m.Tooltip) = trayStatus(devices, view, status);

  if (p.autostartEnabled) {
    auto on = p.autostartEnabled();
    m.AutoStart = on.has_value() && *on;
  }

  for (const auto& c : candidates) {
    TargetOption o;
    o.PeerVersion = config::WindowsPeerVersion(view, c.device_id);
    o.Number = c.Number;
    o.DeviceID = c.device_id;
    o.Name = c.DisplayName();
    o.Platform = c.platform;
    o.Online = c.online;
    o.LANFound = c.LANFound;
    o.Presence = c.Presence();
    o.Active = c.device_id == view.DefaultTargetID;
    o.Allowed = config::Allowed(view, c.device_id);
    m.Targets.push_back(std::move(o));
  }

  m.GroupGeneration = view.GroupGeneration;
  m.DefaultID = view.DefaultTargetID;
  m.DefaultAllowed = config::Allowed(view, view.DefaultTargetID);
  m.HotkeyEnabled = view.HotkeyEnabled;
  m.QuickSendHotkey = view.QuickSendHotkey;
  return m;
}

void dropFiles(appParts& p, uint64_t generation, uint64_t version, const std::string& id,
               const std::vector<std::string>& paths) {
  auto view = networkView(p);
  bool accepted = generation == view.GroupGeneration &&
                  version == config::WindowsPeerVersion(view, id) && !view.Hidden(id) &&
                  !config::WindowsRemoved(view, id) && id != view.DeviceID &&
                  selectableID(p, id, view);
  if (!accepted) {
    reportError(p, errSendChanged);
    return;
  }
  std::string target = id;
  if (target.empty()) {
    if (p.sends == nullptr) {
      reportError(p, Error("send flow not available"));
      return;
    }
    sendSelection sel;
    sel.auth = view;
    auto chosen = p.sends->selectSend(p.root, true, sel, view);
    if (!chosen) {
      reportError(p, chosen.error());
      return;
    }
    target = *chosen;
  }
  (void)sendFiles(p, target, paths, view);
}

// Automatic selection is the empty default target. updateDesktopPeer
// refuses the empty id (no device is named), so this update only checks
// that the menu was built for the current device group.
Status chooseAutomatically(config::Store& store, uint64_t generation) {
  bool applied = false;
  auto updated = store.updateIf([&](config::Config& c) {
    if (c.GroupGeneration != generation) return false;
    c.DefaultTargetID.clear();
    applied = true;
    return true;
  });
  if (!updated || !applied) return Fail(errSendChanged);
  return Ok();
}

void selectTarget(appParts& p, appHandlers& h, uint64_t generation, uint64_t version,
                  const std::string& id) {
  auto view = networkView(p);
  if (p.store == nullptr || !selectableID(p, id, view)) {
    balloon(p, kTitleSettingFailed, errSendChanged.message());
    return;
  }
  command cmd;
  cmd.Action = std::string(kActionDefault);
  cmd.ID = id;
  cmd.Version = static_cast<int64_t>(generation);
  cmd.PeerVersion = version;
  auto st = id.empty() ? chooseAutomatically(*p.store, generation)
                       : updateDesktopPeer(
                             *p.store, [&id](config::Config& c) { c.DefaultTargetID = id; }, cmd);
  if (!st) {
    balloon(p, kTitleSettingFailed, st.error().message());
    return;
  }

  std::string label = shortLabel(id);
  auto cfg = fullSettings(p);
  auto status = h.relayStatus();
  for (const auto& d : peerList(status.Devices, lanSnapshot(p), false, cfg)) {
    if (d.device_id != id) continue;
    label = d.DisplayName();
    break;
  }
  balloon(p, kTitleDefaultSwitched, fmt::format(kTextCurrentTarget, label));
}

void toggleAutostart(appParts& p) {
  Result<bool> on =
      p.autostartEnabled ? p.autostartEnabled() : Result<bool>(Fail("autostart not available"));
  if (!on) {
    balloon(p, kTitleAutoCheckFailed, on.error().message());
    return;
  }
  Status st = p.setAutostart ? p.setAutostart(!*on) : Status(Fail("autostart not available"));
  if (!st) {
    balloon(p, kTitleAutoSetFailed, st.error().message());
    return;
  }
  if (*on) {
    balloon(p, kTitleAutoOff, kTextAutoOff);
  } else {
    balloon(p, kTitleAutoOn, kTextAutoOn);
  }
}

void openCacheDir(appParts& p) {
  auto folder = fullSettings(p).ReceiveDir;
  if (folder.empty()) folder = (p.appData / kReceivedDirName).string();
  Status st = p.openReceiveDir ? p.openReceiveDir(p.cacheRoot, folder)
                               : Status(Fail("receive folder not available"));
  if (!st) balloon(p, kTitleOpenDirFailed, st.error().message());
}

void clearCache(appParts& p) {
  if (p.staging == nullptr) {
    balloon(p, kTitleClearFailed, "staging not available");
    return;
  }
  auto result = p.staging->PruneStaging(0, 0, p.clock->Now());
  if (!result) {
    balloon(p, kTitleClearFailed, result.status.error().message());
    return;
  }
  balloon(p, kTitleCleared,
          fmt::format(kTextCleared, result.stats.RemovedDirs,
                      static_cast<double>(result.stats.FreedBytes) / kMiB));
}

void quitNow(appParts& p) {
  if (p.pauseForExit) p.pauseForExit();
  if (p.shutdown) p.shutdown();
}

void quit(appParts& p) {
  Status st = p.prepareExit ? p.prepareExit(false) : Ok();
  if (!st) {
    // New work started since the user chose to quit: the quit page lets
    // them decide; any other refusal keeps the program running.
    if (st.error().Is(errExitBusy)) navigate(p, "quit");
    return;
  }
  quitNow(p);
}

}  // namespace

Status sendFiles(appParts& parts, const std::string& target, const std::vector<std::string>& paths,
                 const config::Config& cfg) {
  if (parts.sends == nullptr) return Fail("send flow not available");
  auto deadline = parts.sends->clock->Monotonic() + kSendStartDeadline;
  clipboard::Content content;
  content.Kind = "files";
  content.Files = paths;
  auto out = parts.sends->send(parts.root, target, deadline, cfg, std::move(content));
  if (out.err) return Fail(*out.err);
  return Ok();
}

Status sendClipboard(appParts& parts, const std::string& target, const config::Config& cfg) {
  if (parts.sends == nullptr) return Fail("send flow not available");
  // The deadline counts from the user's action, before the clipboard read.
  auto deadline = parts.sends->clock->Monotonic() + kSendStartDeadline;
  Result<clipboard::Content> content =
      parts.readClipboard ? parts.readClipboard()
                          : Result<clipboard::Content>(Fail("clipboard not available"));
  if (!content) {
    parts.sends->noticeError(content.error());
    return Fail(content.error());
  }
  auto out = parts.sends->send(parts.root, target, deadline, cfg, std::move(*content));
  if (out.err) return Fail(*out.err);
  return Ok();
}

Callbacks trayCallbacks(appParts& parts, appHandlers& handlers) {
  appParts* p = &parts;
  appHandlers* h = &handlers;
  Callbacks cb;
  cb.Outgoing = [p](const std::string& server) -> Result<std::vector<PendingFile>> {
    if (p->box == nullptr || p->store == nullptr)
      return Fail("pending outgoing list not available");
    return p->box->load(p->root, *p->store, server);
  };
  cb.DiscoverLAN = [p, h] {
    if (p->lan != nullptr) (void)p->lan->refresh(p->root, fullSettings(*p));
    h->applyCurrentStatus();
  };
  cb.GetMenuState = [p, h] { return menuState(*p, *h); };
  cb.OnPushClipboard = [p] { (void)sendClipboard(*p, "", networkView(*p)); };
  cb.OnPullClipboard = [p] {
    if (!p->phone.shortcut || p->store == nullptr) {
      Logf("clipboard pull not available");
      return;
    }
    p->phone.shortcut(
        p->root, *p->store, [p] { return candidateDevices(*p); }, p->dialogs.pullConfirm,
        [p](const std::string& text) { balloon(*p, kTitlePull, text); });
  };
  cb.GetKeys = [p] { return fullSettings(*p); };
  cb.OnPickFiles = [p] { navigate(*p, "picker"); };
  cb.OnDropFiles = [p](uint64_t generation, uint64_t version, const std::string& id,
                       const std::vector<std::string>& paths) {
    dropFiles(*p, generation, version, id, paths);
  };
  cb.OnSendSelection = [p](const std::vector<std::string>& paths) {
    (void)sendFiles(*p, "", paths, networkView(*p));
  };
  cb.OnSelectTarget = [p, h](uint64_t generation, uint64_t version, const std::string& id) {
    selectTarget(*p, *h, generation, version, id);
  };
  cb.OnShowQR = [p] { navigate(*p, "pair"); };
  cb.OnHome = [p] { navigate(*p, "home"); };
  cb.OnTransfers = [p] { navigate(*p, "live"); };
  cb.TaskbarFrame = [p]() -> std::pair<TaskbarFrame, bool> {
    if (p->sends == nullptr) return {TaskbarFrame{}, true};
    return p->sends->taskbarFrame();
  };
  cb.OnOpenConfig = [p] { navigate(*p, "network"); };
  cb.OnToggleAuto = [p] { toggleAutostart(*p); };
  cb.OnOpenCacheDir = [p] { openCacheDir(*p); };
  cb.OnClearCache = [p] { clearCache(*p); };
  cb.OnQuit = [p] { quit(*p); };
  return cb;
}

desktopCallbacks makeDesktopCallbacks(appParts& parts, appHandlers& handlers) {
  appParts* p = &parts;
  appHandlers* h = &handlers;
  desktopCallbacks d;
  d.openHome = [p] { navigate(*p, "home"); };
  d.rosterNow = [p, h] { return rosterPeers(lanSnapshot(*p), networkView(*p), h->relayStatus()); };
  d.refreshLAN = [p, h] {
    std::vector<protocol::DeviceInfo> devices;
    if (p->lan != nullptr) devices = p->lan->refresh(p->root, networkView(*p));
    if (p->syncLANRoutes && p->root.Alive()) {
      auto [ctx, cancel] = WithTimeout(p->root, kRefreshRouteSyncTimeout);
      (void)p->syncLANRoutes(ctx, routePeers(devices, fullSettings(*p)));
      cancel();
    }
    h->syncPolicies();
  };
  d.sendFiles = [p](const std::string& target, const std::vector<std::string>& paths,
                    const config::Config& cfg) { return sendFiles(*p, target, paths, cfg); };
  d.sendClipboard = [p](const std::string& target, const config::Config& cfg) {
    return sendClipboard(*p, target, cfg);
  };
  d.quitNow = [p] { quitNow(*p); };
  d.relayConnected = [h] { return h->relayStatus().Connected; };
  d.showDropZone = [p] {
    if (p->cell == nullptr) return;
    if (auto a = p->cell->get()) a->ShowDropZone();
  };
  return d;
}

}  // namespace murvane::app
