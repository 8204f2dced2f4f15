/*
 * Keeps the open pull tickets in a process-wide registry and decides whether a HEAD call to the
 * LAN server may use one. NewPullTicket registers a ticket; the server then checks the request's
 * form, its authentication, the ticket id, the caller's address and the device ids, and only then
 * lets accept() change the ticket's state. A call refused before accept() therefore leaves the
 * ticket as it was. Where both locks are needed, the ticket's own is taken before the registry's.
 */
#include "lan/pull_ticket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "core/crypto.h"
#include "lan/server.h"
#include "protocol/header_names.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;

namespace {

constexpr std::string_view kPendingPath = "/api/v1/lan/clipboard/pending";
constexpr std::string_view kConfirmPath = "/api/v1/lan/clipboard/confirm";

// The open tickets of the process, by id.
struct ticketRegistry {
  // Guards byID only; a ticket's pending and done flags are under its own mutex.
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<PullTicket>> byID;
};

ticketRegistry& pullTickets() {
  // Allocated once and never destroyed, so a ticket closed during static destruction still finds a
  // live registry.
  static ticketRegistry* r = new ticketRegistry();
  return *r;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string addressWithoutPort(std::string_view hostPort) {
  std::string_view host;
  std::string_view port;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    // The bounds test comes before the read of the next character: in "[::1]" the bracket is at 4
    // and the size is 5, so there is nothing at 5 to read.
    if (close == std::string_view::npos || close + 1 >= hostPort.size() ||
        hostPort[close + 1] != ':') {
      return "";
    }
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
    if (host.find(':') == std::string_view::npos) {
      return "";  // brackets hold IPv6 only
    }
  } else {
    // Splits at the last colon, so "::1:80" gives the host "::1", which the colon test below then
    // refuses.
    size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
      return "";
    }
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return "";  // IPv6 needs its brackets
    }
  }
  // The order matters: std::stoi throws on text that is not a number or does not fit, and by then
  // the port is one to five digits. "65536" gets that far and fails the range test.
  if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) {
    return "";
  }
  const std::string h(host);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (host.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, h.c_str(), &v4) != 1) {
      return "";
    }
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) {
    return "";
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::copy(v6.s6_addr + 12, v6.s6_addr + 16, reinterpret_cast<uint8_t*>(&v4.s_addr));
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return buf;
}

PullTicket::PullTicket(std::string id, std::string from, std::string to, std::string ip,
                       CheckFunc check)
    : ID(std::move(id)),
      from_(std::move(from)),
      to_(std::move(to)),
      ip_(std::move(ip)),
      check_(std::move(check)) {}

Result<std::shared_ptr<PullTicket>> NewPullTicket(std::string from, std::string to,
                                                  std::string_view sourceAddr,
                                                  PullTicket::CheckFunc check) {
  // A ticket id that could be guessed would let anyone confirm a pull, so a
  // failing random source fails the ticket rather than falling back.
  auto id = RandomHex(16);
  if (!id) {
    return Fail(Error::Wrap("new pull ticket", id.error()));
  }
  auto t = std::make_shared<PullTicket>(*id, std::move(from), std::move(to),
                                        addressWithoutPort(sourceAddr), std::move(check));
  auto& reg = pullTickets();
  std::unique_lock<std::shared_mutex> lock(reg.mu);
  // The registry shares ownership, so the ticket stays findable until Close(), even if the caller
  // drops its pointer.
  reg.byID[t->ID] = t;
  return t;
}

std::shared_ptr<PullTicket> findPullTicket(const std::string& id) {
  auto& reg = pullTickets();
  std::shared_lock<std::shared_mutex> lock(reg.mu);
  auto it = reg.byID.find(id);
  // Returns an owning copy: a Close() on another thread cannot free the ticket under the caller,
  // whose accept() then sees done_ and refuses.
  return it == reg.byID.end() ? nullptr : it->second;
}

void PullTicket::Close() {
  // Waits for a running check or waiting test to finish. Neither callback may call Close(), done()
  // or pending() on this ticket, because the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  auto& reg = pullTickets();
  std::unique_lock<std::shared_mutex> regLock(reg.mu);
  // A newer ticket under the same id is not this one's to remove.
  if (auto it = reg.byID.find(ID); it != reg.byID.end() && it->second.get() == this) {
    reg.byID.erase(it);
  }
}

void PullTicket::CancelWaiting(const std::function<Status()>& waiting,
                               const std::function<void(const Error&)>& onError) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_ || done_ || !waiting) {
    return;
  }
  // Both callbacks run with mu_ held, so no confirm call can be accepted between the failed test
  // and the report of it.
  if (auto st = waiting(); !st) {
    done_ = true;
    if (onError) {
      onError(st.error());
    }
  }
}

bool PullTicket::accept(Call call, const config::Config& c,
                        const std::function<bool()>& requestEnded) {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated pending call is refused without finishing the ticket, so the confirm call can still
  // follow.
  if (done_ || (call == Call::kPending && pending_)) {
    return false;
  }
  if (call == Call::kPending) {
    pending_ = true;
  } else {
    // A confirm call needs no earlier pending call. It uses up the ticket before the check runs,
    // so a failed check cannot be retried.
    pending_ = false;
    done_ = true;
  }
  // A ticket made without a check is refused here and finished, not accepted by default.
  if (!check_ || !check_(c)) {
    done_ = true;
    return false;
  }
  // Asked last because the check may take time, and a caller that has gone by then would never see
  // the acceptance.
  if (requestEnded && requestEnded()) {
    done_ = true;
    return false;
  }
  return true;
}

bool PullTicket::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool PullTicket::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

// ---------------------------------------------------------------- server

bool Server::acceptPullCheck(ServerRequest& req) {
  using namespace protocol;
  const std::string& target = req.target();
  PullTicket::Call call;
  // Compares the whole request target, so a query string such as "?x=1" makes it a different path
  // and the call is refused.
  if (target == kPendingPath) {
    call = PullTicket::Call::kPending;
  } else if (target == kConfirmPath) {
    call = PullTicket::Call::kConfirm;
  } else {
    return false;
  }
  if (req.method() != "HEAD" || req.contentLength() != 0 ||
      req.headers().Has("Transfer-Encoding") || exiting_.load()) {
    return false;
  }
  const auto& h = req.headers();
  for (std::string_view name :
       {std::string_view("Authorization"), kHeaderFromId, kHeaderToId, kHeaderPullId}) {
    // Exactly one value each: with a doubled header it would be unclear which value was checked.
    if (h.Values(name).size() != 1) {
      return false;
    }
  }
  // The configuration that authenticated the call is also the one handed to the ticket's check, so
  // both judge the same settings.
  auto [ok, c] = authenticate(req);
  if (!ok) {
    return false;
  }
  auto ticket = findPullTicket(h.Value(kHeaderPullId));
  if (!ticket) {
    return false;
  }
  std::string ip = addressWithoutPort(req.remoteAddr());
  // The empty tests matter: two addresses that failed to parse would otherwise compare equal.
  if (ip.empty() || ticket->ip().empty() || ip != ticket->ip()) {
    return false;
  }
  // The ticket must still name this device under the current configuration, so a changed DeviceID
  // stops older tickets.
  if (ticket->to() != c.DeviceID || h.Value(kHeaderFromId) != ticket->from() ||
      h.Value(kHeaderToId) != ticket->to()) {
    return false;
  }
  Context ctx = req.context();
  return ticket->accept(call, c, [ctx] { return !ctx.Alive(); });
}

void Server::handlePullConfirm(ServerRequest& req, ResponseWriter& w) {
  w.Respond(acceptPullCheck(req) ? 204 : 403, {{"Cache-Control", "no-store"}}, "");
}

}  // namespace murvane::lan
