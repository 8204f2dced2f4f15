#include "app/startup/neighbours.h"

#include "core/log.h"

namespace murvane::app {

desktopFns absentDesktop() {
  desktopFns d;
  d.navigate = [](const Context&, const std::string& page, const sendNoticeTarget*) {
    Logf("desktop window not available: page={}", page);
  };
  d.openSendNotice = [](const Context&, const sendNoticeTarget&) {
    Logf("desktop window not available: page={}", "notice");
  };
  // probe and shutdown stay empty, so a caller has to test those two members before calling them.
  return d;
}

phonePullFns absentPhonePull() {
  phonePullFns p;
  p.shortcut = [](const Context&, config::Store&,
                  std::function<std::vector<protocol::DeviceInfo>()>, relayPullConfirm,
                  std::function<void(const std::string&)>) {
    Logf("clipboard pull not available");
  };
  return p;
}

dialogFns absentDialogs() {
  dialogFns d;
  d.pullConfirm = [](const Context&, const std::string&,
                     const protocol::DeviceInfo&) -> Result<bool> {
    Logf("channel dialog not available");
    // Declining is an ordinary false value, not an error Result.
    return false;
  };
  return d;
}

void navigateDesktop(const desktopFns& d, const Context& ctx, const std::string& page) {
  if (d.navigate) {
    d.navigate(ctx, page, nullptr);
    return;
  }
  absentDesktop().navigate(ctx, page, nullptr);
}

relay::Status clientStatus(const relayClientFns& r) {
  if (r.status) return r.status();
  return {};
}

}  // namespace murvane::app
