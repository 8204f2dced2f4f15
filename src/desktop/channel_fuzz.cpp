// Fuzz target: the desktop window's channel as a hostile peer writes it.
// The input is the byte stream itself; its first byte picks whether it is
// read as commands (the tray's side) or as responses (the window's side).
// The reader must stop for good at the first unreadable text, never end
// the process, and keep every record under its bound.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "desktop/channel.h"

using namespace murvane;
using namespace murvane::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool commands = (data[0] & 1) != 0;
  // A memory file stands in for the pipe: it holds any amount of input
  // without a writer thread, and reads end at its end as a closed pipe does.
  int fd = ::memfd_create("channel", MFD_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const uint8_t* at = data + 1;
  size_t left = size - 1;
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  // A small bound, so that the over-long path is reached too.
  jsonStreamReader reader(fd, 2048);
  for (int i = 0; i < 64 && !reader.ended(); ++i) {
    if (commands) {
      auto cmd = reader.nextCommand();
      if (cmd) {
        // What was read travels back out unchanged in form.
        (void)encodeCommand(*cmd);
      }
    } else {
      auto rsp = reader.nextResponse();
      if (rsp) {
        (void)encodeResponse(*rsp);
      }
    }
  }
  ::close(fd);
  return 0;
}
