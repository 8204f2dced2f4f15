// The source choice of the pull owner: which devices may be pulled from
// (sourceBlocked), the LAN refresh of a source just before its pull
// (refreshSource), the native source picker and how its selection ends
// (selectOwned, chooseSource, endSelection), the endings of a pull whose
// source the LAN did not reach (offerPullRelay, unreachable), and the
// remembered default source (setSource).
//
// Locks: mu is taken only for short checks and status changes. The picker,
// discovery, the device list and the store run without it, and the
// no-online notice is shown after it is released.
#include <map>
#include <memory>
#include <mutex>

#include "app/errors.h"
#include "app/peers/desktop_peers.h"
#include "app/peers/peer_book.h"
#include "app/pull/phone_pull.h"
#include "app/pull/pull_messages.h"
#include "app/send/target_selection.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/deferred.h"
#include "core/text.h"

namespace murvane::app {

namespace msg = pull_messages;

namespace {

// Taken off the deadline given to refreshSource: with 1000 ms left, discovery may use 680 ms and
// the rest is kept for the probe.
constexpr Duration kDiscoveryMargin = std::chrono::milliseconds(320);
constexpr Duration kNobodyDiscovery = std::chrono::seconds(1);

// The result points into c.Routes, so it is valid only while c lives and the entry stays in it.
// Null means there is no route for the id.
const config::Route* routeOf(const config::Config& c, const std::string& id) {
  auto it = c.Routes.find(id);
  return it == c.Routes.end() ? nullptr : &it->second;
}

// A device without a route and a route without a conflict both give 0.
int64_t routeConflict(const config::Config& c, const std::string& id) {
  const config::Route* r = routeOf(c, id);
  return r == nullptr ? 0 : r->Conflict;
}

std::string routeAddress(const config::Config& c, const std::string& id) {
  const config::Route* r = routeOf(c, id);
  return r == nullptr ? std::string() : r->Address;
}

bool hasLANAddress(const protocol::DeviceInfo& d) { return d.lan_addrs && !d.lan_addrs->empty(); }

// A device the choice may offer at all: a real id that is not this PC's,
// neither hidden nor removed.
bool offerableID(const std::string& id, const config::Config& cfg) {
  // setSource applies this to the command's id too, also when the default is being cleared.
  return !id.empty() && id != cfg.DeviceID && !cfg.Hidden(id) && !config::WindowsRemoved(cfg, id);
}

bool offerable(const protocol::DeviceInfo& d, const config::Config& cfg) {
  return offerableID(d.device_id, cfg);
}

bool reachable(const protocol::DeviceInfo& d) { return d.online || d.LANFound; }

std::string rowLabel(const protocol::DeviceInfo& d) {
  // A name that merely repeats the id counts as no name, so a device with id "D" and name "D" is
  // shown as unnamed followed by "D", not as "D" twice.
  const std::string name =
      d.name.empty() || d.name == d.device_id ? std::string(msg::kUnnamedDevice) : d.name;
  return name + msg::kLabelSeparator + d.device_id;
}

bool sameSession(const config::Config& a, const config::Config& b) {
  // Compares only these three fields. Other settings may differ and still pass; chooseSource
  // checks those separately after the pick.
  return a.GroupGeneration == b.GroupGeneration && a.Token == b.Token && a.DeviceID == b.DeviceID;
}

std::vector<protocol::DeviceInfo> listOf(const deviceProvider& devices) {
  // Calling an empty std::function would throw, so a missing provider reads as an empty list.
  return devices ? devices() : std::vector<protocol::DeviceInfo>{};
}

}  // namespace

// Returns the first reason that applies, or an empty string when d may be pulled from, so the
// order of the checks decides which message the user sees. It locks mu_ near the end and must be
// called without it.
std::string desktopPhonePull::sourceBlocked(const config::Config& cfg,
                                            const protocol::DeviceInfo& d) {
  const std::string& id = d.device_id;
  // 1.-2. Conflicts.
  if (deps_.lan != nullptr && deps_.lan->conflicted(cfg, id)) {
    return msg::kBlockedAddressConflict;
  }
  if (routeConflict(cfg, id) != 0) {
    return msg::kBlockedRouteConflict;
  }
  // 3.-6. The platform and the channels it needs.
  if (d.platform.empty()) {
    return msg::kBlockedNoPlatform;
  }
  const std::string platform = ToLower(d.platform);
  const int allowed = config::Allowed(cfg, id);
  // Bit 1 of the allowed mask is the LAN and bit 4 the relay. A phone with mask 5 passes even when
  // offline because the LAN bit is enough; with mask 4 it must be online and not LAN-only.
  const bool lan = (allowed & 1) != 0;
  if (platform == "android") {
    // A missing serverOnline callback counts as up here, whereas offerPullRelay takes it as a no.
    const bool relayUp = !deps_.serverOnline || deps_.serverOnline();
    const bool byRelay = (allowed & 4) != 0 && d.online && !d.LANOnly && relayUp;
    if (!lan && !byRelay) {
      return msg::kBlockedPhoneChannel;
    }
  } else if (platform == "windows" || platform == "macos") {
    if (!lan) {
      return msg::kBlockedDesktopLAN;
    }
  } else {
    return msg::kBlockedUnknownPlatform;
  }
  // 7. The certificate.
  if (!pullPinMatches(cfg, d)) {
    return msg::kBlockedPinChanged;
  }
  // 8. A fresh "cannot serve pulls" under the same key. A stale mark stays
  // in the map: the snapshot's annotation removes it.
  std::lock_guard lock(mu_);
  auto it = unsupported_.find(id);
  // The mark blocks only until its time runs out and only while the capability key is the same; a
  // changed key lets the device be tried again at once.
  if (it != unsupported_.end() && it->second.until > clock().Now() &&
      it->second.sameKey(pullCapabilityKey(cfg, d))) {
    return msg::kBlockedUnsupported;
  }
  return "";
}

Result<protocol::DeviceInfo> desktopPhonePull::refreshSource(const Context& ctx, MonoTime deadline,
                                                             const config::Config& cfg,
                                                             const protocol::DeviceInfo& d) {
  const std::string& id = d.device_id;
  // 1. Nothing to refresh.
  if ((config::Allowed(cfg, id) & 1) == 0 || !routeAddress(cfg, id).empty() || !deps_.discover ||
      (d.LANFound && hasLANAddress(d))) {
    return d;
  }
  // 2.-3. Discovery, ending in time for the probe; else the cache.
  std::vector<protocol::DeviceInfo> found;
  {
    auto bounded = WithDeadline(ctx, deadline - kDiscoveryMargin);
    Deferred release([&] { bounded.second(); });
    found = deps_.discover(bounded.first, cfg);
  }
  // The cache is used only when discovery found no device at all. A result that lists others but
  // not this id is kept, and the source then goes on with what d already held.
  if (found.empty() && deps_.lan != nullptr && ctx.Alive()) {
    found = deps_.lan->snapshot();
  }
  // 4. The one record under the id must agree with what is known.
  protocol::DeviceInfo refreshed = d;
  bool seen = false;
  for (const auto& f : found) {
    if (f.device_id != id) {
      continue;
    }
    // Two records under one id are refused even if they agree, as is one without a fingerprint. A
    // fingerprint d lacks or a platform f leaves out is no contradiction, but a value that differs
    // from d's is.
    if (seen || f.lan_cert_fp.empty() || !pullPinMatches(cfg, f) ||
        (!d.lan_cert_fp.empty() && !EqualFoldAscii(f.lan_cert_fp, d.lan_cert_fp)) ||
        (!f.platform.empty() && !EqualFoldAscii(f.platform, d.platform))) {
      return Fail(errSendChanged);
    }
    seen = true;
    refreshed.lan_cert_fp = f.lan_cert_fp;
    refreshed.lan_addrs = f.lan_addrs;
    refreshed.LANFound = true;
  }
  // 5.-6.
  if (deps_.lan != nullptr && deps_.lan->conflicted(cfg, id)) {
    return Fail(errSendChanged);
  }
  // Judges the refreshed record, not d, because the new fingerprint feeds the pin check and the
  // capability key.
  if (std::string reason = sourceBlocked(cfg, refreshed); !reason.empty()) {
    return Fail(Error(reason));
  }
  // 7.
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  return refreshed;
}

// Returns a ticket at once and leaves the picker to a task. The outcome reaches the caller later
// through the status under that ticket, which endSelection writes.
Result<int64_t> desktopPhonePull::selectOwned(const Context& ctx, config::Store& store,
                                              const deviceProvider& devices,
                                              const pullShortcut* shortcut, const command& cmd) {
  // 1.-2. The window's view of the settings.
  const config::Config cfg = store.Network();
  // The sign is tested before the cast, since a negative version would turn into a huge unsigned
  // one. "multi" is refused as soon as a default source is stored.
  if (cmd.Version < 0 || static_cast<uint64_t>(cmd.Version) != cfg.GroupGeneration ||
      cmd.Value != cfg.ServerURL || cmd.ListVersion != cfg.WindowsListVersion ||
      (cmd.State == "multi" && !cfg.DefaultPullID.empty())) {
    return Fail(errSendChanged);
  }
  // 3.-4. Under mu: the record is free, then it is this selection's.
  std::lock_guard lock(mu_);
  // shortcut must equal hot_: the window passes null, which fits only while no key owns the
  // record, and the key passes its own pullShortcut. A set cancel_ means an earlier pull or
  // selection has not ended yet.
  if (shortcut != hot_ || !ctx.Alive() || cancel_ || !deps_.pick || !deps_.writer.sequence) {
    return Fail(Error(msg::kPickerUnavailable));
  }
  auto cancellable = WithCancel(ctx);
  auto taskCtx = cancellable.first;
  auto taskCancel = cancellable.second;
  const int64_t ticket = ++nextTicket_;
  state_ = phonePullStatus{};
  state_.ID = ticket;
  cancel_ = [taskCancel] { taskCancel(); };
  trace_ = newPullTrace("");
  phoneclip::Step(trace_, "picker", "start", MonoTime{}, false);
  // Read before the picker opens, so a copy the user makes while choosing is newer than this
  // counter.
  revision_ = deps_.writer.sequence();
  valid_ = selectionPredicate(cfg);
  // 5.
  const bool forced = cmd.State == "pick";
  // The task outlives this call. It copies the provider and the settings but keeps only a pointer
  // to the store, which must live until the task ends. chooseSource cannot be called directly
  // here, as it takes mu_ again.
  config::Store* s = &store;
  startTask([this, taskCtx, ticket, s, devices, forced, cfg] {
    chooseSource(taskCtx, ticket, *s, devices, forced, "", cfg);
  });
  return ticket;
}

// Runs in a task without mu_. forced opens the picker even when nobody is reachable; excluded
// names a source that just failed, which is still listed but counts as offline.
void desktopPhonePull::chooseSource(const Context& ctx, int64_t ticket, config::Store& store,
                                    const deviceProvider& devices, bool forced,
                                    const std::string& excluded, const config::Config& cfg) {
  // 1. The list, numbered by the peer book when there is one.
  const std::vector<protocol::DeviceInfo> listed = listOf(devices);
  std::map<std::string, int> numbers;
  if (deps_.book != nullptr) {
    for (const auto& n : deps_.book->list(listed, cfg).first) {
      numbers[n.device_id] = n.Number;
    }
  }
  // 2. The rows.
  auto guard = std::make_shared<pickerGuard>(pickerGuard{&store, cfg});
  std::vector<pickerRow> rows;
  bool anyOnline = false;
  for (const auto& d : listed) {
    if (!offerable(d, cfg)) {
      continue;
    }
    pickerRow row;
    row.ID = d.device_id;
    row.Label = rowLabel(d);
    row.Platform = d.platform;
    // A blocked device keeps its row, disabled and with the reason, instead of vanishing from the
    // list.
    row.reason = sourceBlocked(cfg, d);
    row.pin = d.lan_cert_fp;
    row.source = true;
    row.ctx = ctx;
    if (deps_.book != nullptr) {
      auto it = numbers.find(d.device_id);
      row.Number = it == numbers.end() ? 0 : it->second;
    } else {
      // Counted before the push, so the offered rows are numbered 1, 2, 3 without gaps for skipped
      // devices. With a peer book, an id it does not know gets 0.
      row.Number = static_cast<int>(rows.size()) + 1;
    }
    row.Online = d.device_id != excluded && reachable(d);
    row.guard = guard;
    row.disabled = !row.reason.empty();
    anyOnline = anyOnline || row.Online;
    rows.push_back(std::move(row));
  }
  // 3.
  if (rows.empty()) {
    endSelection(ctx, ticket, nullptr, msg::kNoOtherDevices, false);
    return;
  }
  // 4. The picker.
  if (forced || anyOnline) {
    // The settings may have moved on while the rows were built; a picker for an earlier session is
    // not opened.
    if (!ctx.Alive() || !sameSession(store.Network(), cfg)) {
      endSelection(ctx, ticket, nullptr, errSendChanged.message(), false);
      return;
    }
    auto [id, remember] = deps_.pick(msg::kPickTitle, rows, true);
    if (id.empty() || !ctx.Alive()) {
      endSelection(ctx, ticket, nullptr, msg::kCancelled, false);
      return;
    }
    const config::Config now = store.Network();
    // The dialog may have been open for long, so the chosen device is looked up twice: as it was
    // when the rows were made, and as it is listed now under the current settings.
    auto first = explicitPhone(listed, id, cfg);
    auto fresh = explicitPhone(listOf(devices), id, now);
    // A fresh record without a fingerprint takes over the earlier one, so a missing value does not
    // count as a change while a different one still does.
    if (first && fresh && fresh->lan_cert_fp.empty()) {
      fresh->lan_cert_fp = first->lan_cert_fp;
    }
    // The allowed channels must be equal, not merely sufficient: a mask of 5 when the picker
    // opened and 4 now rejects the choice even if the relay alone would do.
    const bool stands =
        first && fresh && guard->valid(now, id) &&
        EqualFoldAscii(first->platform, fresh->platform) &&
        (first->lan_cert_fp.empty() || EqualFoldAscii(first->lan_cert_fp, fresh->lan_cert_fp)) &&
        config::Allowed(cfg, id) == config::Allowed(now, id) &&
        sourceBlocked(cfg, *first).empty() && sourceBlocked(now, *fresh).empty();
    if (!stands) {
      endSelection(ctx, ticket, nullptr, msg::kChoiceChanged, false);
      return;
    }
    if (remember) {
      command set;
      set.Action = "defaultPull";
      set.Flag = true;
      set.ID = id;
      // Built from cfg, not from now, so setSource refuses the change if the settings moved while
      // the picker was open.
      set.Version = static_cast<int64_t>(cfg.GroupGeneration);
      set.PeerVersion = config::WindowsPeerVersion(cfg, id);
      set.Value = cfg.DefaultPullID;
      // The provider offers just this record, so the stored fingerprint is the one checked above,
      // including one carried over from the earlier record.
      const protocol::DeviceInfo only = *fresh;
      if (auto st = setSource(
              store, [only] { return std::vector<protocol::DeviceInfo>{only}; }, set);
          !st) {
        endSelection(ctx, ticket, nullptr, st.error().message(), false);
        return;
      }
    }
    endSelection(ctx, ticket, std::make_shared<pullChoice>(makePullChoice(cfg, *fresh, false)), "",
                 false);
    return;
  }
  // 5. Nobody online: one short discovery may find somebody.
  if (excluded.empty() && deps_.discover) {
    {
      auto bounded = WithTimeout(ctx, kNobodyDiscovery);
      Deferred release([&] { bounded.second(); });
      (void)deps_.discover(bounded.first, cfg);
    }
    if (!ctx.Alive()) {
      return;
    }
    for (const auto& d : listOf(devices)) {
      if (offerable(d, cfg) && reachable(d)) {
        chooseSource(ctx, ticket, store, devices, true, "", cfg);
        return;
      }
    }
  }
  endSelection(ctx, ticket, nullptr, nobodyOnline(cfg), true);
}

std::string desktopPhonePull::nobodyOnline(const config::Config& cfg) const {
  // "No one online" is stated only when it can be known: no server is configured, or the relay
  // session is up. A configured server without a serverOnline callback gives "presence unknown".
  if (cfg.ServerURL.empty() || (deps_.serverOnline && deps_.serverOnline())) {
    return msg::kNoOnline;
  }
  return msg::kPresenceUnknown;
}

void desktopPhonePull::endSelection(const Context& ctx, int64_t ticket,
                                    std::shared_ptr<pullChoice> choice, const std::string& message,
                                    bool ended) {
  bool notice = false;
  {
    std::lock_guard lock(mu_);
    // The first ending wins. A stopped context, a newer ticket or an empty cancel_ means the
    // record has moved on, and this result is dropped.
    if (!ctx.Alive() || ticket != state_.ID || !cancel_) {
      return;
    }
    // 1.-3.
    cancel_();
    cancel_ = nullptr;
    valid_ = nullptr;
    // Only the "no online" message becomes a notice, and only if a callback is set. The status is
    // then marked silent so that the same news is not shown twice.
    notice = ended && message == msg::kNoOnline && deps_.noOnline;
    phonePullStatus s;
    s.ID = ticket;
    s.Message = message;
    s.Choice = choice;
    s.Silent = notice;
    state_ = std::move(s);
    // 4.-5.
    if (!choice) {
      phoneclip::Step(trace_, "selection", "ended", MonoTime{}, true);
    } else if (choice->RelayOnly) {
      phoneclip::Step(trace_, "relay", "consent_required", MonoTime{}, false);
    } else {
      phoneclip::Step(trace_, "picker", "selected", MonoTime{}, false);
    }
    // Comes after state_ is replaced and still under mu_, so the key is woken for the finished
    // status.
    signalShortcut();
  }
  // 6.
  if (notice) {
    deps_.noOnline();
  }
}

// True means the selection ended with a relay-only choice. False means nothing was changed and the
// caller must find another ending.
bool desktopPhonePull::offerPullRelay(const Context& ctx, int64_t ticket, config::Store& store,
                                      const deviceProvider& devices, const config::Config& cfg,
                                      const protocol::DeviceInfo& d) {
  // 1. Only an online phone allowed the relay while the session is up.
  if (!EqualFoldAscii(d.platform, "android") || !d.online ||
      (config::Allowed(cfg, d.device_id) & 4) == 0 || !deps_.serverOnline ||
      !deps_.serverOnline()) {
    return false;
  }
  // 2.-3. The offer, while the phone is still listed as it was.
  auto choice = std::make_shared<pullChoice>(makePullChoice(cfg, d, true));
  const config::Config now = store.Network();
  auto fresh = explicitPhone(listOf(devices), d.device_id, now);
  // The phone must still be listed as the same peer and the choice must hold under the settings
  // read just now; otherwise no offer is made.
  if (!fresh || fresh->LANOnly || !samePullPeer(*fresh, d) || !choice->valid(now)) {
    return false;
  }
  endSelection(ctx, ticket, choice, "", false);
  return true;
}

// True means the ending is taken care of, also when a newer ticket has taken over. False leaves
// the record as it was, for the caller to end.
bool desktopPhonePull::unreachable(const Context& ctx, int64_t ticket, config::Store& store,
                                   const deviceProvider& devices, bool isDefault,
                                   const config::Config& cfg, const protocol::DeviceInfo& d) {
  const std::string& id = d.device_id;
  // 1.
  if (d.online || !deps_.pick || !config::SameRoutePeer(store.Network(), cfg, id)) {
    return false;
  }
  // 2. The first other reachable device decides.
  for (const auto& listed : listOf(devices)) {
    if (listed.device_id == id) {
      // The list may be newer than d: if the source has come online meanwhile, its failure is not
      // treated as absence.
      if (listed.online) {
        return false;
      }
      continue;
    }
    if (!offerable(listed, cfg) || !reachable(listed)) {
      continue;
    }
    // Only a source that is still the stored default gives way to another device. For any other
    // source the caller reports the failure.
    if (!isDefault || store.Network().DefaultPullID != id) {
      return false;
    }
    {
      std::lock_guard lock(mu_);
      if (ticket != state_.ID || !cancel_ || !ctx.Alive()) {
        return true;
      }
      // From here the record belongs to a selection and no longer to a pull from id, so its
      // validity rule is swapped under the same lock that confirmed the ticket.
      valid_ = selectionPredicate(cfg);
    }
    // Passing id as excluded shows the failed source as offline and also rules out the extra
    // discovery.
    chooseSource(ctx, ticket, store, devices, false, id, cfg);
    return true;
  }
  // 3. Nobody else.
  if (d.LANFound) {
    return false;
  }
  endSelection(ctx, ticket, nullptr, nobodyOnline(cfg), true);
  return true;
}

// With Flag set the command's id becomes the default; without it the default is cleared, which
// works only if the id is the current one.
Status desktopPhonePull::setSource(config::Store& store, const deviceProvider& devices,
                                   const command& cmd) {
  // 1.-2. The window's view of the settings.
  const config::Config cfg = store.Network();
  const std::string& id = cmd.ID;
  if (cmd.Version < 0 || static_cast<uint64_t>(cmd.Version) != cfg.GroupGeneration ||
      cmd.PeerVersion != config::WindowsPeerVersion(cfg, id) || !offerableID(id, cfg) ||
      cmd.Value != cfg.DefaultPullID) {
    return Fail(errSendChanged);
  }
  // 3.-4. The new source.
  std::string newID;
  std::string fingerprint;
  if (cmd.Flag) {
    auto found = explicitPhone(listOf(devices), id, cfg);
    if (!found) {
      return Fail(errSendChanged);
    }
    if (std::string reason = sourceBlocked(cfg, *found); !reason.empty()) {
      return Fail(Error(reason));
    }
    newID = id;
    fingerprint = found->lan_cert_fp;
  } else if (cfg.DefaultPullID != id) {
    return Fail(errSendChanged);
  }
  // 5.-6. One guarded update, applied only over the settings seen here.
  bool applied = false;
  auto st = updateDesktopPeer(
      store,
      [&](config::Config& c) {
        // Settings may change between the read at the top and this update. The stored values are
        // compared again in the same view, and any difference leaves them untouched.
        const config::Config v = config::NetworkConfig(c);
        if (v.DefaultPullID != cfg.DefaultPullID || !config::SameRoutePeer(v, cfg, id) ||
            config::Allowed(v, id) != config::Allowed(cfg, id) ||
            routeConflict(v, id) != routeConflict(cfg, id)) {
          return;
        }
        config::SetPullSource(c, newID, fingerprint);
        applied = c.DefaultPullID == newID;
      },
      cmd);
  if (!st) {
    return st;
  }
  if (!applied) {
    return Fail(errSendChanged);
  }
  return Ok();
}

}  // namespace murvane::app
