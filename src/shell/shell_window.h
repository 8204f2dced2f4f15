// The shell window test: does a top-level X window belong to the desktop
// or to a file manager, so that the file shortcut may act on it? A class
// name alone never passes: the window's process (from _NET_WM_PID, on this
// host) must run a root-owned system executable under /usr whose name the
// table lists for the window's kind, as the same user as murvane. Linux has
// no single shell process, so the rule is per window.
//
//   shellWindowKind k = shellKindOf(keys.windowFacts(w));
//   bool ok = isShellWindow(keys, w);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/global_keys.h"

namespace murvane::shell {

enum class shellWindowKind { none, desktop, folder };

// What is read of the window's process and its executable.
struct shellProcess {
  std::string exe;   // the resolved /proc/<pid>/exe
  uint32_t uid = 0;  // the real uid
  bool exeRegular = false;
  uint32_t exeOwner = 0;
  uint32_t exeMode = 0;  // permission bits
};

// Desktop by window type, folder by WM_CLASS (case ignored) in the table.
[[nodiscard]] shellWindowKind shellKindOf(const platform::WindowFacts& facts);

// The process of pid, or nothing when the window names another host, the
// process is gone or its facts cannot be read.
[[nodiscard]] std::optional<shellProcess> readShellProcess(int64_t pid,
                                                           std::string_view clientMachine);

// The decision on facts already read; no system call of its own.
[[nodiscard]] bool checkShellPID(shellWindowKind kind, const std::optional<shellProcess>& proc,
                                 uint32_t selfUid);

// The whole test for one window (0 and unknown windows fail).
[[nodiscard]] bool isShellWindow(const platform::GlobalKeys& keys, uint64_t window);

}  // namespace murvane::shell
