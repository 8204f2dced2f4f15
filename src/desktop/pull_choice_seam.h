// The three calls of the desktop window into the phone pull's source
// choice, in one place: picking a source ("pullPhone" with State "pick" or
// "multi"), setting the default source ("defaultPull") and the device
// rows' "pullReason".
//
//   auto ticket = desktop::pullSelectSource(ctx, phone, store, devices, cmd);
#pragma once

#include <cstdint>
#include <string>

#include "app/pull/phone_pull.h"
#include "config/config.h"
#include "config/store.h"
#include "core/context.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::desktop {

// "pullPhone" with State "pick" or "multi": selectOwned without a shortcut.
[[nodiscard]] Result<int64_t> pullSelectSource(const Context& ctx, app::desktopPhonePull& phone,
                                               config::Store& store,
                                               const app::deviceProvider& devices,
                                               const app::command& cmd);
// "defaultPull": setSource.
[[nodiscard]] Status pullSetSource(app::desktopPhonePull& phone, config::Store& store,
                                   const app::deviceProvider& devices, const app::command& cmd);
// The row key "pullReason": sourceBlocked ("" leaves the key out).
[[nodiscard]] std::string pullReason(app::desktopPhonePull& phone, const config::Config& cfg,
                                     const protocol::DeviceInfo& d);

}  // namespace murvane::desktop
