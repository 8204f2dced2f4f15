// Test-only: the threads' stacks of a running child, for the message of a
// test that found it stalled (what it waits on is the one thing its log
// cannot say).
#pragma once

#include <sys/types.h>

#include <string>

#include "support/shell.h"

namespace murvane::testing {

// Every thread's backtrace of process pid as gdb prints it, bounded in
// time; a line saying why when gdb is missing or the process is gone.
inline std::string ThreadStacks(pid_t pid) {
  if (pid <= 0) return "(no process to read stacks of)\n";
  const ShellRun run = RunShell(
      "command -v gdb >/dev/null || { echo '(gdb not installed)'; exit 0; }; "
      "timeout 60 gdb -p " +
      std::to_string(pid) +
      " -batch -nx -ex 'thread apply all bt 30' 2>&1 | "
      "grep -E '^(Thread|#)' | head -400");
  return "--- stacks of " + std::to_string(pid) + " ---\n" + run.out;
}

}  // namespace murvane::testing
