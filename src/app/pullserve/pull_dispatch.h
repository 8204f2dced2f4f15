// The file push of a pull request: copied files that the requester cannot
// take in its answer are sent to it as an ordinary transfer, with a send
// notice of their own.
//
// The device is looked up again: a LAN requester among the LAN devices (a
// fresh discovery pass, then the cache with the routes' fixed addresses), a
// relay requester in the relay roster. So the files go only to the address
// and certificate this PC knows for that id, never back over the asking
// connection.
//
//   pull.dispatch = app::pullDispatch({.refresh = ..., .snapshot = ..., .relayPeers = ...,
//                                      .notices = hub, .report = [&](const Error& e) {
//                                        flow.noticeError(e); }});
#pragma once

#include <functional>
#include <vector>

#include "app/pullserve/pull_serve.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "protocol/records.h"

namespace murvane::app {

struct sendNoticeHub;

struct pullDispatchDeps {
  // Under this context the pushes run; it ends at shutdown.
  Context root = Context::Background();
  std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)> refresh{};
  std::function<std::vector<protocol::DeviceInfo>()> snapshot{};
  std::function<std::vector<protocol::DeviceInfo>()> relayPeers{};
  sendNoticeHub* notices = nullptr;
  // The send flow's error notice.
  std::function<void(const Error&)> report{};
};

[[nodiscard]] pullDispatchFunc pullDispatch(pullDispatchDeps deps);

}  // namespace murvane::app
