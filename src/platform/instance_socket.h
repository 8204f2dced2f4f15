// The local sockets between instances: the resident instance's server and a
// later launch's client.
//
// The Windows form names a pipe ("\\.\pipe\Murvane.SendTo.<session>");
// here "\\.\pipe\NAME" is the Unix stream socket NAME in the runtime folder
// and the session is the user id. Every descriptor is close-on-exec and
// every write uses MSG_NOSIGNAL, so a peer that goes away never ends the
// process. `sameApplication` proves that the other end runs this very
// executable file as this user.
//
//   auto ep = platform::pipeEndpoint(runtimeDir);
//   auto client = platform::PipeClient::Open(ep->path, std::chrono::milliseconds(1500));
//   if (client.status() == platform::PipeClient::State::connected && sameApplication(client.fd()))
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace murvane::platform {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
inline constexpr std::string_view kInstancePipeBase = "Murvane.SendTo.";
inline constexpr std::string_view kNoticePipeBase = "Murvane.Notice.v1.";
// Connections waiting to be accepted; a full queue makes a client busy.
inline constexpr int kPipeBacklog = 16;

// A pipe name and the socket file it stands for.
struct PipeEndpoint {
  std::string name;
  std::filesystem::path path;
};

// "\\.\pipe\NAME" in runtimeDir; none when the folder is not a usable
// runtime folder, the name is not of that form or names a path, or the
// path does not fit a socket address.
[[nodiscard]] std::optional<PipeEndpoint> PipeEndpointIn(const std::filesystem::path& runtimeDir,
                                                         std::string_view pipeName);
// The instance socket and the notice socket of this user.
[[nodiscard]] std::optional<PipeEndpoint> pipeEndpoint(const std::filesystem::path& runtimeDir);
[[nodiscard]] std::optional<PipeEndpoint> noticeEndpoint(const std::filesystem::path& runtimeDir);

// Who is at the other end of a connected socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
using PeerQuery = std::function<std::optional<PeerCredentials>(int fd)>;
// SO_PEERCRED: the listener's credentials on a client socket, the client's
// on an accepted one.
[[nodiscard]] std::optional<PeerCredentials> SocketPeer(int fd);

// True when the peer runs as this user and its /proc/<pid>/exe link reads
// exactly as this process's own. A replaced binary reads "... (deleted)"
// and so counts as another executable.
[[nodiscard]] bool sameApplication(int fd, const PeerQuery& query = SocketPeer);

// An open, non-blocking, connected socket with bounded waits.
class PipeConnection {
 public:
  PipeConnection() = default;
  explicit PipeConnection(int fd) : fd_(fd) {}
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  void Close();

  // Writes all of data before the deadline; false on failure or timeout.
  [[nodiscard]] bool WriteAll(std::string_view data, MonoTime deadline);
  // Reads one byte before the deadline; none on end of stream, failure or
  // timeout.
  [[nodiscard]] std::optional<uint8_t> ReadByte(MonoTime deadline);
  // Waits until bytes arrive or wakeFd becomes readable and reads what is
  // there: the count, 0 at the end of the stream, none when woken or failed.
  [[nodiscard]] std::optional<size_t> ReadSome(std::span<char> buf, int wakeFd);

 private:
  int fd_ = -1;
};

// The client side: one exchange per connection.
class PipeClient {
 public:
  enum class State { connected, noServer, busy, failed };

  // One non-blocking connect: no file or a refusal is no server, a full
  // queue is busy.
  [[nodiscard]] static PipeClient Connect(const std::filesystem::path& path);
  // Connect; when busy, tries again until busyWait has passed, then once
  // more.
  [[nodiscard]] static PipeClient Open(const std::filesystem::path& path, Duration busyWait);

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] PipeConnection& connection() { return conn_; }

 private:
  State state_ = State::failed;
  PipeConnection conn_;
};

// The server side: a listening socket file that is removed again when the
// server closes.
class PipeServer {
 public:
  // Binds path and listens with a backlog of kPipeBacklog. replaceStale
  // first removes a file left at path (a socket of an ended instance); the
  // caller sets it only while it holds the single-instance lock.
  [[nodiscard]] static Result<std::unique_ptr<PipeServer>> Listen(const std::filesystem::path& path,
                                                                  bool replaceStale);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Waits for the next connection: it, none once ctx has ended, or the
  // error of a failed accept.
  [[nodiscard]] Result<std::optional<PipeConnection>> Accept(const Context& ctx);
  // Closes the socket and removes its file when it is still this server's.
  void Close();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  PipeServer(int fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

  int fd_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace murvane::platform
