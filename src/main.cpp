// murvane: the resident instance. It prepares the application data folder,
// the log, the configuration store and the LAN TLS identity, opens the
// staging area, the clipboard and the receive aggregator, starts the LAN
// HTTPS server and the discovery responder, then stays up until it is asked
// to stop with SIGINT or SIGTERM, and stops them again in order.
#include <signal.h>

#include <cstdio>
#include <string>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/paths.h"
#include "config/store.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "lan/cert.h"
#include "lan/discovery.h"
#include "lan/server.h"
#include "protocol/records.h"
#include "receiver/aggregator.h"
#include "receiver/receive_dir.h"

namespace murvane {
namespace {

constexpr const char* kLogFileName = "murvane.log";
constexpr const char* kReceiptsDirName = "lan-receipts";
constexpr auto kEchoGuardLifetime = std::chrono::seconds(6);
constexpr auto kAggregatorInactivity = std::chrono::seconds(15);
constexpr int kDiscoveryPort = 18444;
constexpr auto kShutdownGrace = std::chrono::seconds(3);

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
  // A peer that hangs up mid-answer must fail that write, not end the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  InitCrypto();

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

  auto identity = lan::LoadOrCreateCert(*app_dir);
  if (!identity) {
    Fatal("load/create LAN TLS cert: " + identity.error().message());
  }

  Logf("Murvane starting: device={}", protocol::ShortDeviceLabel(store.Get().DeviceID));

  auto get_config = receiver::MakeGetConfig(store, *app_dir);
  auto staging = receiver::OpenStaging(*app_dir, get_config);
  if (!staging) {
    Fatal("init cache manager: " + staging.error().message());
  }

  // The X11 clipboard when a display can be opened, else an in-memory one,
  // so that the resident instance also runs headless.
  auto clip = std::make_shared<clipboard::WinClipboard>(clipboard::NewSystemClipboard());
  clipboard::EchoGuard echo_guard(kEchoGuardLifetime);

  auto aggregator = receiver::NewAggregator({
      .cache = staging->get(),
      .clip = clip,
      .echoGuard = &echo_guard,
      .getConfig = get_config,
      .inactivityTimeout = kAggregatorInactivity,
      .lanBatchGap = receiver::kAppLANBatchGap,
      .onDelivered =
          [](const receiver::DeliveryEvent& e) {
            Logf("delivery batch={} mode={} count={} ok={}", e.BatchID, e.Mode, e.Count,
                 !e.Err.has_value());
          },
      .groupLock = &store.GroupLock,
  });
  store.OnChange([aggregator](config::Config c) { aggregator->GroupChanged(c); });

  auto get_store_config = [&store] { return store.Get(); };
  // The receipt book is attached before the listener opens, so no push is
  // ever admitted without it.
  auto server = lan::Server::StartReceiptServer(
      {
          .port = static_cast<int>(store.Get().LANPort),
          .cert = &*identity,
          .getConfig = get_store_config,
          .ingestor = aggregator.get(),
          .store = &store,
      },
      (*app_dir / kReceiptsDirName).string());
  if (!server) {
    aggregator->Close();
    Fatal("start LAN HTTPS server: " + server.error().message());
  }
  Logf("LAN HTTPS receiver listening on port {}", (*server)->Port());

  lan::Server* lan_server = server->get();
  auto discovery = lan::StartDiscoveryResponder(
      "0.0.0.0:" + std::to_string(kDiscoveryPort), get_store_config,
      [lan_server] { return lan_server->Port(); }, identity->Fingerprint);
  if (discovery) {
    Logf("UDP discovery responder listening on {}", (*discovery)->Addr());
  } else {
    Logf("warning: UDP discovery port {} unavailable: {}", kDiscoveryPort,
         discovery.error().message());
  }

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }

  Logf("Murvane shutting down...");
  if (discovery) {
    (void)(*discovery)->Close();
  }
  {
    auto [grace, release] = WithTimeout(Context::Background(), kShutdownGrace);
    if (auto closed = (*server)->Close(grace); !closed) {
      Logf("close LAN server: {}", closed.error().message());
    }
    release();
  }
  aggregator->Close();
  if (auto closed = (*staging)->Close(); !closed) {
    Logf("close staging: {}", closed.error().message());
  }
  CloseLogger();
  return 0;
}

}  // namespace
}  // namespace murvane

int main() { return murvane::Run(); }
