// The pull task: runs one accepted pull to its end on a thread of its own,
// lends the engine the callbacks that tie it to this client (prompt texts,
// clipboard watch, last-moment check, file staging), retries once after a
// fresh LAN discovery, and publishes the outcome through finish.
#include <mutex>
#include <shared_mutex>

#include "app/errors.h"
#include "app/pull/phone_pull.h"
#include "app/pull/pull_internal.h"
#include "app/pull/pull_messages.h"
#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/routes.h"
#include "core/deferred.h"
#include "core/text.h"
#include "phoneclip/errors.h"

namespace murvane::app {

namespace msg = pull_messages;

namespace {

constexpr Duration kProbeBudget = std::chrono::seconds(1);
constexpr Duration kRediscoveryFloor = std::chrono::milliseconds(650);

bool hasLANAddress(const protocol::DeviceInfo& d) { return d.lan_addrs && !d.lan_addrs->empty(); }

std::string routeAddress(const config::Config& c, const std::string& id) {
  auto it = c.Routes.find(id);
  return it == c.Routes.end() ? std::string() : it->second.Address;
}

const char* promptFor(const std::string& state) {
  if (state == "open") return msg::kPromptOpen;
  if (state == "sent") return msg::kPromptSent;
  if (state == "locked") return msg::kPromptLocked;
  if (state == "confirm") return msg::kPromptConfirm;
  return msg::kPromptOther;
}

// A listed device that has not been seen itself takes the pulled source's
// fingerprint (the pulled one carried the pin the pull verified).
void takePulledPin(protocol::DeviceInfo& listed, const protocol::DeviceInfo& pulled) {
  if (listed.lan_cert_fp.empty() && !listed.LANFound && !listed.online) {
    listed.lan_cert_fp = pulled.lan_cert_fp;
  }
}

}  // namespace

void desktopPhonePull::promptText(const taskArgs& a, const std::string& state) {
  std::lock_guard lock(mu_);
  if (!a.ctx.Alive() || a.ticket != state_.ID || !cancel_ || a.shortcut != hot_) {
    return;
  }
  state_.Progress = promptFor(state);
  if (hot_ != nullptr) {
    (void)hot_->progress.Post();  // dropped when one is already queued
  }
}

Status desktopPhonePull::beforeRead(const taskArgs& a) {
  // 1.-2. The source as listed now.
  const config::Config cfg = a.store->Network();
  auto listed = explicitPhone(a.devices ? a.devices() : std::vector<protocol::DeviceInfo>{},
                              a.source.device_id, cfg);
  if (listed && a.source.LANOnly && a.source.LANFound) {
    takePulledPin(*listed, a.source);
  }
  // 3. Still the same peer with the same pin.
  if (!listed || !samePullPeer(*listed, a.source) || !a.ctx.Alive() ||
      !config::SameRoutePeer(cfg, a.cfg, a.source.device_id) || !pullPinMatches(cfg, *listed)) {
    return Fail(errSendChanged);
  }
  if (a.relayOnly && (listed->LANOnly || !deps_.serverOnline || !deps_.serverOnline())) {
    return Fail(errSendChanged);
  }
  // 4. Still this pull's turn.
  {
    std::lock_guard lock(mu_);
    if (!a.ctx.Alive() || a.ticket != state_.ID || !cancel_ || !valid_ || !valid_(cfg)) {
      return Fail(ErrContextCanceled);
    }
  }
  // 5. Nothing copied meanwhile.
  if (deps_.writer.sequence() != a.revision) {
    return Fail(clipboard::ErrClipboardChanged);
  }
  return Ok();
}

phoneclip::LiveOptions desktopPhonePull::liveOptions(const taskArgs& a, pullFiles& files) {
  phoneclip::LiveOptions o;
  o.Trace = a.trace;
  o.ProgressState = [this, &a](const std::string& state) { promptText(a, state); };
  o.RelayOnly = a.relayOnly;
  o.Stage = [&files](const std::string& name, int64_t size, phoneclip::Reader& r) {
    return files.stage(name, size, r);
  };
  o.Waiting = [this, &a]() -> Status {
    if (deps_.writer.sequence() == a.revision) {
      return Ok();
    }
    phoneclip::Step(a.trace, "waiting", "clipboard_changed", MonoTime{}, true);
    return Fail(clipboard::ErrClipboardChanged);
  };
  o.BeforeRead = [this, &a] { return beforeRead(a); };
  return o;
}

void desktopPhonePull::runTask(taskArgs a) {
  Clock& clk = a.ctx.clock();
  pullFiles files(deps_.root, deps_.cache, a.cfg);
  Deferred cleanup([&files] { files.cleanup(); });
  const std::string& id = a.source.device_id;
  auto refresh = [this](const Context& ctx, MonoTime deadline, const config::Config& cfg,
                        const protocol::DeviceInfo& d) {
    return refreshSource(ctx, deadline, cfg, d);
  };

  // 1. The probe deadline.
  const MonoTime probeDeadline = clk.Monotonic() + kProbeBudget;
  phoneclip::Step(a.trace, "selection", "bound", probeDeadline, false);
  const bool lanSeen = a.source.LANFound && hasLANAddress(a.source);

  // 2. The source's LAN record, fresh.
  protocol::DeviceInfo source = a.source;
  if (!a.relayOnly) {
    auto refreshed = refresh(a.ctx, probeDeadline, a.cfg, source);
    if (!refreshed) {
      phoneclip::Step(a.trace, "discovery", "rejected", probeDeadline, true);
      finish(a, refreshed.error(), files, source, {});
      return;
    }
    source = *refreshed;
  }
  // 3.-4. The pull.
  phoneclip::LiveOptions options = liveOptions(a, files);
  options.ProbeDeadline = probeDeadline;
  phoneclip::Step(a.trace, "discovery", "ready", probeDeadline, false);
  config::Store* store = a.store;
  auto current = [store] { return store->Network(); };
  auto pulled = puller_.PullLive(a.ctx, current, a.cfg, source, options);
  std::optional<Error> err;
  phoneclip::PullResult result;
  if (pulled) {
    result = std::move(*pulled);
  } else {
    err = pulled.error();
  }

  // 5. One rediscovery when the probe failed early.
  auto lanFailed = [&] { return err && err->Is(phoneclip::ErrLANFailed); };
  if (lanFailed() && !a.relayOnly && lanSeen && deps_.discover && routeAddress(a.cfg, id).empty() &&
      (config::Allowed(a.cfg, id) & 1) != 0 && a.ctx.Alive() &&
      probeDeadline - clk.Monotonic() > kRediscoveryFloor) {
    protocol::DeviceInfo cleared = source;
    cleared.LANFound = false;
    cleared.lan_addrs.reset();
    auto again = refresh(a.ctx, probeDeadline, a.cfg, cleared);
    if (!again) {
      err = again.error();
    } else if (again->LANFound && hasLANAddress(*again) && samePullPeer(*again, source)) {
      phoneclip::Step(a.trace, "rediscovery", "same_peer", probeDeadline, false);
      source = *again;
      pulled = puller_.PullLive(a.ctx, current, a.cfg, source, options);
      if (pulled) {
        result = std::move(*pulled);
        err.reset();
      } else {
        err = pulled.error();
      }
    }
  }
  // 6. A LAN failure: the clipboard, then the relay offer and the
  // unreachable handling of the source choice, either of which may end the
  // pull instead.
  if (lanFailed() && a.ctx.Alive()) {
    if (deps_.writer.sequence() != a.revision) {
      err = clipboard::ErrClipboardChanged;
    } else {
      const bool offer =
          (a.shortcut != nullptr || a.cmd.State == "default" || a.cmd.State == "sole") &&
          !a.cmd.Flag;
      // What took over has ended the pull (or found it replaced) by the
      // time it returns; the task's context goes with it.
      if (offer && offerPullRelay(a.ctx, a.ticket, *a.store, a.devices, a.cfg, source)) {
        a.cancel();
        return;
      }
      if (unreachable(a.ctx, a.ticket, *a.store, a.devices, a.cmd.State == "default", a.cfg,
                      source)) {
        a.cancel();
        return;
      }
    }
  }
  // 7.
  finish(a, err, files, source, result);
}

void desktopPhonePull::finish(const taskArgs& a, std::optional<Error> err, pullFiles& files,
                              const protocol::DeviceInfo& source,
                              const phoneclip::PullResult& result) {
  // 1. The kind, and its echo hash.
  std::string hash;
  if (!err && a.ctx.Alive()) {
    if (result.Kind == "text") {
      hash = clipboard::HashText(result.Body);
    } else if (result.Kind == "image") {
      hash = clipboard::HashImageBytes(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(result.Body.data()), result.Body.size()));
    } else if (result.Kind != "files" && result.Kind != "queued") {
      err = Error(msg::kUnknownKind);
    }
  }
  // 2. The group lock (read), then mu, until the end.
  std::shared_lock group(a.store->GroupLock);
  std::lock_guard lock(mu_);
  // 3. A pull stopped or revoked keeps the message it has.
  if (!cancel_ || a.ticket != state_.ID) {
    return;
  }
  Deferred onReturn([&] {
    a.cancel();
    deliverLocked(a.shortcut);
  });
  // 4.
  const config::Config cfg = a.store->Network();
  const bool stillValid = valid_ && valid_(cfg) && a.ctx.Alive();
  cancel_ = nullptr;
  valid_ = nullptr;
  auto listed = explicitPhone(a.devices ? a.devices() : std::vector<protocol::DeviceInfo>{},
                              source.device_id, cfg);
  // 5. Failures.
  if (err) {
    if (err->Is(phoneclip::ErrUnsupported) && listed && samePullPeer(*listed, source) &&
        stillValid) {
      markUnsupported(cfg, *listed);
    }
    phoneclip::Step(a.trace, "receive", "failed", MonoTime{}, true);
    state_.Message = err->Is(ErrDeadlineExceeded) ? msg::kTimeout : err->message();
    return;
  }
  // 6.1 The pulled source's pin for a listed device not seen itself.
  if (listed && stillValid && result.Via == phoneclip::kViaLAN && source.LANFound) {
    takePulledPin(*listed, source);
  }
  // 6.2 Files from a LAN-found source: the entries under its id must agree
  // with it, and then the pulled source stands for the listed one.
  if (stillValid && result.Kind == "files" && result.Via == phoneclip::kViaLAN && source.LANFound) {
    bool broken = false;
    int entries = 0;
    const auto all = a.devices ? a.devices() : std::vector<protocol::DeviceInfo>{};
    for (const auto& d : all) {
      if (d.device_id != source.device_id) {
        continue;
      }
      ++entries;
      if (entries > 1 ||
          (!d.lan_cert_fp.empty() && !EqualFoldAscii(d.lan_cert_fp, source.lan_cert_fp)) ||
          (!d.platform.empty() && !EqualFoldAscii(d.platform, source.platform))) {
        broken = true;
      }
    }
    if (broken) {
      listed.reset();
    } else {
      listed = source;
    }
  }
  // 6.3 The identity must still be the pulled one.
  const bool changedIdentity = !listed || !samePullPeer(*listed, source) ||
                               (result.Via == phoneclip::kViaRelay && listed->LANOnly);
  if (changedIdentity || !result.Valid(cfg) || !stillValid) {
    phoneclip::Step(a.trace, "publish", "identity_changed", MonoTime{}, true);
    state_.Message = msg::kSessionChanged;
    return;
  }
  // 6.4 Publish by kind.
  unsupported_.erase(source.device_id);
  if (result.Kind == "queued") {
    state_.Message = msg::kQueued;
    return;
  }
  if (result.Kind == "files") {
    state_.Message = files.publish(*this, cfg, source);
    return;
  }
  if (deps_.writer.sequence() != a.revision) {
    phoneclip::Step(a.trace, "write", "clipboard_changed", MonoTime{}, true);
    state_.Message = clipboard::ErrClipboardChanged.message();
    return;
  }
  if (deps_.guard != nullptr) {
    deps_.guard->Suppress(hash);
  }
  Status written;
  if (result.Kind == "text") {
    written = deps_.writer.writeText(result.Body, a.revision);
    state_.Message = msg::kTextWritten;
  } else {
    written = deps_.writer.writeImage(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(result.Body.data()),
                                 result.Body.size()),
        a.revision);
    state_.Message = msg::kImageWritten;
  }
  if (!written) {
    state_.Message = written.error().Is(clipboard::ErrClipboardChanged)
                         ? clipboard::ErrClipboardChanged.message()
                         : msg::kWriteFailed;
  }
  phoneclip::Step(a.trace, "write", written ? "ok" : "failed", MonoTime{}, !written);
}

}  // namespace murvane::app
