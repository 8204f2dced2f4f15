// The device sessions at /api/v1/ws. A session proves nothing until its
// hello names a device; until then it counts only against the connection
// bounds, and it is closed (1008) when no hello comes within 10 s. A
// device's new session replaces its old one; a new device finds room in a
// full roster by pushing out the device offline longest. Sessions run on the
// server's I/O thread (net/websocket.h): nothing here blocks or waits, and
// the state they change is written by the state saver's thread.
#include <chrono>

#include "core/log.h"
#include "relayd/http_util.h"
#include "relayd/ids.h"
#include "relayd/server_internal.h"

namespace murvane::relayd {

namespace {

constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxPlatformBytes = 64;
constexpr size_t kMaxLanAddrs = 32;
constexpr size_t kMaxLanAddrBytes = 128;
constexpr size_t kMaxFingerprintBytes = 128;

// The state of one connection, shared by its callbacks and its hello timer.
struct SessionState {
  Group* group = nullptr;
  bool v2 = false;
  uint64_t serial = 0;
  std::mutex mu;
  std::weak_ptr<net::WebSocketSession> ws;
  std::string device;  // set by the hello; read on the I/O thread only
  std::shared_ptr<Timer> helloTimer;
};

bool LanFieldsOK(const protocol::StringList& addrs, const std::string& fp) {
  if (fp.size() > kMaxFingerprintBytes) {
    return false;
  }
  if (!addrs) {
    return true;
  }
  if (addrs->size() > kMaxLanAddrs) {
    return false;
  }
  for (const auto& a : *addrs) {
    if (a.size() > kMaxLanAddrBytes) {
      return false;
    }
  }
  return true;
}

int64_t NowSeconds(Clock& c) { return UnixSeconds(c.Now()); }

OrderedJson DevicesJson(const std::vector<protocol::DeviceInfo>& devices) {
  OrderedJson list = OrderedJson::array();
  for (const auto& d : devices) {
    list.push_back(protocol::ToJson(d));
  }
  return list;
}

}  // namespace

bool RelayServer::Impl::SendTo(Group& g, const std::string& device, std::string text) {
  std::shared_ptr<net::WebSocketSession> ws;
  {
    std::lock_guard lock(g.mu);
    auto it = g.sessions.find(device);
    if (it == g.sessions.end()) {
      return false;
    }
    ws = it->second.ws;
  }
  if (!ws->open()) {
    return false;
  }
  ws->SendText(std::move(text));
  return true;
}

void RelayServer::Impl::BroadcastDevices(Group& g, const std::string& except) {
  std::vector<std::shared_ptr<net::WebSocketSession>> targets;
  std::string text;
  {
    std::lock_guard lock(g.mu);
    for (const auto& [device, s] : g.sessions) {
      if (device != except) {
        targets.push_back(s.ws);
      }
    }
    if (targets.empty()) {
      return;
    }
    text =
        WriteJson(OrderedJson{{"type", "devices_updated"}, {"devices", DevicesJson(g.Devices())}});
  }
  for (const auto& ws : targets) {
    ws->SendText(text);
  }
}

void RelayServer::Impl::HandleWebSocket(Group& g, net::ServerRequest& req, net::ResponseWriter& w) {
  auto state = std::make_shared<SessionState>();
  state->group = &g;
  state->v2 = req.headers().Value("X-Murvane-Relay") == "2";
  state->serial = nextSerial.fetch_add(1);
  net::WebSocketOptions wo;
  wo.pingInterval = opt.pingInterval;
  wo.silenceTimeout = opt.silenceTimeout;
  Impl* self = this;
  Duration helloTimeout = opt.helloTimeout;
  Clock* clk = clock;

  net::WebSocketCallbacks cb;
  cb.onOpen = [state, helloTimeout, clk](const std::shared_ptr<net::WebSocketSession>& ws) {
    std::weak_ptr<SessionState> weak = state;
    std::lock_guard lock(state->mu);
    state->ws = ws;
    state->helloTimer = clk->AfterFunc(helloTimeout, [weak] {
      auto s = weak.lock();
      if (!s) {
        return;
      }
      std::shared_ptr<net::WebSocketSession> live;
      {
        std::lock_guard held(s->mu);
        if (!s->device.empty()) {
          return;
        }
        live = s->ws.lock();
      }
      if (live) {
        live->Close(net::kWsPolicy, "hello expected");
      }
    });
  };
  cb.onText = [self, state](const std::shared_ptr<net::WebSocketSession>& ws,
                            std::string_view text) {
    auto parsed = ParseJson(text);
    std::string device;
    {
      std::lock_guard lock(state->mu);
      device = state->device;
    }
    if (!parsed || !parsed->is_object()) {
      if (device.empty()) {
        ws->Close(net::kWsPolicy, "hello expected");
      }
      return;  // a malformed message from a known device is ignored
    }
    std::string type;
    (void)ReadField(*parsed, "type", type, "message");
    if (device.empty()) {
      self->OnHello(*state->group, ws, *parsed, state->v2, state->serial, [state](std::string d) {
        std::lock_guard lock(state->mu);
        state->device = std::move(d);
        if (state->helloTimer) {
          state->helloTimer->Stop();
        }
      });
      return;
    }
    if (type == "update_lan") {
      self->OnUpdateLAN(*state->group, device, *parsed);
    } else if (type == "p2p_answer") {
      self->OnOfferAnswer(*state->group, device, *parsed);
    }
  };
  cb.onClosed = [self, state](uint16_t) {
    std::string device;
    {
      std::lock_guard lock(state->mu);
      if (state->helloTimer) {
        state->helloTimer->Stop();
        state->helloTimer.reset();
      }
      device = state->device;
    }
    if (!device.empty()) {
      self->OnSessionClosed(*state->group, device, state->serial);
    }
  };
  auto ws = w.AcceptWebSocket(wo, std::move(cb));
  if (!ws) {
    Refuse(w, 400, "NOT_WEBSOCKET", "a WebSocket upgrade is expected");
  }
}

void RelayServer::Impl::OnHello(Group& g, const std::shared_ptr<net::WebSocketSession>& ws,
                                const OrderedJson& message, bool v2, uint64_t serial,
                                const std::function<void(std::string)>& accepted) {
  protocol::WSHello hello;
  if (auto st = protocol::DecodeJson(message, "hello", hello);
      !st || hello.type != "hello" || !ValidDeviceID(hello.device_id) ||
      hello.name.size() > kMaxNameBytes || hello.platform.size() > kMaxPlatformBytes ||
      !LanFieldsOK(hello.lan_addrs, hello.lan_cert_fp)) {
    ws->Close(net::kWsPolicy, "invalid hello");
    return;
  }
  const std::string& device = hello.device_id;
  std::shared_ptr<net::WebSocketSession> replaced;
  std::optional<std::string> madeRoom;
  {
    std::lock_guard lock(g.mu);
    protocol::DeviceInfo* d = g.FindDevice(device);
    if (d == nullptr) {
      if (g.roster.size() >= g.maxRoster && !(madeRoom = g.MakeRoomLocked())) {
        ws->Close(net::kWsPolicy, "device roster is full");
        return;
      }
      g.roster.push_back(protocol::DeviceInfo{.device_id = device});
      d = &g.roster.back();
    }
    d->name = hello.name;
    d->platform = hello.platform;
    d->lan_addrs = hello.lan_addrs ? hello.lan_addrs : std::vector<std::string>{};
    d->lan_cert_fp = hello.lan_cert_fp;
    d->last_seen = NowSeconds(*clock);
    if (auto it = g.sessions.find(device); it != g.sessions.end()) {
      replaced = it->second.ws;
    }
    g.sessions[device] = LiveSession{ws, v2, serial};
  }
  saver.Schedule(g);
  if (madeRoom) {
    Logf("roster full: device={} left it to device={}", protocol::ShortDeviceLabel(*madeRoom),
         protocol::ShortDeviceLabel(device));
  }
  accepted(device);
  if (replaced) {
    replaced->Close(net::kWsNormal, "replaced by a newer session");
  }
  OrderedJson pending = OrderedJson::array();
  if (transfers.pendingItems) {
    pending = OrderedJson(transfers.pendingItems(g.id, device));
  }
  OrderedJson welcome = OrderedJson::object();
  welcome["type"] = "welcome";
  {
    std::lock_guard lock(g.mu);
    welcome["devices"] = DevicesJson(g.Devices());
  }
  welcome["pending_items"] = std::move(pending);
  ws->SendText(WriteJson(welcome));
  Logf("session open device={} v2={}", protocol::ShortDeviceLabel(device), v2);
  BroadcastDevices(g, device);
  if (transfers.deviceOnline) {
    transfers.deviceOnline(g.id, device);
  }
}

void RelayServer::Impl::OnUpdateLAN(Group& g, const std::string& device,
                                    const OrderedJson& message) {
  protocol::WSUpdateLAN u;
  if (auto st = protocol::DecodeJson(message, "update_lan", u);
      !st || !LanFieldsOK(u.lan_addrs, u.lan_cert_fp)) {
    return;
  }
  protocol::StringList addrs = u.lan_addrs ? u.lan_addrs : std::vector<std::string>{};
  {
    std::lock_guard lock(g.mu);
    protocol::DeviceInfo* d = g.FindDevice(device);
    // An update that changes nothing is neither stored nor passed on.
    if (d == nullptr || (d->lan_addrs == addrs && d->lan_cert_fp == u.lan_cert_fp)) {
      return;
    }
    d->lan_addrs = std::move(addrs);
    d->lan_cert_fp = u.lan_cert_fp;
  }
  saver.Schedule(g);
  BroadcastDevices(g, device);
}

void RelayServer::Impl::OnSessionClosed(Group& g, const std::string& device, uint64_t serial) {
  {
    std::lock_guard lock(g.mu);
    auto it = g.sessions.find(device);
    // A replaced session leaves its successor alone.
    if (it == g.sessions.end() || it->second.serial != serial) {
      return;
    }
    g.sessions.erase(it);
    if (protocol::DeviceInfo* d = g.FindDevice(device); d != nullptr) {
      d->last_seen = NowSeconds(*clock);
    }
  }
  saver.Schedule(g);
  Logf("session closed device={}", protocol::ShortDeviceLabel(device));
  BroadcastDevices(g, device);
}

}  // namespace murvane::relayd
