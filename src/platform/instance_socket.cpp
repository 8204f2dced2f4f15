#include "platform/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/event_fd.h"
#include "core/files.h"
#include "platform/runtime_dir.h"

namespace murvane::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Milliseconds left until deadline for poll, at least 0.
int MillisLeft(MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1'000'000'000));
}

bool FillAddress(const fs::path& path, sockaddr_un& addr) {
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof(addr.sun_path)) {
    return false;
  }
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

std::optional<std::string> ReadLink(const std::string& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) {
    return std::nullopt;
  }
  return target.native();
}

}  // namespace

std::optional<PipeEndpoint> PipeEndpointIn(const fs::path& runtimeDir, std::string_view pipeName) {
  if (!pipeName.starts_with(kPipePrefix)) {
    return std::nullopt;
  }
  std::string_view base = pipeName.substr(kPipePrefix.size());
  if (base.empty() || base == "." || base == ".." ||
      base.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  if (runtimeDir.empty() || !UsableRuntimeDir(runtimeDir)) {
    return std::nullopt;
  }
  PipeEndpoint ep{std::string(pipeName), runtimeDir / std::string(base)};
  sockaddr_un addr{};
  if (!FillAddress(ep.path, addr)) {
    return std::nullopt;
  }
  return ep;
}

std::optional<PipeEndpoint> pipeEndpoint(const fs::path& runtimeDir) {
  return PipeEndpointIn(runtimeDir, std::string(kPipePrefix) + std::string(kInstancePipeBase) +
                                        std::to_string(::getuid()));
}

std::optional<PipeEndpoint> noticeEndpoint(const fs::path& runtimeDir) {
  return PipeEndpointIn(runtimeDir, std::string(kPipePrefix) + std::string(kNoticePipeBase) +
                                        std::to_string(::getuid()));
}

std::optional<PeerCredentials> SocketPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.pid <= 0) {
    return std::nullopt;
  }
  return PeerCredentials{cred.pid, cred.uid};
}

bool sameApplication(int fd, const PeerQuery& query) {
  if (!query) {
    return false;
  }
  auto peer = query(fd);
  if (!peer || peer->pid <= 0 || peer->uid != ::getuid()) {
    return false;
  }
  auto theirs = ReadLink("/proc/" + std::to_string(peer->pid) + "/exe");
  auto mine = ReadLink("/proc/self/exe");
  return theirs && mine && !mine->empty() && *theirs == *mine;
}

// ---- connection ----

PipeConnection::~PipeConnection() { Close(); }

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool PipeConnection::WriteAll(std::string_view data, MonoTime deadline) {
  while (fd_ >= 0 && !data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int left = MillisLeft(deadline);
      if (left == 0) {
        return false;
      }
      int r = ::poll(&p, 1, left);
      if (r < 0 && errno != EINTR) {
        return false;
      }
      continue;
    }
    return false;
  }
  return fd_ >= 0;
}

std::optional<uint8_t> PipeConnection::ReadByte(MonoTime deadline) {
  while (fd_ >= 0) {
    uint8_t b = 0;
    ssize_t n = ::recv(fd_, &b, 1, 0);
    if (n == 1) {
      return b;
    }
    if (n == 0) {
      return std::nullopt;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::nullopt;
    }
    int left = MillisLeft(deadline);
    if (left == 0) {
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<size_t> PipeConnection::ReadSome(std::span<char> buf, int wakeFd) {
  while (fd_ >= 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (wakeFd >= 0 && (p[1].revents & POLLIN) != 0) {
      return std::nullopt;
    }
    if (p[0].revents == 0) {
      continue;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- client ----

PipeClient PipeClient::Connect(const fs::path& path) {
  PipeClient c;
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) {
    c.state_ = State::noServer;
    return c;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return c;
  }
  PipeConnection conn(fd);
  int r = 0;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    c.state_ = State::connected;
    c.conn_ = std::move(conn);
    return c;
  }
  switch (errno) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      c.state_ = State::noServer;
      break;
    case EAGAIN:
      c.state_ = State::busy;
      break;
    default:
      c.state_ = State::failed;
  }
  return c;
}

PipeClient PipeClient::Open(const fs::path& path, Duration busyWait) {
  PipeClient c = Connect(path);
  if (c.state_ != State::busy) {
    return c;
  }
  // A full queue frees up as the server accepts; look again every few
  // milliseconds until the wait is over, then make the one last try.
  auto until = std::chrono::steady_clock::now() + busyWait;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    c = Connect(path);
    if (c.state_ != State::busy) {
      return c;
    }
  }
  return Connect(path);
}

// ---- server ----

Result<std::unique_ptr<PipeServer>> PipeServer::Listen(const fs::path& path, bool replaceStale) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) {
    return Fail("socket path too long: " + path.string());
  }
  if (replaceStale) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) != 0 &&
        errno != ENOENT) {
      return Fail(PathError("remove", path, errno));
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Fail(PathError("socket", path, errno));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("bind", path, err));
  }
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kPipeBacklog) != 0 ||
      ::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(PathError("listen", path, err));
  }
  return std::unique_ptr<PipeServer>(new PipeServer(fd, path, st.st_dev, st.st_ino));
}

PipeServer::~PipeServer() { Close(); }

void PipeServer::Close() {
  if (fd_ < 0) {
    return;
  }
  ::close(fd_);
  fd_ = -1;
  // Only the file this server made is removed: never a newer instance's.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Result<std::optional<PipeConnection>> PipeServer::Accept(const Context& ctx) {
  auto wake = EventFd::Make();
  if (!wake) {
    return Fail(wake.error());
  }
  std::shared_ptr<EventFd> w = *wake;
  auto id = ctx.OnDone([w] { w->Signal(); });
  Result<std::optional<PipeConnection>> out = std::optional<PipeConnection>();
  while (fd_ >= 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {w->fd(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) {
      out = Fail(PathError("poll", path_, errno));
      break;
    }
    if ((p[1].revents & POLLIN) != 0 || !ctx.Alive()) {
      break;
    }
    if ((p[0].revents & POLLIN) == 0) {
      continue;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      out = std::optional<PipeConnection>(PipeConnection(c));
      break;
    }
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) {
      continue;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for a moment: the queue waits.
      pollfd q{w->fd(), POLLIN, 0};
      ::poll(&q, 1, 100);
      continue;
    }
    out = Fail(PathError("accept", path_, err));
    break;
  }
  ctx.RemoveOnDone(id);
  return out;
}

}  // namespace murvane::platform
