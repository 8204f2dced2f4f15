// Test-only: starting a child process of the test, and waiting for,
// stopping and killing it by its pid (set to -1 once the child is reaped).
//
//   pid_t pid = SpawnChild({binary, "--flag"}, {.out = dir / "out.txt"});
//   int status = WaitChildExit(pid, 20s);   // -2: still running
//   KillChild(pid);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace murvane::testing {

// How a child starts. A file named for a standard stream is created when
// missing and appended to (emptied first with truncate); an empty name
// leaves the stream the test's own.
struct ChildOptions {
  // "NAME=value" entries; the test's own environment when unset.
  std::optional<std::vector<std::string>> env{};
  std::string out{};         // standard output
  std::string err{};         // standard error
  bool errToOut = false;     // standard error where standard output goes
  bool truncate = false;     // the named files are emptied first
  std::string cwd{};         // the working folder; the test's own when empty
  std::vector<int> close{};  // descriptors of the test the child must not keep
};

// Starts argv[0] (a path, not looked up) with argv: its pid, or -1 when it
// could not be started.
inline pid_t SpawnChild(std::vector<std::string> argv, const ChildOptions& o = {}) {
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings = o.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int flags = O_WRONLY | O_CREAT | (o.truncate ? O_TRUNC : O_APPEND);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : o.close) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  if (!o.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  }
  if (!o.out.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), flags, 0600);
  }
  if (o.errToOut) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (!o.err.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, o.err.c_str(), flags, 0600);
  }
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), o.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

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

// The exit status as WaitChildExit gives it; a child still running after
// limit is killed (and -2 returned).
inline int WaitChildExitOrKill(pid_t& pid, std::chrono::seconds limit) {
  int status = WaitChildExit(pid, limit);
  if (status == -2) {
    KillChild(pid);
  }
  return status;
}

}  // namespace murvane::testing
