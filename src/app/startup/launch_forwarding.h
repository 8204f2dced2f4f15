// Launch forwarding: a later launch hands its launch verb or its file list to
// the resident instance over a local socket and ends.
//
// One exchange per connection: the client writes one JSON array of strings
// and a line feed; the server reads at most 1 MiB of it, decodes it, answers
// the single byte 0x01 and only then acts, so a slow send never delays the
// second process's exit. Both ends first prove with `sameApplication` that
// the other end runs this very executable as this user. Every wait is
// bounded: a client that delivers nothing is dropped after 10 s, and a
// client waits at most 10 s for the answer.
//
//   // in a second launch:
//   bool ok = app::forwardSendList(runtimeDir, paths, tray::ShowMessageBox);
//   // in the resident instance, on a thread of its own, joined before the
//   // single-instance lock is released:
//   app::serveOptions o;
//   o.lockHeld = held;
//   o.handler = app::instancePipeHandler(deps);
//   app::serveExplorer(root, platform::pipeEndpoint(runtimeDir), o);
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/signals.h"
#include "platform/instance_socket.h"

namespace murvane::app {

// The most a server reads of one message, line feed not counted.
inline constexpr size_t kPipeMessageMax = 1'048'576;
// Connections served at once by one server.
inline constexpr size_t kPipeConnectionsMax = 16;
inline constexpr std::chrono::milliseconds kPipeBusyWait{1500};
inline constexpr std::chrono::seconds kPipeDeliveryLimit{10};
inline constexpr std::chrono::seconds kPipeAckWait{10};
inline constexpr std::chrono::milliseconds kLaunchRetryFor{1500};
inline constexpr std::chrono::milliseconds kLaunchRetryStep{100};
inline constexpr uint8_t kPipeAck = 0x01;

// A message box: title, text, error icon (false: information icon).
using alertFunc = std::function<void(const std::string&, const std::string&, bool)>;
// Hands a list to the resident instance; true once it counts as handed over.
using forwardFunc = std::function<bool(const std::vector<std::string>&)>;
// What a server does with a decoded list: target (always empty) and list.
using pipeHandler = std::function<void(const std::string&, const std::vector<std::string>&)>;

// ---- the message ----

// The JSON array ("<", ">", "&" escaped) and a line feed.
[[nodiscard]] std::string encodePipeMessage(const std::vector<std::string>& list);

// Splits the bytes a connection delivers into the one message: everything
// before the first line feed, or all of it at the end of the stream. A
// message longer than kPipeMessageMax is read on to its line feed and
// refused; nothing beyond kPipeMessageMax is kept.
class pipeMessageReader {
 public:
  enum class State { reading, discarding, complete, refused };

  State feed(std::string_view bytes);
  // The end of the stream.
  State finish();
  [[nodiscard]] State state() const { return state_; }
  // The message once complete.
  [[nodiscard]] const std::string& message() const { return buf_; }

 private:
  State state_ = State::reading;
  std::string buf_;
};

// A complete message as a non-empty list of strings; anything else (not
// JSON, not an array, an empty array, a non-string element) is refused.
[[nodiscard]] Result<std::vector<std::string>> decodePipeList(std::string_view message);

// ---- the client ----

struct forwardOptions {
  Duration busyWait = kPipeBusyWait;
  Duration ackWait = kPipeAckWait;
  platform::PeerQuery peer = platform::SocketPeer;
};

// Hands list to the verified server of name: false without a name, for an
// empty list, when nobody serves it, when the server is another executable
// (nothing is written then) or when the write fails. A missing or wrong
// answer shows kNoAck through alert and still returns true: the list was
// written, and sending it again could send it twice.
[[nodiscard]] bool forwardToPipe(const std::optional<platform::PipeEndpoint>& name,
                                 const std::vector<std::string>& list, const alertFunc& alert,
                                 const forwardOptions& options = {});
// forwardToPipe on the instance socket of runtimeDir.
[[nodiscard]] bool forwardExplorer(const std::filesystem::path& runtimeDir,
                                   const std::vector<std::string>& list, const alertFunc& alert);
// Relative paths made absolute against cwd, by joining only: no link is
// followed and no ".." is folded. Absolute and empty paths stay as they are.
[[nodiscard]] std::vector<std::string> absoluteSendPaths(const std::vector<std::string>& paths,
                                                         const std::filesystem::path& cwd);
// The "--send" hand-over: the paths made absolute against this process's
// working directory (the resident instance has another), then
// forwardExplorer. Both "--send" attempts of a second launch use it.
[[nodiscard]] bool forwardSendList(const std::filesystem::path& runtimeDir,
                                   const std::vector<std::string>& paths, const alertFunc& alert);
// Forwards a launch verb, trying again every 100 ms for 1.5 s; the home
// verb is tried once and fails silently, any other shows kOpenPageFailed.
void forwardLaunch(const std::string& verb, const forwardFunc& forward, const alertFunc& alert);

// ---- the server ----

struct serveOptions {
  // Whether this process holds the single-instance lock: only then does it
  // bind, replacing a socket file an ended instance left behind.
  std::function<bool()> lockHeld;
  // Fired once the socket listens (may be null).
  std::shared_ptr<Latch> ready;
  pipeHandler handler;
  Clock* clock = &SystemClock();
  Duration deliveryLimit = kPipeDeliveryLimit;
  platform::PeerQuery peer = platform::SocketPeer;
  size_t maxConnections = kPipeConnectionsMax;
};

// Serves name until ctx ends or accepting fails; every connection runs on a
// thread of its own, at most maxConnections at once. Returns once the
// socket file is removed and every connection has ended, so the caller may
// release the lock after it. A server that cannot start logs
// "instance pipe unavailable: ..." once and returns the error.
Status serveExplorer(const Context& ctx, const std::optional<platform::PipeEndpoint>& name,
                     const serveOptions& options);

// ---- the resident instance's handler of the instance socket ----

struct instanceHandlerDeps {
  std::function<bool(const std::string&)> handleVerb;
  // sendFiles: target (empty: the send flow chooses), paths, settings.
  std::function<void(const std::string&, const std::vector<std::string>&, const config::Config&)>
      sendFiles;
  std::function<config::Config()> network;  // the store's Network view
};

// Notice arguments are acknowledged and ignored (notices come only on the
// notice socket); a one-element list that handleVerb accepts is a verb;
// anything else is sent as files to the target the send flow chooses.
[[nodiscard]] pipeHandler instancePipeHandler(instanceHandlerDeps deps);

}  // namespace murvane::app
