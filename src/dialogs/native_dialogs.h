// The native dialogs as start-up hands them to the send flow and the pull:
// the one pick function (livePeerPicker over showPeerPicker), the channel
// prompt (showSendChannel) and the relay pull confirmation (the channel
// dialog's pull mode), all on the GTK tray's UI thread. Nothing for any
// other tray: the headless stand-ins stay.
//
//   parts.dialogs = [](app::App& tray, app::windowsSends& sends) {
//     return dialogs::nativeDialogsFor(tray, sends);
//   };
#pragma once

#include <optional>

#include "app/send/send_flow.h"
#include "app/startup/neighbours.h"
#include "app/startup/tray_app.h"

namespace murvane::dialogs {

[[nodiscard]] std::optional<app::nativeDialogs> nativeDialogsFor(app::App& tray,
                                                                 app::windowsSends& sends);

}  // namespace murvane::dialogs
