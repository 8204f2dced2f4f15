// One WebSocket session with the relay server: hello, the device list and
// presence, LAN address updates, and the dispatch of relay items, clipboard
// pull requests and tunnel offers.
#include <utility>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/text.h"
#include "net/websocket_client.h"
#include "relay/client.h"
#include "relay/internal.h"

namespace murvane::relay {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDialTimeout = 15s;
constexpr Duration kWriteTimeout = 15s;
constexpr size_t kMaxMessageBytes = 16u << 20;

bool IsSchemeChar(char ch, bool first) {
  bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (first) {
    return alpha;
  }
  return alpha || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return out;
}

// The token travels in the clear over ws://; said once per process.
void WarnPlainOnce(const Client& client, const std::string& url) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    client.logf("relay session: " + RedactURL(url) +
                " is plain ws, the pairing token travels unencrypted");
  }
}

std::vector<std::string> LanList(const Options& o) { return o.GetLANAddrs(); }

}  // namespace

std::string EscapePathSegment(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

Result<std::string> BuildWSURL(std::string_view serverURL) {
  std::string text(config::TrimTrailingSlashes(TrimSpace(serverURL)));
  if (text.empty()) {
    return Fail("server_url is empty");
  }
  size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) {
    return Fail("parse server_url: missing protocol scheme");
  }
  std::string_view scheme(text.data(), sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (!IsSchemeChar(scheme[i], i == 0)) {
      return Fail("parse server_url: first path segment in URL cannot contain colon");
    }
  }
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ') {
      return Fail("parse server_url: invalid character in URL");
    }
  }
  std::string lower = LowerAscii(scheme);
  std::string mapped;
  if (lower == "ws" || lower == "http") {
    mapped = "ws";
  } else if (lower == "wss" || lower == "https") {
    mapped = "wss";
  } else {
    return Fail("unsupported server_url scheme " + Quote(scheme));
  }
  std::string_view rest = std::string_view(text).substr(sep + 3);
  size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  if (authority.empty()) {
    return Fail("parse server_url: missing host");
  }
  std::string_view tail =
      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  size_t queryStart = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, queryStart);
  std::string_view after =
      queryStart == std::string_view::npos ? std::string_view() : tail.substr(queryStart);
  return mapped + "://" + std::string(authority) + std::string(config::TrimTrailingSlashes(path)) +
         "/api/v1/ws" + std::string(after);
}

std::string RedactURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

Result<protocol::WSServerMessage> DecodeServerMessage(std::string_view raw) {
  return protocol::DecodeRecord<protocol::WSServerMessage>(raw);
}

void markRosterPresence(std::string_view raw, std::vector<protocol::DeviceInfo>& devices) {
  if (devices.empty()) {
    return;
  }
  auto parsed = ParseJson(raw);
  if (!parsed || !parsed->is_object()) {
    return;
  }
  auto it = parsed->find("devices");
  if (it == parsed->end() || !it->is_array() || it->size() != devices.size()) {
    return;
  }
  std::vector<bool> known;
  for (const auto& element : *it) {
    if (element.is_null()) {
      known.push_back(false);
      continue;
    }
    if (!element.is_object()) {
      return;
    }
    auto online = element.find("online");
    known.push_back(online != element.end() && !online->is_null());
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    devices[i].PublicKnown = known[i];
  }
}

void Client::publishDeviceList(std::vector<protocol::DeviceInfo> devices, const config::Config& c) {
  int online = 0;
  for (const auto& d : devices) {
    if (d.online && d.device_id != c.DeviceID) {
      ++online;
    }
  }
  relay::Status s;
  s.Configured = true;
  s.Connected = true;
  s.OnlinePeers = online;
  s.Devices = std::move(devices);
  s.deviceGeneration = c.GroupGeneration;
  s.deviceServer = c.ServerURL;
  s.deviceGroup = config::WindowsGroupKey(c);
  setStatus(std::move(s));
}

void Client::drainPendingItems(const Context& r, const Context& s,
                               const std::vector<protocol::TransferMeta>& items,
                               const config::Config& c) {
  for (const auto& item : items) {
    queuePull(pendingPulls_, item.relay_v == 2 ? r : s, c, item);
  }
}

bool Client::relayAllowed(const config::Config& c, const protocol::TransferMeta& m) const {
  config::Config n = opts_.Store != nullptr
                         ? opts_.Store->Network()
                         : (opts_.GetConfig ? opts_.GetConfig() : config::Config{});
  if (n.Token.empty() || n.Token != c.Token || n.DeviceID != c.DeviceID ||
      n.GroupGeneration != c.GroupGeneration || n.ServerURL.empty() || n.ServerURL != c.ServerURL) {
    return false;
  }
  if (n.Hidden(m.from_device_id)) {
    return false;
  }
  if ((config::Allowed(n, m.from_device_id) & 4) == 0) {
    return false;
  }
  return !allowRelay || allowRelay(c, m);
}

void Client::answerDirect(const Context& r, const Context& s, WriteFunc write,
                          const config::Config& c, const protocol::WSServerMessage& offer) {
  if (offer.from_device_id.empty() || offer.from_device_id == c.DeviceID) {
    return;
  }
  config::Config now = opts_.GetConfig ? opts_.GetConfig() : config::Config{};
  if (now.Disconnect) {
    return;
  }
  p2p::OfferOptions o;
  o.GroupGeneration = c.GroupGeneration;
  o.Store = opts_.Store;
  o.GetConfig = opts_.GetConfig;
  o.ControlURL = std::string(config::TrimTrailingSlashes(c.ServerURL)) + "/api/v1/relay/control";
  o.SessionID = offer.session_id;
  o.Token = c.Token;
  o.FromDeviceID = offer.from_device_id;
  o.RemoteCandidates = offer.candidates;
  o.SendAnswer = [write](const std::string& sessionID, const std::vector<std::string>& candidates) {
    protocol::WSP2PAnswer answer{
        .type = "p2p_answer", .session_id = sessionID, .candidates = candidates};
    return write(protocol::EncodeRecord(answer));
  };
  o.Ingestor = opts_.Ingestor;
  o.STUNServers = opts_.P2PSTUNServers;
  o.IncludeLoopback = opts_.P2PIncludeLoopback;
  o.PunchTimeout = opts_.P2PPunchTimeout;
  o.Logf = opts_.Logf;
  auto handle = opts_.handleOffer ? opts_.handleOffer : p2p::HandleOfferFunc(p2p::HandleOffer);
  // Each answer holds a UDP socket and a thread for its session: a peer
  // flooding offers is held to a few at a time, the others wait in turn.
  auto job = [r, o = std::move(o), handle = std::move(handle)](SlotQueue::Lease&) {
    (void)handle(r, o);
  };
  if (offerAnswers_.Add(offer.session_id, s, std::move(job)) == SlotQueue::Added::Refused) {
    logf("relay p2p offer ignored: too many sessions");
  }
}

Client::SessionResult Client::runSession(const Context& r, const Context& s,
                                         const config::Config& c) {
  SessionResult out;
  auto url = BuildWSURL(c.ServerURL);
  if (!url) {
    out.err = url.error();
    return out;
  }
  if (url->starts_with("ws://")) {
    WarnPlainOnce(*this, *url);
  }
  net::WebSocketDialOptions dial;
  dial.headers.Add("Authorization", "Bearer " + c.Token);
  dial.headers.Add("X-Murvane-Relay", "2");
  dial.tls = tls();
  dial.handshakeTimeout = kDialTimeout;
  dial.maxMessageBytes = kMaxMessageBytes;
  auto opened = net::WebSocket::Dial(s, *httpClient_, *url, dial);
  if (!opened) {
    out.err = Error::WithCause("ws dial " + RedactURL(*url) + ": " + opened.error().message(),
                               opened.error());
    return out;
  }
  std::shared_ptr<net::WebSocket> conn = std::move(*opened);
  if (auto e = s.Err()) {
    out.err = *e;
    return out;
  }
  conn->SetReadDeadline(readTimeout);
  {
    net::WebSocket* raw = conn.get();
    Duration timeout = readTimeout;
    // A server ping keeps the session alive like a message; the stream
    // answers it with the same payload.
    conn->OnPing([raw, timeout](std::string_view) { raw->SetReadDeadline(timeout); });
  }
  WriteFunc write = [conn](const std::string& json) {
    return conn->WriteText(json + "\n", kWriteTimeout);
  };

  std::vector<std::string> lan = LanList(opts_);
  protocol::WSHello hello{.type = "hello",
                          .device_id = c.DeviceID,
                          .name = c.DeviceName,
                          .platform = opts_.Platform,
                          .lan_addrs = lan,
                          .lan_cert_fp = opts_.CertFP};
  if (auto st = write(protocol::EncodeRecord(hello)); !st) {
    out.err = Error::Wrap("send hello", st.error());
    return out;
  }

  auto [x, endInner] = WithCancel(s);
  std::thread lanUpdater([this, x = x, conn, write, lan] {
    std::vector<std::string> sent = lan;
    for (;;) {
      if (WaitAny({&x.Done()}, lanInterval, *clock_)) {
        return;
      }
      std::vector<std::string> now = LanList(opts_);
      if (now == sent) {
        continue;
      }
      protocol::WSUpdateLAN update{
          .type = "update_lan", .lan_addrs = now, .lan_cert_fp = opts_.CertFP};
      if (!write(protocol::EncodeRecord(update))) {
        conn->Close();
        return;
      }
      sent = now;
      logf("updated LAN addresses count=" + std::to_string(sent.size()));
    }
  });

  for (;;) {
    auto raw = conn->Read();
    if (!raw) {
      out.err = raw.error();
      break;
    }
    conn->SetReadDeadline(readTimeout);
    if (auto e = s.Err()) {
      out.err = *e;
      break;
    }
    auto m = DecodeServerMessage(*raw);
    if (!m) {
      logf("ignore malformed ws message: " + m.error().message());
      continue;
    }
    if (m->type == "welcome" || m->type == "devices_updated") {
      markRosterPresence(*raw, m->devices);
      publishDeviceList(m->devices, c);
    }
    if (m->type == "welcome") {
      drainPendingItems(r, s, m->pending_items, c);
      out.welcomed = true;
    } else if (m->type == "incoming_transfer") {
      if (m->transfer) {
        // A chunked download outlives this session; the others end with it.
        queueIncoming(m->transfer->relay_v == 2 ? r : s, c, *m->transfer);
      }
    } else if (m->type == "clipboard_pull_request") {
      if (out.welcomed && (m->to_device_id.empty() || m->to_device_id == c.DeviceID)) {
        requestClipboard(x, m->request_id, m->from_device_id, c);
      }
    } else if (m->type == "p2p_offer") {
      if (!m->session_id.empty()) {
        answerDirect(r, s, write, c, *m);
      }
    }
  }

  endInner();
  conn->Close();
  lanUpdater.join();
  return out;
}

}  // namespace murvane::relay
