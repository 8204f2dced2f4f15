#include "sender/receipt.h"

#include <utility>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/signals.h"
#include "core/text.h"
#include "net/url.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/json_tokens.h"
#include "sender/lan_client.h"
#include "sender/lan_probe.h"
#include "sender/sender.h"

namespace murvane::sender {

namespace {

constexpr std::string_view kPingPath = "/api/v1/lan/ping";

bool Hidden(const config::Config& c, const std::string& peer) {
  return std::find(c.HiddenDeviceIDs.begin(), c.HiddenDeviceIDs.end(), peer) !=
         c.HiddenDeviceIDs.end();
}

const config::Route* RouteOf(const config::Config& c, const std::string& peer) {
  auto it = c.Routes.find(peer);
  return it == c.Routes.end() ? nullptr : &it->second;
}

// Not empty and without white space at either end.
bool Bare(const std::string& s) { return !s.empty() && TrimSpace(s).size() == s.size(); }

bool LANAllowed(const config::Config& c, const std::string& peer) {
  const config::Route* route = RouteOf(c, peer);
  return (config::Allowed(c, peer) & 1) != 0 && (route == nullptr || route->Conflict == 0);
}

std::string_view PathOf(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.size()));
}

bool PrivateOrLocal(const boost::asio::ip::address& a) {
  if (a.is_loopback()) {
    return true;
  }
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto b = a.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// The replies of the probes, one per candidate.
struct probeReplies {
  std::mutex mu;
  std::deque<receiptEndpoint> replies;
  WakeSlot arrived;

  void Put(receiptEndpoint e) {
    {
      std::lock_guard lock(mu);
      replies.push_back(std::move(e));
    }
    arrived.Post();
  }
  std::deque<receiptEndpoint> Take() {
    std::lock_guard lock(mu);
    return std::exchange(replies, {});
  }
};

}  // namespace

std::string receiptAddress(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string_view host;
  std::string_view port;
  if (t.starts_with('[')) {
    auto close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
      return "";
    }
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
    if (host.find(':') == std::string_view::npos) {
      return "";  // brackets belong to IPv6 only
    }
  } else {
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos || t.find(':') != colon) {
      return "";
    }
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  if (host.empty() || host.find('%') != std::string_view::npos || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  int number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (number <= 0 || number > 65535) {
    return "";
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return "";
  }
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (!PrivateOrLocal(addr)) {
    return "";
  }
  std::string canon = addr.to_string(ec);
  if (ec) {
    return "";
  }
  if (addr.is_v6()) {
    canon = "[" + canon + "]";
  }
  return canon + ":" + std::to_string(number);
}

std::optional<std::string> decodeJSONString(std::string_view raw) {
  jsonTokenReader r(raw);
  auto tok = r.Token();
  if (!tok || tok->kind != jsonTokenKind::String || !r.AtEnd()) {
    return std::nullopt;
  }
  return std::move(tok->text);
}

std::optional<int64_t> decodeJSONInteger(std::string_view raw) {
  std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> receiptRaw(const receiptFields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool receiptFlag(const receiptFields& f, const std::string& key) {
  return receiptRaw(f, key) == std::optional<std::string>("true");
}

bool receiptVersion(const receiptFields& f, const std::string& key) {
  return receiptRaw(f, key) == std::optional<std::string>("1");
}

std::optional<std::string> receiptString(const receiptFields& f, const std::string& key) {
  auto raw = receiptRaw(f, key);
  if (!raw) {
    return std::nullopt;
  }
  return decodeJSONString(*raw);
}

Result<receiptFields> parseReceiptBody(std::string_view body) {
  if (!uniqueReceiptFields(body)) {
    return Fail(ErrLANNoReceipt);
  }
  jsonTokenReader r(body);
  auto open = r.Token();
  if (!open || open->kind != jsonTokenKind::BeginObject) {
    return Fail(ErrLANNoReceipt);
  }
  receiptFields fields;
  while (r.More()) {
    auto name = r.Token();
    if (!name || name->kind != jsonTokenKind::String) {
      return Fail(ErrLANNoReceipt);
    }
    auto value = r.RawValue();
    if (!value) {
      return Fail(ErrLANNoReceipt);
    }
    fields.emplace(std::move(name->text), std::string(*value));
  }
  auto close = r.Token();
  if (!close || close->kind != jsonTokenKind::EndObject || !r.AtEnd()) {
    return Fail(ErrLANNoReceipt);
  }
  return fields;
}

Result<receiptFields> receiptJSON(const Context& ctx, const HTTPClient& client, net::Request req) {
  auto parsed = net::ParseUrl(req.url);
  const size_t limit =
      parsed && PathOf(parsed->target) == kPingPath ? kPingReceiptLimit : kReceiptReplyLimit;
  auto r = client.Do(ctx, std::move(req));
  if (!r) {
    return Fail(ErrLANSecureFailed);
  }
  if (r->status != 200) {
    if (r->Body) {
      (void)r->Body->Close();
    }
    return Fail(APIError{r->status, "", ""}.ToError());
  }
  if (!r->Body) {
    return Fail(ErrLANNoReceipt);
  }
  auto body = ReadAtMost(*r->Body, limit + 1);
  (void)r->Body->Close();
  if (!body || body->size() > limit) {
    return Fail(ErrLANNoReceipt);
  }
  return parseReceiptBody(*body);
}

Status receiptEndpoint::check() const {
  const config::Config now = s->getConfig();
  const std::string& id = peer.device_id;
  const bool good = config::SameRoutePeer(now, cfg, id) && now.ReceiptEpoch == cfg.ReceiptEpoch &&
                    !config::WindowsRemoved(now, id) && !Hidden(now, id) && LANAllowed(now, id);
  if (!good) {
    return Fail(ErrChannelUnavailable);
  }
  return Ok();
}

bool receiptEndpoint::ping(const Context& ctx, const HTTPClient& client) {
  const std::string url = "https://" + addr + std::string(kPingPath);
  if (!net::ParseUrl(url)) {
    return false;
  }
  net::Request req{.url = url};
  req.headers.Set("Authorization", "Bearer " + cfg.Token);
  auto fields = receiptJSON(ctx, client, std::move(req));
  if (!fields || !receiptFlag(*fields, "ok") ||
      receiptString(*fields, "device_id") != std::optional<std::string>(peer.device_id)) {
    return false;
  }
  capable = receiptVersion(*fields, "receipt_version");
  resumable = capable && receiptVersion(*fields, "resume_version");
  gapCapable = resumable && receiptVersion(*fields, "gap_version");
  return true;
}

Result<receiptEndpoint> senderEngine::receiptPeer(const Context& ctx,
                                                  const protocol::DeviceInfo& given) {
  const config::Config cfg = getConfig();
  protocol::DeviceInfo peer = given;
  const std::string& id = peer.device_id;
  if (!plain() || TrimSpace(cfg.Token).empty() || !Bare(cfg.DeviceID) || !Bare(id) ||
      id == cfg.DeviceID || Hidden(cfg, id) || !LANAllowed(cfg, id)) {
    return Fail(ErrChannelUnavailable);
  }
  const config::Route* route = RouteOf(cfg, id);
  if (route != nullptr && (!route->Address.empty() || !route->Fingerprint.empty())) {
    if (!peer.lan_cert_fp.empty() && ToLower(peer.lan_cert_fp) != ToLower(route->Fingerprint)) {
      return Fail(ErrLANSecureFailed);
    }
    peer.lan_cert_fp = route->Fingerprint;
  }
  if (!isValidCertFP(peer.lan_cert_fp)) {
    return Fail(ErrLANSecureFailed);
  }

  std::vector<std::string> candidates;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string a = receiptAddress(raw);
    // The list comes from outside: the program bounds how many go at once.
    if (!a.empty() && candidates.size() < kMaxProbeAddresses && seen.insert(a).second) {
      candidates.push_back(std::move(a));
    }
  };
  if (route != nullptr) {
    add(route->Address);
  }
  if (peer.lan_addrs) {
    for (const auto& a : *peer.lan_addrs) {
      add(a);
    }
  }
  if (candidates.empty()) {
    return Fail(ErrLANSecureFailed);
  }

  auto [window, cancel] =
      WithTimeout(ctx, std::max<Duration>(kReceiptProbeTimeout, lanProbeTimeout));
  HTTPClient client = newPinnedLANClient(io_, peer.lan_cert_fp, kReceiptProbeTimeout);
  receiptEndpoint templ;
  templ.s = this;
  templ.cfg = cfg;
  templ.peer = peer;
  auto replies = std::make_shared<probeReplies>();
  std::vector<std::thread> probes;
  probes.reserve(candidates.size());
  for (const auto& a : candidates) {
    probes.emplace_back([replies, templ, a, client, window = window] {
      receiptEndpoint e = templ;
      e.addr = a;
      if (!e.ping(window, client)) {
        e.addr.clear();
      }
      replies->Put(std::move(e));
    });
  }
  // Probes still running end with the window; their replies are dropped.
  internal::Deferred finish([&, cancel = cancel] {
    cancel();
    client.CloseIdleConnections();
    for (auto& t : probes) {
      t.join();
    }
  });

  size_t heard = 0;
  while (heard < candidates.size()) {
    auto which = WaitAny({&replies->arrived, &window.Done()});
    for (auto& e : replies->Take()) {
      ++heard;
      if (!e.addr.empty() && ctx.Alive()) {
        if (auto st = e.check(); !st) {
          return Fail(st.error());
        }
        return e;
      }
    }
    if (which == 1u) {
      break;
    }
  }
  return Fail(ErrLANSecureFailed);
}

Result<bool> senderEngine::SupportsLANRecovery(const Context& ctx, const protocol::DeviceInfo& peer,
                                               bool needGap) {
  auto ep = receiptPeer(ctx, peer);
  if (!ep) {
    return Fail(ep.error());
  }
  if (!ep->capable) {
    return false;
  }
  return needGap ? ep->gapCapable : true;
}

Result<bool> senderEngine::SupportsLANReceipts(const Context& ctx,
                                               const protocol::DeviceInfo& peer) {
  return SupportsLANRecovery(ctx, peer, false);
}

}  // namespace murvane::sender
