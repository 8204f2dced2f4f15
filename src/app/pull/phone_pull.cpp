/*
 * Starts, tracks and cancels the pull of a device's clipboard to this PC. startOwned checks a
 * command against the current settings and device list, then takes mu_, checks the clipboard and
 * hands a task to its own thread under a new ticket. state_, cancel_, valid_ and hot_ are shared
 * under mu_; changed and stop use them to end a running task, and the destructor cancels and
 * joins. annotate marks devices recently recorded as not supporting the pull.
 */
#include "app/pull/phone_pull.h"

#include <fmt/format.h>

#include "app/errors.h"
#include "app/pull/pull_internal.h"
#include "app/pull/pull_messages.h"
#include "clipboard/win_clipboard.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/log.h"
#include "core/text.h"

namespace murvane::app {

namespace msg = pull_messages;

namespace {

Error text(const char* m) { return Error(m); }

// An unknown id gives a default route, so callers can test Conflict or Address without a lookup of
// their own.
config::Route routeOf(const config::Config& c, const std::string& id) {
  auto it = c.Routes.find(id);
  return it == c.Routes.end() ? config::Route{} : it->second;
}

bool hasLANAddress(const protocol::DeviceInfo& d) { return d.lan_addrs && !d.lan_addrs->empty(); }

// A device listed in the desktop's list other than the source and this PC.
bool otherListed(const protocol::DeviceInfo& d, const std::string& source,
                 const config::Config& cfg) {
  return !d.device_id.empty() && d.device_id != source && d.device_id != cfg.DeviceID &&
         !cfg.Hidden(d.device_id) && !config::WindowsRemoved(cfg, d.device_id);
}

}  // namespace

// Each function holds its own shared pointer, so the clipboard object lives as long as any copy of
// the writer. The writes carry the sequence number read earlier, which lets them refuse once the
// clipboard has moved on.
pullWriter writerOf(std::shared_ptr<clipboard::WinClipboard> clip) {
  pullWriter w;
  w.sequence = [clip] { return clip->Sequence(); };
  w.writeText = [clip](std::string_view t, uint32_t seq) {
    return clip->WriteTextIfCurrent(t, seq);
  };
  w.writeImage = [clip](std::span<const uint8_t> png, uint32_t seq) {
    return clip->WriteImageIfCurrent(png, seq);
  };
  w.writeFiles = [clip](const std::vector<std::string>& paths, uint32_t seq) {
    return clip->WriteFilesIfCurrent(paths, seq);
  };
  return w;
}

phoneclip::TracePtr newPullTrace(const std::string& target) {
  return phoneclip::NewTrace(UnixNanos(SystemClock().Now()), target,
                             [](const std::string& line) { LogLine(line); });
}

// puller_ reads deps_.network because deps has been moved from; deps_ therefore has to be declared
// ahead of puller_.
desktopPhonePull::desktopPhonePull(phonePullDeps deps)
    : deps_(std::move(deps)), puller_(deps_.network) {}

// Replaces the fields without a lock, so it has to run before a task or another thread uses deps_.
void desktopPhonePull::bindDesktop(std::string root, std::string cache, journal* history,
                                   std::function<bool()> serverOnline) {
  deps_.root = std::move(root);
  deps_.cache = std::move(cache);
  deps_.history = history;
  deps_.serverOnline = std::move(serverOnline);
}

// mu_ is released before join, because a task that needs mu_ to finish would otherwise never end.
desktopPhonePull::~desktopPhonePull() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) {
      cancel_();
    }
  }
  join();
}

Clock& desktopPhonePull::clock() const {
  return deps_.clock != nullptr ? *deps_.clock : SystemClock();
}

// The threads are swapped out first, so tasksMu_ is not held during the wait.
void desktopPhonePull::join() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    t.join();
  }
}

// While a shortcut owns the pull, callers see the state saved before it, not its progress.
phonePullStatus desktopPhonePull::status() {
  std::lock_guard lock(mu_);
  return hot_ != nullptr ? hot_->previous : state_;
}

// startOwned calls this with mu_ held, so the lock order is mu_ and then tasksMu_; code holding
// tasksMu_ must not go on to take mu_.
void desktopPhonePull::startTask(std::function<void()> body) {
  std::lock_guard tasksLock(tasksMu_);
  tasks_.emplace_back(std::move(body));
}

// Finds the one device the caller named, or nothing when the id is malformed, hidden, removed,
// listed twice or on a platform that cannot be a source.
std::optional<protocol::DeviceInfo> desktopPhonePull::explicitPhone(
    const std::vector<protocol::DeviceInfo>& devices, const std::string& id,
    const config::Config& cfg) {
  if (id.empty() || id.size() > 160 || id.find('\0') != std::string::npos || TrimSpace(id) != id ||
      id == cfg.DeviceID || cfg.Hidden(id) || config::WindowsRemoved(cfg, id)) {
    return std::nullopt;
  }
  std::optional<protocol::DeviceInfo> found;
  for (const auto& d : devices) {
    if (d.device_id != id) {
      continue;
    }
    if (found) {
      return std::nullopt;  // listed twice: neither is the source
    }
    found = d;
  }
  if (!found) {
    return std::nullopt;
  }
  std::string platform = ToLower(found->platform);
  // A desktop source is pulled over the LAN whatever its online flag says; an Android one is
  // limited to the LAN only if it is offline or already marked so.
  if (platform == "windows" || platform == "macos") {
    found->LANOnly = true;
  } else if (platform == "android") {
    found->LANOnly = found->LANOnly || !found->online;
  } else {
    return std::nullopt;
  }
  return found;
}

// Steps 1 to 13 work on copies without mu_; the rest runs under it, so the checks on shared state
// and the start form one step. A failure before step 19 changes no shared state.
Result<int64_t> desktopPhonePull::startOwned(const Context& ctx, config::Store& store,
                                             const deviceProvider& devices,
                                             const pullShortcut* shortcut, const command& cmd) {
  // 1. The trace; a start that does not reach the task says so.
  phoneclip::TracePtr trace = newPullTrace(cmd.ID);
  bool started = false;
  // Holds references, so its destructor sees the value started has at return, and each early
  // return below records the rejection without code of its own.
  struct rejectOnReturn {
    const phoneclip::TracePtr& t;
    const bool& started;
    ~rejectOnReturn() {
      if (!started) {
        phoneclip::Step(t, "selection", "rejected", MonoTime{}, true);
      }
    }
  } reject{trace, started};

  // 2.-3. The network view, and the window's view of it.
  const config::Config cfg = store.Network();
  const std::string& id = cmd.ID;
  // The sign is tested before the cast, since -1 would turn into the largest uint64_t value. Any
  // difference between what the page showed and the settings now ends the start here.
  if (cmd.Version < 0 || static_cast<uint64_t>(cmd.Version) != cfg.GroupGeneration ||
      cmd.PeerVersion != config::WindowsPeerVersion(cfg, id) || cfg.Hidden(id) ||
      config::WindowsRemoved(cfg, id) || id == cfg.DeviceID || cmd.Value != cfg.ServerURL) {
    return Fail(text(msg::kPairingChanged));
  }
  // 4. The shortcut's recorded view.
  if (shortcut != nullptr && cmd.State != "chosen") {
    // A shortcut acts on the settings recorded with it, so a changed route, permission or
    // Disconnect value since then refuses the start. A chosen source skips this and is checked in
    // step 16.
    const config::Config& rec = shortcut->auth;
    if (!config::SameRoutePeer(cfg, rec, id) ||
        config::Allowed(cfg, id) != config::Allowed(rec, id) || cfg.Disconnect != rec.Disconnect) {
      return Fail(errSendChanged);
    }
  }
  // 5.-6. The list, and "sole".
  std::vector<protocol::DeviceInfo> listed =
      devices ? devices() : std::vector<protocol::DeviceInfo>{};
  // "sole" claims there was nothing to choose from: no default source, the same list version, and
  // no other listed device.
  if (cmd.State == "sole") {
    bool other = false;
    for (const auto& d : listed) {
      other = other || otherListed(d, id, cfg);
    }
    if (!cfg.DefaultPullID.empty() || cfg.WindowsListVersion != cmd.ListVersion || other) {
      return Fail(errSendChanged);
    }
  }
  // 7.-8. The source, and "default".
  auto found = explicitPhone(listed, id, cfg);
  if (!found || routeOf(cfg, id).Conflict != 0) {
    return Fail(text(msg::kSourceUnavailable));
  }
  protocol::DeviceInfo source = *found;
  if (cmd.State == "default" && cfg.DefaultPullID != id) {
    return Fail(errSendChanged);
  }
  // 9. The default source's pinned fingerprint stands in for a missing one.
  if (cfg.DefaultPullID == id && source.lan_cert_fp.empty() && !source.online) {
    source.lan_cert_fp = cfg.PullFingerprint;
  }
  // 10. The source-blocking rules.
  if (std::string reason = sourceBlocked(cfg, source); !reason.empty()) {
    return Fail(Error(reason));
  }
  // 11.-12. LAN only, and then the LAN must be allowed.
  if (!source.LANOnly) {
    // Without the Flag the pull is LAN only. With it, it becomes LAN only if serverOnline is set
    // and returns false; an unset serverOnline leaves the server path open.
    source.LANOnly = cmd.Flag ? (deps_.serverOnline && !deps_.serverOnline()) : true;
  }
  if (source.LANOnly && shortcut == nullptr && (config::Allowed(cfg, id) & 1) == 0) {
    return Fail(text(msg::kNeedLAN));
  }
  // 13. A desktop source needs an address when there is no discovery.
  if (!deps_.discover && !EqualFoldAscii(source.platform, "android") && !hasLANAddress(source) &&
      routeOf(cfg, id).Address.empty()) {
    return Fail(text(msg::kNoLANAddress));
  }

  // 14. From here on under mu.
  std::unique_lock lock(mu_);
  // 15.
  if (shortcut != hot_) {
    return Fail(text(msg::kShortcutBusy));
  }
  // 16. A source the window picked from an offered choice.
  bool relayOnly = false;
  if (cmd.State == "chosen") {
    const auto& choice = state_.Choice;
    // Filled in before samePullPeer compares the two, so a fingerprint missing from the fresh list
    // does not by itself look like a different device.
    if (choice && source.lan_cert_fp.empty()) {
      source.lan_cert_fp = choice->peer.lan_cert_fp;
    }
    // For a chosen source ListVersion carries the ticket that offered the choice: an answer to
    // ticket 4 is refused once state_.ID is 5.
    if (!choice || static_cast<int64_t>(cmd.ListVersion) != state_.ID || !choice->valid(cfg) ||
        choice->ID != id || !samePullPeer(choice->peer, source)) {
      return Fail(errSendChanged);
    }
    if (choice->RelayOnly) {
      // A relay-only choice does not fall back to the LAN; if the server path has gone since the
      // offer, the start fails.
      if (!cmd.Flag || source.LANOnly || !source.online || (config::Allowed(cfg, id) & 4) == 0) {
        return Fail(text(msg::kRelayChoiceGone));
      }
      relayOnly = true;
    }
  }
  // 17.
  if (!ctx.Alive() || !deps_.writer.sequence) {
    return Fail(text(msg::kNoSession));
  }
  if (cancel_) {
    return Fail(text(msg::kBusy));
  }
  // 18. The clipboard must not have changed since the choice or the key.
  const uint32_t seq = deps_.writer.sequence();
  // revision_ is the sequence of the start that led to the choice, so a copy the user made in the
  // meantime is not overwritten.
  if ((cmd.State == "chosen" && seq != revision_) ||
      (shortcut != nullptr && seq != shortcut->revision)) {
    return Fail(clipboard::ErrClipboardChanged);
  }
  // 19. Start.
  // Named copies, not a structured binding: older compilers cannot capture
  // a binding in a lambda.
  auto cancellable = WithCancel(ctx);
  auto taskCtx = cancellable.first;
  auto taskCancel = cancellable.second;
  const int64_t ticket = ++nextTicket_;
  // Clears the old state, including an offered choice; source and relayOnly already hold what was
  // needed from it.
  state_ = phonePullStatus{};
  state_.ID = ticket;
  trace_ = trace;
  revision_ = seq;
  cancel_ = [taskCancel] { taskCancel(); };
  windowsLANCache* lanCache = deps_.lan;
  // Called later by changed, after cmd is gone, so the id, the state and the starting
  // configuration are captured by value.
  valid_ = [start = cfg, id, state = cmd.State, lanCache](const config::Config& given) {
    config::Config v = config::NetworkConfig(given);
    if (lanCache != nullptr && lanCache->conflicted(v, id)) {
      return false;
    }
    if (state == "default" && v.DefaultPullID != id) {
      return false;
    }
    // The mask 5 compares permission bits 1 and 4 alone: going from 7 to 5 keeps the task, going
    // from 5 to 4 ends it.
    return config::SameRoutePeer(v, start, id) && v.ServerURL == start.ServerURL &&
           v.Disconnect == start.Disconnect && routeOf(v, id).Conflict == 0 &&
           (config::Allowed(v, id) & 5) == (config::Allowed(start, id) & 5);
  };
  taskArgs args;
  args.cfg = cfg;
  args.trace = trace;
  args.source = source;
  args.relayOnly = relayOnly;
  args.ctx = taskCtx;
  args.cancel = taskCancel;
  args.ticket = ticket;
  // store and shortcut are passed as pointers, so both must outlive the task.
  args.store = &store;
  args.devices = devices;
  args.shortcut = shortcut;
  args.revision = seq;
  args.cmd = cmd;
  started = true;
  // mu_ is still held, so a task that locks it waits until this function returns. The lambda is
  // mutable because a is moved out of it.
  startTask([this, a = std::move(args)]() mutable { runTask(std::move(a)); });
  return ticket;
}

// Needs mu_ held, as it reads hot_ and state_.
void desktopPhonePull::signalShortcut() {
  if (hot_ != nullptr) {
    hot_->deliver(state_);
  }
}

// A task's shortcut that has ended (hot_ cleared) hears nothing.
void desktopPhonePull::deliverLocked(const pullShortcut* shortcut) {
  if (shortcut != nullptr && shortcut == hot_) {
    signalShortcut();
  }
}

void desktopPhonePull::changed(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  // An offered choice is checked on its own, because it can be waiting when no task is running.
  if (state_.Choice && !state_.Choice->valid(cfg)) {
    state_.Choice.reset();
    state_.Message = msg::kSessionChanged;
  }
  if (cancel_ && valid_ && !valid_(cfg)) {
    cancel_();
    // Clearing cancel_ also lifts the busy check in startOwned, so a new pull need not wait for
    // the cancelled thread to end.
    cancel_ = nullptr;
    valid_ = nullptr;
    state_.Message = msg::kSessionChanged;
    phoneclip::Step(trace_, "session", "revoked", MonoTime{}, true);
    signalShortcut();
  }
}

// Ticket 0 means whatever is current, but leaves a shortcut's pull alone. Any other ticket must
// equal state_.ID, so a late stop for ticket 3 does not touch ticket 4.
void desktopPhonePull::stop(int64_t ticket) {
  std::lock_guard lock(mu_);
  if (hot_ != nullptr && ticket == 0) {
    return;
  }
  const bool mine = ticket == 0 || ticket == state_.ID;
  if (state_.Choice && mine) {
    state_.Choice.reset();
    state_.Message = msg::kCancelled;
  }
  if (cancel_ && mine) {
    // Traced and cancelled under mu_, then the shortcut is told last, so the state it receives
    // already carries the cancel message.
    phoneclip::Step(trace_, "session", "cancelled", MonoTime{}, true);
    cancel_();
    cancel_ = nullptr;
    valid_ = nullptr;
    state_.Message = msg::kCancelled;
    signalShortcut();
  }
}

// Takes no lock itself; annotate uses unsupported_ under mu_, so the caller has to hold it.
// Marking a device again replaces its entry and restarts the 60 seconds.
void desktopPhonePull::markUnsupported(const config::Config& cfg, const protocol::DeviceInfo& d) {
  pullCapability mark = pullCapabilityKey(cfg, d);
  mark.until = clock().Now() + std::chrono::seconds(60);
  unsupported_[d.device_id] = mark;
}

// Rows are matched by position, so they must have been built from desktopPeers with the same
// devices and cfg; otherwise the mark lands on another device.
void desktopPhonePull::annotate(const std::vector<protocol::DeviceInfo>& devices,
                                nlohmann::ordered_json& rows, const config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (unsupported_.empty()) {
    return;
  }
  auto listed = desktopPeers(devices, cfg);
  const WallTime now = clock().Now();
  for (size_t i = 0; i < listed.size(); ++i) {
    auto it = unsupported_.find(listed[i].device_id);
    if (it == unsupported_.end()) {
      continue;
    }
    // The key is compared as well as the time, so a device whose key has changed loses its mark
    // before the 60 seconds are up.
    if (it->second.until > now && it->second.sameKey(pullCapabilityKey(cfg, listed[i]))) {
      if (i < rows.size()) {
        rows[i]["pullUnsupported"] = true;
      }
    } else {
      unsupported_.erase(it);
    }
  }
}

}  // namespace murvane::app
