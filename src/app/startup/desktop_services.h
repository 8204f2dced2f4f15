// What start-up hands the desktop window's action handler (step 24): the
// tray's long-lived services and the operations bound over them. The
// desktop module builds its handler from this record; the application core
// never sees the handler's own types.
//
//   auto services = std::make_shared<app::desktopServices>();
//   services->store = store; services->refresh = callbacks.refreshLAN; ...
//   wiring.services = services;
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pull/phone_pull.h"
#include "app/records/history_journal.h"
#include "app/records/outbox.h"
#include "app/send/send_flow.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/result.h"
#include "protocol/records.h"
#include "receiver/cache_manager.h"
#include "sender/sender.h"

namespace murvane::app {

struct desktopServices {
  config::Store* store = nullptr;
  std::filesystem::path appData;
  receiver::CacheManager* staging = nullptr;
  std::filesystem::path stagingRoot;
  journal* history = nullptr;
  windowsSends* sends = nullptr;
  std::weak_ptr<desktopPhonePull> phone;
  // The LAN server's receive inbox.
  receiveInbox received;
  // Where a history text is copied back to.
  historyPull clipboard;
  // rosterPeers over the relay status and the LAN cache.
  std::function<std::vector<protocol::DeviceInfo>()> roster;
  // LAN rescan, LAN route sync within 2 s, then the policy sync with the
  // home probe.
  std::function<void()> refresh;
  std::function<Status(const std::string&, const std::vector<std::string>&, const config::Config&)>
      sendFiles;
  std::function<Status(const std::string&, const config::Config&)> sendClipboard;
  // The pairing link of the first LAN address, the LAN fingerprint and the
  // network configuration.
  std::function<std::string()> pairLink;
  // The LAN server's exiting flag, then the shutdown.
  std::function<void()> exit;
  std::function<bool()> relayOnline;
  std::shared_ptr<sender::Sender> sender;
  std::function<void()> showDropZone;
  // Runs a task that outlives the command and that the tray joins when it
  // ends.
  std::function<void(std::function<void()>)> go;
  std::function<Status(const std::filesystem::path&, const std::string&)> openReceiveDir;
  // The relay outbox whose staged items the storage settings list and
  // revoke.
  outbox* box = nullptr;
  // App.ApplyShortcuts of the tray: the registrations follow next around
  // save and are rolled back when it fails.
  std::function<Status(const config::Config& next, std::function<Status()> save)> applyShortcuts;
  // App.PreviewDropZone of the tray (edge, percent, on).
  std::function<void(const std::string& edge, int percent, bool on)> previewDropZone;
  Clock* clock = &SystemClock();
};

}  // namespace murvane::app
