/*
 * Runs both sides of a signed UDP exchange: a responder thread that answers requests made with its
 * token, and a scan that broadcasts a request and gathers the replies. A scan works out its
 * targets from the local interfaces, sends a fresh nonce with an HMAC over it, and drops replies
 * whose nonce or signature does not match. What passes goes into a merge, which turns replies into
 * device entries and withdraws an id that shows up with two fingerprints. The responder thread and
 * the scan loop both sleep in poll on a socket plus an EventFd, so closing or cancelling wakes
 * them at once.
 */
#include "lan/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/event_fd.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace murvane::lan {

namespace {

constexpr size_t kRequestBufBytes = 2048;
constexpr size_t kReplyBufBytes = 4096;

// Outer spaces and upper-case hex are accepted, as the text is normalised first. The 64 characters
// are the hex form of a 32-byte SHA-256 digest. The bytes are compared in constant time so that
// the duration does not tell how many of them matched.
bool SigMatches(std::string_view received, const Sha256Digest& expected) {
  std::string sig = ToLower(TrimSpace(received));
  if (sig.size() != 64) {
    return false;
  }
  auto bytes = HexDecode(sig);
  if (!bytes || bytes->size() != expected.size()) {
    return false;
  }
  return ConstantTimeEquals(std::span<const uint8_t>(*bytes), std::span<const uint8_t>(expected));
}

// The "discover:" and "reply:" prefixes keep the two MAC inputs apart, so a request's HMAC cannot
// pass as a reply signature under the same token.
Sha256Digest DiscoverMac(std::string_view token, std::string_view nonce) {
  return HmacSha256(token, "discover:" + std::string(nonce));
}

// The fingerprint is signed exactly as spelled. A responder holding "AA11" signs and sends "AA11",
// and the scan must verify that text before the merge lower-cases it to "aa11".
Sha256Digest ReplyMac(std::string_view token, std::string_view nonce, std::string_view deviceID,
                      std::string_view fingerprint) {
  return HmacSha256(token, "reply:" + std::string(nonce) + ":" + std::string(deviceID) + ":" +
                               std::string(fingerprint));
}

sockaddr_in SockAddr(const IPv4& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

IPv4 AddrOf(const sockaddr_in& sa) {
  IPv4 ip{};
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return ip;
}

// Splits host:port of an IPv4 address text.
std::optional<std::pair<IPv4, int>> SplitIPv4Port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = ParseIPv4(text.substr(0, colon));
  std::string portText(text.substr(colon + 1));
  // At most five digits reach stoi, so it cannot throw: the largest value is 99999, and the range
  // check below turns that away. Port 0 passes.
  if (!ip || portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = std::stoi(portText);
  if (port > 65535) {
    return std::nullopt;
  }
  return std::pair{*ip, port};
}

bool IsLoopbackHost(std::string_view addr) {
  auto colon = addr.rfind(':');
  // For "[::1]:443" the last colon splits off the port, and removing the brackets leaves "::1".
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto ip = ParseIPv4(host)) {
    return (*ip)[0] == 127;
  }
  return host == "::1";
}

bool HostIsIP(std::string_view addr) {
  auto colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string h(host.substr(1, host.size() - 2));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
  }
  return ParseIPv4(host).has_value();
}

}  // namespace

std::string ComputeDiscoverHMAC(std::string_view token, std::string_view nonce) {
  return HexEncode(DiscoverMac(token, nonce));
}

std::string ComputeReplySig(std::string_view token, std::string_view nonce,
                            std::string_view deviceID, std::string_view fingerprint) {
  return HexEncode(ReplyMac(token, nonce, deviceID, fingerprint));
}

std::pair<std::string, bool> VerifyDiscoverPacket(std::string_view datagram,
                                                  std::string_view token) {
  if (token.empty()) {
    return {"", false};
  }
  // The text is cut at each colon and must give exactly three parts, so a valid request with
  // ":extra" appended has four and is refused. A nonce therefore cannot contain a colon.
  std::string_view text = TrimSpace(datagram);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  if (parts.size() != 3 || parts[0] != kDiscoverMagic) {
    return {"", false};
  }
  // The MAC is checked over the trimmed nonce, and that same text is returned for the reply to
  // echo and sign.
  std::string nonce(TrimSpace(parts[1]));
  if (nonce.empty() || !SigMatches(parts[2], DiscoverMac(token, nonce))) {
    return {"", false};
  }
  return {nonce, true};
}

protocol::DiscoveryReply BuildDiscoveryReply(int port, std::string_view fingerprint,
                                             std::string_view nonce, const config::Config& cfg) {
  protocol::DiscoveryReply r;
  r.device_id = cfg.DeviceID;
  r.name = cfg.DeviceName;
  r.platform = "windows";
  r.lan_port = port;
  r.lan_cert_fp = std::string(fingerprint);
  r.nonce = std::string(nonce);
  // The signature must be made from the same nonce, id and fingerprint that go into the record,
  // because the scan recomputes it from the received fields.
  r.sig = ComputeReplySig(cfg.Token, nonce, cfg.DeviceID, fingerprint);
  return r;
}

bool VerifyReplySig(std::string_view token, std::string_view nonce, std::string_view deviceID,
                    std::string_view fingerprint, std::string_view sig) {
  if (token.empty() || nonce.empty() || deviceID.empty()) {
    return false;
  }
  return SigMatches(sig, ReplyMac(token, nonce, deviceID, fingerprint));
}

// ---------------------------------------------------------------- responder

Result<std::unique_ptr<DiscoveryResponder>> StartDiscoveryResponder(
    const std::string& listenAddr, std::function<config::Config()> getConfig,
    std::function<int()> getPort, std::string certFP) {
  auto fail = [&](const std::string& cause) {
    return Fail("listen UDP discovery on " + listenAddr + ": " + cause);
  };
  auto hostPort = SplitIPv4Port(listenAddr);
  if (!hostPort) {
    return fail("invalid address");
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(ErrnoText(errno));
  }
  sockaddr_in sa = SockAddr(hostPort->first, hostPort->second);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, so the bind error is saved first.
    int err = errno;
    ::close(fd);
    return fail(ErrnoText(err));
  }
  auto wake = EventFd::Make();
  if (!wake) {
    ::close(fd);
    return fail(wake.error().message());
  }
  // The constructor is private and open to this friend function, which is why make_unique cannot
  // be used here.
  std::unique_ptr<DiscoveryResponder> r(new DiscoveryResponder());
  r->conn_ = fd;
  r->wake_ = std::move(*wake);
  r->getConfig_ = std::move(getConfig);
  r->getPort_ = std::move(getPort);
  r->certFP_ = std::move(certFP);
  // The thread starts last because serve reads the fields set above without a lock. It may hold a
  // raw pointer since the destructor joins it through Close.
  r->wg_ = std::thread([p = r.get()] { p->serve(); });
  return r;
}

DiscoveryResponder::~DiscoveryResponder() { (void)Close(); }

// The order matters: wake the thread, join it, then close the socket. Closing earlier would free
// the descriptor number for reuse while serve could still be polling it. A later call does nothing
// and returns Ok. Do not call this from getConfig or getPort, which run on the serving thread, as
// it would have to join itself.
Status DiscoveryResponder::Close() {
  Status result = Ok();
  std::call_once(closeOnce_, [&] {
    wake_->Signal();
    if (wg_.joinable()) {
      wg_.join();
    }
    if (::close(conn_) != 0) {
      result = Fail("close UDP discovery socket: " + ErrnoText(errno));
    }
  });
  return result;
}

std::string DiscoveryResponder::Addr() const {
  // Asks the kernel rather than repeating listenAddr, so a socket bound to port 0 reports the port
  // it was really given.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(conn_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return "";
  }
  return FormatIPv4(AddrOf(sa)) + ":" + std::to_string(ntohs(sa.sin_port));
}

void DiscoveryResponder::serve() {
  std::array<char, kRequestBufBytes + 1> buf{};
  for (;;) {
    pollfd fds[2] = {{conn_, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The wake descriptor is looked at before the socket, so waiting datagrams cannot delay Close.
    if ((fds[1].revents & POLLIN) != 0) {
      return;  // closed
    }
    // POLLERR also leads to a read, because recvfrom collects the pending socket error; left in
    // place, it would make poll return immediately again and again.
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) {
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // One byte more than the limit tells a longer datagram, which is never
    // answered.
    ssize_t n = ::recvfrom(conn_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A negative count includes the case where poll reported data that was then discarded.
    // MSG_DONTWAIT makes that an error instead of a block that would hold up Close.
    if (n < 0 || static_cast<size_t>(n) > kRequestBufBytes) {
      continue;
    }
    // Fetched per datagram so that a changed token, id or name applies to the next request. One
    // copy serves both the check and the reply, so both use the same token.
    config::Config cfg = getConfig_();
    auto [nonce, ok] =
        VerifyDiscoverPacket(std::string_view(buf.data(), static_cast<size_t>(n)), cfg.Token);
    if (!ok) {
      continue;
    }
    // Without getPort_ the reply carries port 0, which discoverPeers rejects.
    auto reply = BuildDiscoveryReply(getPort_ ? getPort_() : 0, certFP_, nonce, cfg);
    std::string text = protocol::EncodeRecord(reply);
    ssize_t sent = ::sendto(conn_, text.data(), text.size(), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&from), fromLen);
    (void)sent;
  }
}

// ---------------------------------------------------------------- merge

void appendUniqueLANAddr(std::vector<std::string>& addrs, const std::string& addr) {
  if (std::find(addrs.begin(), addrs.end(), addr) != addrs.end()) {
    return;
  }
  if (HostIsIP(addr) && !IsLoopbackHost(addr)) {
    addrs.insert(addrs.begin(), addr);
  } else {
    addrs.push_back(addr);
  }
}

void discoveryMerge::mergeDiscoveryReply(const protocol::DiscoveryReply& reply,
                                         const std::string& addr, int64_t nowUnix) {
  std::string id(TrimSpace(reply.device_id));
  // Lower-casing makes "AA11" and "aa11" the same certificate rather than a conflict.
  std::string fp = ToLower(TrimSpace(reply.lan_cert_fp));
  std::string name(TrimSpace(reply.name));
  // A conflict lasts for the whole merge. Without this check, the next reply would add the erased
  // device again.
  if (conflicts_.count(id) != 0) {
    return;
  }
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    protocol::DeviceInfo d;
    d.device_id = id;
    d.name = name.empty() ? id : name;
    d.platform = std::string(TrimSpace(reply.platform));
    d.online = true;
    d.lan_addrs = std::vector<std::string>{addr};
    d.lan_cert_fp = fp;
    d.last_seen = nowUnix;
    d.LANFound = true;
    devices_.emplace(id, std::move(d));
    return;
  }
  auto& d = it->second;
  // Nothing here tells which fingerprint is right, so neither is kept: after aa11 is stored, a
  // reply with bb22 erases the entry and moves the id to conflicts_. An id is thus in at most one
  // of the two containers.
  if (d.lan_cert_fp != fp) {
    devices_.erase(it);
    conflicts_.insert(id);
    return;
  }
  if (!d.lan_addrs) {
    d.lan_addrs.emplace();
  }
  appendUniqueLANAddr(*d.lan_addrs, addr);
  if ((d.name.empty() || d.name == id) && !name.empty()) {
    d.name = name;
  }
  d.last_seen = nowUnix;
}

void discoveryMerge::noteFirstReply(const std::string& deviceID, Duration elapsed) {
  auto it = devices_.find(deviceID);
  // Zero means not yet noted. Ids in conflict have no entry and are skipped, so the call may
  // follow every merge.
  if (it != devices_.end() && it->second.LANDiscovery == Duration{0}) {
    it->second.LANDiscovery = elapsed;
  }
}

DiscoveryResult discoveryMerge::result() const {
  DiscoveryResult r;
  for (const auto& [id, d] : devices_) {
    r.devices.push_back(d);  // std::map keeps byte order of the ids
  }
  r.conflicts.assign(conflicts_.begin(), conflicts_.end());
  return r;
}

// ---------------------------------------------------------------- networks

std::vector<LocalNetwork> localNetworks() {
  std::vector<LocalNetwork> out;
  auto interfaces = SystemInterfaces();
  if (!interfaces) {
    // With no interface list, a scan still has the limited broadcast and loopback as targets.
    return out;
  }
  for (const auto& ifc : *interfaces) {
    if (!ifc.up || ifc.loopback || ifc.pointToPoint || isVirtualAdapterName(ifc.name)) {
      continue;
    }
    for (size_t i = 0; i < ifc.addrs.size(); ++i) {
      const IPv4& ip = ifc.addrs[i];
      const IPv4& mask = ifc.masks[i];
      if (!isUsableLANIPv4(ip) || mask == IPv4{}) {
        continue;
      }
      LocalNetwork n{ip, mask, {}};
      for (size_t b = 0; b < 4; ++b) {
        n.broadcast[b] = static_cast<uint8_t>(ip[b] | static_cast<uint8_t>(~mask[b]));
      }
      out.push_back(n);
    }
  }
  return out;
}

std::vector<std::pair<IPv4, int>> discoveryTargetAddrs(int port,
                                                       const std::vector<LocalNetwork>& networks) {
  std::vector<std::pair<IPv4, int>> out;
  auto add = [&](const IPv4& ip) {
    // Two interfaces on one subnet share a broadcast address, which should be sent to once per
    // pass.
    if (std::none_of(out.begin(), out.end(), [&](const auto& t) { return t.first == ip; })) {
      out.emplace_back(ip, port);
    }
  };
  add(IPv4{255, 255, 255, 255});
  for (const auto& n : networks) {
    // With a /32 mask the broadcast equals the interface's own address.
    if (n.broadcast != n.addr) {
      add(n.broadcast);
    }
  }
  // Lets a scan find a responder on the same machine.
  add(IPv4{127, 0, 0, 1});
  return out;
}

std::set<std::string> localHintIPsFrom(const std::vector<protocol::DeviceInfo>& devices,
                                       const std::vector<LocalNetwork>& networks) {
  std::set<std::string> out;
  for (const auto& n : networks) {
    IPv4 network{};
    for (size_t b = 0; b < 4; ++b) {
      network[b] = n.addr[b] & n.mask[b];
    }
    for (const auto& d : devices) {
      if (!d.lan_addrs) {
        continue;
      }
      for (const auto& a : *d.lan_addrs) {
        auto hp = SplitIPv4Port(a);
        if (!hp || !isPrivateRFC1918(hp->first)) {
          continue;
        }
        const IPv4& ip = hp->first;
        bool inside = true;
        for (size_t b = 0; b < 4; ++b) {
          inside = inside && (ip[b] & n.mask[b]) == network[b];
        }
        if (inside && ip != n.addr && ip != network && ip != n.broadcast) {
          out.insert(FormatIPv4(ip));
        }
      }
    }
  }
  return out;
}

std::set<std::string> LocalHintIPs(const std::vector<protocol::DeviceInfo>& devices) {
  return localHintIPsFrom(devices, localNetworks());
}

// ---------------------------------------------------------------- scan

DiscoveryResult discoverPeers(const Context& ctx, std::string_view tokenIn, int port,
                              Duration budget) {
  std::string token(TrimSpace(tokenIn));
  if (token.empty() || !ctx.Alive()) {
    return {};
  }
  if (port < 1 || port > 65535) {
    port = kDiscoveryPort;
  }
  if (budget <= Duration{0}) {
    budget = kDefaultDiscoveryBudget;
  }
  Clock& clock = ctx.clock();
  MonoTime start = clock.Monotonic();
  MonoTime deadline = start + budget;
  // A context deadline can shorten the budget but not extend it.
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
  }
  auto targets = discoveryTargetAddrs(port, localNetworks());

  // Eight random bytes become 16 hex characters, free of colons as the request format needs. A new
  // nonce per scan makes replies to earlier scans fail the comparison below.
  std::array<uint8_t, 8> nonceBytes{};
  if (!SecureRandom(nonceBytes)) {
    return {};
  }
  std::string nonce = HexEncode(nonceBytes);
  std::string request =
      std::string(kDiscoverMagic) + ":" + nonce + ":" + ComputeDiscoverHMAC(token, nonce);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {};
  }
  int on = 1;
  // Linux refuses broadcast sends without SO_BROADCAST.
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  auto made = EventFd::Make();
  if (!made) {
    ::close(fd);
    return {};
  }
  // The cancel hook may still be running on another thread when the scan
  // ends, so the descriptor it writes lives as long as the hook does.
  std::shared_ptr<EventFd> wake = std::move(*made);
  auto cancelID = ctx.OnDone([wake] { wake->Signal(); });

  discoveryMerge merge;
  // Send errors are ignored so that one unreachable target does not stop the rest. Both passes
  // send the same request, so a late answer to the first still counts after the second.
  auto sendPass = [&] {
    for (const auto& [ip, p] : targets) {
      sockaddr_in sa = SockAddr(ip, p);
      ssize_t n = ::sendto(fd, request.data(), request.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      (void)n;
    }
  };

  if (clock.Monotonic() < deadline && ctx.Alive()) {
    // UDP may lose datagrams, so the request goes out again at half time: with 500 ms, at 0 and
    // 250 ms, with reading until 500. A device that answers both passes adds no duplicate address.
    MonoTime readDeadline = start + (deadline - start) / 2;
    sendPass();
    bool resent = false;
    std::array<char, kReplyBufBytes> buf{};
    for (;;) {
      MonoTime now = clock.Monotonic();
      if (now >= readDeadline) {
        if (!resent && now < deadline && ctx.Alive()) {
          resent = true;
          readDeadline = deadline;
          sendPass();
          continue;
        }
        break;
      }
      // Rounded up because 0.4 ms cut to 0 would make poll return at once and the loop spin until
      // the deadline.
      auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(readDeadline - now).count();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
      int pr = ::poll(fds, 2, static_cast<int>(waitMs));
      if (pr < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        break;  // the context ended: keep what was merged so far
      }
      if (pr == 0 || (fds[0].revents & POLLIN) == 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        continue;
      }
      auto reply = protocol::DecodeRecord<protocol::DiscoveryReply>(
          std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!reply) {
        continue;
      }
      // Trimmed the same way as the merge's key, so noteFirstReply finds the entry.
      std::string id(TrimSpace(reply->device_id));
      // The signature is checked against this scan's own nonce, and the cheaper tests come first.
      if (id.empty() || reply->lan_port < 1 || reply->lan_port > 65535 ||
          !ConstantTimeEquals(reply->nonce, nonce) ||
          !VerifyReplySig(token, nonce, id, reply->lan_cert_fp, reply->sig) ||
          from.sin_family != AF_INET) {
        continue;
      }
      // The IP is the datagram's source and the port comes from the record, so one device
      // answering over several paths gains several addresses.
      std::string addr = FormatIPv4(AddrOf(from)) + ":" + std::to_string(reply->lan_port);
      // The entry must exist before its first reply time can be noted, so the merge comes first.
      // last_seen uses wall-clock time, the elapsed time the monotonic clock.
      merge.mergeDiscoveryReply(*reply, addr, UnixSeconds(clock.Now()));
      merge.noteFirstReply(id, clock.Monotonic() - start);
    }
  }
  ctx.RemoveOnDone(cancelID);
  ::close(fd);
  return merge.result();
}

DiscoveryResult DiscoverPeersForCache(const Context& ctx, std::string_view token, int port,
                                      Duration budget) {
  return discoverPeers(ctx, token, port, budget);
}

}  // namespace murvane::lan
