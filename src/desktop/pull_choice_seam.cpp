/*
 * Forwards the window's source-choice calls to the phone pull object and hands its answers back
 * unchanged. Nothing is checked or kept here, so the rules for choosing or blocking a source have
 * to be changed in that object.
 */
#include "desktop/pull_choice_seam.h"

namespace murvane::desktop {

Result<int64_t> pullSelectSource(const Context& ctx, app::desktopPhonePull& phone,
                                 config::Store& store, const app::deviceProvider& devices,
                                 const app::command& cmd) {
  return phone.selectOwned(ctx, store, devices, nullptr, cmd);
}

Status pullSetSource(app::desktopPhonePull& phone, config::Store& store,
                     const app::deviceProvider& devices, const app::command& cmd) {
  return phone.setSource(store, devices, cmd);
}

std::string pullReason(app::desktopPhonePull& phone, const config::Config& cfg,
                       const protocol::DeviceInfo& d) {
  return phone.sourceBlocked(cfg, d);
}

}  // namespace murvane::desktop
