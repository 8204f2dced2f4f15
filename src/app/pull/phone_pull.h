// desktopPhonePull: the tray's one owner of a phone clipboard pull. It hands
// out a ticket per pull (counting from 1, never reused, a refused start
// takes none), keeps the status the desktop window polls, checks a request
// against the current configuration before anything is sent, runs the pull
// task on a thread of its own, revokes the pull when the pairing changes
// under it (changed) and cancels it on request (stop). The first of finish,
// revoke or cancel decides the status message. The source choice (which
// devices may be pulled from, the native source picker, the relay offer and
// the remembered default, pull_source.cpp) and the pull key that owns the
// record while it runs (pull_shortcut.cpp) are methods of the same record.
//
// Locks: `mu` guards the record. finish takes the store's GroupLock shared,
// then `mu`; nothing here takes them the other way round. Nothing updates
// the store or runs the picker, the consent dialog or discovery under `mu`
// (only finish reads the store and the device list there, to publish). Hooks and timers of the
// engine only take `mu` for a status update; deliveries to the pull key under `mu` never block.
//
//   app::desktopPhonePull phone(deps);
//   store.OnChange([&](config::Config c) { phone.changed(c); });
//   auto ticket = phone.startOwned(root, store, devices, nullptr, cmd);
//   phone.stop(*ticket);                        // "已取消拉取"
//   nlohmann::ordered_json j = toJson(phone.status());
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/peers/desktop_peers.h"
#include "app/peers/lan_cache.h"
#include "app/pull/pull_choice.h"
#include "app/pull/pull_files.h"
#include "app/pull/pull_shortcut.h"
#include "app/records/history_journal.h"
#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "phoneclip/pull.h"
#include "phoneclip/trace.h"
#include "protocol/records.h"

namespace murvane::app {

class peerBook;
struct pickerRow;

// The clipboard as the pull writes it: every write conditional on the
// change counter the pull captured. writeFiles may be empty.
struct pullWriter {
  std::function<uint32_t()> sequence;
  std::function<Status(std::string_view, uint32_t)> writeText;
  std::function<Status(std::span<const uint8_t>, uint32_t)> writeImage;
  std::function<Status(const std::vector<std::string>&, uint32_t)> writeFiles;
};
[[nodiscard]] pullWriter writerOf(std::shared_ptr<clipboard::WinClipboard> clip);

using deviceProvider = std::function<std::vector<protocol::DeviceInfo>()>;

// The owner's neighbours, set when the tray starts.
struct phonePullDeps {
  pullWriter writer;
  clipboard::EchoGuard* guard = nullptr;
  peerBook* book = nullptr;
  std::function<std::pair<std::string, bool>(const std::string&, const std::vector<pickerRow>&,
                                             bool)>
      pick;
  std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)> discover;
  windowsLANCache* lan = nullptr;
  std::function<void()> noOnline;
  // Set when the desktop handler is built.
  std::string root;
  std::string cache;
  journal* history = nullptr;
  std::function<bool()> serverOnline;
  // The pull engine's network parts.
  phoneclip::Network network;
  Clock* clock = nullptr;  // nullptr: the system clock
};

class desktopPhonePull {
 public:
  explicit desktopPhonePull(phonePullDeps deps);
  // Cancels a running pull and waits for its task.
  ~desktopPhonePull();
  desktopPhonePull(const desktopPhonePull&) = delete;
  desktopPhonePull& operator=(const desktopPhonePull&) = delete;

  // A copy of the status (the shortcut's previous one while it owns the
  // record).
  [[nodiscard]] phonePullStatus status();
  // Checks the request and starts the pull task; the ticket.
  [[nodiscard]] Result<int64_t> startOwned(const Context& ctx, config::Store& store,
                                           const deviceProvider& devices,
                                           const pullShortcut* shortcut, const command& cmd);
  // Configuration change listener: revokes a pull whose pairing changed.
  void changed(const config::Config& cfg);
  // Cancels the pull (or offered choice) with that ticket; 0: whichever is
  // current, but never a shortcut's.
  void stop(int64_t ticket);
  // Marks the rows (one per desktopPeers entry of devices) of sources that
  // answered they cannot serve pulls, for 60 s.
  void annotate(const std::vector<protocol::DeviceInfo>& devices, nlohmann::ordered_json& rows,
                const config::Config& cfg);
  // Waits for every pull task started so far (after the root context ended).
  void join();
  // The desktop handler's neighbours (root, cache, history, serverOnline),
  // handed over once while the tray starts, before any pull.
  void bindDesktop(std::string root, std::string cache, journal* history,
                   std::function<bool()> serverOnline);

  // The one listed device that can be a pull source.
  [[nodiscard]] static std::optional<protocol::DeviceInfo> explicitPhone(
      const std::vector<protocol::DeviceInfo>& devices, const std::string& id,
      const config::Config& cfg);

  // The source choice (pull_source.cpp).
  //
  // Why d cannot be a pull source right now ("" when it can). Takes mu for
  // its last rule: never call it under mu.
  [[nodiscard]] std::string sourceBlocked(const config::Config& cfg, const protocol::DeviceInfo& d);
  // d with the LAN record discovery finds for it now, checked against what
  // was known of it; the discovery ends 320 ms before deadline.
  [[nodiscard]] Result<protocol::DeviceInfo> refreshSource(const Context& ctx, MonoTime deadline,
                                                           const config::Config& cfg,
                                                           const protocol::DeviceInfo& d);
  // Starts a source selection in the native picker (cmd.State "pick":
  // always, "multi": only when somebody is online); the ticket. cmd carries
  // the window's Version, Value (server) and ListVersion.
  [[nodiscard]] Result<int64_t> selectOwned(const Context& ctx, config::Store& store,
                                            const deviceProvider& devices,
                                            const pullShortcut* shortcut, const command& cmd);
  // Runs the selection with that ticket to its end (on the caller's task).
  void chooseSource(const Context& ctx, int64_t ticket, config::Store& store,
                    const deviceProvider& devices, bool forced, const std::string& excluded,
                    const config::Config& cfg);
  // Ends the selection or pull with that ticket with a choice or a message;
  // nothing when it is no longer the current one.
  void endSelection(const Context& ctx, int64_t ticket, std::shared_ptr<pullChoice> choice,
                    const std::string& message, bool ended);
  // After a LAN failure: offers the online phone d through the relay; true
  // when that ended the pull.
  [[nodiscard]] bool offerPullRelay(const Context& ctx, int64_t ticket, config::Store& store,
                                    const deviceProvider& devices, const config::Config& cfg,
                                    const protocol::DeviceInfo& d);
  // After a LAN failure no relay offer took: a picker of the others when
  // the default source is gone, or "无在线设备"; true when that ended the
  // pull.
  [[nodiscard]] bool unreachable(const Context& ctx, int64_t ticket, config::Store& store,
                                 const deviceProvider& devices, bool isDefault,
                                 const config::Config& cfg, const protocol::DeviceInfo& d);
  // Sets (cmd.Flag) or clears the remembered default pull source cmd.ID;
  // cmd carries Version, PeerVersion and Value (the default the window saw).
  [[nodiscard]] Status setSource(config::Store& store, const deviceProvider& devices,
                                 const command& cmd);

  // The pull key (pull_shortcut.cpp): one pull from the default source,
  // the only device or a picked one, reported through notify.
  void shortcut(const Context& ctx, config::Store& store, const deviceProvider& devices,
                const relayConsent& consent, const std::function<void(const std::string&)>& notify);

 private:
  friend class pullFiles;
  struct taskArgs;

  // The pull task and its parts (pull_task.cpp).
  void runTask(taskArgs a);
  [[nodiscard]] phoneclip::LiveOptions liveOptions(const taskArgs& a, pullFiles& files);
  [[nodiscard]] Status beforeRead(const taskArgs& a);
  void promptText(const taskArgs& a, const std::string& state);
  void finish(const taskArgs& a, std::optional<Error> err, pullFiles& files,
              const protocol::DeviceInfo& source, const phoneclip::PullResult& result);
  // Unable to serve pulls for 60 s. Under mu.
  void markUnsupported(const config::Config& cfg, const protocol::DeviceInfo& d);
  // Delivers the status to the shortcut in hot_, when there is one (and it
  // is the one given). Under mu.
  void signalShortcut();
  void deliverLocked(const pullShortcut* shortcut);
  // The key's wait for the final status of what it started; nullopt when
  // ctx ended first.
  [[nodiscard]] std::optional<phonePullStatus> awaitFinal(
      const Context& ctx, pullShortcut& hot, const std::function<void(const std::string&)>& say);
  // "无在线设备" or "无法确认设备状态，本次未拉取" for cfg.
  [[nodiscard]] std::string nobodyOnline(const config::Config& cfg) const;
  void startTask(std::function<void()> body);
  [[nodiscard]] Clock& clock() const;

  phonePullDeps deps_;
  phoneclip::Puller puller_;

  std::mutex mu_;
  phonePullStatus state_;
  int64_t nextTicket_ = 0;
  pullShortcut* hot_ = nullptr;
  phoneclip::TracePtr trace_;
  std::function<void()> cancel_;
  std::function<bool(const config::Config&)> valid_;
  std::map<std::string, pullCapability> unsupported_;
  uint32_t revision_ = 0;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// A trace whose lines go to the process log, its op the Unix nanoseconds
// of now.
[[nodiscard]] phoneclip::TracePtr newPullTrace(const std::string& target);

}  // namespace murvane::app
