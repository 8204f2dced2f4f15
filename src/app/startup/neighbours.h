// What the application core calls of the neighbours that live in other
// modules or processes: the relay session, the phone clipboard pull, the
// native dialogs and the desktop window. Each is a struct of function
// values that start-up fills; an empty member means the neighbour is
// absent, and the callers then act as the absent* stand-ins below do: they
// log what could not be done and never pretend it was.
//
//   app::desktopFns desktop = app::absentDesktop();
//   desktop.navigate(ctx, "home", nullptr);  // logs "desktop window not available: page=home"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/send/target_selection.h"
#include "config/config.h"
#include "config/store.h"
#include "core/context.h"
#include "core/result.h"
#include "protocol/records.h"
#include "relay/status.h"

namespace murvane::app {

// The record a send notice opens in the desktop window; defined with the
// notice activation.
struct sendNoticeTarget;

// The relay session client.
struct relayClientFns {
  std::function<relay::Status()> status;      // empty: an empty status
  std::function<void()> notifyConfigChanged;  // server, token or device name changed
};

// The native dialogs.
// The relay pull confirmation (the channel dialog in pull mode): whether the
// user agreed, while ctx lives, to pull from device through the server;
// hint tells the device from its namesakes.
using relayPullConfirm = std::function<Result<bool>(const Context&, const std::string& hint,
                                                    const protocol::DeviceInfo&)>;

struct dialogFns {
  relayPullConfirm pullConfirm;
};

struct windowsSends;
struct sendSelection;
// The dialogs of a desktop tray, which start-up puts in place of the
// stand-ins: the pick function of the send flow (and the pull), the
// channel prompt, and the pull confirmation.
struct nativeDialogs {
  pickFunc pick;
  std::function<Status(windowsSends&, sendSelection&)> prompt;
  relayPullConfirm pullConfirm;
};

// The phone clipboard pull.
struct phonePullFns {
  // The tray's Pull Clipboard: (root context, store, candidate devices,
  // relay pull confirmation, notifier of a balloon text).
  std::function<void(const Context&, config::Store&,
                     std::function<std::vector<protocol::DeviceInfo>()> candidates,
                     relayPullConfirm confirm, std::function<void(const std::string&)> notify)>
      shortcut;
};

// The desktop's home probe: what the home page shows of the server sync.
// Empty members: nothing to invalidate or report.
struct homeProbeFns {
  std::function<void(const config::Config&)> invalidate;
  // Starts one sync as seen by the page; the returned function hears its
  // result.
  std::function<std::function<void(const Status&)>(const config::Config&)> begin;
};

// The desktop window controller.
struct desktopFns {
  // Brings the window up on page ("home", "network", "pair", "picker",
  // "live", "quit"); target may be null.
  std::function<void(const Context&, const std::string& page, const sendNoticeTarget* target)>
      navigate;
  std::function<void(const Context&, const sendNoticeTarget& target)> openSendNotice;
  // The window's home probe, which the policy sync feeds and the store's
  // listener invalidates.
  homeProbeFns probe;
  // Ends the window and waits for the commands it is serving; the tray
  // calls it once the root context has ended, before the services those
  // commands use go away. Empty: nothing to wait for.
  std::function<void()> shutdown;
};

// What the desktop window's action handler works with (desktop_services.h).
struct desktopServices;

// What start-up hands the desktop window's factory (step 24). The tray
// itself is made later (step 28), so its functions go through the cell.
struct desktopWiring {
  Context root = Context::Background();
  // The configured theme ("system", "light", "dark", ...).
  std::function<std::string()> theme;
  // App.SetDesktopWindow of the tray.
  std::function<void(uint64_t window, int64_t pid)> taskbarWindow;
  // App.SetShortcutCapture of the tray.
  std::function<Status(bool)> shortcutCapture;
  // desktopPhonePull.stop with ticket 0; empty until the pull is wired.
  std::function<void()> stopPhonePull;
  // The tray's message box (title, text, error icon).
  std::function<void(const std::string&, const std::string&, bool)> messageBox;
  // The services the window's action handler answers from; null: every
  // command answers "该操作暂不可用". Building the handler over them hands
  // the phone pull its last neighbours and registers its change listener
  // (start-up does neither itself when it hands them over).
  std::shared_ptr<const desktopServices> services;
};

// Stand-ins for absent neighbours: they log and do nothing else.
[[nodiscard]] desktopFns absentDesktop();      // "desktop window not available: page=<page>"
[[nodiscard]] phonePullFns absentPhonePull();  // "clipboard pull not available"
[[nodiscard]] dialogFns absentDialogs();       // a pull confirmation that declines

// The calls the core makes, each with the stand-in's behaviour for an empty
// member.
void navigateDesktop(const desktopFns& d, const Context& ctx, const std::string& page);
[[nodiscard]] relay::Status clientStatus(const relayClientFns& r);

}  // namespace murvane::app
