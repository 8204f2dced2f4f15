// Pause, resume and cancel across devices: the control requests that the LAN
// server hands to the registry, the replies, the HTTP client of the control
// loops, and the gap control of a tracked LAN batch's waiting item.
//
// The handlers take a ControlRequest (no HTTP library involved) and return a
// ControlResponse that the server writes after they return, so a reply is
// never written while the registry lock is held. The loops started by
// Task::Sync run on the io_context of the given DirectClient: many tasks do
// not mean many threads.
//
//   ControlResponse r = registry.LANControlV1(request);   // server dispatch
//   auto stop = task.Sync(ctx, {&client, tls}, url, token);
//   ...; stop();   // blocks until the loop has ended; never under the lock
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/signals.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "protocol/headers.h"
#include "transfer/task.h"

namespace murvane::transfer {

namespace internal {
struct LanControlState;
struct LanWake;
}  // namespace internal

// The path of the LAN control endpoint.
inline constexpr std::string_view kLANControlPath = "/api/v1/lan/control";

// A control request as the LAN server received it. Control requests carry no
// body, so none is handed over.
struct ControlRequest {
  std::string method;
  std::string path;
  protocol::Headers headers;
  // The declared Content-Length; nullopt when none was declared. A request
  // with a Transfer-Encoding header counts as having a body.
  std::optional<int64_t> contentLength;
  // Ends when the client gives up on the request.
  Context ctx = Context::Background();
};

// The answer to write: status, header fields and body.
struct ControlResponse {
  int status = 200;
  protocol::Headers headers;
  std::string body;
};

// The reply of a LAN control exchange.
struct LanReply {
  int64_t control_version = 0;
  std::string task;
  std::string state;
  std::string group;
  std::string pause_id;   // left out when empty
  std::string resume_id;  // left out when empty
};

// The reply as a JSON object, keys in wire order.
[[nodiscard]] OrderedJson LanReplyJson(const LanReply& r);
// A reply body: a JSON object with string members task, state, group,
// pause_id, resume_id and an integer control_version, each optional.
[[nodiscard]] Result<LanReply> ParseLanReply(std::string_view body);

// The HTTP client of a control loop: the shared direct client and the TLS
// settings of its requests (a peer's pinned certificate for LAN control).
// The client must outlive every loop started with it, and its io_context
// must keep running while they run.
//
// before, when set, runs ahead of every control request on the client's I/O
// thread, where it must not block: it may change the request (send it to
// another address of the peer) or refuse it, and a refused request counts
// as one that failed (the loop goes on at its next wake-up). It lets a
// request decorator of the sender reach the control loops too.
//
// after, when set, is told the status of an answer that a user of the
// client other than the control loops received (the tunnel's offer), with
// the request's context and URL, on the requesting thread.
struct ControlClient {
  net::DirectClient* client = nullptr;
  net::TlsConfig tls;
  std::function<Status(net::Request&)> before{};
  std::function<void(const Context&, const std::string& url, int status)> after{};
};

// The gap control of a sending item that waits between the items of a
// tracked LAN batch. A default-constructed or stale control does nothing.
class GapControl {
 public:
  GapControl() = default;
  [[nodiscard]] explicit operator bool() const { return task_ != nullptr; }

  // Signalled when the local user resumes the task; wait on it between polls.
  // nullptr for an absent control. Lives as long as this control.
  [[nodiscard]] WakeSlot* Wake() const;

  // The result of one poll: proceed (both sides run) and whether the reply
  // counted at all.
  struct PollResult {
    bool proceed = false;
    bool ok = false;
  };
  struct Prepared {
    MonoTime deadline;  // on the registry's clock
    std::function<PollResult(std::string_view body)> handle;
  };
  // Fills the gap request's task, state, pause and resume headers; nullopt
  // once the control is no longer valid. The caller sets Authorization,
  // From-Id, To-Id, Control-Version and Side.
  [[nodiscard]] std::optional<Prepared> Prepare(protocol::Headers& h) const;
  // The receiver could not be reached: a pending resume is dropped and the
  // peer no longer counts as present.
  void Lost() const;
  // The wait is over.
  void Close() const;

 private:
  friend class Task;
  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::TaskState> task_;
  std::string key_;
  std::shared_ptr<internal::LanControlState> lan_;
  std::shared_ptr<internal::LanWake> wake_;
};

}  // namespace murvane::transfer
