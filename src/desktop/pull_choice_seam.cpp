#include "desktop/pull_choice_seam.h"

#include "desktop/desktop_messages.h"

namespace murvane::desktop {

Result<int64_t> pullSelectSource(const Context&, app::desktopPhonePull&, config::Store&,
                                 const app::deviceProvider&, const app::command&) {
  return Fail(messages::kUnavailable);
}

Status pullSetSource(app::desktopPhonePull&, config::Store&, const app::deviceProvider&,
                     const app::command&) {
  return Fail(messages::kUnavailable);
}

std::string pullReason(app::desktopPhonePull&, const config::Config&, const protocol::DeviceInfo&) {
  return "";
}

}  // namespace murvane::desktop
