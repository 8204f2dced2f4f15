// The live preview of the drop zone's position while the desktop window's
// position page is open, and the saving of that position.
//
// States of "dropPreview" (cmd.State): "begin" starts a preview at the
// stored position; "move" follows the slider (shown, never saved); "step"
// moves and saves at once; "save" saves; "end" hides the preview and saves.
// A new edge starts at its centre (50) whatever percent came with it. The
// position is written only when it differs from the stored one. Every
// answer but an idle "end" is the current position {"edge", "percent"}.
//
// There is no lock: the launcher serves every "dropPreview" command in its
// read loop, one at a time, and its final "end" comes after that loop.
//
//   desktop::desktopDropPreview preview([&](const config::DropPosition& p, bool on) {
//     app.PreviewDropZone(p.edge, int(p.percent), on); });
//   auto pos = preview.apply(store, cmd);   // {"edge":"left","percent":50}
#pragma once

#include <atomic>
#include <functional>

#include "app/peers/desktop_peers.h"
#include "config/config.h"
#include "config/store.h"
#include "core/json.h"
#include "core/result.h"

namespace murvane::desktop {

// Shows the drop zone as a preview at a position, or ends it (visible false).
using dropPreviewShowFn = std::function<void(const config::DropPosition&, bool visible)>;

class desktopDropPreview {
 public:
  // show may be empty: "begin" then answers "投递浮窗不可用".
  explicit desktopDropPreview(dropPreviewShowFn show) : show_(std::move(show)) {}

  [[nodiscard]] Result<OrderedJson> apply(config::Store& store, const app::command& cmd);
  // A preview is showing (the launcher's last step ends it).
  [[nodiscard]] bool active() const { return active_.load(); }

 private:
  [[nodiscard]] Status save(config::Store& store) const;
  [[nodiscard]] OrderedJson current() const;

  dropPreviewShowFn show_;
  std::atomic<bool> active_{false};
  config::DropPosition position_;
};

}  // namespace murvane::desktop
