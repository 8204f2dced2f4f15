// What an inotify descriptor watching a delivery-record folder saw of the
// ".lan" records: "in <name>" for a record moved into place, "out <name>"
// for one removed, in the order they happened. Reads until the (non-blocking)
// descriptor has nothing more.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace murvane::testing {

inline std::vector<std::string> RecordEvents(int fd) {
  std::vector<std::string> events;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      std::string name = e->len > 0 ? std::string(e->name) : "";
      if (name.ends_with(".lan")) {
        events.push_back(((e->mask & IN_MOVED_TO) != 0 ? "in " : "out ") + name);
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  return events;
}

}  // namespace murvane::testing
