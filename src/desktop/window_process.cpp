// Starting the window process: posix_spawn with the two pipes as its
// standard input and output and nothing else of the tray's: the tray's
// sockets (the LAN server's connections, the relay session) are not all
// close-on-exec, so every descriptor from 3 up is closed in the child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "core/files.h"
#include "desktop/launcher.h"

namespace murvane::desktop {

namespace {

// Owns the child's process id and this side's ends of both pipes. The child is reaped once at
// most, and reaped_ records it.
class spawnedProcess final : public childProcess {
 public:
  spawnedProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  // Closing the pipes comes first; a child not yet waited for is then killed and reaped, so no
  // zombie stays. This blocks until the child is gone.
  ~spawnedProcess() override {
    closeInput();
    closeOutput();
    if (!reaped_) {
      kill();
      (void)wait();
    }
  }
  int input() const override { return in_; }
  int output() const override { return out_; }
  int64_t pid() const override { return pid_; }
  // While reaped_ is false the id still belongs to this child, even if it has exited, so the
  // signal cannot hit another process.
  void kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  Status wait() override {
    // Waits without reaping first, so that kill never meets a reused id.
    siginfo_t info{};
    int w;
    do {
      // This long wait runs without the lock, so kill can get through meanwhile. The child has
      // exited once it succeeds, and the waitpid under the lock then returns at once.
      w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (w < 0 && errno == EINTR);
    int status = 0;
    pid_t r;
    {
      std::lock_guard lock(mu_);
      if (reaped_) return Fail("wait: already reaped");
      reaped_ = true;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0) return Fail("wait: " + ErrnoText(errno));
    // Exit code 0 is success; code 3 reads "exit status 3" and a SIGKILL reads "signal 9".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
    if (WIFEXITED(status)) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
    return Fail("signal " + std::to_string(WTERMSIG(status)));
  }
  // The -1 makes a second call harmless, where closing the old number again could hit a newer
  // descriptor.
  void closeInput() override {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void closeOutput() override {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_;
  int in_;
  int out_;
  std::mutex mu_;
  bool reaped_ = false;  // under mu_
};

}  // namespace

Result<std::unique_ptr<childProcess>> spawnWindowProcess(const std::string& program,
                                                         const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    // Kept aside because close may change errno.
    int err = errno;
    ::close(toChild[0]);
    ::close(toChild[1]);
    return Fail("pipe: " + ErrnoText(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  // Actions run in the order added, so this must follow the dup2 calls, whose sources it closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // The child would otherwise inherit the calling thread's blocked signals.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  // posix_spawn wants writable char pointers; these copies own the bytes until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> cenv;
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the result, not in errno.
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargs.data(), cenv.data());
  // The child's pipe ends are closed here in any case: while this process held fromChild[1],
  // reading the output would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (err != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return Fail("start " + program + ": " + ErrnoText(err));
  }
  return std::unique_ptr<childProcess>(new spawnedProcess(pid, toChild[1], fromChild[0]));
}

}  // namespace murvane::desktop
