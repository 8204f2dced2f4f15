#include "desktop/desktop_wiring.h"

#include <memory>

#include "app/startup/desktop_services.h"
#include "desktop/desktop_messages.h"
#include "desktop/device_actions.h"
#include "desktop/device_rows.h"
#include "desktop/drop_preview.h"
#include "desktop/handler.h"
#include "desktop/launcher.h"
#include "desktop/preferences.h"
#include "desktop/relay_storage.h"
#include "desktop/shortcut_saving.h"
#include "shell/appearance.h"

namespace murvane::desktop {

handlerArgs handlerArgsFrom(const app::desktopServices& s, const Context& root) {
  handlerArgs a;
  a.ctx = root;
  a.desktop.cache = s.staging;
  a.desktop.sends = s.sends;
  a.desktop.phone = s.phone;
  a.desktop.received = s.received;
  a.desktop.clipboard = s.clipboard;
  a.store = s.store;
  a.appData = s.appData;
  a.stagingRoot = s.stagingRoot;
  a.history = s.history;
  a.rosterSource = s.roster;
  a.refresh = s.refresh;
  a.sendFiles = s.sendFiles;
  a.sendClipboard = s.sendClipboard;
  a.pairLink = s.pairLink;
  a.exit = s.exit;
  a.relayOnline = s.relayOnline;
  a.sender = s.sender;
  a.showDropZone = s.showDropZone;
  a.go = s.go;
  a.openReceiveDir = s.openReceiveDir;
  a.clock = s.clock != nullptr ? s.clock : &SystemClock();
  // The device edits, removal, re-pair and preferences work from the same
  // device lists as the handler (the send flow's peer book).
  deviceActionDeps d;
  d.store = a.store;
  d.context = a.ctx;
  d.roster = [lists = deviceListsFor(a, nullptr)](const config::Config& cfg) {
    return lists.roster(cfg);
  };
  d.routeRevision = [](std::string_view id, const config::Config& cfg) {
    return desktopRouteRevision(id, cfg);
  };
  if (a.sender) {
    d.syncLANRoutes = [sender = a.sender](const Context& ctx,
                                          const std::vector<protocol::DeviceInfo>& peers) {
      return sender->SyncLANRoutes(ctx, peers);
    };
  }
  d.startTask = a.go;
  a.deviceActions = makeDeviceActions(std::move(d));
  return a;
}

namespace {

// The settings actions' own state, one per window record: shortcut saves
// one at a time, and the drop zone preview the launcher ends with the
// window.
struct settingsState {
  shortcutSaver shortcuts;
  std::unique_ptr<desktopDropPreview> preview;
};

deviceActionsFn settingsActionsFor(const app::desktopServices& s, const Context& root,
                                   const std::shared_ptr<settingsState>& state) {
  config::Store* store = s.store;
  app::outbox* box = s.box;
  std::shared_ptr<sender::Sender> own = s.sender;
  std::filesystem::path stagingRoot = s.stagingRoot;
  return [store, box, own, stagingRoot, root, state](const app::command& c,
                                                     const config::Config&) -> Result<OrderedJson> {
    if (store == nullptr) return Fail(messages::kUnavailable);
    const std::string& act = c.Action;
    if (act == "system") return desktopSystemSettings();
    if (act == "settings") return desktopSettings(*store, c, stagingRoot);
    if (act == "shortcutSettings") {
      if (auto st = saveShortcuts(state->shortcuts, *store, c.Value); !st) return Fail(st.error());
      return OrderedJson(nullptr);
    }
    if (act == "dropPreview") return state->preview->apply(*store, c);
    if (box == nullptr) return Fail(messages::kUnavailable);
    return desktopRelayAction(root, *store, *box, own.get(), c);
  };
}

}  // namespace

app::desktopFns makeDesktopWindow(const app::desktopWiring& w) {
  desktopParts d;
  d.startDark = [theme = w.theme] { return shell::DarkTheme(theme ? theme() : ""); };
  d.taskbarWindow = w.taskbarWindow;
  d.shortcutCapture = w.shortcutCapture;
  d.stopPhonePull = w.stopPhonePull;
  d.messageBox = w.messageBox;

  std::shared_ptr<homeProbe> probe;
  // The record is made after its handler, which takes pages from it.
  auto record = std::make_shared<std::weak_ptr<desktop>>();
  if (w.services) {
    probe = std::make_shared<homeProbe>(w.services->clock != nullptr ? *w.services->clock
                                                                     : SystemClock());
    handlerArgs a = handlerArgsFrom(*w.services, w.root);
    auto state = std::make_shared<settingsState>();
    state->shortcuts.apply = w.services->applyShortcuts;
    state->preview = std::make_unique<desktopDropPreview>(
        [preview = w.services->previewDropZone](const config::DropPosition& p, bool on) {
          if (preview) preview(p.edge, static_cast<int>(p.percent), on);
        });
    a.settingsActions = settingsActionsFor(*w.services, w.root, state);
    d.dropPreviewActive = [state] { return state->preview->active(); };
    a.desktop.probe = probe.get();
    a.desktop.shortcutCapture = w.shortcutCapture;
    a.desktop.takePage = [record] {
      auto r = record->lock();
      return r ? r->takePage() : OrderedJson("");
    };
    d.handle = [handle = desktopHandler(std::move(a)), probe](const command& c) {
      return handle(c);
    };
  }
  auto window = std::make_shared<desktop>(std::move(d));
  *record = window;
  app::desktopFns fns = desktopFunctions(window);
  fns.shutdown = [window] { window->shutdown(); };
  if (probe) {
    fns.probe.invalidate = [probe](const config::Config& cfg) { probe->invalidate(cfg); };
    fns.probe.begin = [probe](const config::Config& cfg) { return probe->begin(cfg); };
  }
  return fns;
}

}  // namespace murvane::desktop
