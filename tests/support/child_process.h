// Test-only: waiting for, stopping and killing a child process the test
// started, by its pid (set to -1 once the child is reaped).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace murvane::testing {

// The child's exit status, -1 after a signal, -2 when it is still running
// after limit (or there is none).
inline int WaitChildExit(pid_t& pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (pid > 0 && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -2;
}

// SIGTERM, then the exit status as WaitChildExit gives it.
inline int StopChild(pid_t& pid, std::chrono::seconds limit) {
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
    return -2;
  }
  return WaitChildExit(pid, limit);
}

// SIGKILL and reap.
inline void KillChild(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

}  // namespace murvane::testing
