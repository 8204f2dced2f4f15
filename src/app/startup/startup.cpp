#include "app/startup/startup.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "app/startup/headless_app.h"
#include "app/startup/launch_forwarding.h"
#include "app/startup/notice_activation.h"
#include "app/startup/startup_internal.h"
#include "app/startup/startup_messages.h"
#include "config/paths.h"
#include "core/crypto.h"
#include "core/files.h"
#include "platform/instance_lock.h"
#include "platform/instance_socket.h"
#include "platform/runtime_dir.h"

namespace murvane::app {

namespace {

// The locks of this instance, or why there is none: held elsewhere (a
// second instance) or a failure to make one (the tray runs without it).
// Two locks: the runtime folder's, which a launch with the same runtime
// folder meets first, and the application data folder's, so that two
// instances with different runtime folders never share one config.json.
struct lockOutcome {
  std::unique_ptr<platform::InstanceLock> handle;
  std::unique_ptr<platform::InstanceLock> dataHandle;
  bool heldElsewhere = false;
  std::optional<Error> error;
};

// The runtime folder's lock; its failure is recorded, never fatal.
void takeRuntimeLock(const std::filesystem::path& appData, lockOutcome& out) {
  auto runtime = platform::EnsureRuntimeDir(platform::RuntimeDirFor(appData));
  if (!runtime) {
    out.error = runtime.error();
    return;
  }
  auto lock = platform::AcquireSingleInstance(*runtime, kSingleInstanceMutex);
  if (!lock) {
    out.error = lock.error();
    return;
  }
  out.heldElsewhere = !lock->acquired;
  out.handle = std::move(lock->handle);
}

// The application data folder's lock, taken whatever became of the runtime
// folder's.
void takeDataLock(const std::filesystem::path& appData, lockOutcome& out) {
  if (auto st = MkdirAll(appData, 0700); !st) {
    if (!out.error) out.error = st.error();
    return;
  }
  auto lock = platform::AcquireSingleInstance(appData, kSingleInstanceMutex);
  if (!lock) {
    if (!out.error) out.error = lock.error();
    return;
  }
  if (!lock->acquired) {
    out.heldElsewhere = true;
    out.handle.reset();
    return;
  }
  out.dataHandle = std::move(lock->handle);
}

lockOutcome takeSingleInstance(const startupParts& parts) {
  lockOutcome out;
  std::filesystem::path appData = parts.appData;
  if (appData.empty()) {
    auto dir = config::AppDataDir();
    if (!dir) {
      out.error = dir.error();
      return out;
    }
    appData = *dir;
  }
  takeRuntimeLock(appData, out);
  if (!out.heldElsewhere) {
    takeDataLock(appData, out);
  }
  return out;
}

}  // namespace

launchForwarding socketForwarding(const std::filesystem::path& runtimeDir,
                                  std::function<bool()> lockHeld, alertFunc alert) {
  if (!alert) alert = ShowMessageBox;
  launchForwarding fw;
  fw.forwardExplorer = [runtimeDir, alert](const std::vector<std::string>& list) {
    return forwardExplorer(runtimeDir, list, alert);
  };
  fw.forwardSend = [runtimeDir, alert](const std::vector<std::string>& paths) {
    return forwardSendList(runtimeDir, paths, alert);
  };
  fw.forwardLaunch = [](const std::string& verb, forwarderFunc forward, alertFunc shown) {
    forwardLaunch(verb, forward, shown);
  };
  fw.parseNoticeArgs = [](const std::vector<std::string>& args) {
    return parseNoticeArgs(args).notice;
  };
  fw.launchNotice = [runtimeDir, alert](const std::vector<std::string>& args) {
    launchNoticeDeps deps;
    deps.runtimeDir = runtimeDir;
    deps.appDataDir = [] { return config::AppDataDir(); };
    deps.alert = alert;
    launchNotice(args, parseNoticeArgs(args).token, deps);
  };
  fw.serveInstance = [runtimeDir, lockHeld](const Context& ctx, pipeHandler handler) {
    serveOptions options;
    options.lockHeld = lockHeld;
    options.handler = std::move(handler);
    (void)serveExplorer(ctx, platform::pipeEndpoint(runtimeDir), options);
  };
  fw.serveNotice = [runtimeDir, lockHeld](const Context& ctx, pipeHandler handler) {
    serveOptions options;
    options.lockHeld = lockHeld;
    options.handler = std::move(handler);
    (void)serveExplorer(ctx, platform::noticeEndpoint(runtimeDir), options);
  };
  return fw;
}

int runMurvane(const std::vector<std::string>& args, startupParts parts) {
  // Before any thread starts, so that every thread inherits the mask and a
  // stop signal, even one sent during start-up, waits for the watcher.
  if (parts.watchSignals) {
    blockStopSignals(stopSignalSet());
  }
  // A peer that hangs up mid-answer must fail that write, not end the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  InitCrypto();
  const alertFunc alert = parts.alert ? parts.alert : alertFunc(ShowMessageBox);

  // The runtime folder as a client sees it: nothing is created yet.
  auto lockHeld = std::make_shared<std::atomic<bool>>(false);
  if (parts.forwardOverSockets) {
    std::filesystem::path appData = parts.appData;
    if (appData.empty()) {
      appData = config::AppDataDir().value_or(std::filesystem::path());
    }
    parts.forwarding = socketForwarding(
        platform::RuntimeDirFor(appData), [lockHeld] { return lockHeld->load(); }, alert);
  }
  launchForwarding& fw = parts.forwarding;
  launchPlan plan = decideLaunch(args, fw.parseNoticeArgs);
  switch (plan.role) {
    case launchRole::notice:
      if (fw.launchNotice) {
        fw.launchNotice(args);
      }
      return 0;
    case launchRole::desktop:
      if (!parts.runDesktop) {
        std::fprintf(stderr, "%s\n", startup_messages::kDesktopUnavailable);
        return 1;
      }
      return parts.runDesktop();
    case launchRole::tray:
      break;
  }

  auto forwardList = [&fw](const std::vector<std::string>& list) {
    return fw.forwardExplorer && fw.forwardExplorer(list);
  };
  auto forwardSend = [&fw](const std::vector<std::string>& paths) {
    return fw.forwardSend && fw.forwardSend(paths);
  };
  if (plan.send) {
    if (forwardSend(plan.paths)) {
      return 0;
    }
    if (plan.paths.empty()) {
      alert(startup_messages::kMessageTitle, startup_messages::kChooseFilesFirst, true);
      return 0;
    }
  }

  lockOutcome lock = takeSingleInstance(parts);
  if (lock.heldElsewhere) {
    if (!plan.verb.empty() && fw.forwardLaunch) {
      fw.forwardLaunch(plan.verb, forwardList, alert);
    }
    if (plan.send && !forwardSend(plan.paths)) {
      alert(startup_messages::kNotSentTitle, startup_messages::kTrayUnreachable, true);
    }
    return 0;
  }
  lockHeld->store(lock.handle != nullptr);
  // Kept until the tray's closing steps are done.
  int status = runTrayInstance(plan, parts, lock.error);
  lock.handle.reset();
  lock.dataHandle.reset();
  return status;
}

}  // namespace murvane::app
