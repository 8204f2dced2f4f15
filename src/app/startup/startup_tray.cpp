// The tray instance: every long-lived service built in its fixed order, the
// handlers bound between them, the background tasks, the tray's loop on the
// calling thread, and the run-once shutdown with the closing steps.
//
// Unlike a process that may just end with tasks still running, every task
// started here is owned: it ends with the root context and is joined before
// the closing steps, so none touches an object after it is gone.
#include <fmt/format.h>

#include <optional>

#include "app/errors.h"
#include "app/messages.h"
#include "app/notices/notice_hub.h"
#include "app/notices/send_notice.h"
#include "app/peers/lan_cache.h"
#include "app/peers/peer_book.h"
#include "app/pull/phone_pull.h"
#include "app/pull/pull_wiring.h"
#include "app/pullserve/pull_dispatch.h"
#include "app/pullserve/pull_serve.h"
#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/records/history_journal.h"
#include "app/records/outbox.h"
#include "app/send/send_flow.h"
#include "app/startup/app_handlers.h"
#include "app/startup/desktop_services.h"
#include "app/startup/headless_app.h"
#include "app/startup/launch_forwarding.h"
#include "app/startup/neighbours.h"
#include "app/startup/notice_activation.h"
#include "app/startup/receive_folders.h"
#include "app/startup/startup.h"
#include "app/startup/startup_internal.h"
#include "app/startup/startup_messages.h"
#include "app/startup/tray_callbacks.h"
#include "app/startup/web_pair.h"
#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/paths.h"
#include "config/store.h"
#include "core/files.h"
#include "core/log.h"
#include "lan/cert.h"
#include "lan/discovery.h"
#include "lan/netif.h"
#include "lan/server.h"
#include "net/direct_client.h"
#include "phoneclip/network.h"
#include "platform/clipboard_memory.h"
#include "platform/notice_handler.h"
#include "platform/runtime_dir.h"
#include "platform/sealer.h"
#include "platform/shell.h"
#include "receiver/aggregator.h"
#include "receiver/receive_dir.h"
#include "relay/client.h"
#include "sender/lan_probe.h"
#include "sender/live_probe.h"
#include "sender/sender.h"
#include "transfer/task.h"

namespace murvane::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogFileName = "murvane.log";
constexpr const char* kReceiptsDirName = "lan-receipts";
constexpr auto kEchoGuardLifetime = std::chrono::seconds(6);
constexpr auto kAggregatorInactivity = std::chrono::seconds(15);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// How long a first launch's send waits for the relay session it started
// (the WebSocket dial's own limit), and how often it looks.
constexpr auto kReplayRelayWait = std::chrono::seconds(15);
constexpr auto kReplayRelayPoll = std::chrono::milliseconds(50);
constexpr const char* kTitleOpenPageFailed = "Murvane 打开网页失败";
constexpr const char* kPickerUnavailable = "device picker not available";

// Everything the tray instance builds, in the order it is built, so that
// it is destroyed in the reverse order.
struct trayInstance {
  const launchPlan& plan;
  startupParts& in;

  fs::path appData;
  std::unique_ptr<config::Store> store;
  std::optional<lan::CertBundle> identity;
  std::unique_ptr<receiver::Staging> staging;
  std::unique_ptr<platform::KeyFileSealer> sealer;
  std::unique_ptr<journal> history;
  appCell cell;
  Context root = Context::Background();
  CancelFunc cancelRoot;
  std::shared_ptr<clipboard::WinClipboard> clip;
  std::unique_ptr<clipboard::EchoGuard> guard;
  appParts parts;
  std::unique_ptr<appHandlers> handlers;
  std::shared_ptr<sender::Sender> sender;
  std::shared_ptr<receiver::Aggregator> aggregator;
  // Serving pulls of this PC's clipboard: outlives the LAN server and the
  // relay client that call it; its pushes are joined at the end.
  relay::TaskGroup pullPushes;
  std::unique_ptr<windowsPull> pull;
  std::unique_ptr<lan::Server> server;
  std::unique_ptr<lan::DiscoveryResponder> discovery;
  // The loopback pairing page; reads the store and the LAN server's port.
  std::unique_ptr<webPair> pairPage;
  std::unique_ptr<windowsLANCache> lanCache;
  std::unique_ptr<peerBook> book;
  std::unique_ptr<relay::Client> relay;
  std::unique_ptr<draftShelf> drafts;
  std::unique_ptr<deliveryShelf> ledger;
  std::unique_ptr<sendNoticeHub> notices;
  std::unique_ptr<windowsSends> sends;
  std::unique_ptr<outbox> box;
  std::shared_ptr<App> app;
  std::unique_ptr<appTasks> tasks;
  ownedTasks owned;
  // The notice socket's handler, which clicks on send notices run too.
  pipeHandler noticeHandler;
  std::shared_ptr<noticeClicks> clicks;
  std::unique_ptr<stopWatcher> watcher;
  // The phone pull owner; its tasks end with the root context.
  std::shared_ptr<desktopPhonePull> phonePull;
  runOnce shutdownOnce;
  sigset_t signals = stopSignalSet();
  bool tasksEnded = false;

  trayInstance(const launchPlan& p, startupParts& given) : plan(p), in(given) {}
  ~trayInstance() {
    endTasks();
    // The process-wide registry must not call into a journal that is gone.
    if (history) {
      transfer::DefaultRegistry().OnSent({});
    }
  }

  void step(int n) const {
    if (in.onStep) {
      in.onStep(n);
    }
  }

  // A start-up failure that ends the tray: logged as the last line.
  int fatal(const std::string& message) const {
    LogLine(message);
    CloseLogger();
    return 1;
  }

  int start(std::optional<Error> lockError);
  // The steps of start, by their numbers there.
  [[nodiscard]] Status openAppData();
  void openLog(const std::optional<Error>& lockError);
  [[nodiscard]] Status openConfig();
  [[nodiscard]] Status loadIdentity();
  [[nodiscard]] Status openStaging();
  void openHistory();
  void buildRootAndClipboard();
  void buildSender();
  void buildAggregator();
  [[nodiscard]] Status startLANServer();
  void startDiscovery();
  void buildPairPage();
  void openPairPageVerb();
  void buildLANCache();
  void buildRelayClient();
  void buildPullServing();
  void servePulls();
  void observeLANProbes();
  void buildSendFlow();
  void bindNeighbours();
  void buildPhonePull();
  [[nodiscard]] std::shared_ptr<const desktopServices> desktopHandlerServices();
  void bindPullWithoutWindow();
  void buildTray();
  void closeAll();
  void startBackground();
  void shutdown();
  void shutdownSteps();
  void endTasks();
  bool handleVerb(const std::string& verb);
  void replay(std::function<void()> action);
  void awaitFirstRelaySession();
  [[nodiscard]] Status send(const std::vector<std::string>& paths);
};

int trayInstance::start(std::optional<Error> lockError) {
  // The numbered steps in their fixed order; a step that fails ends the
  // tray with its message as the log's last line.
  step(1);
  if (auto st = openAppData(); !st) {
    return fatal(st.error().message());
  }
  step(2);
  openLog(lockError);
  step(3);
  if (auto st = openConfig(); !st) {
    return fatal(st.error().message());
  }
  step(4);
  if (auto st = loadIdentity(); !st) {
    return fatal(st.error().message());
  }
  // 5.
  Logf("Murvane starting: device={}", shortLabel(store->Get().DeviceID));
  step(6);
  if (auto st = openStaging(); !st) {
    return fatal(st.error().message());
  }
  step(7);
  openHistory();
  step(8);
  buildRootAndClipboard();
  step(9);
  buildSender();
  step(10);
  buildAggregator();
  step(11);
  if (auto st = startLANServer(); !st) {
    return fatal(st.error().message());
  }
  // 12. No phone clipboard pull here yet: its tray command logs that.
  parts.phone = absentPhonePull();
  parts.dialogs = absentDialogs();
  step(13);
  startDiscovery();
  // 14. The pairing page, started by its first launch verb.
  step(14);
  buildPairPage();
  step(15);
  buildLANCache();
  // 16. The peer book.
  step(16);
  book = openPeerBook(appData / kPeerBookFileName, store->Network());
  parts.book = book.get();
  // 18. The relay client (17, applyStatus, is the handlers').
  step(18);
  buildRelayClient();
  step(21);
  observeLANProbes();
  step(22);
  buildSendFlow();
  // 23. Journal maintenance.
  step(23);
  tasks = std::make_unique<appTasks>(parts, *handlers);
  tasks->startJournalMaintenance();
  bindNeighbours();  // 24–27
  step(28);
  buildTray();
  step(29);
  startBackground();
  // 30. The tray's loop on this thread.
  step(30);
  if (auto st = app->Run(); !st) {
    Logf("tray loop exited with error: {}", st.error().message());
  }
  step(31);
  closeAll();
  return 0;
}

// 1. The application data folder.
Status trayInstance::openAppData() {
  if (in.appData.empty()) {
    auto dir = config::AppDataDir();
    if (!dir) {
      return Fail("resolve app data dir: " + dir.error().message());
    }
    appData = *dir;
  } else {
    appData = in.appData;
  }
  // The store tightens the folder again on every save; a failure here
  // shows up there.
  (void)MkdirAll(appData, 0700);
  return Ok();
}

// 2. The log, and the lock's failure now that it has somewhere to go.
void trayInstance::openLog(const std::optional<Error>& lockError) {
  initLogger(appData / kLogFileName);
  if (lockError) {
    Logf(startup_messages::kLockUnavailable, lockError->message());
  }
}

// 3. The configuration; a new one turns on autostart and the send-to
// entry once.
Status trayInstance::openConfig() {
  fs::path configPath = in.configPath;
  if (configPath.empty()) {
    auto path = config::DefaultConfigPath();
    if (!path) {
      return Fail("resolve config path: " + path.error().message());
    }
    configPath = *path;
  }
  auto opened =
      config::OpenStore(configPath, in.portablePath.value_or(config::PortableConfigPath()));
  if (!opened) {
    return Fail("load config: " + opened.error().message());
  }
  store = std::move(opened->store);
  if (opened->created) {
    auto autostart = in.autostart ? in.autostart() : platform::Autostart::ForCurrentUser();
    if (auto st = autostart.SetEnabled(true); !st) {
      Logf("enable autostart: {}", st.error().message());
    }
    auto sendto = in.sendto ? in.sendto() : platform::SendToEntry::ForCurrentUser();
    if (auto st = sendto.SetEnabled(true); !st) {
      Logf("enable Explorer SendTo: {}", st.error().message());
    }
  }
  return Ok();
}

// 4. The TLS identity.
Status trayInstance::loadIdentity() {
  auto cert = lan::LoadOrCreateCert(appData);
  if (!cert) {
    return Fail("load/create LAN TLS cert: " + cert.error().message());
  }
  identity = std::move(*cert);
  return Ok();
}

// 6. Staging.
Status trayInstance::openStaging() {
  auto opened = openWindowsStaging(appData, receiver::MakeGetConfig(*store, appData));
  if (!opened) {
    return Fail("init cache manager: " + opened.error().message());
  }
  staging = std::move(*opened);
  return Ok();
}

// 7. History; every finished outgoing transfer is journalled.
void trayInstance::openHistory() {
  sealer = std::make_unique<platform::KeyFileSealer>(appData);
  history = openHistoryWithDays(appData, store->Get().CacheRetentionDays,
                                {*sealer, transfer::DefaultRegistry(), *in.clock});
  transfer::DefaultRegistry().OnSent([h = history.get()](const transfer::View& v) { h->sent(v); });
}

// 8. The root context comes first here, not later: the sender's retries
// and everything else that starts below must all end with it.
void trayInstance::buildRootAndClipboard() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancelRoot = cancel;
  root = ctx;
  std::shared_ptr<platform::Clipboard> system =
      in.clipboard ? in.clipboard() : std::make_shared<platform::MemoryClipboard>();
  clip = std::make_shared<clipboard::WinClipboard>(system);
  guard = std::make_unique<clipboard::EchoGuard>(kEchoGuardLifetime);
  parts.clock = in.clock;
  parts.store = store.get();
  parts.history = history.get();
  parts.staging = staging.get();
  parts.cacheRoot = staging->Root();
  parts.appData = appData;
  parts.cell = &cell;
  parts.readClipboard = [c = clip] { return c->Read(); };
  handlers = std::make_unique<appHandlers>(parts);
}

// 9. The one long-lived sender.
void trayInstance::buildSender() {
  config::Store* s = store.get();
  sender = sender::New([s] { return s->Network(); }, s, {.Root = root});
  parts.syncLANRoutes = [snd = sender](const Context& c,
                                       const std::vector<protocol::DeviceInfo>& peers) {
    return snd->SyncLANRoutes(c, peers);
  };
}

// 10. The receive aggregator.
void trayInstance::buildAggregator() {
  appHandlers* h = handlers.get();
  aggregator = receiver::NewAggregator({
      .cache = staging.get(),
      .clip = clip,
      .echoGuard = guard.get(),
      .getConfig = [h] { return h->receiveSettings(); },
      .inactivityTimeout = kAggregatorInactivity,
      .lanBatchGap = receiver::kAppLANBatchGap,
      .onDelivered = [h](const receiver::DeliveryEvent& e) { h->delivered(e); },
      .groupLock = &store->GroupLock,
  });
  parts.aggregatorChanged = [a = aggregator](const config::Config& c) { a->GroupChanged(c); };
}

// 11. The LAN server; its receipt book is attached before it listens.
Status trayInstance::startLANServer() {
  config::Store* s = store.get();
  auto started = lan::Server::StartReceiptServer(
      {
          .port = static_cast<int>(store->Get().LANPort),
          .cert = &*identity,
          .getConfig = [s] { return s->Get(); },
          .ingestor = aggregator.get(),
          .store = s,
      },
      (appData / kReceiptsDirName).string());
  if (!started) {
    aggregator->Close();
    return Fail("start LAN HTTPS server: " + started.error().message());
  }
  server = std::move(*started);
  Logf("LAN HTTPS receiver listening on port {}", server->Port());
  parts.pauseForExit = [srv = server.get()] { srv->PauseForExit(); };
  return Ok();
}

// 13. Discovery.
void trayInstance::startDiscovery() {
  config::Store* s = store.get();
  lan::Server* srv = server.get();
  auto responder = lan::StartDiscoveryResponder(
      in.discoveryAddr, [s] { return s->Get(); }, [srv] { return srv->Port(); },
      identity->Fingerprint);
  if (responder) {
    discovery = std::move(*responder);
    Logf("UDP discovery responder listening on {}", discovery->Addr());
  } else {
    Logf("warning: UDP discovery port {} unavailable: {}", kDiscoveryPort,
         responder.error().message());
  }
}

// 14. The pairing page over the store, the LAN addresses and fingerprint.
void trayInstance::buildPairPage() {
  lan::Server* srv = server.get();
  pairPage = std::make_unique<webPair>(
      store.get(), [srv] { return lan::LocalLANAddrs(srv->Port()); }, identity->Fingerprint);
}

// The web pairing verb: the browser gets a private forwarding file in the
// runtime folder, never the page's address (with its key) as an argument.
void trayInstance::openPairPageVerb() {
  Status st = [this]() -> Status {
    auto dir = platform::EnsureRuntimeDir(platform::RuntimeDirFor(appData));
    if (!dir) return Fail(dir.error());
    return openPairPage(*pairPage, *dir, platform::OpenShell);
  }();
  if (st) return;
  Logf("open pair page: {}", st.error().message());
  if (auto a = cell.get()) {
    a->ShowNotification(kTitleOpenPageFailed, st.error().message());
  }
}

// 15. The LAN peer cache.
void trayInstance::buildLANCache() {
  config::Store* s = store.get();
  lanCache = std::make_unique<windowsLANCache>(lanCacheOptions{
      .generation = store->Network().GroupGeneration,
      .current = [s] { return s->Network(); },
  });
  parts.lan = lanCache.get();
}

// 18. The relay client.
void trayInstance::buildRelayClient() {
  config::Store* s = store.get();
  lan::Server* srv = server.get();
  appHandlers* h = handlers.get();
  buildPullServing();
  windowsPull* serving = pull.get();
  relay = relay::NewWindowsClient({
      .Store = s,
      .GetConfig = [s] { return s->Network(); },
      .GetLANAddrs = [srv] { return lan::LocalLANAddrs(srv->Port()); },
      .CertFP = identity->Fingerprint,
      .Ingestor = aggregator,
      .OnStatusChange = [h](const relay::Status& st) { h->applyStatus(st); },
      .OnClipboardPull =
          [serving](const Context& c, const std::string& from, const config::Config& cfg,
                    const std::function<bool()>& live) {
            return serving->remoteSnapshot(c, from, cfg, live);
          },
      .Logf = [](const std::string& line) { LogLine(line); },
  });
  relay::Client* rc = relay.get();
  parts.relay.status = [rc] { return rc->Status(); };
  parts.relay.notifyConfigChanged = [rc] { rc->NotifyConfigChanged(); };
}

// 21. The root context carries the cache's observer of LAN probes.
void trayInstance::observeLANProbes() {
  root = sender::WithLANObserver(root, lanCache->observer());
  parts.root = root;
  appHandlers* h = handlers.get();
  lanCache->setOnVisible([h] { h->applyCurrentStatus(); });
}

// 24–27. The desktop window comes from the entry's factory (desktop sits
// above app); the pairing page is not built here yet: its stand-in logs
// what could not be done.
void trayInstance::bindNeighbours() {
  parts.desktop = absentDesktop();
  parts.shutdown = [this] { shutdown(); };
  box = std::make_unique<outbox>(outboxDeps{.client = &net::DefaultDirectClient()});
  parts.box = box.get();
  parts.autostartEnabled = [this]() -> Result<bool> {
    return (in.autostart ? in.autostart() : platform::Autostart::ForCurrentUser()).IsEnabled();
  };
  parts.setAutostart = [this](bool on) -> Status {
    return (in.autostart ? in.autostart() : platform::Autostart::ForCurrentUser()).SetEnabled(on);
  };
  parts.openReceiveDir = [](const fs::path& cacheRoot, const std::string& folder) {
    return openReceiveDir(cacheRoot, folder);
  };
  // The pull owner comes first: the window's handler hands it its last
  // neighbours and registers its change listener.
  buildPhonePull();
  if (in.makeDesktop) {
    appCell* c = &cell;
    config::Store* s = store.get();
    parts.desktop = in.makeDesktop(desktopWiring{
        .root = root,
        .theme = [s] { return s->Get().Theme; },
        .taskbarWindow =
            [c](uint64_t window, int64_t pid) {
              if (auto a = c->get()) a->SetDesktopWindow(window, pid);
            },
        .shortcutCapture = [c](bool on) -> Status {
          if (auto a = c->get()) return a->SetShortcutCapture(on);
          return Ok();
        },
        // Set once below, before the window can ask; the window's close
        // cancels whichever pull runs.
        .stopPhonePull =
            [this] {
              if (phonePull) phonePull->stop(0);
            },
        .messageBox = in.alert ? in.alert : alertFunc(ShowMessageBox),
        .services = desktopHandlerServices(),
    });
  } else {
    bindPullWithoutWindow();
  }
  // The policy sync begins a measurement of the window's home probe; the
  // store's listener (registerChangeHandlers) invalidates it.
  parts.probe = parts.desktop.probe;
}

// What the window's action handler answers from.
std::shared_ptr<const desktopServices> trayInstance::desktopHandlerServices() {
  auto s = std::make_shared<desktopServices>();
  desktopCallbacks cb = makeDesktopCallbacks(parts, *handlers);
  lan::Server* srv = server.get();
  config::Store* st = store.get();
  s->store = st;
  s->appData = appData;
  s->staging = staging.get();
  s->stagingRoot = staging->Root();
  s->history = history.get();
  s->sends = sends.get();
  s->phone = phonePull;
  s->received.ReceiveCards = [srv] { return srv->ReceiveCards(); };
  s->received.DismissReceiveCards = [srv](const std::vector<lan::ReceiveCard>& cards, bool one) {
    return srv->DismissReceiveCards(cards, one);
  };
  s->clipboard = historyPull{.writer = clip.get(), .guard = guard.get()};
  s->roster = cb.rosterNow;
  s->refresh = cb.refreshLAN;
  s->sendFiles = cb.sendFiles;
  s->sendClipboard = cb.sendClipboard;
  s->pairLink = [pp = pairPage.get()] { return pp->uri(); };
  s->exit = cb.quitNow;
  s->relayOnline = cb.relayConnected;
  s->sender = sender;
  s->showDropZone = cb.showDropZone;
  s->go = [this](std::function<void()> task) { owned.go(std::move(task)); };
  s->openReceiveDir = parts.openReceiveDir;
  s->box = box.get();
  appCell* c = &cell;
  s->applyShortcuts = [c](const config::Config& next, std::function<Status()> save) -> Status {
    if (auto a = c->get()) return a->ApplyShortcuts(next, std::move(save));
    return Fail("快捷键服务不可用");
  };
  s->previewDropZone = [c](const std::string& edge, int percent, bool on) {
    if (auto a = c->get()) a->PreviewDropZone(edge, percent, on);
  };
  s->clock = in.clock;
  return s;
}

// Without a desktop window the pull owner still needs what its handler
// would have handed it, and its change listener.
void trayInstance::bindPullWithoutWindow() {
  appHandlers* h = handlers.get();
  phonePull->bindDesktop(appData.string(), staging->Root().string(), history.get(),
                         [h] { return h->relayStatus().Connected; });
  // The store outlives the owner: a late notice finds it gone.
  store->OnChange([weak = std::weak_ptr<desktopPhonePull>(phonePull)](config::Config cfg) {
    if (auto p = weak.lock()) {
      p->changed(cfg);
    }
  });
}

// The phone pull owner, after the send flow whose picker and discovery it
// shares. The desktop handler (or bindPullWithoutWindow) hands it the rest
// and registers its change listener, once.
void trayInstance::buildPhonePull() {
  windowsLANCache* cache = lanCache.get();
  appCell* c = &cell;
  phonePullDeps deps;
  deps.writer = writerOf(clip);
  deps.guard = guard.get();
  deps.book = book.get();
  // Through the send flow's slot: the desktop tray puts its native picker
  // there later, at step 28.
  windowsSends* flow = sends.get();
  deps.pick = [flow](const std::string& title, const std::vector<pickerRow>& rows,
                     bool allowDefault) { return flow->pick(title, rows, allowDefault); };
  deps.discover = [cache](const Context& ctx, const config::Config& cfg) {
    return cache->refresh(ctx, cfg);
  };
  deps.lan = cache;
  deps.noOnline = [c] { showNoPullDevices(*c); };
  deps.network = phoneclip::NetworkOf(sender);
  phonePull = std::make_shared<desktopPhonePull>(std::move(deps));
  parts.phone = pullShortcutCommand(*phonePull);
}

// 28. The tray. The handler of notice addresses is written first, so that
// the first send notice already finds it.
void trayInstance::buildTray() {
  if (in.registerNoticeHandler) {
    if (auto st = in.registerNoticeHandler(); !st) {
      Logf("register notice handler: {}", st.error().message());
    }
  }
  app = in.makeApp ? in.makeApp(startup_messages::kFirstTooltip)
                   : makeHeadlessApp(startup_messages::kFirstTooltip);
  // The desktop tray's dialogs replace the stand-ins of the send flow and
  // the pull confirmation.
  if (in.dialogs) {
    if (auto native = in.dialogs(*app, *sends)) {
      if (native->pick) sends->pick = native->pick;
      if (native->prompt) sends->prompt = native->prompt;
      if (native->pullConfirm) parts.dialogs.pullConfirm = native->pullConfirm;
    }
  }
  app->cb = trayCallbacks(parts, *handlers);
  noticeActivationDeps deps;
  deps.sends = sends.get();
  deps.openSendNotice = parts.desktop.openSendNotice;
  noticeHandler = noticePipeHandler(root, std::move(deps));
  clicks = std::make_shared<noticeClicks>(
      noticeHandler, [this](std::function<void()> task) { owned.go(std::move(task)); });
  app->bindNoticeActivation([c = clicks](const std::string& key) { c->click(key); });
  cell.set(app);
  // The change handlers, in their order; nothing changes the settings
  // before this point.
  handlers->registerChangeHandlers(*store);
}

// 31. Shutdown (nothing when it ran), every task joined, then the closing
// steps.
void trayInstance::closeAll() {
  shutdown();
  endTasks();
  transfer::DefaultRegistry().OnSent({});
  cell.clear();
  if (auto closed = staging->Close(); !closed) {
    Logf("close staging: {}", closed.error().message());
  }
  CloseLogger();
}

void trayInstance::buildSendFlow() {
  config::Store* s = store.get();
  appHandlers* h = handlers.get();
  windowsLANCache* cache = lanCache.get();
  drafts = openDraftShelf(appData / kDraftsFolder, s->Network(), *sealer, *in.clock);
  ledger = openDeliveryShelf(appData / kDeliveryFolder, drafts.get(), s->Network(), *sealer);
  appCell* c = &cell;
  notices = openNoticeHub(
      appData, {
                   .current = [s] { return s->Network(); },
                   .history = history.get(),
                   .show =
                       [c](const std::string& title, const std::string& text, bool sound,
                           const std::string& token) {
                         if (auto a = c->get()) {
                           a->ShowSendNotification(title, text, sound, token);
                         }
                       },
                   .sealer = sealer.get(),
                   .device = [](const std::string& peer,
                                const config::Config& cfg) { return noticeDevice(peer, cfg); },
                   .rules = {.reason = [](const Error& e) { return sendReason(e); },
                             .offlineBeforeUpload =
                                 [](const Error& e) { return directOfflineBeforeUpload(e); },
                             .silent = [](const Error& e) { return silentSendEnd(e); }},
                   .clock = in.clock,
               });
  sends = std::make_unique<windowsSends>();
  sends->book = book.get();
  sends->store = s;
  sends->status = [h] { return h->relayStatus(); };
  sends->local = [cache] { return cache->snapshot(); };
  sends->discover = [cache](const Context& ctx, const config::Config& cfg) {
    return cache->refresh(ctx, cfg);
  };
  sends->lan = cache;
  // The headless tray has no device picker (the desktop tray replaces this
  // at step 28): a request that needs one gets no choice, as a closed picker
  // gives.
  sends->pick = [](const std::string&, const std::vector<pickerRow>&, bool) {
    Logf(kPickerUnavailable);
    return std::pair<std::string, bool>{"", false};
  };
  sends->drafts = drafts.get();
  sends->ledger = ledger.get();
  sends->notices = notices.get();
  sends->notify = [c](const std::string& title, const std::string& text) {
    if (auto a = c->get()) {
      a->ShowNotification(title, text);
    }
  };
  // No online device: the tray's own notice (headless: a balloon line).
  sends->noOnline = [c] { ShowNoOnlineDevices(*c, std::string(messages::kSendFailedTitle)); };
  sends->senderOptions.Root = root;
  parts.sends = sends.get();
  parts.prepareExit = [f = sends.get()](bool force) { return f->prepareExit(force); };
  servePulls();
}

// The record that answers devices pulling this PC's clipboard (before the
// relay client, which is handed its relay answer).
void trayInstance::buildPullServing() {
  pull = std::make_unique<windowsPull>();
  pull->store = store.get();
  pull->read = [c = clip] { return c->Read(); };
  pull->relayPeers = [this]() -> std::vector<protocol::DeviceInfo> {
    const relay::Status st = relay->Status();
    if (!st.Connected) {
      return {};
    }
    return st.ForDeviceGroup(store->Network()).Devices;
  };
  pull->go = [this](std::function<void()> push) { pullPushes.Go(std::move(push)); };
  pull->probe = [snd = sender](const Context& c, const config::Config& cfg,
                               const protocol::DeviceInfo& d) {
    sender::LiveProbe probed = sender::ProbeLiveLAN(*snd, c, cfg, d);
    return pullProbe{.addr = probed.addr, .client = probed.client};
  };
}

// Once everything it reads exists: the file push, then the LAN provider
// (the ping then says the PC serves live pulls).
void trayInstance::servePulls() {
  windowsLANCache* cache = lanCache.get();
  windowsSends* flow = sends.get();
  pull->senderOptions.Root = root;
  pull->dispatch = pullDispatch({
      .root = root,
      .refresh = [cache](const Context& c,
                         const config::Config& cfg) { return cache->refresh(c, cfg); },
      .snapshot = [cache] { return cache->snapshot(); },
      .relayPeers = pull->relayPeers,
      .notices = notices.get(),
      .report = [flow](const Error& e) { flow->noticeError(e); },
  });
  server->SetLiveClipboardProvider(verifiedLANProvider(
      *pull, [cache] { return cache->snapshot(); },
      [cache](const Context& c, const config::Config& cfg) { return cache->refresh(c, cfg); }));
}

void trayInstance::startBackground() {
  tasks->startNoticeCatchUp(app->readySignal());
  auto& fw = in.forwarding;
  if (fw.serveNotice) {
    owned.go([serve = fw.serveNotice, r = root, handler = noticeHandler] { serve(r, handler); });
  }
  if (fw.serveInstance) {
    instanceHandlerDeps deps;
    deps.handleVerb = [this](const std::string& verb) { return handleVerb(verb); };
    deps.sendFiles = [this](const std::string& target, const std::vector<std::string>& paths,
                            const config::Config& cfg) {
      (void)sendFiles(parts, target, paths, cfg);
    };
    deps.network = [s = store.get()] { return s->Network(); };
    owned.go([serve = fw.serveInstance, r = root, handler = instancePipeHandler(std::move(deps))] {
      serve(r, handler);
    });
  }
  if (!plan.verb.empty()) {
    replay([this] { (void)handleVerb(plan.verb); });
  }
  if (plan.send) {
    replay([this] {
      awaitFirstRelaySession();
      if (root.Alive()) {
        (void)send(plan.paths);
      }
    });
  }
  relay->Start(root);
  tasks->startPolicyLoop();
  tasks->startLANLoop();
  watcher = std::make_unique<stopWatcher>(in.watchSignals ? &signals : nullptr, in.stop,
                                          [this] { shutdown(); });
  tasks->startStartupBalloon();
}

Status trayInstance::send(const std::vector<std::string>& paths) {
  return sendFiles(parts, "", paths, store->Network());
}

// A replay waits for the tray to be up, or for the end, whichever is first.
void trayInstance::replay(std::function<void()> action) {
  owned.go([this, action = std::move(action)] {
    auto ready = app->readySignal();
    auto which = WaitAny({ready.get(), &root.Done()});
    if (which == 0 && root.Alive()) {
      action();
    }
  });
}

// The relay session starts together with a first launch's send: without
// this wait a target reachable only through the relay would be refused as
// "server unreachable" while the session is still connecting. So the send
// waits until the session is welcomed or its first attempt has ended,
// bounded by the dial's limit and the root context.
void trayInstance::awaitFirstRelaySession() {
  const config::Config cfg = store->Network();
  if (cfg.ServerURL.empty() || cfg.Token.empty() || cfg.Disconnect) {
    return;
  }
  const auto until = in.clock->Monotonic() + kReplayRelayWait;
  while (root.Alive() && in.clock->Monotonic() < until) {
    const relay::Status st = relay->Status();
    if (st.Connected || !st.LastError.empty()) {
      return;
    }
    (void)WaitAny({&root.Done()}, kReplayRelayPoll, *in.clock);
  }
}

bool trayInstance::handleVerb(const std::string& verb) {
  if (verb == kLaunchVerbHome) {
    makeDesktopCallbacks(parts, *handlers).openHome();
    return true;
  }
  if (verb == kLaunchVerbWebPair) {
    openPairPageVerb();
    return true;
  }
  if (verb == kLaunchVerbWebConfig) {
    navigateDesktop(parts.desktop, root, "network");
    return true;
  }
  return false;
}

void trayInstance::shutdown() {
  shutdownOnce.run([this] { shutdownSteps(); });
}

void trayInstance::shutdownSteps() {
  Logf(startup_messages::kShuttingDown);
  cancelRoot();
  if (relay) {
    relay->Close();
  }
  if (discovery) {
    (void)discovery->Close();
  }
  {
    auto [grace, release] = WithTimeout(Context::Background(), kShutdownGrace);
    if (server) {
      if (auto closed = server->Close(grace); !closed) {
        Logf("close LAN server: {}", closed.error().message());
      }
    }
    release();
  }
  if (pairPage) {
    auto [grace, release] = WithTimeout(Context::Background(), kShutdownGrace);
    if (auto closed = pairPage->Close(grace); !closed) {
      Logf("close pair page: {}", closed.error().message());
    }
    release();
    removePairPage(platform::RuntimeDirFor(appData));
  }
  if (aggregator) {
    aggregator->Close();
  }
  if (auto a = cell.get()) {
    a->Quit();
  }
}

// Every task this instance started, joined; the root context has ended.
void trayInstance::endTasks() {
  if (tasksEnded) {
    return;
  }
  tasksEnded = true;
  cancelRoot();
  // No click starts a task once the joining begins.
  if (clicks) {
    clicks->close();
  }
  if (watcher) {
    watcher->end();
  }
  // The window's commands use the services below; they end first.
  if (parts.desktop.shutdown) {
    parts.desktop.shutdown();
  }
  owned.joinAll();
  pullPushes.Wait();
  if (phonePull) {
    phonePull->join();
  }
  if (tasks) {
    tasks->join();
  }
  if (sends) {
    sends->waitRequests();
  }
  if (relay) {
    relay->Close();
  }
}

}  // namespace

int runTrayInstance(const launchPlan& plan, startupParts& parts, std::optional<Error> lockError) {
  trayInstance tray(plan, parts);
  return tray.start(std::move(lockError));
}

std::shared_ptr<App> makeHeadlessApp(const std::string& tooltip) {
  headlessOptions options{.tooltip = tooltip};
  if (sessionBusPresent()) {
    options.toasts = std::make_unique<platform::DBusToasts>(
        platform::ToastOptions{.registered = platform::sendRegistered});
  }
  return std::make_shared<headlessApp>(std::move(options));
}

bool initLogger(const fs::path& path) { return InitLogger(path); }

}  // namespace murvane::app
