// STUN queries on the session socket and the gathering of a session's local
// candidates.
//
// DiscoverCandidates lists the addresses at which the peer might reach the
// session socket: the public mappings that STUN servers report for it, then
// (each with the socket's port) loopback when asked, the machine's global
// IPv6 addresses and its LAN IPv4 addresses. It never fails; what cannot be
// learnt is missing. querySTUNServers asks each server over IPv4 and IPv6
// (at most two addresses per family, each request sent at most twice: once
// more 180 ms in), bounded by the budget (600 ms by default) and ending early
// when every request is answered or failed, or 150 ms after the first public
// IPv4 answer. Host names are looked up on detached threads, so a resolver
// that hangs never holds the call; such a thread sends only under the lock
// that the call takes to mark itself ended, so it sends nothing once the
// call has returned.
//
// The built-in server list is three public servers; MURVANE_STUN_SERVERS
// ("host:port,host:port", empty for none) replaces it for the process.
// Tests pass their own servers and inject the interface listings.
//
//   auto local = p2p::DiscoverCandidates(ctx, sock.get(), std::nullopt, Duration{0}, false);
//   // {"203.0.113.5:40000", "[2001:db8::7]:40000", "192.168.1.20:40000"}
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "p2p/udp_socket.h"

namespace murvane::p2p {

// The STUN budget when none is given.
inline constexpr Duration kDefaultSTUNTimeout = std::chrono::milliseconds(600);

// Looks up host for one family (AF_INET or AF_INET6); may block for as long
// as it likes. A failure is an empty list.
using STUNResolver =
    std::function<std::vector<boost::asio::ip::address>(int family, const std::string& host)>;

// Where the non-STUN candidates come from; the defaults ask the system.
struct CandidateSources {
  std::function<std::vector<std::string>()> localIPv4s;              // lan::ListLocalIPv4s
  std::function<std::vector<std::string>(uint16_t port)> localIPv6;  // localIPv6Candidates
  STUNResolver resolve;                                              // getaddrinfo
};
[[nodiscard]] CandidateSources SystemCandidateSources();

// The three public servers of the built-in list.
[[nodiscard]] const std::vector<std::string>& builtInSTUNServers();
// The built-in servers, or MURVANE_STUN_SERVERS when it is set.
[[nodiscard]] const std::vector<std::string>& defaultSTUNServers();
// The list of a MURVANE_STUN_SERVERS value: entries split at ",", trimmed,
// empty ones left out.
[[nodiscard]] std::vector<std::string> ParseSTUNServerList(std::string_view text);

// See above. servers nullopt: the built-in list; an empty list: no query.
// timeout <= 0: 600 ms. sock may be null (then only the listings count,
// and only with a port above 0, so nothing).
[[nodiscard]] std::vector<std::string> DiscoverCandidates(
    const Context& ctx, UDPSocket* sock, const std::optional<std::vector<std::string>>& servers,
    Duration timeout, bool includeLoopback,
    const CandidateSources& sources = SystemCandidateSources());

// The distinct mapped addresses learnt, in the order their answers came.
[[nodiscard]] std::vector<std::string> querySTUNServers(const Context& ctx, UDPSocket& sock,
                                                        const std::vector<std::string>& servers,
                                                        Duration timeout,
                                                        const STUNResolver& resolve);

// A candidate with port for every interface address inside 2000::/3, in the
// order the system lists them; empty when the listing fails.
[[nodiscard]] std::vector<std::string> localIPv6Candidates(uint16_t port);

}  // namespace murvane::p2p
