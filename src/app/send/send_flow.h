// The send flow: one user request (this clipboard content or these files to
// that device) carried to one dispatched batch.
//
// `windowsSends` is the process's shared state of the flow; `sendSelection`
// is one request. `send` validates a request and hands it to `dispatch`,
// which registers it, waits for a route (`waitRoute`: the LAN answering, or
// the user's answer in the channel dialog through `chooseRoute`), makes the
// last route decision and pushes through a `Sender` built for the route.
// Only one request waits for a route at a time; a second file request to the
// same device merges into it. A configuration change (`changed`) ends every
// request it invalidates.
//
//   app::windowsSends flow;
//   flow.store = &store; flow.status = [&] { return client.Status(); };
//   auto out = flow.send(root, peer, now + 15s, store.Network(), content);
//   // or flow.start(...) for a request on a thread of its own
#pragma once

#include <atomic>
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

#include "app/send/picker_labels.h"
#include "app/send/send_trace.h"
#include "app/send/target_selection.h"
#include "app/startup/tray_app.h"
#include "clipboard/file_approval.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/signals.h"
#include "protocol/records.h"
#include "relay/status.h"
#include "sender/sender.h"

namespace murvane::app {

// Neighbours that land separately; the flow holds them by pointer and treats
// a null one as absent.
struct sendNoticeHub;
struct sendAttempt;
struct deliveryShelf;
struct draftShelf;
class windowsLANCache;

// Route codes of the flow.
inline constexpr int kRouteNone = 0;
inline constexpr int kRouteLAN = 1;
inline constexpr int kRouteP2P = 2;
inline constexpr int kRouteOnline = 4;
inline constexpr int kRouteStorage = 8;
inline constexpr int kRoutePublic = 16;

// The channel offer shown to the user while a request waits.
struct sendOffer {
  std::string ID;
  std::string DisplayID;
  std::string Target;
  std::string Summary;
  bool CanStore = false;
  bool CanWAN = false;
  bool Online = false;
  bool Unknown = false;
  int WANMask = 0;
  int Seconds = 0;
  std::string Detail;
  std::string platform;
};

struct sendProbe {
  protocol::DeviceInfo peer;
  int route = kRouteNone;
};

struct sendHint {
  bool known = false;
  bool online = false;
  friend bool operator==(const sendHint&, const sendHint&) = default;
};

struct sendProof {
  sendHint hint;
  std::optional<MonoTime> at;
  bool online = false;
};

// errRecoveredLAN (errors.h) tells dispatch to send over the LAN after all:
// the LAN came back right before a relay batch; the peer it found is kept in
// the request's `recovered`.

// Whether a request is still running: hooks installed on its senders may
// outlive it (a retry from the task list runs after the request ended), so
// they touch the request only under a shared hold while it is alive.
struct requestLife {
  std::shared_mutex mu;
  bool alive = true;
  // Ends the life; waits for hooks that are inside.
  void end() {
    std::unique_lock lock(mu);
    alive = false;
  }
};

// One request.
struct sendSelection {
  sendAttempt* notice = nullptr;
  std::string noticeID;
  config::Config auth;
  std::string peer;
  clipboard::Content content;
  std::vector<clipboard::FileStatus> approved;
  std::optional<MonoTime> deadline;  // guarded by mu of windowsSends once registered
  std::optional<MonoTime> expires;
  std::string draftID;
  sendOffer offer;
  std::string displayID;
  std::string exitDraft;
  bool draftable = false;
  std::string displayPhase;
  std::string peerHint;
  sendProof proof;  // under fieldsMu
  std::shared_ptr<sendTrace> trace;
  std::string pin;                                              // under fieldsMu
  std::optional<sendProbe> first;                               // under fieldsMu
  std::optional<std::vector<protocol::DeviceInfo>> discovered;  // under fieldsMu
  std::optional<protocol::DeviceInfo> recovered;  // the LAN peer of errRecoveredLAN; under fieldsMu
  std::shared_ptr<Latch> promptDone;
  std::shared_ptr<std::once_flag> closeOnce;
  std::shared_ptr<Latch> uploadStarted;
  std::atomic<bool> hasTasks{false};
  CancelFunc stop;
  std::shared_ptr<std::optional<int>> choice;  // capacity one, under mu of windowsSends

  std::shared_ptr<requestLife> life = std::make_shared<requestLife>();
  // Guards pin, discovered, first and proof, which sender threads write.
  mutable std::mutex fieldsMu;
  Clock* clock = &SystemClock();

  sendSelection() = default;
  sendSelection(const sendSelection&) = delete;
  sendSelection& operator=(const sendSelection&) = delete;

  [[nodiscard]] bool valid(const config::Config& c) const;
  [[nodiscard]] bool expired() const;
  [[nodiscard]] bool matchesPin(const std::string& fp) const;
  [[nodiscard]] std::string summary() const;

  // Channel checks.
  [[nodiscard]] Status checkContent() const;
  struct Sizes {
    int64_t count = 0, total = 0, largest = 0;
  };
  [[nodiscard]] Sizes sizes() const;
  [[nodiscard]] std::string detail() const;
  void closePrompt() const;

  // Whether list has a LAN record of the peer newer than what discovered
  // holds.
  [[nodiscard]] bool newLANHint(const std::vector<protocol::DeviceInfo>& list) const;

  // The start watch: a stop function that returns only once the start
  // announcement has run or never will.
  [[nodiscard]] std::function<void()> watchStart(int route);
  void observeUpload(sender::Sender& s);
  void recordUnsent(const Error& err, transfer::Registry& registry);

  // The target's online flag in a roster.
  [[nodiscard]] Result<bool> presence(const relay::Status& st) const;

  // Copies under fieldsMu.
  [[nodiscard]] std::string pinNow() const;
  [[nodiscard]] sendProof proofNow() const;
};

// A request as the relay guard sees it: a private copy under a lock of its
// own, so that concurrent guard calls of one sender are serialised and never
// touch the request itself.
struct guardCopy {
  std::mutex mu;
  sendSelection sel;
};

struct windowsSends {
  using Outcome = sender::PushOutcome;

  sendNoticeHub* notices = nullptr;
  deliveryShelf* ledger = nullptr;
  draftShelf* drafts = nullptr;
  std::string restoring;
  std::function<void(const std::string&, const std::string&)> notify;
  peerBook* book = nullptr;
  // The device picker; unset, it returns no choice, as a closed picker does.
  pickFunc pick;
  config::Store* store = nullptr;
  std::function<relay::Status()> status;
  std::function<std::vector<protocol::DeviceInfo>()> local;
  windowsLANCache* lan = nullptr;
  std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)> discover;
  std::vector<std::string> stun;
  bool loopback = false;
  Duration setupTimeout{0};
  std::function<Status(windowsSends&, sendSelection&)> prompt;
  std::function<void()> noOnline;
  // Never called here: presence resolution goes through the presence client.
  std::function<Result<protocol::ServerConfigResponse>(const Context&, const config::Config&,
                                                       const std::string&, bool)>
      verifyServer;
  mutable std::mutex mu;
  bool exiting = false;
  uint64_t seq = 0;
  sendSelection* pending = nullptr;
  std::map<sendSelection*, CancelFunc> active;
  std::map<std::string, std::string> displayBatches;

  // Options of the senders the flow builds (tests give a registry of their
  // own); the clock of expiry and proofs.
  sender::Options senderOptions;
  Clock* clock = &SystemClock();
  // The I/O thread the throw-away probe and presence senders share, so a
  // probe starts no thread of its own.
  std::shared_ptr<sender::IoThread> probeIo = std::make_shared<sender::IoThread>();

  // senderOptions for a throw-away sender: on the shared I/O thread.
  [[nodiscard]] sender::Options throwawayOptions() const;

  windowsSends() = default;
  ~windowsSends();
  windowsSends(const windowsSends&) = delete;
  windowsSends& operator=(const windowsSends&) = delete;

  // Part of the public flow.
  [[nodiscard]] Outcome send(const Context& ctx, const std::string& peer,
                             std::optional<MonoTime> deadline, const config::Config& auth,
                             clipboard::Content content);
  // send on a thread of its own; done (may be empty) hears the outcome.
  void start(const Context& ctx, const std::string& peer, std::optional<MonoTime> deadline,
             const config::Config& auth, clipboard::Content content,
             std::function<void(const Outcome&)> done = {});
  // Waits until every request started with start has ended; shutdown calls
  // it after cancelling the root context.
  void waitRequests();

  [[nodiscard]] Status begin(sendSelection& r);
  struct RouteWait {
    int route = kRouteNone;
    protocol::DeviceInfo target;
    std::optional<Error> err;

    static RouteWait Failed(std::optional<Error> e, protocol::DeviceInfo t = {}) {
      RouteWait w;
      w.err = std::move(e);
      w.target = std::move(t);
      return w;
    }
    static RouteWait Routed(int code, protocol::DeviceInfo t) {
      RouteWait w;
      w.route = code;
      w.target = std::move(t);
      return w;
    }
  };
  [[nodiscard]] RouteWait waitRoute(const Context& ctx, sendSelection& r,
                                    const protocol::DeviceInfo& lanTarget);
  [[nodiscard]] Status chooseRoute(const std::string& offerID, int route);
  void changed(config::Config c);
  void publishOption(sendSelection& r, bool offline, bool unknown, const protocol::DeviceInfo& t);
  [[nodiscard]] std::optional<sendOffer> waitingLocked() const;
  // waitingLocked under mu.
  [[nodiscard]] std::optional<sendOffer> waiting() const;

  // Transfer display (send_display.cpp): binds a batch to the request's
  // display row; the page's snapshot of tasks, offer, drafts, bound batches
  // and rows of requests without a task (send_display.h has the record).
  void bindDisplay(sendSelection& r, const std::string& batch);
  [[nodiscard]] struct displaySnapshot transferDisplay();
  // The end of a request's batch: the bindings pruned by the page's rule,
  // so that they do not pile up while no window asks for the page.
  void batchEnded();
  // The registry whose tasks the flow's senders register.
  [[nodiscard]] transfer::Registry& taskRegistry() const;

  // Exit (send_exit.cpp): whether sending work is busy, so the user can be
  // asked first; the pause before quitting, which saves every request that
  // has not started its push as a draft, holds the tracked LAN batches in
  // flight and lets no request start afterwards. busyLocked expects mu held.
  [[nodiscard]] bool busyLocked(const std::vector<transfer::View>& views) const;
  [[nodiscard]] bool exitStatus() const;
  [[nodiscard]] Status prepareExit(bool force);

  // Dispatch.
  [[nodiscard]] Outcome dispatch(const Context& ctx, sendSelection& r);
  [[nodiscard]] std::pair<int, protocol::DeviceInfo> probe(const Context& ctx, sendSelection& r);
  [[nodiscard]] Outcome sendOnRoute(const Context& ctx, sendSelection& r, int route,
                                    protocol::DeviceInfo t);

  // The taskbar button's frame (taskbar_frame.cpp). Runs on the tray's UI
  // thread, so it only tries mu and the registry's lock: false when either
  // is busy, the tray asks again later.
  [[nodiscard]] std::pair<TaskbarFrame, bool> taskbarFrame() const;

  // Target selection (target_selection.cpp): the numbered candidates and
  // whether the user must confirm; the device a request without one goes to.
  [[nodiscard]] std::pair<std::vector<numberedPeer>, bool> candidates(
      const std::vector<protocol::DeviceInfo>& devices, const config::Config& cfg) const;
  [[nodiscard]] Result<std::string> selectSend(const Context& ctx, bool choose, sendSelection& r,
                                               const config::Config& cfg);

  // Channel checks.
  [[nodiscard]] RouteWait checkSend(const Context& ctx, sendSelection& r);
  [[nodiscard]] Status channelOption(const Context& ctx, sendSelection& r,
                                     protocol::DeviceInfo& device);
  [[nodiscard]] Error noSendTarget(const std::vector<protocol::DeviceInfo>& candidates,
                                   const config::Config& cfg) const;

  // Presence.
  struct Hint {
    bool known = false;
    bool online = false;
    std::optional<Error> err;

    static Hint Failed(const Error& e) {
      Hint h;
      h.err = e;
      return h;
    }
    static Hint Of(bool known, bool online) {
      Hint h;
      h.known = known;
      h.online = online;
      return h;
    }
  };
  [[nodiscard]] Hint rosterHint(const sendSelection& r) const;
  [[nodiscard]] Hint activeHint(const Context& ctx, const sendSelection& r) const;
  [[nodiscard]] Result<bool> publicState(const Context& ctx, sendSelection& r, int kind);
  [[nodiscard]] Status checkPublic(const Context& ctx, sendSelection& r, bool online);
  [[nodiscard]] Result<bool> resolvePublic(const Context& ctx, sendSelection& r, int kind,
                                           const config::Config& cfg);
  [[nodiscard]] std::function<Result<bool>(const Context&, bool)> relayGuard(
      std::shared_ptr<guardCopy> copy);

  // Notices.
  void noticeError(const Error& err);

  // The store's network view, or an empty configuration without a store.
  [[nodiscard]] config::Config network() const;
  [[nodiscard]] relay::Status statusNow() const;

 private:
  // What the flow asks of the LAN peer cache, one member per question
  // (send_flow_lan.cpp).
  [[nodiscard]] bool lanConflicted(const std::string& id, const config::Config& cfg) const;

  // The page's rule for bindings (send_display.cpp): a binding stays while
  // its batch is being sent and not also received, or while an active
  // request with its display ID shows a phase. Returns the bindings of
  // batches being sent.
  std::map<std::string, std::string> pruneDisplayBatchesLocked(
      const std::vector<transfer::View>& tasks);
  [[nodiscard]] bool showsPhaseLocked(const std::string& display) const;

  [[nodiscard]] Status showPrompt(sendSelection& r);
  [[nodiscard]] Status defaultPrompt(sendSelection& r);
  [[nodiscard]] Outcome dispatchRun(const Context& c, sendSelection& r);
  void finalReport(sendSelection& r, const std::optional<Error>& err);
  void installGuard(sender::Sender& s, sendSelection& r);
  [[nodiscard]] std::function<config::Config()> relayGetter(const Context& c, sendSelection& r);
  [[nodiscard]] std::function<config::Config()> lanGetter(const Context& c, sendSelection& r);
  // The steps of sendOnRoute (send_flow_dispatch.cpp); each optional
  // Outcome ends the send when set.
  [[nodiscard]] std::optional<Outcome> sendTracked(const Context& c, sendSelection& r,
                                                   const protocol::DeviceInfo& t);
  [[nodiscard]] std::optional<Outcome> retireDraft(const Context& c, sendSelection& r);
  [[nodiscard]] std::optional<Outcome> recheckPresence(const Context& c, sendSelection& r,
                                                       int& route, protocol::DeviceInfo& t);
  [[nodiscard]] std::shared_ptr<sender::Sender> routeSender(
      const Context& c, sendSelection& r, int route, const std::function<config::Config()>& g,
      const config::Config& b);
  void guardRelayBatch(sender::Sender& s, sendSelection& r);
  [[nodiscard]] Outcome sendContent(const Context& c, sendSelection& r, sender::Sender& s,
                                    const protocol::DeviceInfo& t);

  struct requestThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex threadsMu_;
  std::vector<requestThread> threads_;

 public:
  // Tracked LAN batches (tracked_dispatch.cpp, receipt_lookup.cpp,
  // delivery_actions.cpp) and drafts (draft_actions.cpp): the record of a
  // file batch to a receiver that keeps receipts, made before its first
  // byte; the tracked send with its hooks and its judgement; the receipt
  // lookup; the cards and actions of the desktop window; the draft list and
  // the draft actions.
  [[nodiscard]] Result<struct delivery> prepareDelivery(const sendSelection& r,
                                                        const protocol::DeviceInfo& device);
  [[nodiscard]] Outcome initDelivery(const Context& ctx, sendSelection& r, sender::Sender& s,
                                     const protocol::DeviceInfo& device);
  [[nodiscard]] Outcome dispatchTracked(const Context& ctx, sender::Sender& s,
                                        const std::vector<sender::TrackedFile>& files,
                                        const protocol::DeviceInfo& device,
                                        const struct delivery& record);
  [[nodiscard]] Status lookupAfterSend(const Context& ctx, sender::Sender& s, int64_t resumeIndex,
                                       const protocol::DeviceInfo& device,
                                       const struct delivery& record);
  [[nodiscard]] std::vector<struct deliveryCard> deliveries();
  [[nodiscard]] Status deliveryAction(const Context& ctx, const std::string& id,
                                      const std::string& action);
  [[nodiscard]] std::optional<Error> reconcileAttempt(const Context& ctx, bool continuing,
                                                      sendAttempt* attempt,
                                                      const config::Config& cfg,
                                                      const struct delivery& record);
  [[nodiscard]] std::vector<struct draftCard> draftsList();
  [[nodiscard]] Status draftAction(const Context& ctx, const std::string& id, bool send);
  // Runs task on a thread of its own among the running requests, which
  // waitRequests joins.
  void runTask(std::function<void()> task);
  // The notice (or balloon) that a LAN file batch goes untracked.
  void warnUntracked(sendSelection& r);
};

// The LAN-only sender over a configuration getter, with LAN recovery on; it
// always sees an empty server address.
[[nodiscard]] std::shared_ptr<sender::Sender> lanSendOnly(std::function<config::Config()> get,
                                                          sender::Options options = {});

// The reason shown for a failed send (empty when none applies).
[[nodiscard]] std::string sendReason(const std::optional<Error>& err);
[[nodiscard]] bool directOfflineBeforeUpload(const Error& err);

// The offer's hint for a peer id without a label: "…" and the last six
// characters, never the first.
[[nodiscard]] std::string offerHint(const std::string& peer);

}  // namespace murvane::app
