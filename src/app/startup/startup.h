// murvane's entry: the launch roles, the single-instance lock, the second
// instance that hands its request over, and the tray instance that builds
// every long-lived service in a fixed order, runs the tray on the calling
// thread until the user or a stop signal ends it, and stops everything
// again in a fixed order.
//
// Every part that differs between the real program and a test comes in
// `startupParts`: where the folders are, the clipboard, the tray, the
// autostart entries, the discovery address, the clock, the launch
// forwarding between instances and whether stop signals are watched. An
// empty member takes the real program's choice.
//
//   app::startupParts parts;
//   parts.makeApp = [](const std::string& tip) { return app::makeHeadlessApp(tip); };
//   return app::runMurvane({argv + 1, argv + argc}, std::move(parts));
#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/neighbours.h"
#include "app/startup/startup_roles.h"
#include "app/startup/startup_tasks.h"
#include "app/startup/tray_app.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "platform/clipboard.h"
#include "platform/desktop_entries.h"

namespace murvane::app {

inline constexpr const char* kSingleInstanceMutex = "Local\\Murvane_Windows_SingleInstance";
inline constexpr const char* kDiscoveryListenAddr = "0.0.0.0:18444";
inline constexpr int kDiscoveryPort = 18444;

// A message box: title, text, error icon.
using alertFunc = std::function<void(const std::string&, const std::string&, bool)>;
using forwarderFunc = std::function<bool(const std::vector<std::string>&)>;
// What the instance pipe's server calls with each request (target, list).
using pipeHandler = std::function<void(const std::string&, const std::vector<std::string>&)>;

// The launch forwarding between instances. Empty members act as if no
// other instance can be reached: forwarding reports false, a launch verb is
// dropped, a notice launch just ends, and no pipe is served.
struct launchForwarding {
  // Hands a list over as it is (a launch verb); forwardSend hands over the
  // paths of "--send", made absolute first.
  forwarderFunc forwardExplorer;
  forwarderFunc forwardSend;
  std::function<void(const std::string& verb, forwarderFunc forward, alertFunc alert)>
      forwardLaunch;
  std::function<bool(const std::vector<std::string>&)> parseNoticeArgs;
  std::function<void(const std::vector<std::string>&)> launchNotice;
  // Serve the instance pipe and the notice pipe until ctx ends; each runs
  // on a task start-up owns and joins.
  std::function<void(const Context&, pipeHandler)> serveInstance;
  std::function<void(const Context&, pipeHandler)> serveNotice;
};

// The forwarding over the local sockets of runtimeDir; lockHeld tells
// whether this process holds the single-instance lock (only then does it
// serve); alert shows its message boxes (empty: the log's ShowMessageBox).
[[nodiscard]] launchForwarding socketForwarding(const std::filesystem::path& runtimeDir,
                                                std::function<bool()> lockHeld,
                                                alertFunc alert = {});

struct startupParts {
  // Empty: config::AppDataDir, config::DefaultConfigPath and
  // config::PortableConfigPath.
  std::filesystem::path appData;
  std::filesystem::path configPath;
  std::optional<std::filesystem::path> portablePath;
  // Empty: the in-memory clipboard.
  std::function<std::shared_ptr<platform::Clipboard>()> clipboard;
  // The tray; empty: the headless one. Called at step 28 on the thread
  // that then runs it, after the stop signals are blocked.
  std::function<std::shared_ptr<App>(const std::string& tooltip)> makeApp;
  // Start-up's message boxes; empty: ShowMessageBox (the log).
  alertFunc alert;
  // The native dialogs for the tray makeApp built (called right after it);
  // empty, or nothing for that tray: the stand-ins stay.
  std::function<std::optional<nativeDialogs>(App& tray, windowsSends& sends)> dialogs;
  // Empty: the current user's entries.
  std::function<platform::DesktopEntry()> autostart;
  std::function<platform::DesktopEntry()> sendto;
  // Writes the handler of notice addresses at each start of the tray
  // (platform::RegisterNoticeHandlerForCurrentUser); empty: nothing is
  // written, so that tests in one process leave the user's files alone.
  std::function<Status()> registerNoticeHandler;
  std::string discoveryAddr = kDiscoveryListenAddr;
  Clock* clock = &SystemClock();
  launchForwarding forwarding;
  // Fill forwarding with socketForwarding for the runtime folder.
  bool forwardOverSockets = false;
  // The desktop window process, returning its exit status; empty: not
  // available (exit status 1).
  std::function<int()> runDesktop;
  // Step 24: the desktop window controller over the record's parts; empty:
  // the stand-in that logs what could not be done.
  std::function<desktopFns(const desktopWiring&)> makeDesktop;
  // SIGINT and SIGTERM run shutdown (blocked first, before any thread).
  // Tests in one process leave them alone and stop through `stop`.
  bool watchSignals = true;
  std::shared_ptr<stopRequest> stop;
  // Told of each tray start-up step as it begins (tests stop there).
  std::function<void(int step)> onStep;
};

// The whole program for the arguments after its name; the exit status.
[[nodiscard]] int runMurvane(const std::vector<std::string>& args, startupParts parts);

// The headless tray with its first tooltip; send notices reach the
// desktop's notifications when a session bus is there.
[[nodiscard]] std::shared_ptr<App> makeHeadlessApp(const std::string& tooltip);

// Opens the log file at path: emptied first when larger than 2 MiB, opened
// for appending, 0600. False (logging stays on the standard error stream)
// when it cannot be opened.
bool initLogger(const std::filesystem::path& path);

}  // namespace murvane::app
