#include "core/event_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/files.h"

namespace murvane {

Result<std::shared_ptr<EventFd>> EventFd::Make() {
  // Non-blocking, so that a Signal on a counter that is somehow full and a
  // Clear of an empty one return at once instead of waiting.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return Fail("eventfd: " + ErrnoText(errno));
  }
  return std::shared_ptr<EventFd>(new EventFd(fd));
}

EventFd::~EventFd() { ::close(fd_); }

void EventFd::Signal() {
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool EventFd::Signalled() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void EventFd::Clear() {
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace murvane
