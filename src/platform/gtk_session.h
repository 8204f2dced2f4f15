// The process's GTK session: GTK 3 on X11, initialised at most once, on the
// thread that will run the UI loop, and only when a display is named.
// Every thread GTK or GIO starts inherits that thread's signal mask, so
// the caller blocks its stop signals first.
//
//   if (!platform::InitGtkX11()) runHeadless();
#pragma once

namespace murvane::platform {

// DISPLAY set and GTK initialised on it (GDK_BACKEND=x11); the first call
// decides, later calls return the same answer.
[[nodiscard]] bool InitGtkX11();

// Whether InitGtkX11 has succeeded in this process.
[[nodiscard]] bool GtkInitialised();

// Whether the calling thread is the one that initialised GTK.
[[nodiscard]] bool OnGtkThread();

}  // namespace murvane::platform
