// The glue between the services start-up builds: the relay status handler
// that keeps the tray's icon, tooltip and peer book current, the
// configuration change handlers, the receive aggregator's callbacks, the
// policy sync, and the periodic and delayed tasks.
//
// `appParts` holds what the handlers and the tray callbacks reach; every
// pointer may be null (that service is absent and its step is skipped) and
// every function value may be empty. Start-up fills it, builds one
// `appHandlers` over it and registers the handlers; `appTasks` owns the
// background tasks and joins them once the root context has ended.
//
//   app::appHandlers handlers(parts);
//   handlers.registerChangeHandlers(store);   // the eight, in their order
//   app::appTasks tasks(parts, handlers);
//   tasks.startLANLoop(); tasks.startPolicyLoop(); ...
//   cancelRoot(); tasks.join();
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/notices/notice_hub.h"
#include "app/peers/lan_cache.h"
#include "app/peers/peer_book.h"
#include "app/records/history_journal.h"
#include "app/records/outbox.h"
#include "app/send/send_flow.h"
#include "app/startup/neighbours.h"
#include "app/startup/tray_app.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "protocol/records.h"
#include "receiver/cache_manager.h"
#include "receiver/delivery.h"
#include "relay/status.h"

namespace murvane::app {

struct appParts {
  // Parent of every task and send; the clock of every timer here.
  Context root = Context::Background();
  Clock* clock = &SystemClock();

  config::Store* store = nullptr;
  windowsLANCache* lan = nullptr;
  peerBook* book = nullptr;
  windowsSends* sends = nullptr;
  outbox* box = nullptr;
  journal* history = nullptr;
  // The staging area; cacheRoot is its root folder.
  receiver::CacheManager* staging = nullptr;
  std::filesystem::path cacheRoot;
  // The application data folder ("Received" is the default receive folder).
  std::filesystem::path appData;
  appCell* cell = nullptr;

  relayClientFns relay;
  desktopFns desktop;
  homeProbeFns probe;
  phonePullFns phone;
  dialogFns dialogs;

  // SyncLANRoutes of the long-lived Sender.
  std::function<std::vector<protocol::DeviceInfo>(const Context&,
                                                  const std::vector<protocol::DeviceInfo>&)>
      syncLANRoutes;
  // Read of the clipboard.
  std::function<Result<clipboard::Content>()> readClipboard;
  // The autostart entry.
  std::function<Result<bool>()> autostartEnabled;
  std::function<Status(bool)> setAutostart;
  // Shows a receive folder in the shell after checking it (cache root,
  // folder).
  std::function<Status(const std::filesystem::path&, const std::string&)> openReceiveDir;
  // The send flow's exit preparation (force flag): errExitBusy when new
  // work started.
  std::function<Status(bool force)> prepareExit;
  // PauseForExit of the LAN server, then the run-once shutdown.
  std::function<void()> pauseForExit;
  std::function<void()> shutdown;
  // GroupChanged of the receive aggregator.
  std::function<void(const config::Config&)> aggregatorChanged;
};

// The short device label of protocol::ShortDeviceLabel: "自动选择" for the
// empty id, else "…" and the code points from index max(n - 6, 1) on.
[[nodiscard]] inline std::string shortLabel(std::string_view id) {
  return protocol::ShortDeviceLabel(id);
}

class appHandlers {
 public:
  // Seeds the connection memory from the store's network view.
  explicit appHandlers(appParts& parts);
  appHandlers(const appHandlers&) = delete;
  appHandlers& operator=(const appHandlers&) = delete;

  // The client's status narrowed to the current device group.
  [[nodiscard]] relay::Status relayStatus() const;
  // The online roster, empty while not connected.
  [[nodiscard]] std::vector<protocol::DeviceInfo> relayPeers() const;
  // The relay client's OnStatusChange: peer book and tray from a status,
  // dropped when the settings changed while it was read.
  void applyStatus(const relay::Status& status);
  // applyStatus with the client's current status.
  void applyCurrentStatus();

  // The configuration change handlers, in the order they are registered.
  void historyChanged(const config::Config& cfg);     // 1 journal maintenance
  void aggregatorChanged(const config::Config& cfg);  // 2
  void bookChanged(const config::Config& cfg);        // 3
  void connectionChanged(const config::Config& cfg);  // 4 relay, hotkey, LAN cache
  void sendsChanged(const config::Config& cfg);       // 5
  void draftsChanged(const config::Config& cfg);      // 6
  void probeChanged(const config::Config& cfg);       // 7
  void dropThemeChanged(const config::Config& cfg);   // 8
  // Registers all eight on store in that order.
  void registerChangeHandlers(config::Store& store);

  // The aggregator's receive settings: "Received" in the application data
  // folder when no receive folder is set.
  [[nodiscard]] config::Config receiveSettings() const;
  // The aggregator's delivery handler.
  void delivered(const receiver::DeliveryEvent& event);

  // One policy and route sync with the server; each failure text is logged
  // once until it changes, the recovery once.
  void syncPolicies();

  // The tasks' single runs.
  void journalTick(WallTime now);
  void policyTick();
  void lanTick();
  void startupBalloon();

  [[nodiscard]] appParts& parts() const { return parts_; }

 private:
  appParts& parts_;

  std::mutex connectionMu_;
  std::string lastServer_, lastToken_, lastName_;

  std::mutex policyMu_;
  std::string policyFailure_;
};

// The periodic and delayed tasks. Each runs on a thread of its own, waits
// on timers of the parts' clock and ends with the root context; join (and
// the destructor) waits for all of them.
class appTasks {
 public:
  appTasks(appParts& parts, appHandlers& handlers);
  ~appTasks();
  appTasks(const appTasks&) = delete;
  appTasks& operator=(const appTasks&) = delete;

  // Every 60 s, the first after 60 s.
  void startJournalMaintenance();
  // At once, then every 6 s.
  void startPolicyLoop();
  // At once, then every 10 s.
  void startLANLoop();
  // Once, 0.8 s after this call.
  void startStartupBalloon();
  // Once ready fires (never when the root context ends first): the notice
  // hub's catch-up, then its event loop.
  void startNoticeCatchUp(std::shared_ptr<Latch> ready);

  // Waits for every task; the root context must have ended (or end) for
  // the loops to stop.
  void join();

 private:
  void every(Duration first, Duration period, std::function<void()> tick);

  appParts& parts_;
  appHandlers& handlers_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::unique_ptr<noticeTask> notices_;
};

}  // namespace murvane::app
