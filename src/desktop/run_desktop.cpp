#include "desktop/run_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/loopback_host.h"

namespace murvane::desktop {

namespace {

struct channelFds {
  int in = -1;
  int out = -1;
};

// The channel moves to close-on-exec copies; fd 0 then reads /dev/null and
// fd 1 writes where fd 2 does, so whatever writes to standard output ends
// in the error stream and never in the tray's channel.
channelFds takeChannel() {
  channelFds fds;
  fds.in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  fds.out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    (void)::dup2(null, 0);
    if (null != 0) ::close(null);
  }
  (void)::dup2(2, 1);
  return fds;
}

// The entry blocks the stop signals for its watcher; this process has no
// watcher and ends on them.
void unblockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int runDesktop() {
  channelFds fds = takeChannel();
  unblockStopSignals();
  // A write to a tray that has gone fails; it must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (fds.in < 0 || fds.out < 0) return 2;
  const char* serve = std::getenv(kServeVariable);
  if (serve != nullptr && serve[0] != '\0') {
    return runLoopbackHost(fds.in, fds.out, serve);
  }
  return runWebKitWindow(fds.in, fds.out);
}

}  // namespace murvane::desktop
