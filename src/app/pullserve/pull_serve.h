// Serving pull requests: a paired device asks this PC for its clipboard.
//
// A request arrives from the LAN server (through the verified live provider,
// verifiedLAN, which first proves the requester is the paired device it
// claims to be) or from the relay client (remoteSnapshot). `windowsPull`
// answers it: it checks that the requester may still pull over the channel
// it used, reads the clipboard, refuses what must never leave the PC (the
// pairing link or token, text that names a path, private files), and
// answers with the text or image, the files the LAN server streams, "queued"
// when the content is pushed back as an ordinary transfer, "empty", or
// "error" with a text the requester shows. Every check is made against the
// configuration the channel authenticated and the store's current view, so
// a change of pairing, group, server, hiding or channel permission during
// the request turns the answer into an error.
//
// It takes no lock and keeps nothing between requests; only the pushes it
// starts (through `go`, which start-up binds to tasks joined at shutdown)
// outlive an answer, and they hold copies of the request and the content.
//
//   app::windowsPull pull{.store = &store, .read = [&] { return clip.Read(); }, ...};
//   server.SetLiveClipboardProvider(app::verifiedLANProvider(pull, snapshot, refresh));
//   relayOptions.OnClipboardPull = [&](auto& c, auto& id, auto& cfg, auto& live) {
//     return pull.remoteSnapshot(c, id, cfg, live); };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "config/store.h"
#include "core/context.h"
#include "core/result.h"
#include "lan/clipboard_pull.h"
#include "protocol/records.h"
#include "sender/http_client.h"
#include "sender/sender.h"

namespace murvane::app {

class sendAttempt;

// One request, passed by value: the file push keeps a copy.
struct pullRequest {
  sendAttempt* notice = nullptr;  // the file push's send notice, once begun
  config::Store* store = nullptr;
  std::string peer;
  std::string device;
  uint64_t generation = 0;
  uint64_t peerVersion = 0;
  int channel = 1;     // route bits served over: 1 LAN; relay: Allowed & 6; 2 once tunnelled
  std::string server;  // relay requests only
  std::function<bool()> live;  // relay requests only
  // What the pushes' senders are made with (the root context, the task
  // registry).
  sender::Options senderOptions;

  // The seven tests, in order.
  [[nodiscard]] bool allowed(const config::Config& cfg) const;
  // The store's network view when allowed accepts it, else the zero
  // configuration (an empty token: revoked).
  [[nodiscard]] config::Config network() const;
  // Pushes the approved files to t over the request's channel.
  [[nodiscard]] sender::PushOutcome sendFiles(const Context& ctx,
                                              const std::shared_ptr<sender::Sender>& base,
                                              const std::vector<std::string>& paths,
                                              const std::vector<clipboard::FileStatus>& infos,
                                              const protocol::DeviceInfo& t) const;
};

using pullDispatchFunc =
    std::function<void(pullRequest, std::vector<std::string>, std::vector<clipboard::FileStatus>)>;

// The live LAN probe of a device: its address and a pinned client, or no
// client.
struct pullProbe {
  std::string addr;
  sender::HTTPClient client;
};
using pullProbeFunc =
    std::function<pullProbe(const Context&, const config::Config&, const protocol::DeviceInfo&)>;

struct windowsPull {
  config::Store* store = nullptr;
  std::function<Result<clipboard::Content>()> read;
  // The relay roster of the current group while the session is connected,
  // else empty. May be absent.
  std::function<std::vector<protocol::DeviceInfo>()> relayPeers;
  // Pushes files back to the requester (pull_dispatch.h). May be absent.
  pullDispatchFunc dispatch;
  // Runs a push on a task of its own that shutdown joins; absent: at once,
  // on the caller's thread (tests).
  std::function<void(std::function<void()>)> go;
  // The live LAN probe (sender::ProbeLiveLAN through the app's sender).
  pullProbeFunc probe;
  // What the pushes' senders are made with.
  sender::Options senderOptions;

  // A LAN request (verifiedLAN's last step).
  [[nodiscard]] lan::LiveClipboardResult liveSnapshot(const Context& ctx, const std::string& peer,
                                                      const config::Config& cfg,
                                                      const lan::LivePullOptions& opts) const;
  // A relay request; live tells whether the request still stands.
  [[nodiscard]] protocol::ClipboardSnapshot remoteSnapshot(const Context& ctx,
                                                           const std::string& peer,
                                                           const config::Config& cfg,
                                                           const std::function<bool()>& live) const;
  [[nodiscard]] lan::LiveClipboardResult readRequest(const Context& ctx, const std::string& peer,
                                                     const std::function<bool()>& live,
                                                     const config::Config& cfg,
                                                     const lan::LivePullOptions& opts) const;

  // The LAN provider: the requester verified, then liveSnapshot.
  [[nodiscard]] lan::LiveClipboardResult verifiedLAN(
      const Context& ctx, const std::string& peer, const config::Config& cfg,
      const lan::LivePullOptions& opts,
      const std::function<std::vector<protocol::DeviceInfo>()>& snapshot,
      const std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>&
          refresh) const;

 private:
  void run(std::function<void()> task) const;
};

// Pushes text or an image to the requester over the tunnel; only logs a
// failure.
void sendDirectSnapshot(const std::vector<protocol::DeviceInfo>& roster, const pullRequest& r,
                        const clipboard::Content& content);

// The requester's own LAN server, reached on the IP the request came from
// and pinned to its certificate; no client when it cannot be found exactly
// once.
[[nodiscard]] pullProbe probeLiveRequester(
    const Context& ctx, const std::string& peer, const std::string& remoteAddr,
    const std::function<std::vector<protocol::DeviceInfo>()>& snapshot,
    const std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>&
        refresh,
    const config::Config& cfg, const pullProbeFunc& probe);

// Asks the requester whether it sent this pull: true only on 204.
[[nodiscard]] bool confirmLiveRequester(const Context& ctx, const sender::HTTPClient& client,
                                        const std::string& addr, const std::string& peer,
                                        const std::string& pullID, const config::Config& cfg);

// The provider start-up registers with the LAN server.
[[nodiscard]] lan::LiveClipboardProvider verifiedLANProvider(
    const windowsPull& pull, std::function<std::vector<protocol::DeviceInfo>()> snapshot,
    std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>
        refresh);

// The IP of "ip:port" or "[ip]:port", an IPv4-mapped IPv6 address written
// as IPv4; empty when it does not parse.
[[nodiscard]] std::string pullAddrIP(std::string_view addr);

}  // namespace murvane::app
