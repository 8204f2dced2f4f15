// Loopback TCP ports for tests that hand a port to a process of their own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace murvane::testing {

// Binds a TCP socket on addr (127.0.0.1 unless told otherwise) at port (0:
// any) and closes it again: the port it got, or 0 when the bind failed.
inline int BindLoopbackOnce(int port, in_addr_t addr = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

// A port that is free now on addr (127.0.0.1 unless told otherwise; give
// INADDR_ANY for a process that listens on every interface) and lies below
// the system's range of ephemeral ports, so that no outgoing connection of
// another test takes it before the process it is meant for binds it (or
// binds it again after a restart); 0 when none was found.
inline int FreeLowPort(in_addr_t addr = INADDR_LOOPBACK) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> low;
  }
  const int first = 10000;
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 200 && low > first; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first, low - 1)(pick);
    if (BindLoopbackOnce(port, addr) == port) {
      return port;
    }
  }
  return 0;
}

}  // namespace murvane::testing
