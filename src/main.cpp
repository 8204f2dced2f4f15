// murvane: the resident instance. It prepares the application data folder,
// the log and the configuration store, then stays up until it is asked to
// stop with SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "config/paths.h"
#include "config/store.h"
#include "core/files.h"
#include "core/log.h"
#include "protocol/records.h"

namespace murvane {
namespace {

constexpr const char* kLogFileName = "murvane.log";

// A start-up failure that ends the process: logged (to the log file when it
// is open, else to standard error) with exit status 1.
[[noreturn]] void Fatal(const std::string& message) {
  LogLine(message);
  CloseLogger();
  std::_Exit(1);
}

// Blocks the stop signals in every thread (new threads inherit the mask) so
// that the main thread alone receives them through sigwait.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Run() {
  sigset_t stop_signals = BlockStopSignals();

  auto app_dir = config::AppDataDir();
  if (!app_dir) {
    Fatal("resolve app data dir: " + app_dir.error().message());
  }
  // The store tightens the folder again on every save; a failure here shows
  // up there.
  (void)MkdirAll(*app_dir, 0700);

  InitLogger(*app_dir / kLogFileName);

  auto config_path = config::DefaultConfigPath();
  if (!config_path) {
    Fatal("resolve config path: " + config_path.error().message());
  }
  auto opened = config::OpenStore(*config_path, config::PortableConfigPath());
  if (!opened) {
    Fatal("load config: " + opened.error().message());
  }
  config::Store& store = *opened->store;

  Logf("Murvane starting: device={}", protocol::ShortDeviceLabel(store.Get().DeviceID));

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }

  Logf("Murvane shutting down...");
  CloseLogger();
  return 0;
}

}  // namespace
}  // namespace murvane

int main() { return murvane::Run(); }
