// The desktop window without a display: the same page, bridge and channel
// served on 127.0.0.1 for a browser (headless Chromium in the tests) to
// drive. It is chosen when the environment's MURVANE_DESKTOP_SERVE names a
// file: the host listens on a system-chosen port, draws a 32-hex access
// key, and writes "http://127.0.0.1:<port>/<key>/" and a line feed into
// that file (0600, written whole and renamed into place).
//
// Only requests whose Host is exactly "127.0.0.1:<port>" and whose path
// lies under "/<key>/" are served (else 403); answers are never cached and
// request bodies are at most 1 MiB.
//   GET  ""        the start-up document with the bridge script
//   POST "call"    {"key", "command"} → {"data": …} or {"error": text}
//   GET  "events"  an event stream of "poll" (the tray's push) and "toast"
//   POST "drop"    {"files": […]} → {"sent": …} or {"error": …}; 409 while hidden
//   POST "close"   the user closes the window
//   GET  "state"   {"dark", "themeCalls", "focusCalls", "revealed", "rect"}
//
//   return desktop::runLoopbackHost(in, out, "/tmp/url");   // the exit status
#pragma once

#include <filesystem>

namespace murvane::desktop {

inline constexpr const char* kServeVariable = "MURVANE_DESKTOP_SERVE";

// The whole life of the host over the channel descriptors in and out:
// 2 when it cannot listen or write the address file, else 0.
[[nodiscard]] int runLoopbackHost(int in, int out, const std::filesystem::path& addressFile);

}  // namespace murvane::desktop
