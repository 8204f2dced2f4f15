#include "p2p/stun.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/text.h"
#include "lan/netif.h"
#include "p2p/stun_codec.h"

namespace murvane::p2p {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;

namespace {

// Any three public servers that answer Binding Requests on UDP 3478.
const std::vector<std::string> kBuiltInServers = {
    "stun.cloudflare.com:3478",
    "stun.sipgate.net:3478",
    "stun.stunprotocol.org:3478",
};

constexpr Duration kResendAfter = milliseconds(180);
constexpr Duration kAfterPublicIPv4 = milliseconds(150);
constexpr Duration kReadSlice = milliseconds(80);
constexpr size_t kSTUNReadBuffer = 1500;
constexpr size_t kAddressesPerFamily = 2;

std::vector<ip::address> SystemResolve(int family, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::vector<ip::address> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return out;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.emplace_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.emplace_back(ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// host and port of "host:port" or "[v6]:port", as net.SplitHostPort splits
// them; the port must be a decimal number from 1 to 65535.
std::optional<std::pair<std::string, uint16_t>> SplitServer(std::string_view s) {
  std::string_view host;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos ||
        host.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return std::nullopt;
  }
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

// The literal address of host, when it is one (IPv4-mapped taken as IPv4).
std::optional<ip::address> Literal(const std::string& host) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(host, ec);
  if (ec) {
    return std::nullopt;
  }
  return NormalizeAddress(a);
}

struct Outstanding {
  udpEndpoint to;
  STUNRequest request;
};

// What the call and its lookup threads share; it lives until the last of
// them lets go.
struct QueryState {
  std::mutex mu;
  bool ended = false;  // set by the call on its way out; nothing is sent after
  UDPSocket* sock;     // valid while !ended
  Context lookups;     // the child context of the call
  int pending = 0;
  std::map<STUNTransactionID, Outstanding> outstanding;
  int wake = -1;  // eventfd: a lookup finished or the context ended

  QueryState(UDPSocket* s, Context ctx) : sock(s), lookups(std::move(ctx)) {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~QueryState() {
    if (wake >= 0) {
      ::close(wake);
    }
  }
  QueryState(const QueryState&) = delete;
  QueryState& operator=(const QueryState&) = delete;

  void Wake() const {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Under mu: the requests of one finished lookup.
  void SendRequestsLocked(const std::vector<ip::address>& addrs, uint16_t port) {
    size_t asked = 0;
    for (const ip::address& a : addrs) {
      if (asked == kAddressesPerFamily) {
        break;
      }
      ++asked;
      if (ended || !lookups.Alive()) {
        break;
      }
      STUNTransactionID id{};
      if (!SecureRandom(id)) {
        break;
      }
      Outstanding out{udpEndpoint(NormalizeAddress(a), port), BuildSTUNBindingRequest(id)};
      if (sock->SendTo(out.request, out.to)) {
        outstanding[id] = out;
      }
    }
  }

  void LookupDone(const std::vector<ip::address>& addrs, uint16_t port) {
    {
      std::lock_guard lock(mu);
      --pending;
      SendRequestsLocked(addrs, port);
    }
    Wake();
  }
};

}  // namespace

CandidateSources SystemCandidateSources() {
  return {[] { return lan::ListLocalIPv4s(); },
          [](uint16_t port) { return localIPv6Candidates(port); }, SystemResolve};
}

std::vector<std::string> ParseSTUNServerList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view trimmed = TrimSpace(part);
    if (!trimmed.empty()) {
      out.emplace_back(trimmed);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

const std::vector<std::string>& builtInSTUNServers() { return kBuiltInServers; }

const std::vector<std::string>& defaultSTUNServers() {
  static const std::vector<std::string> servers = [] {
    const char* env = std::getenv("MURVANE_STUN_SERVERS");
    return env != nullptr ? ParseSTUNServerList(env) : kBuiltInServers;
  }();
  return servers;
}

std::vector<std::string> querySTUNServers(const Context& ctx, UDPSocket& sock,
                                          const std::vector<std::string>& servers, Duration timeout,
                                          const STUNResolver& resolve) {
  Clock& clock = ctx.clock();
  const MonoTime start = clock.Monotonic();
  MonoTime end = start + timeout;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < end) {
    end = *deadline;
  }
  auto [child, cancel] = WithDeadline(ctx, end);
  auto state = std::make_shared<QueryState>(&sock, child);
  // Wakes the read below at once when the caller gives up.
  auto done_id = ctx.OnDone([weak = std::weak_ptr<QueryState>(state)] {
    if (auto s = weak.lock()) {
      s->Wake();
    }
  });

  for (const std::string& server : servers) {
    auto split = SplitServer(server);
    if (!split) {
      continue;
    }
    const std::string host = split->first;
    const uint16_t port = split->second;
    std::optional<ip::address> literal = Literal(host);
    for (int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && sock.boundIPv4()) {
        continue;
      }
      if (literal && (literal->is_v4() != (family == AF_INET))) {
        continue;
      }
      {
        std::lock_guard lock(state->mu);
        ++state->pending;
      }
      if (literal) {
        state->LookupDone({*literal}, port);
        continue;
      }
      // Detached: a resolver that hangs must not hold the call; the state
      // outlives the call for as long as the thread needs it.
      std::thread([state, resolve, family, host, port] {
        state->LookupDone(resolve(family, host), port);
      }).detach();
    }
  }

  std::vector<std::string> results;
  std::optional<MonoTime> firstPublic;
  bool resent = false;
  while (ctx.Alive()) {
    MonoTime now = clock.Monotonic();
    MonoTime waitEnd = end;
    if (firstPublic) {
      waitEnd = std::min(waitEnd, *firstPublic + kAfterPublicIPv4);
    }
    if (now >= waitEnd) {
      break;
    }
    {
      std::lock_guard lock(state->mu);
      if (!resent && now - start >= kResendAfter) {
        for (const auto& [id, out] : state->outstanding) {
          (void)sock.SendTo(out.request, out.to);
        }
        resent = true;
      }
      if (state->pending == 0 && state->outstanding.empty()) {
        break;
      }
    }
    // The slice ends early for the one resend, so that it goes out on time.
    MonoTime readEnd = std::min(waitEnd, now + kReadSlice);
    if (!resent) {
      readEnd = std::min(readEnd, start + kResendAfter);
    }
    auto wait = std::chrono::ceil<milliseconds>(readEnd - now);
    auto got = sock.ReceiveFor(std::max(wait, milliseconds(1)), kSTUNReadBuffer, state->wake);
    if (!got) {
      break;
    }
    if (!*got) {
      continue;
    }
    const udpPacket& p = **got;
    if (p.data.size() < kSTUNHeaderSize) {
      continue;
    }
    STUNTransactionID id{};
    std::memcpy(id.data(), p.data.data() + 8, id.size());
    std::unique_lock lock(state->mu);
    auto it = state->outstanding.find(id);
    if (it == state->outstanding.end() || it->second.to != p.addr) {
      continue;
    }
    auto mapped = ParseSTUNBindingResponse(p.data, id);
    if (!mapped) {
      continue;
    }
    state->outstanding.erase(it);
    if (std::find(results.begin(), results.end(), *mapped) == results.end()) {
      results.push_back(*mapped);
    }
    if (!firstPublic) {
      auto addrs = resolveCandidateAddrs({*mapped});
      if (!addrs.empty() && addrs[0].address().is_v4() &&
          IsPublicIPv4(addrs[0].address().to_v4())) {
        firstPublic = clock.Monotonic();
      }
    }
    if (state->pending == 0 && state->outstanding.empty()) {
      break;
    }
  }

  {
    std::lock_guard lock(state->mu);
    state->ended = true;
    state->sock = nullptr;
  }
  ctx.RemoveOnDone(done_id);
  cancel();
  return results;
}

std::vector<std::string> localIPv6Candidates(uint16_t port) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) {
      continue;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    ip::address_v6 a(bytes);
    if (IsPublicIPv6(a)) {
      out.push_back(FormatCandidate(a, port));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> DiscoverCandidates(const Context& ctx, UDPSocket* sock,
                                            const std::optional<std::vector<std::string>>& servers,
                                            Duration timeout, bool includeLoopback,
                                            const CandidateSources& sources) {
  const std::vector<std::string>& list = servers ? *servers : defaultSTUNServers();
  if (timeout <= Duration::zero()) {
    timeout = kDefaultSTUNTimeout;
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& c) {
    if (!c.empty() && seen.insert(c).second) {
      out.push_back(c);
    }
  };
  if (!list.empty() && sock != nullptr) {
    STUNResolver resolve = sources.resolve ? sources.resolve : STUNResolver(SystemResolve);
    for (const std::string& c : querySTUNServers(ctx, *sock, list, timeout, resolve)) {
      add(c);
    }
  }
  uint16_t port = sock != nullptr ? sock->localPort() : 0;
  if (port == 0) {
    return out;
  }
  if (includeLoopback) {
    add(FormatCandidate(ip::address_v4::loopback(), port));
  }
  if (!sock->boundIPv4()) {
    if (includeLoopback) {
      add(FormatCandidate(ip::address_v6::loopback(), port));
    }
    if (sources.localIPv6) {
      for (const std::string& c : sources.localIPv6(port)) {
        add(c);
      }
    }
  }
  if (sources.localIPv4s) {
    for (const std::string& c : lan::JoinHostPort(sources.localIPv4s(), port)) {
      add(c);
    }
  }
  return out;
}

}  // namespace murvane::p2p
