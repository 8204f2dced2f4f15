// Test-only: entering a named network namespace (one that `ip netns add`
// made) on the calling thread, or on a thread of its own for one piece of
// work, so that the sockets and processes it makes belong there.
//
//   ASSERT_TRUE(InNetns("mvtest-a", [&] { ASSERT_TRUE(peer.Start()); }));
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace murvane::testing {

// Enters network namespace ns on the calling thread; processes it starts
// later belong to ns. Only open, setns and close: safe in a forked child.
inline bool EnterNetns(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

// Runs fn on a thread of its own inside ns; false (and fn not run) when ns
// cannot be entered.
inline bool InNetns(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    entered = EnterNetns(ns);
    if (entered) {
      fn();
    }
  });
  t.join();
  return entered;
}

}  // namespace murvane::testing
