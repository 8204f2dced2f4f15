// makeTrayApp and the GTK port it builds.
#include "shell/shell_start.h"

#include <cstdlib>

#include "app/startup/headless_app.h"
#include "app/startup/startup.h"
#include "config/paths.h"
#include "core/log.h"
#include "platform/gtk_session.h"
#include "platform/notice_handler.h"
#include "platform/runtime_dir.h"
#include "shell/progress_window.h"
#include "shell/tray_app.h"

namespace murvane::shell {

namespace {

// The indicator's private icon theme: in the runtime folder, else beside
// the application data.
std::filesystem::path iconThemeDir() {
  auto appData = config::AppDataDir();
  if (!appData) {
    return std::filesystem::temp_directory_path() / "murvane-icons";
  }
  if (auto runtime = platform::EnsureRuntimeDir(platform::RuntimeDirFor(*appData))) {
    return *runtime / "icons";
  }
  return *appData / "icons";
}

}  // namespace

uiPort gtkPort(const std::filesystem::path& themeDir) {
  uiPort port;
  port.loop = std::make_unique<platform::GtkUiLoop>();
  port.icon = std::make_unique<platform::GtkTrayIcon>(themeDir);
  port.makeWindow =
      [](const platform::WindowOptions& options) -> std::unique_ptr<platform::Window> {
    return std::make_unique<platform::GtkNativeWindow>(options);
  };
  port.screen = std::make_unique<platform::GtkScreen>();
  port.theme = std::make_unique<platform::PortalTheme>();
  port.dialogs = std::make_unique<platform::GtkDialogs>();
  port.drop.makeDropWindow =
      [](const platform::WindowOptions& options) -> std::unique_ptr<platform::DropWindow> {
    return std::make_unique<platform::GtkDropWindow>(options);
  };
  port.drop.makeDragProbe = []() -> std::unique_ptr<platform::DragProbe> {
    return std::make_unique<platform::GtkDragProbe>();
  };
  port.drop.pointer = std::make_unique<platform::GtkPointerScreen>();
  port.drop.rawMouse = std::make_unique<platform::XiRawMouse>();
  port.keys = std::make_unique<platform::GdkGlobalKeys>();
  port.makePanelWindow = makeGtkPanelWindow;
  port.makeTaskbar = makeX11DesktopTaskbar;
  port.watchWindowManager = watchWindowManager;
  port.confirmDelete = confirmDeleteGtk;
  if (app::sessionBusPresent()) {
    port.toasts = std::make_unique<platform::DBusToasts>(
        platform::ToastOptions{.registered = platform::sendRegistered});
  }
  return port;
}

std::shared_ptr<app::App> makeTrayApp(const std::string& tooltip) {
  const char* display = std::getenv("DISPLAY");
  const bool named = display != nullptr && display[0] != '\0';
  if (named && platform::InitGtkX11()) {
    return std::make_shared<trayApp>(gtkPort(iconThemeDir()), tooltip);
  }
  if (named) {
    LogLine("display unavailable: tray runs headless");
  }
  return app::makeHeadlessApp(tooltip);
}

}  // namespace murvane::shell
