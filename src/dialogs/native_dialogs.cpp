// The three dialog functions over the GTK tray's host.
#include "dialogs/native_dialogs.h"

#include "dialogs/channel_dialog.h"
#include "dialogs/picker_dialog.h"
#include "dialogs/picker_live.h"
#include "shell/tray_app.h"

namespace murvane::dialogs {

std::optional<app::nativeDialogs> nativeDialogsFor(app::App& tray, app::windowsSends& sends) {
  auto* gtk = dynamic_cast<shell::trayApp*>(&tray);
  if (gtk == nullptr) return std::nullopt;
  std::shared_ptr<dialogHost> host = hostOf(gtk->shared_from_this());
  app::nativeDialogs d;
  d.pick = livePeerPicker(
      sends, [host](const std::string& title, const std::vector<app::pickerRow>& rows, bool allow) {
        return showPeerPicker(host, title, rows, allow);
      });
  d.prompt = [host](app::windowsSends& q, app::sendSelection& r) {
    return showSendChannel(host, q, r);
  };
  config::Store* store = sends.store;
  d.pullConfirm = [host, store](const Context& ctx, const std::string& hint,
                                const protocol::DeviceInfo& device) -> Result<bool> {
    const bool approved = runPullChannel(host, ctx, hint, device, [store] {
      return store != nullptr ? store->Get() : config::Config{};
    });
    return approved && ctx.Alive();
  };
  return d;
}

}  // namespace murvane::dialogs
