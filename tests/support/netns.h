// Test-only: entering a named network namespace (one that `ip netns add`
// made) on the calling thread, or on a thread of its own for one piece of
// work, so that the sockets and processes it makes belong there.
//
//   ASSERT_TRUE(InNetns("mvtest-a", [&] { ASSERT_TRUE(peer.Start()); }));
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "shell.h"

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

// Deletes the namespaces named prefix + the id of a test process that is
// gone (one that died before its tear-down); a run beside this one keeps
// its own.
inline void RemoveStaleNamespaces(std::string_view prefix) {
  const std::string list = Shell("ip netns list 2>/dev/null");
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find('\n', at), list.size());
    const std::string line = list.substr(at, end - at);
    at = end + 1;
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix, 0) != 0) {
      continue;
    }
    const long owner = std::atol(name.c_str() + prefix.size());
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0) {
      (void)Shell("ip netns del " + name + " >/dev/null 2>&1");
    }
  }
}

}  // namespace murvane::testing
