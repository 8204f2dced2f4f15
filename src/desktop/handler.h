// The tray's answer to every command of the desktop window that the window
// process does not answer itself: `desktopHandler` builds the function the
// launcher's `handle` slot holds, once, at start-up.
//
// Per command it takes one configuration snapshot (Get of the store) and
// the receive directory ("pullPhone" takes neither), then dispatches on
// the action. It keeps no state of its own between commands and holds no
// lock of its own: every change goes through the store's update or the
// locked records of the services it calls, so copies of the function run
// side by side. The sends of "push" and "drop" and the exit of "quit" run
// on tasks started through `go` that outlive the reply. It logs nothing of
// a command or an answer (tokens, keys, pairing links and QR images travel
// in them).
//
// Seams for the lead to bind (see handler_args.h): `deviceActions` answers
// the device edits, removal, repair and preference actions; the phone
// pull's source choice sits in pull_choice_seam.h.
//
//   desktop::handlerArgs a = ...;
//   desktop::desktopParts parts;
//   parts.handle = desktop::desktopHandler(std::move(a));
#pragma once

#include <functional>

#include "core/json.h"
#include "core/result.h"
#include "desktop/channel.h"
#include "desktop/device_lists.h"
#include "desktop/handler_args.h"

namespace murvane::desktop {

using handlerFn = std::function<Result<OrderedJson>(const command&)>;

// "局域网接收记录已变化，请刷新后重试"
extern const Error errReceiveChanged;
// "快捷键服务不可用"
extern const Error errShortcutsUnavailable;

// The lists a handler built from a works with (the peer book of the send
// flow, or an empty stand-in book made here when there is none).
[[nodiscard]] deviceLists deviceListsFor(const handlerArgs& a, app::peerBook* standIn);

// Builds the handler. While building it also hands the phone pull the
// application data folder, the staging root, the journal and the relay
// online test, and registers the pull's `changed` with the store (once per
// handler built: start-up builds one).
[[nodiscard]] handlerFn desktopHandler(handlerArgs args);

}  // namespace murvane::desktop
