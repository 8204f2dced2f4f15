// The desktop window process ("murvane --desktop-ui"): the page in a
// WebKitGTK window on X11, or, when MURVANE_DESKTOP_SERVE names a file, the
// same page served on 127.0.0.1 for a browser (loopback_host.h). Either
// way it talks to the tray over its standard input and output, which it
// first moves to private descriptors so that no library or program it
// starts can read or write the channel.
//
//   parts.runDesktop = [] { return desktop::runDesktop(); };   // exit status
#pragma once

namespace murvane::desktop {

// 2 when the window (or the host) cannot be made, else 0.
[[nodiscard]] int runDesktop();

// The WebKitGTK window over the channel descriptors; the exit status.
[[nodiscard]] int runWebKitWindow(int in, int out);

}  // namespace murvane::desktop
