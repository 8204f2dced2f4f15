// The notice hub: the one place that decides whether and how to tell the
// user about a send.
//
// Attempts and the send flow post events and never wait (a full queue of 512
// drops the event). One task takes the events in order, checks them against
// the notice preferences and the current settings, remembers an activation
// link for the toast in "send-notices.dat" (sealed) and hands title, text,
// sound flag and token to `show`. At start, before that task handles events,
// `catchUp` announces tracked LAN batches that were delivered and never
// announced.
//
//   auto hub = openNoticeHub(app_dir, {.current = [&] { return store.Network(); }, ...});
//   auto task = startNoticeTask(*hub, app_ctx, tray_ready, shelf.get());
//   auto attempt = hub->begin(peer, "", false, settings, content);
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/notices/notice_links.h"
#include "app/records/delivery_shelf.h"
#include "app/records/history_journal.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/signals.h"
#include "platform/sealer.h"

namespace murvane::app {

inline constexpr size_t kNoticeQueueCapacity = 512;

struct noticeEvent {
  noticeRef ref;  // an empty Key: an event without an attempt
  noticeScene scene = sceneUpdate;
  std::string title;
  std::string kind;
  std::string status;
  int64_t total = 0;
};

// The tray's toast operation: title, text, sound flag, token. Returns at once.
using noticeShow = std::function<void(const std::string& title, const std::string& text, bool sound,
                                      const std::string& token)>;
// The device label of a peer in notice texts (the send flow's noticeDevice).
using noticeLabel = std::function<std::string(const std::string& peer, const config::Config&)>;

// The send flow's reading of a send's error; each may be absent (then:
// no reason, not offline before upload, not silent).
struct noticeRules {
  std::function<std::string(const Error&)> reason;        // sendReason
  std::function<bool(const Error&)> offlineBeforeUpload;  // directOfflineBeforeUpload
  std::function<bool(const Error&)> silent;               // silentSendEnd
};

struct noticeHubDeps {
  std::function<config::Config()> current;  // the store's Network
  journal* history = nullptr;               // absent in a hub opened only to find
  noticeShow show;                          // may be absent
  platform::Sealer* sealer = nullptr;       // required
  noticeLabel device;                       // absent: every peer is "对方设备"
  noticeRules rules;
  Clock* clock = &SystemClock();
};

class sendAttempt;

class sendNoticeHub {
 public:
  sendNoticeHub(std::filesystem::path folder, noticeHubDeps deps);
  sendNoticeHub(const sendNoticeHub&) = delete;
  sendNoticeHub& operator=(const sendNoticeHub&) = delete;

  // Queues an event without waiting; false when the queue was full and the
  // event was dropped.
  bool post(noticeEvent e);

  // The event task: handles events in order until ctx ends.
  void run(const Context& ctx);
  // The start-up announcement of delivered tracked batches.
  void catchUp(deliveryShelf* shelf);
  // Handles one event (the step run takes for each).
  void handle(const noticeEvent& e);

  // The link store. prune, save and remember expect `held` to be lock().
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  void prune(int64_t now, const config::Config& s, const std::unique_lock<std::mutex>& held);
  [[nodiscard]] bool save(const std::unique_lock<std::mutex>& held);
  [[nodiscard]] std::string remember(std::vector<noticeRef> refs, noticeScene scene, int64_t now,
                                     const std::unique_lock<std::mutex>& held);
  [[nodiscard]] std::optional<noticeLink> find(const std::string& token, const config::Config& s);
  // A copy of the links, oldest first.
  [[nodiscard]] std::vector<noticeLink> links();

  // Attempts (notice_attempt.cpp).
  [[nodiscard]] std::shared_ptr<sendAttempt> begin(const std::string& peer, const std::string& key,
                                                   bool started, const config::Config& settings,
                                                   const clipboard::Content& content);
  [[nodiscard]] std::shared_ptr<sendAttempt> resume(const delivery& record,
                                                    const config::Config& settings);
  // History of an item of a tracked batch found delivered after the fact.
  void recovered(size_t index, const delivery& record);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string deviceLabel(const std::string& peer, const config::Config& s) const;
  [[nodiscard]] const noticeRules& rules() const { return deps_.rules; }
  [[nodiscard]] config::Config settings() const { return deps_.current(); }

 private:
  friend std::unique_ptr<sendNoticeHub> openNoticeHub(const std::filesystem::path&, noticeHubDeps);
  [[nodiscard]] int64_t nowSeconds() const;
  void load();
  [[nodiscard]] bool owns(const std::unique_lock<std::mutex>& held) const {
    return held.owns_lock() && held.mutex() == &mu_;
  }

  noticeHubDeps deps_;
  std::filesystem::path path_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<noticeEvent> events_;

  std::mutex mu_;
  std::vector<noticeLink> links_;
};

// Never fails: a missing, oversized, special, unreadable or undecodable file
// gives an empty store, left in place until the next save replaces it.
[[nodiscard]] std::unique_ptr<sendNoticeHub> openNoticeHub(const std::filesystem::path& folder,
                                                           noticeHubDeps deps);

// The hub's event task, owned by start-up: once `ready` fires it runs
// catchUp with the shelf and then run, on a thread of its own, until ctx
// ends. If ctx ends first, neither runs. Destruction ends the task and joins
// its thread; the hub and the shelf must outlive it.
class noticeTask {
 public:
  noticeTask(sendNoticeHub& hub, Context ctx, std::shared_ptr<Latch> ready, deliveryShelf* shelf);
  ~noticeTask();
  noticeTask(const noticeTask&) = delete;
  noticeTask& operator=(const noticeTask&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace murvane::app
