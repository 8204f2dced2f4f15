// desktopPhonePull: the tray's one owner of a phone clipboard pull. It hands
// out a ticket per pull (counting from 1, never reused, a refused start
// takes none), keeps the status the desktop window polls, checks a request
// against the current configuration before anything is sent, runs the pull
// task on a thread of its own, revokes the pull when the pairing changes
// under it (changed) and cancels it on request (stop). The first of finish,
// revoke or cancel decides the status message.
//
// Locks: `mu` guards the record. finish takes the store's GroupLock shared,
// then `mu`; nothing here takes them the other way round, and nothing calls
// Store::Update under `mu`. Hooks and timers of the engine only take `mu`
// for a status update.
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
#include "app/pull/pull_files.h"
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

// A source choice the tray offered the window (made by the source choice,
// which is not built yet; a status never holds one until then).
struct pullChoice {
  std::string ID;
  protocol::DeviceInfo device;
  bool relayOnly = false;
  std::function<bool(const config::Config&)> valid;
};

struct phonePullStatus {
  std::string Progress;
  int64_t ID = 0;
  std::string Message;
  std::shared_ptr<pullChoice> Choice;
  bool Silent = false;
};
// {"Progress","ID","Message","Choice","Silent"}; Progress, Choice and
// Silent left out when empty.
[[nodiscard]] nlohmann::ordered_json toJson(const phonePullStatus& s);

// The pull shortcut's part in a pull (the shortcut itself is not built
// yet): the configuration and clipboard counter it recorded when it fired,
// and where it hears progress and the final status.
struct pullShortcut {
  config::Config recorded;
  uint32_t revision = 0;
  std::function<void()> progress;
  std::function<void(const phonePullStatus&)> done;
};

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
  // The source's LAN record refreshed just before a pull; empty: the
  // source as given (the refresh over the LAN comes with the source choice).
  std::function<Result<protocol::DeviceInfo>(const Context&, MonoTime, const config::Config&,
                                             const protocol::DeviceInfo&)>
      refreshSource;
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
  // Why d cannot be a pull source right now ("" when it can). The rules
  // come with the source choice; until then every source may be pulled.
  [[nodiscard]] std::string sourceBlocked(const config::Config& cfg, const protocol::DeviceInfo& d);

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
  void deliverLocked(const pullShortcut* shortcut);
  [[nodiscard]] Clock& clock() const;

  phonePullDeps deps_;
  phoneclip::Puller puller_;

  std::mutex mu_;
  phonePullStatus state_;
  int64_t nextTicket_ = 0;
  const pullShortcut* hot_ = nullptr;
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
