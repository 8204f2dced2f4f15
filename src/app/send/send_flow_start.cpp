// The start watch, the task observer and the unsent record of a request,
// and the reason a failed send shows.
#include <thread>

#include <fmt/format.h>

#include "app/errors.h"
#include "app/messages.h"
#include "app/notices/notice_attempt.h"
#include "app/notices/send_notice.h"
#include "app/send/send_flow.h"
#include "p2p/errors.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/storage_grant.h"

namespace murvane::app {

namespace {

// The start announcement: the trace line, the end of the prompt and the
// start notice. A LAN start of a request the user was offered another
// channel for gets its own notice, shown even with start notices off.
void announceStart(sendSelection& r, int route, bool offered) {
  if ((route == kRouteLAN || route == kRouteP2P) && r.trace) {
    r.trace->record("payload", "task", r.trace->startTime(), std::nullopt);
  }
  r.closePrompt();
  if (r.notice != nullptr) {
    r.notice->start(route == kRouteLAN && offered);
  }
}

}  // namespace

std::function<void()> sendSelection::watchStart(int route) {
  // The start notice waits for the first upload rather than the first task.
  if (notice != nullptr) {
    notice->waitForUpload(true);
  }
  // The offer is final once the route wait is over.
  const bool offered = !offer.ID.empty();
  auto started = std::make_shared<Latch>();
  uploadStarted = started;
  auto stopSignal = std::make_shared<Latch>();
  auto watcher = std::make_shared<std::thread>([this, route, offered, started, stopSignal] {
    auto won = WaitAny({started.get(), stopSignal.get()});
    if ((won && *won == 0) || started->Fired()) {
      announceStart(*this, route, offered);
    }
  });
  return [watcher, stopSignal] {
    stopSignal->Fire();
    if (watcher->joinable()) {
      watcher->join();
    }
  };
}

void sendSelection::observeUpload(sender::Sender& s) {
  auto previous = s.OnTask;
  std::shared_ptr<Latch> started = uploadStarted;
  s.OnTask = [this, previous, started, life = life](const transfer::Task& task,
                                                    const std::string& kind,
                                                    const std::string& sourcePath) {
    if (previous) {
      previous(task, kind, sourcePath);
    }
    std::shared_lock hold(life->mu);
    if (!life->alive) {
      return;
    }
    hasTasks.store(true);
    if (started) {
      task.NotifyUpload(started);
    }
  };
}

void sendSelection::recordUnsent(const Error& err, transfer::Registry& registry) {
  // A tracked delivery keeps its own record.
  if (notice != nullptr && notice->ref().Tracked) {
    return;
  }
  std::string reason = sendReason(err);
  auto key = randomNoticeKey();
  // Without random bytes the row still needs a batch of its own.
  std::string batch =
      "unsent_" + key.value_or(fmt::format("{:032x}", UnixNanos(SystemClock().Now())));
  Sizes sz = sizes();
  std::string name = fmt::format(fmt::runtime(messages::kUnsentName), sz.count);
  transfer::Task task = registry.BeginForPeer(batch, 0, 1, name, noticeDevice(peer, auth), sz.total,
                                              true, peer, auth.DeviceID);
  std::string note;
  if (err.Is(errSourceChanged)) {
    note = messages::kUnsentSourceChanged;
  } else if (!reason.empty()) {
    note = reason;
  } else {
    note = messages::kUnsentDefault;
  }
  task.Fail(note, nullptr);
  // The notice of this send links to its unsent row.
  if (notice != nullptr) {
    notice->setBatch(batch);
  }
}

bool directOfflineBeforeUpload(const Error& err) {
  return err.Is(p2p::ErrTargetOffline) && !err.Is(p2p::ErrTransferInterrupted) &&
         !err.Is(sender::ErrLANNoReceipt);
}

std::string sendReason(const std::optional<Error>& maybe) {
  if (!maybe) {
    return "";
  }
  const Error& e = *maybe;
  const Error* own[] = {&errServerUnreachable,
                        &errPolicySync,
                        &errIdentityConflict,
                        &errPeerOffline,
                        &errQuotaUnknown,
                        &errPresenceUnknown,
                        &errLANFailedOnline,
                        &errTargetUnreachable,
                        &errNoChannel,
                        &errQuotaFull,
                        &errPromptFailed,
                        &errSendChanged,
                        &sender::ErrStorageTargetOffline,
                        &sender::ErrOnlineRelayDenied,
                        &sender::ErrStorageGrantInvalid,
                        &sender::ErrStorageNotAuthorized,
                        &sender::ErrDirectChanged,
                        &errSendExpired};
  for (const Error* candidate : own) {
    if (e.Is(*candidate)) {
      return candidate->message();
    }
  }
  if (directOfflineBeforeUpload(e)) {
    return errPeerOffline.message();
  }
  if (e.Is(sender::ErrLANNoReceipt)) {
    return sender::ErrLANNoReceipt.message();
  }
  const Error* tunnel[] = {&p2p::ErrRouteDisabled,    &p2p::ErrNoLocalCandidates,
                           &p2p::ErrNoPeerCandidates, &p2p::ErrSignalFailed,
                           &p2p::ErrSignalTimeout,    &p2p::ErrSocketUnavailable,
                           &p2p::ErrPunchTimeout,     &p2p::ErrTransferInterrupted};
  for (const Error* candidate : tunnel) {
    if (e.Is(*candidate)) {
      return p2p::FailureReason(e);
    }
  }
  if (auto api = sender::AsAPIError(e)) {
    if (api->Code == "TARGET_OFFLINE") {
      return std::string(messages::kReasonTargetOffline);
    }
    if (api->Code == "OFFLINE_QUOTA_FULL" || api->Code == "TARGET_OFFLINE_TOO_LARGE") {
      return std::string(messages::kReasonQuota);
    }
  }
  if (e.Is(ErrDeadlineExceeded)) {
    return std::string(messages::kReasonTimeout);
  }
  return "";
}

}  // namespace murvane::app
