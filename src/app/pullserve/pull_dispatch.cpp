/*
 * Returns the function that pushes a pull's approved files: it checks the request against the
 * store, finds the requester again by id, opens a send notice if there is a hub, and sends through
 * the request's sendFiles. The notice, when there is one, gets the outcome; otherwise an error
 * goes to report or the log.
 */
#include "app/pullserve/pull_dispatch.h"

#include "app/errors.h"
#include "app/notices/notice_attempt.h"
#include "app/notices/notice_hub.h"
#include "app/peers/target_lists.h"
#include "config/routes.h"
#include "core/log.h"

namespace murvane::app {

pullDispatchFunc pullDispatch(pullDispatchDeps deps) {
  return [deps = std::move(deps)](pullRequest r, std::vector<std::string> paths,
                                  std::vector<clipboard::FileStatus> infos) {
    const config::Config cfg = r.network();
    // A request that is no longer allowed gets the zero configuration from network(), so the push
    // ends here without a notice or report.
    if (cfg.Token.empty()) {
      return;
    }
    std::vector<protocol::DeviceInfo> candidates;
    if (r.channel == config::ChannelLAN) {
      if (deps.refresh) {
        (void)deps.refresh(deps.root, cfg);
      }
      candidates =
          routePeers(deps.snapshot ? deps.snapshot() : std::vector<protocol::DeviceInfo>{}, cfg);
    } else if (deps.relayPeers) {
      candidates = deps.relayPeers();
    }
    const protocol::DeviceInfo* target = nullptr;
    for (const auto& d : candidates) {
      if (d.device_id == r.peer) {
        target = &d;
        break;
      }
    }
    if (target == nullptr) {
      if (deps.report) {
        deps.report(errSendChanged);
      }
      return;
    }
    std::shared_ptr<sendAttempt> attempt;
    if (deps.notices != nullptr) {
      clipboard::Content content;
      content.Kind = std::string(clipboard::kKindFiles);
      content.Files = paths;
      attempt = deps.notices->begin(r.peer, "", false, cfg, content);
    }
    // A raw pointer: attempt keeps the object alive until sendFiles has returned.
    r.notice = attempt.get();
    sender::PushOutcome out = r.sendFiles(deps.root, nullptr, paths, infos, *target);
    if (attempt) {
      attempt->finish(out.err);
    } else if (out.err) {
      if (deps.report) {
        deps.report(*out.err);
      } else {
        Logf("pull file push: {}", out.err->message());
      }
    }
  };
}

}  // namespace murvane::app
