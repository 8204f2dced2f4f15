/*
 * Turns a desktop command into a JSON answer by picking a branch on its action name and passing
 * the work to the service behind it. A command is handled against one store snapshot; sends,
 * pairing details and the refresh count read the store again and refuse if the page's view or the
 * pairing has moved. Null JSON means success with nothing to report, and failures travel as the
 * error of the Result. The builder at the end wires the peer book and the phone pull first, then
 * moves its arguments into one immutable handler that the copies of the returned function share.
 */
#include "desktop/handler.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "app/peers/rosters.h"
#include "clipboard/file_approval.h"
#include "config/peer_groups.h"
#include "config/qr_png.h"
#include "core/encoding.h"
#include "desktop/desktop_messages.h"
#include "desktop/pull_choice_seam.h"
#include "desktop/snapshot.h"
#include "platform/shell.h"
#include "transfer/task.h"

namespace murvane::desktop {

// Namespace-scope constants are local to their source file by default in C++. The extern
// declarations in the included headers give these external linkage, so a new shared error needs
// its declaration there too.
const Error errChangedServer = Error::Sentinel("服务器或设备组已变化，请重新打开网络与传输");
const Error errExitUnavailable = Error::Sentinel("正在暂停并退出，未开始新的发送");
const Error errReceiveChanged = Error::Sentinel("局域网接收记录已变化，请刷新后重试");
const Error errShortcutsUnavailable = Error::Sentinel("快捷键服务不可用");

std::string receiveDirOf(const config::Config& cfg, const std::filesystem::path& appData) {
  if (!cfg.ReceiveDir.empty()) return cfg.ReceiveDir;
  return (appData / "Received").string();
}

namespace {

// The bytes of a receive record's key and revision as the page holds them.
constexpr size_t kReceiveKeyBytes = 12;
constexpr size_t kReceiveRevisionBytes = 32;

// Membership here sends an action to the deviceActions seam. These sets are tested before the
// single-name branches, so an action added to one never reaches a later branch of the same name.
const std::set<std::string_view> kDeviceActions = {
    "device",
    "default",
    "hide",
    "removeDevice",
    "findRemoved",
    "repairDevice",
    "toggle",
    "port",
    "threads",
    "appearance",
    "taskbarSettings",
    "dragSettings",
    "sendNoticeSettings",
    "limits",
};
const std::set<std::string_view> kSettingsActions = {
    "system", "settings", "shortcutSettings", "vps", "pending", "revoke", "dropPreview",
};
// These are refused with the changed-list error whatever the command carries; no service is asked.
const std::set<std::string_view> kChoiceGone = {"useWAN", "storeWait", "cancelWait", "sendChoice"};
const std::set<std::string_view> kDeliveryActions = {"checkLAN", "removeLAN", "resumeLAN",
                                                     "continueLAN"};
const std::set<std::string_view> kControlStates = {"running", "paused", "cancelled"};

// A null answer is a success, distinct from the error that unavailable() gives.
Result<OrderedJson> none() { return OrderedJson(nullptr); }
Result<OrderedJson> noneOr(const Status& st) {
  if (!st) return Fail(st.error());
  return OrderedJson(nullptr);
}
Result<OrderedJson> unavailable() { return Fail(messages::kUnavailable); }

// A device without an entry counts as version 0, so a command about it has to carry PeerVersion 0
// to pass the send gate.
uint64_t peerVersionOf(const config::Config& cfg, const std::string& id) {
  auto it = cfg.WindowsPeers.find(id);
  return it == cfg.WindowsPeers.end() ? 0 : it->second.Version;
}

// The sign test has to come before the cast: -1 would become 18446744073709551615 as unsigned and
// could equal a generation of that value.
bool versionMatches(int64_t version, uint64_t generation) {
  return version >= 0 && static_cast<uint64_t>(version) == generation;
}

// The send gate: the command still names the current default target of
// the settings the page showed.
bool sendCurrent(const command& c, const config::Config& net) {
  if (!versionMatches(c.Version, net.GroupGeneration)) return false;
  if (c.PeerVersion != peerVersionOf(net, c.ID)) return false;
  if (!c.ID.empty() && net.Hidden(c.ID)) return false;
  if (config::WindowsRemoved(net, c.ID)) return false;
  if (c.ID == net.DeviceID) return false;
  if (c.Value != net.ServerURL) return false;
  if (c.ID != net.DefaultTargetID) return false;
  // With a target named, its own peer version has already been compared. With none there is no
  // such version to rely on, so the whole list's version must match: an empty ID with ListVersion
  // 5 against a stored 6 is refused, while the same numbers with a named default target pass.
  return !c.ID.empty() || c.ListVersion == net.WindowsListVersion;
}

// Any one of these differing means that counts gathered after a refresh may belong to another
// pairing than the page asked about.
bool pairingMoved(const config::Config& before, const config::Config& after) {
  return before.GroupGeneration != after.GroupGeneration || before.Token != after.Token ||
         before.DeviceID != after.DeviceID || before.ServerURL != after.ServerURL ||
         before.Disconnect != after.Disconnect;
}

class actionHandler {
 public:
  // lists_ is built from a_ and standIn_, not from the parameters, which have been moved from by
  // then.
  actionHandler(handlerArgs args, std::shared_ptr<app::peerBook> standIn)
      : a_(std::move(args)),
        standIn_(std::move(standIn)),
        lists_(deviceListsFor(a_, standIn_.get())) {}

  Result<OrderedJson> handle(const command& given) const {
    const command c = given;
    // Taken before the store check and the snapshot because pullPhone tests the store itself and
    // works on the live store instead of a snapshot.
    if (c.Action == "pullPhone") return pullPhone(c);
    if (a_.store == nullptr) return unavailable();
    const config::Config cfg = a_.store->Get();
    const std::string dir = receiveDirOf(cfg, a_.appData);
    return dispatch(c, cfg, dir);
  }

 private:
  Result<OrderedJson> dispatch(const command& c, const config::Config& cfg,
                               const std::string& dir) const {
    const std::string& act = c.Action;
    if (act == "snapshot") return desktopSnapshot(a_, lists_, cfg, dir);
    if (kDeviceActions.count(act) != 0) return deviceAction(c, cfg);
    if (kSettingsActions.count(act) != 0) {
      return a_.settingsActions ? a_.settingsActions(c, cfg) : unavailable();
    }
    if (kChoiceGone.count(act) != 0) return Fail(errChangedList);
    if (kDeliveryActions.count(act) != 0) {
      if (a_.desktop.sends == nullptr) return unavailable();
      return noneOr(a_.desktop.sends->deliveryAction(a_.ctx, c.ID, act));
    }
    if (act == "history" || act == "review" || act == "clear" || act == "copyHistoryText" ||
        act == "removeHistoryText") {
      return journalAction(c);
    }
    if (act == "clean") return clean();
    if (act == "resolve") return noneOr(registry().ResolveFailure(c.ID, c.Value, c.State));
    if (act == "control") {
      // An unknown state answers null and leaves the task registry untouched.
      if (kControlStates.count(c.State) == 0) return none();
      return noneOr(registry().Apply(c.IDs, c.State, c.Whole));
    }
    if (act == "exitStatus") {
      return OrderedJson(a_.desktop.sends != nullptr && a_.desktop.sends->exitStatus());
    }
    if (act == "quit") return quit(c);
    if (act == "token") return token(c, cfg);
    if (act == "shortcutCapture") {
      if (!a_.desktop.shortcutCapture) return Fail(errShortcutsUnavailable);
      return noneOr(a_.desktop.shortcutCapture(c.Flag));
    }
    if (act == "dropzone") {
      if (a_.showDropZone) a_.showDropZone();
      return none();
    }
    if (act == "open") {
      if (!a_.openReceiveDir) return unavailable();
      return noneOr(a_.openReceiveDir(a_.stagingRoot, dir));
    }
    if (act == "openConfig") return openConfig();
    if (act == "push" || act == "drop") return send(c);
    if (act == "pairURI") return OrderedJson(a_.pairLink ? a_.pairLink() : std::string());
    if (act == "pairInfo" || act == "pair") return pairImage(c, cfg);
    if (act == "refresh") return refresh(cfg);
    if (act == "addDevice" || act == "restoreDevice") {
      return noneOr(lists_.roster(cfg).add(*a_.store, c));
    }
    if (act == "cancelPhone") {
      // The lock keeps the pull owner alive for the length of the stop call. A missing owner or a
      // Version of 0 or less is still answered as a success, so cancelling when nothing can be
      // stopped is harmless to the page.
      if (auto phone = a_.desktop.phone.lock(); phone && c.Version > 0) phone->stop(c.Version);
      return none();
    }
    if (act == "defaultPull") {
      auto phone = a_.desktop.phone.lock();
      if (!phone) return unavailable();
      return noneOr(pullSetSource(*phone, *a_.store, lists_.provider(), c));
    }
    if (act == "resumeDraft" || act == "discardDraft") {
      if (a_.desktop.sends == nullptr) return unavailable();
      return noneOr(a_.desktop.sends->draftAction(a_.ctx, c.ID, act == "resumeDraft"));
    }
    if (act == "dismissReceived") return dismiss(c);
    // An action that no branch names ends here as a success with null, so a new action needs a set
    // entry or a branch above this line.
    return none();
  }

  Result<OrderedJson> pullPhone(const command& c) const {
    auto phone = a_.desktop.phone.lock();
    if (!phone || a_.store == nullptr) return unavailable();
    // Both paths yield a ticket number, which becomes the answer. "pick" and "multi" go through
    // the source choice first; other states start the pull directly.
    Result<int64_t> ticket =
        c.State == "pick" || c.State == "multi"
            ? pullSelectSource(a_.ctx, *phone, *a_.store, lists_.provider(), c)
            : phone->startOwned(a_.ctx, *a_.store, lists_.provider(), nullptr, c);
    if (!ticket) return Fail(ticket.error());
    return OrderedJson(*ticket);
  }

  Result<OrderedJson> deviceAction(const command& c, const config::Config& cfg) const {
    if (!a_.deviceActions) return unavailable();
    auto answer = a_.deviceActions(c, cfg);
    // Everything but a successful "limits" returns here. After "limits" the journal is pruned
    // under the newly saved values, and a pruning error replaces the answer without the handler
    // undoing the saved limits.
    if (!answer || c.Action != "limits") return answer;
    if (a_.history == nullptr || a_.desktop.cache == nullptr) return answer;
    if (auto st = a_.history->pruneAfterSave(*a_.store, *a_.desktop.cache); !st) {
      return Fail(st.error());
    }
    return answer;
  }

  const app::receiveInbox* inbox() const {
    // The ReceiveCards function decides whether there is an inbox. The pointer refers into a_, so
    // it is valid as long as the handler lives; DismissReceiveCards may still be empty and is
    // tested separately.
    return a_.desktop.received.ReceiveCards ? &a_.desktop.received : nullptr;
  }

  Result<OrderedJson> journalAction(const command& c) const {
    app::journal* j = a_.history;
    if (j == nullptr) return unavailable();
    if (c.Action == "history") return j->history();
    if (c.Action == "review") return j->review(inbox());
    if (c.Action == "clear") return noneOr(j->clearReviewed(c.Token, inbox()));
    // dispatch lets five actions in, so just the two text actions remain: "removeHistoryText"
    // passes true and "copyHistoryText" false.
    return noneOr(j->textAction(c.ID, c.Action == "removeHistoryText", a_.desktop.clipboard));
  }

  Result<OrderedJson> clean() const {
    if (a_.desktop.cache == nullptr) return unavailable();
    receiver::CleanupResult r = a_.desktop.cache->PruneStaging(0, 0, a_.clock->Now());
    if (!r) return Fail(r.status.error());
    OrderedJson o = OrderedJson::object();
    o["RemovedDirs"] = r.stats.RemovedDirs;
    o["FreedBytes"] = r.stats.FreedBytes;
    return o;
  }

  transfer::Registry& registry() const {
    // The fallback lets "control" and "resolve" work without a send flow.
    return a_.desktop.sends != nullptr ? a_.desktop.sends->taskRegistry()
                                       : transfer::DefaultRegistry();
  }

  Result<OrderedJson> quit(const command& c) const {
    if (!a_.exit || a_.desktop.sends == nullptr) return Fail(errExitUnavailable);
    if (!a_.go) return unavailable();
    // Both functions are tested before this call, so a command that cannot lead to an exit never
    // puts the sends into their exit preparation. A refusal here keeps the exit from starting.
    if (auto st = a_.desktop.sends->prepareExit(c.Flag); !st) return Fail(st.error());
    a_.go(a_.exit);
    return none();
  }

  Result<OrderedJson> token(const command& c, const config::Config& cfg) const {
    // The comparison with the page's view applies to State "connection"; other states get the
    // snapshot's token directly.
    if (c.State == "connection" &&
        (!versionMatches(c.Version, cfg.GroupGeneration) || c.Address != cfg.ServerURL)) {
      return Fail(errChangedServer);
    }
    return OrderedJson(cfg.Token);
  }

  Result<OrderedJson> openConfig() const {
    const std::string folder = a_.store->Path().parent_path().string();
    return noneOr(a_.openShell ? a_.openShell(folder) : platform::OpenShell(folder));
  }

  Result<OrderedJson> send(const command& c) const {
    // Read anew rather than taken from the handler's snapshot, so the gate judges the latest
    // settings. The same copy goes into the task, which therefore sends with exactly the
    // configuration that was checked, even if the store changes meanwhile.
    const config::Config net = a_.store->Network();
    if (!sendCurrent(c, net)) return Fail(errChangedList);
    if (!a_.go) return unavailable();
    if (c.Action == "push") {
      if (!a_.sendClipboard) return unavailable();
      // The function and the configuration are captured by value because the task can run after
      // this call has returned. Its status is dropped, since the reply no longer waits for it.
      a_.go([send = a_.sendClipboard, net] { (void)send("", net); });
      return none();
    }
    if (!a_.sendFiles) return unavailable();
    // Approval happens before the task starts, so a refused file list still reaches the page as
    // this command's error.
    if (auto approved = clipboard::ApproveFiles(c.Files); !approved) {
      return Fail(approved.error());
    }
    a_.go([send = a_.sendFiles, files = c.Files, net] { (void)send("", files, net); });
    return none();
  }

  Result<OrderedJson> pairImage(const command& c, const config::Config& cfg) const {
    if (c.Action == "pairInfo") {
      const config::Config net = a_.store->Network();
      // Two comparisons: the page against the snapshot, then the snapshot against a second read,
      // which catches a pairing change made since the command began.
      if (!versionMatches(c.Version, cfg.GroupGeneration) || !samePairing(cfg, net)) {
        return Fail(errChangedList);
      }
    }
    // The link is fetched once, so the text and the QR image in one answer describe the same link.
    const std::string link = a_.pairLink ? a_.pairLink() : std::string();
    auto png = config::EncodePNG(link, config::kDefaultQRSize);
    if (!png) return Fail(png.error());
    std::string image = Base64Encode(*png);
    if (c.Action == "pair") return OrderedJson(std::move(image));
    OrderedJson o = OrderedJson::object();
    o["uri"] = link;
    o["png"] = std::move(image);
    return o;
  }

  Result<OrderedJson> refresh(const config::Config& before) const {
    if (a_.refresh) a_.refresh();
    const config::Config after = a_.store->Get();
    // Comparing after the refresh callback catches a pairing change made while it ran.
    if (pairingMoved(before, after)) return Fail(errChangedList);
    const app::desktopRoster roster = lists_.roster(after);
    int64_t online = 0;
    for (const auto& d : roster.visible) {
      // A device found on the LAN counts unless its check is still running. With three visible
      // rows, one online, one LANFound and one LANFound with LANChecking, the answer is visible 3
      // and online 2.
      if (d.online || (d.LANFound && !d.LANChecking)) ++online;
    }
    OrderedJson o = OrderedJson::object();
    o["visible"] = roster.visible.size();
    o["online"] = online;
    return o;
  }

  Result<OrderedJson> dismiss(const command& c) const {
    const app::receiveInbox* in = inbox();
    if (in == nullptr || !in->DismissReceiveCards || c.ID.size() != kReceiveKeyBytes ||
        c.Value.size() != kReceiveRevisionBytes) {
      return Fail(errReceiveChanged);
    }
    for (const auto& card : in->ReceiveCards()) {
      // Key and revision must both match, so a card that has changed since the page drew it is
      // kept and the page is told to refresh. The inbox's own card is passed on, not one rebuilt
      // from the command.
      if (card.Key == c.ID && card.Revision == c.Value) {
        return noneOr(in->DismissReceiveCards({card}, true));
      }
    }
    return Fail(errReceiveChanged);
  }

  // Members are initialised in declaration order, so lists_ must stay last: it is computed from
  // the other two and may hold a raw pointer to the book that standIn_ owns.
  handlerArgs a_;
  std::shared_ptr<app::peerBook> standIn_;
  deviceLists lists_;
};

}  // namespace

deviceLists deviceListsFor(const handlerArgs& a, app::peerBook* standIn) {
  deviceLists lists;
  lists.store = a.store;
  lists.source = a.rosterSource;
  app::peerBook* flowBook = a.desktop.sends != nullptr ? a.desktop.sends->book : nullptr;
  lists.flowBook = flowBook != nullptr;
  // The send flow's book wins when present. The result owns neither book, so whoever keeps the
  // lists must keep the chosen book alive.
  lists.book = flowBook != nullptr ? flowBook : standIn;
  return lists;
}

handlerFn desktopHandler(handlerArgs args) {
  // Without the send flow's book an empty one that is never saved stands
  // in, following the settings like the real one.
  std::shared_ptr<app::peerBook> standIn;
  if (args.desktop.sends == nullptr || args.desktop.sends->book == nullptr) {
    const config::Config net = args.store != nullptr ? args.store->Network() : config::Config{};
    standIn = app::openPeerBook({}, net);
    if (args.store != nullptr) {
      args.store->OnChange([weak = std::weak_ptr<app::peerBook>(standIn)](config::Config cfg) {
        if (auto b = weak.lock()) b->changed(cfg);
      });
    }
  }
  // This has to run before the arguments are moved into the handler below, because it reads the
  // journal, folders and relay test from them.
  if (auto phone = args.desktop.phone.lock()) {
    phone->bindDesktop(args.appData.string(), args.stagingRoot.string(), args.history,
                       args.relayOnline);
    if (args.store != nullptr) {
      args.store->OnChange([weak = args.desktop.phone](config::Config cfg) {
        if (auto p = weak.lock()) p->changed(cfg);
      });
    }
  }
  // std::function needs a copyable target, and the shared pointer makes copies cheap and lets them
  // use one handler. It is const, so handling a command cannot reassign its members.
  auto h = std::make_shared<const actionHandler>(std::move(args), std::move(standIn));
  return [h](const command& c) { return h->handle(c); };
}

}  // namespace murvane::desktop
