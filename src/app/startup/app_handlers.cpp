/*
 * Turns settings changes, relay status and timer ticks into calls on the services held in parts_.
 * A status goes through applyStatus, which narrows it to the device group, feeds the peer book and
 * ends at the tray; connection changes, the LAN loop and the startup balloon reach it through
 * applyCurrentStatus. Each tick method is one run of work, while appTasks::every supplies the
 * thread and the waiting. The connection memory and the last policy failure sit behind separate
 * mutexes. Threads borrow parts_ and the handlers, so both must outlive join().
 */
#include "app/startup/app_handlers.h"

#include <chrono>

#include "app/peers/target_lists.h"
#include "app/records/draft_shelf.h"
#include "app/startup/tray_messages.h"
#include "config/peer_groups.h"
#include "config/policy_exchange.h"
#include "config/route_sync.h"
#include "config/routes.h"
#include "core/log.h"
#include "core/text.h"
#include "p2p/diagnostics.h"

namespace murvane::app {

namespace {

// The LAN loop starts its 10 s wait only after the tick returns, so a sync that uses all 3 s puts
// the next scan about 13 s after the first.
constexpr Duration kLANRouteSyncTimeout = std::chrono::seconds(3);

}  // namespace

// Without this seed the strings would be empty, and with a server configured the first change of
// any setting, even the theme, would count as a connection change.
appHandlers::appHandlers(appParts& parts) : parts_(parts) {
  if (parts_.store != nullptr) {
    auto view = parts_.store->Network();
    lastServer_ = view.ServerURL;
    lastToken_ = view.Token;
    lastName_ = view.DeviceName;
  }
}

relay::Status appHandlers::relayStatus() const {
  auto st = clientStatus(parts_.relay);
  if (parts_.store == nullptr) return st;
  return st.ForDeviceGroup(parts_.store->Network());
}

std::vector<protocol::DeviceInfo> appHandlers::relayPeers() const {
  auto st = relayStatus();
  if (!st.Connected) return {};
  return st.Devices;
}

// One view of the settings serves the narrowing, the roster and the tooltip, so all three describe
// the same group. Book and tray are touched only after the second read of the settings has
// matched, so a dropped status leaves both as they were.
void appHandlers::applyStatus(const relay::Status& status) {
  if (parts_.store == nullptr) return;
  auto view = parts_.store->Network();
  auto narrowed = status.ForDeviceGroup(view);
  std::vector<protocol::DeviceInfo> snap;
  if (parts_.lan != nullptr) snap = parts_.lan->snapshot();
  // A status read while the group, token or device id changed belongs to
  // neither side: showing it would mix two groups' devices.
  if (!config::sameGroup(view, parts_.store->Network())) return;

  // Stands before the cell check, so the peer book gets the status even when there is no tray to
  // update.
  if (parts_.book != nullptr) (void)parts_.book->list(rosterPeers(snap, view, narrowed), view);

  auto devices = peerList(narrowed.Devices, snap, false, view);
  auto [connected, tooltip] = trayStatus(devices, view, narrowed);
  if (parts_.cell == nullptr) return;
  // The cell can exist while it holds no app, so both are tested.
  if (auto a = parts_.cell->get()) a->UpdateStatus(connected, tooltip);
}

void appHandlers::applyCurrentStatus() { applyStatus(clientStatus(parts_.relay)); }

void appHandlers::historyChanged(const config::Config&) {
  if (parts_.history == nullptr || parts_.store == nullptr) return;
  // The change-driven call passes true, the periodic one in journalTick false. A failure is logged
  // and goes no further.
  if (auto st = parts_.history->maintain(*parts_.store, parts_.clock->Now(), true); !st) {
    Logf("history maintenance: {}", st.error().message());
  }
}

void appHandlers::aggregatorChanged(const config::Config& cfg) {
  if (parts_.aggregatorChanged) parts_.aggregatorChanged(cfg);
}

void appHandlers::bookChanged(const config::Config& cfg) {
  if (parts_.book != nullptr) parts_.book->changed(cfg);
}

// Clearing ServerURL in the copy gives "no relay" a single form, the empty URL. Disconnecting from
// a configured server therefore differs from lastServer_ and notifies the client, while a theme
// change after that compares equal and stays quiet.
void appHandlers::connectionChanged(const config::Config& cfg) {
  config::Config copy = cfg;
  if (copy.Disconnect || !config::ValidServerURL(copy.ServerURL)) copy.ServerURL.clear();
  Logf("config updated: relay={} send_lan_only={} target={}", !copy.ServerURL.empty(),
       copy.SendLANOnly, shortLabel(copy.DefaultTargetID));

  if (parts_.cell != nullptr) {
    if (auto a = parts_.cell->get()) a->SetHotkeyConfig(copy.HotkeyEnabled, copy.QuickSendHotkey);
  }

  bool differs = false;
  {
    std::lock_guard lock(connectionMu_);
    // Comparing and storing under one lock keeps two concurrent changes from both seeing the old
    // values and notifying twice.
    differs =
        copy.ServerURL != lastServer_ || copy.Token != lastToken_ || copy.DeviceName != lastName_;
    // The LAN cache gets the change whether or not it differs, and under the lock, so cache and
    // memory take changes in the same order.
    if (parts_.lan != nullptr) parts_.lan->changed(copy);
    if (differs) {
      lastServer_ = copy.ServerURL;
      lastToken_ = copy.Token;
      lastName_ = copy.DeviceName;
    }
  }
  // Called with connectionMu_ released, so a callback that leads back into connectionChanged does
  // not deadlock.
  if (differs && parts_.relay.notifyConfigChanged) parts_.relay.notifyConfigChanged();
  // Runs even when nothing differed, because the tray text is built from the whole network view
  // and not just the three compared fields.
  applyCurrentStatus();
}

void appHandlers::sendsChanged(const config::Config& cfg) {
  if (parts_.sends != nullptr) parts_.sends->changed(cfg);
}

void appHandlers::draftsChanged(const config::Config& cfg) {
  // Listing the drafts drops those the new settings no longer allow; the
  // list itself is not needed here.
  (void)cfg;
  if (parts_.sends != nullptr) (void)parts_.sends->draftsList();
}

void appHandlers::probeChanged(const config::Config& cfg) {
  if (parts_.probe.invalidate) parts_.probe.invalidate(cfg);
}

void appHandlers::dropThemeChanged(const config::Config&) {
  if (parts_.cell == nullptr) return;
  if (auto a = parts_.cell->get()) a->RefreshDropTheme();
}

// The lambdas capture this, so the handlers must stay alive for as long as the store can deliver a
// change.
void appHandlers::registerChangeHandlers(config::Store& store) {
  store.OnChange([this](config::Config c) { historyChanged(c); });
  store.OnChange([this](config::Config c) { aggregatorChanged(c); });
  store.OnChange([this](config::Config c) { bookChanged(c); });
  store.OnChange([this](config::Config c) { connectionChanged(c); });
  store.OnChange([this](config::Config c) { sendsChanged(c); });
  store.OnChange([this](config::Config c) { draftsChanged(c); });
  store.OnChange([this](config::Config c) { probeChanged(c); });
  store.OnChange([this](config::Config c) { dropThemeChanged(c); });
}

config::Config appHandlers::receiveSettings() const {
  config::Config c;
  if (parts_.store != nullptr) c = parts_.store->Get();
  // The default goes only into the returned copy; the stored setting stays empty.
  if (c.ReceiveDir.empty()) c.ReceiveDir = (parts_.appData / kReceivedDirName).string();
  return c;
}

void appHandlers::delivered(const receiver::DeliveryEvent& event) {
  // History comes first, so a delivery is recorded even when there is no tray to show it.
  if (parts_.history != nullptr) parts_.history->received(event);
  auto [title, text] = receiver::FormatNotification(event);
  Logf("delivery batch={} mode={} count={} ok={}", p2p::DiagnosticID(event.BatchID), event.Mode,
       event.Count, !event.Err.has_value());
  if (parts_.cell == nullptr) return;
  if (auto a = parts_.cell->get()) a->ShowNotification(title, text);
}

void appHandlers::syncPolicies() {
  if (parts_.store == nullptr) return;
  auto view = parts_.store->Network();
  if (view.ServerURL.empty() || view.Token.empty() || view.Disconnect) return;

  std::function<void(const Status&)> done;
  if (parts_.probe.begin) done = parts_.probe.begin(view);
  Status st = config::SyncRoutes(*parts_.store, parts_.root);
  if (done) done(st);
  // A sync cut short by shutdown says nothing about the server, so its result is neither logged
  // nor remembered.
  if (!parts_.root.Alive()) return;

  // Taken after the network call, so the lock covers only the failure memory and is never held
  // while waiting for the server.
  std::lock_guard lock(policyMu_);
  if (!st) {
    auto text = st.error().message();
    if (text != policyFailure_) {
      Logf(kLogPolicyFailed, text);
      policyFailure_ = text;
    }
  } else if (!policyFailure_.empty()) {
    Logf(kLogPolicyRecovered);
    policyFailure_.clear();
  }
}

void appHandlers::journalTick(WallTime now) {
  if (parts_.history != nullptr && parts_.store != nullptr) {
    if (auto st = parts_.history->maintain(*parts_.store, now, false); !st) {
      Logf("history maintenance: {}", st.error().message());
    }
  }
  if (parts_.sends != nullptr) {
    (void)parts_.sends->draftsList();
  }
}

void appHandlers::policyTick() {
  if (parts_.store == nullptr) return;
  auto view = parts_.store->Network();
  // Narrowed again with this view, so the device list fits the view used by the filters below even
  // if the settings changed between the two reads.
  auto st = relayStatus().ForDeviceGroup(view);
  for (const auto& d : st.Devices) {
    // Checked before each device, so shutdown waits for at most the exchange in progress.
    if (!parts_.root.Alive()) return;
    if (!d.online || d.device_id.empty() || d.device_id == view.DeviceID) continue;
    if (view.Hidden(d.device_id) || config::WindowsRemoved(view, d.device_id)) continue;
    (void)config::ExchangePolicy(*parts_.store, parts_.root, view, d.device_id, config::Policy{});
  }
  syncPolicies();
}

void appHandlers::lanTick() {
  if (parts_.store == nullptr) return;
  auto view = parts_.store->Network();
  std::vector<protocol::DeviceInfo> devices;
  if (parts_.lan != nullptr) devices = parts_.lan->scan(parts_.root, true, view);
  if (parts_.sends != nullptr) (void)parts_.sends->candidates(devices, view);
  // Follows the scan, so applyStatus takes its LAN snapshot once the scan is done.
  applyCurrentStatus();
  if (!parts_.syncLANRoutes || !parts_.root.Alive()) return;
  auto [ctx, cancel] = WithTimeout(parts_.root, kLANRouteSyncTimeout);
  (void)parts_.syncLANRoutes(ctx, routePeers(devices, parts_.store->Get()));
  // Ends the derived context as soon as the sync returns instead of leaving its deadline to run
  // out.
  cancel();
}

void appHandlers::startupBalloon() {
  applyCurrentStatus();
  if (parts_.store == nullptr || parts_.cell == nullptr) return;
  // A URL made only of blanks counts as no server.
  if (!TrimSpace(parts_.store->Network().ServerURL).empty()) return;
  if (auto a = parts_.cell->get()) a->ShowNotification(kTitleLANReady, kTextLANReady);
}

// Tasks.

appTasks::appTasks(appParts& parts, appHandlers& handlers) : parts_(parts), handlers_(handlers) {}

// Destroying a std::thread that is still joinable would terminate the process.
appTasks::~appTasks() { join(); }

// Runs tick after first, then again each period, counted from the end of the previous tick; a
// period of zero means a single run. With 0 and 6 s it ticks at once, then 6 s after that tick
// returns.
void appTasks::every(Duration first, Duration period, std::function<void()> tick) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, first, period, tick = std::move(tick)] {
    const Context& root = parts_.root;
    // Waits d on the parts' clock; false once the root context has ended.
    auto wait = [&](Duration d) {
      // Which of the two ended the wait does not matter, since Alive() decides below. A zero wait
      // skips the timer.
      if (d > Duration::zero()) (void)WaitAny({&root.Done()}, d, *parts_.clock);
      return root.Alive();
    };
    if (!wait(first)) return;
    for (;;) {
      tick();
      if (period <= Duration::zero() || !wait(period)) return;
    }
  });
}

void appTasks::startJournalMaintenance() {
  every(std::chrono::seconds(60), std::chrono::seconds(60),
        [this] { handlers_.journalTick(parts_.clock->Now()); });
}

void appTasks::startPolicyLoop() {
  every(Duration::zero(), std::chrono::seconds(6), [this] { handlers_.policyTick(); });
}

void appTasks::startLANLoop() {
  every(Duration::zero(), std::chrono::seconds(10), [this] { handlers_.lanTick(); });
}

void appTasks::startStartupBalloon() {
  every(std::chrono::milliseconds(800), Duration::zero(), [this] { handlers_.startupBalloon(); });
}

void appTasks::startNoticeCatchUp(std::shared_ptr<Latch> ready) {
  if (parts_.sends == nullptr || parts_.sends->notices == nullptr || !ready) return;
  std::lock_guard lock(mu_);
  // One notice task at a time: a repeated call leaves the running one in place and drops its own
  // latch.
  if (notices_) return;
  notices_ = std::make_unique<noticeTask>(*parts_.sends->notices, parts_.root, std::move(ready),
                                          parts_.sends->ledger);
}

// Moves the tasks out under the lock and waits without it, so code that needs mu_ is not held up
// by a long tick. A second call, such as the destructor after an explicit join, finds both empty
// and returns at once.
void appTasks::join() {
  std::vector<std::thread> threads;
  std::unique_ptr<noticeTask> notices;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    notices.swap(notices_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  notices.reset();
}

}  // namespace murvane::app
