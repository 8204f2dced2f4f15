// One pull request: its permission tests and the push of copied files back
// to the requester.
#include <algorithm>

#include "app/notices/notice_attempt.h"
#include "app/pullserve/pull_serve.h"
#include "app/pullserve/pull_serve_messages.h"
#include "app/send/send_flow.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "sender/direct_send.h"
#include "sender/storage_grant.h"

namespace murvane::app {

namespace msg = pull_serve_messages;

namespace {

uint64_t peerVersionOf(const config::Config& cfg, const std::string& peer) {
  auto it = cfg.WindowsPeers.find(peer);
  return it == cfg.WindowsPeers.end() ? 0 : it->second.Version;
}

}  // namespace

bool pullRequest::allowed(const config::Config& cfg) const {
  // 1. The same pairing, group and device.
  if (cfg.Token.empty() || cfg.GroupGeneration != generation || cfg.DeviceID != device) {
    return false;
  }
  // 2. A real peer other than this PC.
  if (peer.empty() || peer == cfg.DeviceID) {
    return false;
  }
  // 3. Not hidden.
  if (std::find(cfg.HiddenDeviceIDs.begin(), cfg.HiddenDeviceIDs.end(), peer) !=
      cfg.HiddenDeviceIDs.end()) {
    return false;
  }
  // 4. Not removed, and its pairing record unchanged.
  if (config::WindowsRemoved(cfg, peer) || peerVersionOf(cfg, peer) != peerVersion) {
    return false;
  }
  // 5. No open conflict on its route.
  if (auto it = cfg.Routes.find(peer); it != cfg.Routes.end() && it->second.Conflict != 0) {
    return false;
  }
  // 6. The channel served over is still allowed.
  if ((config::Allowed(cfg, peer) & channel) == 0) {
    return false;
  }
  // 7. The LAN needs nothing more; the relay the same server, connected,
  // and the request still standing.
  if (channel == config::ChannelLAN) {
    return true;
  }
  if (server.empty() || server != cfg.ServerURL || cfg.Disconnect) {
    return false;
  }
  return !live || live();
}

config::Config pullRequest::network() const {
  if (store == nullptr) {
    return {};
  }
  config::Config cfg = store->Network();
  return allowed(cfg) ? cfg : config::Config{};
}

sender::PushOutcome pullRequest::sendFiles(const Context& ctx,
                                           const std::shared_ptr<sender::Sender>& base,
                                           const std::vector<std::string>& paths,
                                           const std::vector<clipboard::FileStatus>& infos,
                                           const protocol::DeviceInfo& t) const {
  // 1. Still the requester, still allowed.
  const config::Config cfg = network();
  if (t.device_id != peer || cfg.Token.empty()) {
    return {{}, Error(msg::kChanged)};
  }
  // A copy of this request decides every configuration the sender reads.
  const pullRequest self = *this;
  auto current = [self] { return self.network(); };
  std::shared_ptr<sender::Sender> s;
  if (channel == config::ChannelLAN) {
    // 2. Over the LAN only.
    s = lanSendOnly(current, senderOptions);
    if (base) {
      s->OnTask = base->OnTask;
    }
  } else {
    // 3. The tunnel or the relay, to a phone that is online now.
    if (!t.online || t.platform != "android") {
      return {{}, Error(msg::kPhoneOffline)};
    }
    const int mask = config::Allowed(cfg, peer);
    if ((channel & config::ChannelP2P) != 0 && (mask & config::ChannelP2P) != 0) {
      s = sender::NewDirectSender(store, peer, {}, false, cfg, senderOptions);
    } else if ((channel & config::ChannelRelay) != 0 && (mask & config::ChannelRelay) != 0) {
      s = sender::NewOnlineSender(current, peer, cfg, senderOptions);
    } else {
      return {{}, Error(msg::kChannelGone)};
    }
  }
  // 4. Each task the push makes joins the send notice.
  if (notice != nullptr) {
    s->OnTask = notice->observe(s->OnTask);
  }
  // 5. The files as approved.
  std::vector<std::optional<clipboard::FileStatus>> identities(infos.begin(), infos.end());
  return s->SendSelectedFiles(ctx, t, paths, "share", identities);
}

}  // namespace murvane::app
