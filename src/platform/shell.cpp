#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/quote.h"

extern char** environ;

namespace murvane::platform {

namespace {

constexpr auto kExitWatch = std::chrono::seconds(1);

}  // namespace

Status OpenShell(std::string_view target) {
  std::string arg(target);
  if (arg.empty() || arg[0] == '-') {
    return Fail("xdg-open(" + Quote(target) + ") refused: not a path or address");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else of ours reaches the child (sockets, the lock, the log).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    return Fail("xdg-open(" + Quote(target) + ") failed: " + ErrnoText(err));
  }
  auto until = std::chrono::steady_clock::now() + kExitWatch;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code != 0) {
        return Fail("xdg-open(" + Quote(target) + ") failed (code=" + std::to_string(code) + ")");
      }
      return Ok();
    }
    if (r < 0) {
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running (it may wait for the program it started): reap it later
  // on a thread that only waits, so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return Ok();
}

}  // namespace murvane::platform
