// EventFd: a wake-up signal that poll() can wait on beside a socket, for a
// loop that blocks in poll and must end promptly when it is told to.
//
// Signal may be called from any thread, also from a context's cancel
// callback (it only writes eight bytes and never blocks); once signalled the
// descriptor stays readable until Clear. A shared_ptr keeps it alive for a
// callback that may still run after the loop has ended.
//
//   auto wake = EventFd::Make();                       // Result<shared_ptr<EventFd>>
//   auto id = ctx.OnDone([w = *wake] { w->Signal(); });
//   pollfd fds[2] = {{sock, POLLIN, 0}, {(*wake)->fd(), POLLIN, 0}};
#pragma once

#include <memory>

#include "core/result.h"

namespace murvane {

class EventFd {
 public:
  [[nodiscard]] static Result<std::shared_ptr<EventFd>> Make();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  // Makes the descriptor readable; never blocks.
  void Signal();
  // Whether it was signalled since the last Clear, without waiting.
  [[nodiscard]] bool Signalled() const;
  // Takes the signal back: the descriptor is no longer readable.
  void Clear();
  // The descriptor to poll for POLLIN; owned by this object.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit EventFd(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace murvane
