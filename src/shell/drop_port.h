// dropPort: the platform pieces of the drop zone and the quick-send
// gesture, handed to the tray inside its uiPort. Any may be absent: without
// a pointer screen there is neither zone nor gesture, without a window
// factory no zone, without a probe factory a gesture drag opens the zone
// directly, without a raw mouse the gesture cannot be installed.
//
//   port.drop.pointer = std::make_unique<platform::GtkPointerScreen>();
//   port.drop.rawMouse = std::make_unique<platform::XiRawMouse>();
#pragma once

#include <memory>

#include "platform/drag_probe.h"
#include "platform/raw_mouse.h"
#include "platform/ui_drop_window.h"
#include "platform/ui_pointer.h"

namespace murvane::shell {

struct dropPort {
  platform::DropWindowFactory makeDropWindow;
  platform::DragProbeFactory makeDragProbe;
  std::unique_ptr<platform::PointerScreen> pointer;
  std::unique_ptr<platform::RawMouse> rawMouse;
};

}  // namespace murvane::shell
