// The verified live provider: before a LAN requester that takes files (or
// names a pull id) gets anything, this PC connects back to the requester's
// own LAN server on the IP the request came from, pinned to the paired
// certificate, and with a pull id asks it to confirm the pull.
#include <boost/asio/ip/address.hpp>

#include "app/pullserve/pull_serve.h"
#include "app/pullserve/pull_serve_messages.h"
#include "core/text.h"
#include "phoneclip/live_source.h"
#include "protocol/header_names.h"

namespace murvane::app {

namespace msg = pull_serve_messages;

namespace {

constexpr std::string_view kConfirmPath = "/api/v1/lan/clipboard/confirm";

lan::LiveClipboardResult failure(std::string message) {
  lan::LiveClipboardResult r;
  r.Kind = "error";
  r.Message = std::move(message);
  return r;
}

// Closes the probed client's idle connections when the provider returns.
struct idleCloser {
  const sender::HTTPClient& client;
  ~idleCloser() {
    if (client) {
      client.CloseIdleConnections();
    }
  }
};

}  // namespace

std::string pullAddrIP(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return "";
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return "";
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return "";
    }
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return "";
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return "";
  }
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string();
  }
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) {
    return "";  // a zone names an interface, not a peer
  }
  return ip.to_string();
}

pullProbe probeLiveRequester(
    const Context& ctx, const std::string& peer, const std::string& remoteAddr,
    const std::function<std::vector<protocol::DeviceInfo>()>& snapshot,
    const std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>&
        refresh,
    const config::Config& cfg, const pullProbeFunc& probe) {
  // 1-2. The request's IP, ports aside.
  const std::string requestIP = pullAddrIP(remoteAddr);
  if (requestIP.empty() || !phoneclip::liveReadPending(ctx) || !probe) {
    return {};
  }
  config::Route route;
  if (auto it = cfg.Routes.find(peer); it != cfg.Routes.end()) {
    route = it->second;
  }
  // 3. A fixed route address must be where the request came from.
  if (!route.Address.empty()) {
    if (pullAddrIP(route.Address) != requestIP) {
      return {};
    }
    protocol::DeviceInfo only;
    only.device_id = peer;
    pullProbe found = probe(ctx, cfg, only);
    return found.client ? found : pullProbe{};
  }
  // 4. Otherwise the LAN listing names it, once, with its certificate.
  std::string pin = route.Fingerprint;
  for (int pass = 1; pass <= 2; ++pass) {
    if (!phoneclip::liveReadPending(ctx)) {
      return {};
    }
    std::vector<protocol::DeviceInfo> listed;
    if (pass == 1) {
      if (snapshot) {
        listed = snapshot();
      }
    } else {
      if (!refresh) {
        return {};
      }
      listed = refresh(ctx, cfg);
    }
    bool seen = false;
    protocol::DeviceInfo candidate;
    for (const auto& d : listed) {
      if (d.device_id != peer) {
        continue;
      }
      if (seen || d.lan_cert_fp.empty() || (!pin.empty() && !EqualFoldAscii(d.lan_cert_fp, pin))) {
        return {};
      }
      seen = true;
      candidate = protocol::DeviceInfo{};
      candidate.device_id = peer;
      candidate.lan_cert_fp = d.lan_cert_fp;
      pin = d.lan_cert_fp;
      std::vector<std::string> addrs;
      if (d.lan_addrs) {
        for (const auto& a : *d.lan_addrs) {
          if (pullAddrIP(a) == requestIP) {
            addrs.push_back(a);
          }
        }
      }
      candidate.lan_addrs = std::move(addrs);
    }
    if (seen && candidate.lan_addrs && !candidate.lan_addrs->empty() &&
        phoneclip::liveReadPending(ctx)) {
      pullProbe found = probe(ctx, cfg, candidate);
      if (found.client) {
        return found;
      }
    }
  }
  return {};
}

bool confirmLiveRequester(const Context& ctx, const sender::HTTPClient& client,
                          const std::string& addr, const std::string& peer,
                          const std::string& pullID, const config::Config& cfg) {
  if (!client) {
    return false;
  }
  net::Request req;
  req.method = "HEAD";
  req.url = "https://" + addr + std::string(kConfirmPath);
  req.headers.Add("Authorization", "Bearer " + cfg.Token);
  req.headers.Add(std::string(protocol::kHeaderFromId), cfg.DeviceID);
  req.headers.Add(std::string(protocol::kHeaderToId), peer);
  req.headers.Add(std::string(protocol::kHeaderPullId), pullID);
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    return false;
  }
  const int status = resp->status;
  // A HEAD answer has no body: reading its end hands the connection back.
  if (resp->Body) {
    (void)sender::ReadBody(*resp, 0);
    (void)resp->Body->Close();
  }
  return status == 204;
}

lan::LiveClipboardResult windowsPull::verifiedLAN(
    const Context& ctx, const std::string& peer, const config::Config& cfg,
    const lan::LivePullOptions& opts,
    const std::function<std::vector<protocol::DeviceInfo>()>& snapshot,
    const std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>&
        refresh) const {
  // 1. A plain text or image pull rests on the token and the route checks.
  if (!opts.AcceptFile && opts.PullID.empty()) {
    return liveSnapshot(ctx, peer, cfg, opts);
  }
  // 2. Files, or a pull id: the requester proves who it is first.
  if (!opts.AcceptFile || (!opts.PullID.empty() && !lan::ValidPullID(opts.PullID))) {
    return failure(msg::kVerifyFailed);
  }
  auto stillAllowed = [&] {
    return store != nullptr && lan::LivePullAllowed(peer, store->Network(), cfg) &&
           phoneclip::liveReadPending(ctx);
  };
  if (!stillAllowed()) {
    return failure(msg::kVerifyFailed);
  }
  pullProbe probed = probeLiveRequester(ctx, peer, opts.RemoteAddr, snapshot, refresh, cfg, probe);
  if (!probed.client) {
    return failure(msg::kVerifyFailed);
  }
  idleCloser closer{probed.client};
  if (!stillAllowed()) {
    return failure(msg::kVerifyFailed);
  }
  if (!opts.PullID.empty() &&
      !confirmLiveRequester(ctx, probed.client, probed.addr, peer, opts.PullID, cfg)) {
    return failure(msg::kNotConfirmed);
  }
  // 3.
  return liveSnapshot(ctx, peer, cfg, opts);
}

lan::LiveClipboardProvider verifiedLANProvider(
    const windowsPull& pull, std::function<std::vector<protocol::DeviceInfo>()> snapshot,
    std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>
        refresh) {
  return [&pull, snapshot = std::move(snapshot), refresh = std::move(refresh)](
             const Context& ctx, const std::string& peer, const config::Config& cfg,
             const lan::LivePullOptions& opts) {
    return pull.verifiedLAN(ctx, peer, cfg, opts, snapshot, refresh);
  };
}

}  // namespace murvane::app
