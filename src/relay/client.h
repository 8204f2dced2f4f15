// The relay client: keeps this PC in its device group on the relay server.
//
// It holds at most one WebSocket session (session.cpp) at a time, opens one
// whenever the settings name a server and a token, reopens it after a
// failure with pauses of 1, 2, 4, ... 30 s and at once after
// NotifyConfigChanged. Its Status (relay/status.h) is copied on every read
// and handed to OnStatusChange after every change. Everything it starts in
// the background (the session, relay downloads, clipboard answers, answers
// to tunnel offers) belongs to one task group that Close waits for.
// Downloads and offer answers run a few at a time; what arrives meanwhile
// waits its turn in a bounded queue (relay/slot_queue.h), never dropped
// unsaid.
//
//   auto client = relay::NewWindowsClient({.Store = &store, .GetConfig = [&] { return
//   store.Network(); }, ...}); client->Start(appContext);
//   ...
//   client->Close();   // never from OnStatusChange: it would wait for itself
//
// Threads: the run loop, one reader per session, and one thread per
// background task; pauses, deadlines and timers use the injectable clock.
#pragma once

#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/deferred.h"
#include "core/result.h"
#include "core/signals.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "p2p/offer_handler.h"
#include "protocol/records.h"
#include "receiver/ingestor.h"
#include "relay/slot_queue.h"
#include "relay/status.h"
#include "transfer/task.h"

namespace murvane::relay {

using LogFunc = std::function<void(const std::string&)>;
// Produces the answer to a phone's clipboard pull (context, requesting
// device, session settings, still-pending check).
using ClipboardPullFunc = std::function<protocol::ClipboardSnapshot(
    const Context&, const std::string&, const config::Config&, const std::function<bool()>&)>;
using ClipboardSentFunc = std::function<void(const std::string& requester, const std::string& kind,
                                             size_t bytes, const std::optional<Error>& err)>;

struct Options {
  std::string Platform{};  // "windows" when empty
  config::Store* Store = nullptr;
  std::function<config::Config()> GetConfig{};
  std::function<std::vector<std::string>()> GetLANAddrs{};  // none: an empty list
  std::string CertFP{};
  std::shared_ptr<receiver::TransferIngestor> Ingestor{};
  std::function<void(const relay::Status&)> OnStatusChange{};
  ClipboardPullFunc OnClipboardPull{};
  ClipboardSentFunc OnClipboardSent{};
  LogFunc Logf{};
  std::optional<std::vector<std::string>> P2PSTUNServers{};
  bool P2PIncludeLoopback = false;
  Duration P2PPunchTimeout{0};

  // Test seams. The clock of pauses, deadlines and timers (none: the
  // system clock); the task registry of downloads (none: the process's);
  // trust anchors of the server instead of the system store; the tunnel's
  // responder (none: p2p::HandleOffer); shorter intervals.
  Clock* clock = nullptr;
  transfer::Registry* registry = nullptr;
  std::shared_ptr<const net::RootStore> roots{};
  p2p::HandleOfferFunc handleOffer{};
  Duration readTimeout{0};  // 90 s when not positive
  Duration lanInterval{0};  // 15 s when not positive
};

struct relayPull;
struct pullKey;
struct admittedPull;
struct pendingReceipt;

// Tasks on threads of their own that can be waited for. Every thread is
// joined (finished ones on the next Go, the rest by Wait), so none outlives
// the group. Wait must not be called from one of its tasks.
class TaskGroup {
 public:
  ~TaskGroup() { Wait(); }
  void Go(std::function<void()> fn);
  // Blocks until every task has returned and its thread has ended.
  void Wait();

 private:
  void Reap();

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

class Client {
  // First, so that it is destroyed last: connections (and the callbacks
  // that may hold one) never outlive its I/O context.
  std::unique_ptr<net::DirectClient> httpClient_;

 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the run loop under ctx; later calls do nothing.
  void Start(const Context& ctx);
  // Ends the run loop and waits for every task. Returns at once when never
  // started. Never call it from OnStatusChange or any other callback of the
  // client: it waits for the task that runs the callback.
  void Close();
  // The server URL, the token or the device name changed.
  void NotifyConfigChanged();
  // A private copy of the status.
  [[nodiscard]] relay::Status Status() const;

  // ---- used by the session, the downloads and the clipboard answers, and
  // by their tests (relay/internal.h holds the helpers they share).
  void setStatus(relay::Status s);
  void logf(const std::string& line) const;
  [[nodiscard]] Clock& clock() const { return *clock_; }
  [[nodiscard]] const Options& opts() const { return opts_; }
  [[nodiscard]] net::DirectClient& httpClient() const { return *httpClient_; }
  [[nodiscard]] net::TlsConfig tls() const { return net::TlsConfig{.roots = opts_.roots}; }
  [[nodiscard]] transfer::Registry& registry() const;

  // Session (session.cpp).
  struct SessionResult {
    bool welcomed = false;
    std::optional<Error> err;
  };
  SessionResult runSession(const Context& r, const Context& s, const config::Config& c);
  void publishDeviceList(std::vector<protocol::DeviceInfo> devices, const config::Config& c);
  // The pending items of a welcome, queued to be downloaded one after
  // another in the server's order: chunked items under r (a reconnect does
  // not end them), the others under the session s.
  void drainPendingItems(const Context& r, const Context& s,
                         const std::vector<protocol::TransferMeta>& items, const config::Config& c);
  // An announced item, queued for a download slot (under ctx).
  void queueIncoming(const Context& ctx, const config::Config& c,
                     const protocol::TransferMeta& item);
  [[nodiscard]] bool relayAllowed(const config::Config& c, const protocol::TransferMeta& m) const;
  using WriteFunc = std::function<murvane::Status(const std::string& json)>;
  // Queues the responder of one offer for a free slot; it runs under r, and
  // is dropped unstarted once the session s has ended (its answer could go
  // nowhere).
  void answerDirect(const Context& r, const Context& s, WriteFunc write, const config::Config& c,
                    const protocol::WSServerMessage& offer);
  // The route gate of relay items: no conflict on either route entry.
  std::function<bool(const config::Config&, const protocol::TransferMeta&)> allowRelay;

  // Downloads (download.cpp, pull.cpp, receive_v1.cpp). lease: the queue's
  // slot of the download, handed back while it waits on the user.
  void pullTransfer(const Context& ctx, const config::Config& cfg, protocol::TransferMeta item,
                    SlotQueue::Lease* lease = nullptr);
  [[nodiscard]] murvane::Status receiveFor(const Context& ctx, const config::Config& cfg,
                                           const protocol::TransferMeta& item);
  // Marks key delivered now; receipt: the receipt the server has not taken.
  void recordCompletedPull(const pullKey& key, std::shared_ptr<pendingReceipt> receipt = nullptr);
  // A chunked download the server refused for good (the sender has to send
  // again): shown once, its later announcements ignored for a day.
  void recordRefusedPull(const pullKey& key);
  [[nodiscard]] bool pullRefused(const pullKey& key) const;
  enum class Admission { Entered, InFlight, Completed, Refused };
  // Under the lock: in flight, completed less than 600 s ago (an older entry
  // is dropped), refused lately, or entered in flight as pull.
  [[nodiscard]] Admission admitPull(const pullKey& key, relayPull* pull);
  // A completed item announced again: sends its unconfirmed receipt, if any.
  void resendReceipt(const Context& ctx, const pullKey& key);
  // Makes item's pull key and pull and admits them (admitPull): a pull
  // already in flight is cancelled, as is one completed lately, after its
  // receipt is sent again (resendReceipt); an entered one is the caller's to
  // run and to leave in flight. Fails only when the pull cannot be made.
  [[nodiscard]] Result<admittedPull> admitNewPull(const Context& ctx, const config::Config& cfg,
                                                  const protocol::TransferMeta& item);
  // The receive tracker's guard of meta, when the store keeps one: the store
  // counts the receive as running until the guard ends.
  [[nodiscard]] Deferred openReceiveGuard(const protocol::TransferMeta& meta);
  [[nodiscard]] size_t completedPulls() const;
  [[nodiscard]] bool pullCompleted(const pullKey& key) const;
  void enterInFlight(const pullKey& key, relayPull* pull);
  // Ends every running download whose gate refuses cfg.
  void cancelRefusedPulls(const config::Config& cfg);
  void leaveInFlight(const pullKey& key);

  // Clipboard answers (clipboard.cpp).
  void requestClipboard(const Context& x, const std::string& requestID,
                        const std::string& requester, const config::Config& c);
  [[nodiscard]] int clipboardRoute(const Context& x, const std::string& requester,
                                   const config::Config& c) const;
  [[nodiscard]] murvane::Status postClipboard(const Context& a, const std::string& requestID,
                                              const std::string& requester,
                                              const std::function<bool()>& check,
                                              const config::Config& c,
                                              protocol::ClipboardSnapshot snapshot);
  [[nodiscard]] size_t clipboardRequestCount() const;
  [[nodiscard]] bool clipboardRequestKnown(const std::string& id) const;

  // Background tasks of the client (counted by Close).
  TaskGroup wg;
  // Downloads of announced items at once, and items waiting for one.
  static constexpr int kMaxPullTasks = 16;
  static constexpr size_t kMaxQueuedPulls = 1024;
  // Answers to tunnel offers at once (each holds a UDP socket and a
  // thread), offers waiting for one, and how long one may wait: the sender
  // gives up on an unanswered offer within seconds.
  static constexpr int kMaxOfferAnswers = 8;
  static constexpr size_t kMaxQueuedOffers = 64;
  static constexpr Duration kOfferQueueWait = std::chrono::seconds(10);

  const Duration readTimeout;
  const Duration lanInterval;

 private:
  void runLoop(Context r);
  void clipboardAnswer(Context a, CancelFunc endA, std::string q, std::string f, config::Config c);
  void queuePull(SlotQueue& queue, const Context& ctx, const config::Config& c,
                 const protocol::TransferMeta& item);
  [[nodiscard]] SlotQueue::StartFunc inTaskGroup();

  Options opts_;
  Clock* clock_;

  // Announced items waiting for a download; a welcome's pending items,
  // one at a time; offers waiting for a responder.
  SlotQueue downloads_;
  SlotQueue pendingPulls_;
  SlotQueue offerAnswers_;

  mutable std::shared_mutex mu_;  // status, inFlightPull, completedPull, refusedPull
  relay::Status status_;
  std::map<std::string, relayPull*> inFlightPull_;  // by pullKey text
  struct completedEntry {
    MonoTime at{};
    std::shared_ptr<pendingReceipt> receipt;  // null once confirmed
  };
  std::map<std::string, completedEntry> completedPull_;
  std::map<std::string, MonoTime> refusedPull_;  // by pullKey text

  // Clipboard requests: touched by session readers only, one at a time, but
  // tests read them: a small lock of their own.
  mutable std::mutex clipMu_;
  std::map<std::string, MonoTime> clipboardRequests_;
  uint64_t clipboardSeq_ = 0;
  std::map<std::string, uint64_t> clipboardOrder_;
  std::atomic<int> clipboardSlots_{0};
  static constexpr int kClipboardSlots = 4;

  WakeSlot reconfigCh_;
  std::mutex runMu_;
  bool started_ = false;
  CancelFunc cancelRun_;
};

// The constructor the application uses: Store, Ingestor and GetConfig given.
[[nodiscard]] std::unique_ptr<Client> NewWindowsClient(Options options);
// The common part (tests use it for a client without the session's gates).
[[nodiscard]] std::unique_ptr<Client> NewClient(Options options);

// S + "/api/v1/ws" with ws or wss; see session.cpp.
[[nodiscard]] Result<std::string> BuildWSURL(std::string_view serverURL);
// The URL as log lines and LastError show it: without its query, which may
// hold a key.
[[nodiscard]] std::string RedactURL(std::string_view url);

// Decodes one server message; "ignore malformed ws message: " reports the
// error. The presence marks are set from the raw text.
[[nodiscard]] Result<protocol::WSServerMessage> DecodeServerMessage(std::string_view raw);
void markRosterPresence(std::string_view raw, std::vector<protocol::DeviceInfo>& devices);

}  // namespace murvane::relay
