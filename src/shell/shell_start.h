// The tray start-up picks: the GTK tray when a display is named and GTK
// starts on it, else the headless one ("display unavailable: tray runs
// headless" when a display was named but could not be used). main passes
// makeTrayApp as the start-up's App factory; it runs at step 28 on the
// main thread, after the stop signals are blocked.
//
//   parts.makeApp = shell::makeTrayApp;
//   parts.alert = shell::startupAlert;
#pragma once

#include <memory>
#include <string>

#include "app/startup/tray_app.h"

namespace murvane::shell {

[[nodiscard]] std::shared_ptr<app::App> makeTrayApp(const std::string& tooltip);

}  // namespace murvane::shell
