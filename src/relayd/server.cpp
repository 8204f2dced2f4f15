/*
 * Runs the relay server: it opens the groups, starts the listener, dispatches requests and answers
 * the transfer engine's questions about rosters, routes and limits. A request passes Handle, which
 * checks the token and takes one of the group's handler shares, then Route, which picks a handler
 * or passes the path to the transfers. A group's g.mu guards its sessions, settings and routes and
 * is held briefly; g.writeMu is taken before it and held across a state write. Start builds what
 * handlers use before the listener opens, and Close shuts the saver last.
 */
#include "relayd/server.h"

#include <algorithm>

#include "core/deferred.h"
#include "core/log.h"
#include "relayd/http_util.h"
#include "relayd/ids.h"
#include "relayd/server_internal.h"

namespace murvane::relayd {

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr size_t kRoutesBodyLimit = 256 << 10;
constexpr size_t kMaxControlField = 256;
constexpr Duration kSweepInterval = std::chrono::seconds(60);
// Clipboard answers being read or held in memory, all groups together; one
// group holds at most half.
constexpr int64_t kClipboardBudget = int64_t{256} << 20;

// max is inclusive. Space, control bytes, DEL and bytes above 0x7f fail, and so does an empty
// string, so callers with an optional field test for empty first.
bool PrintableToken(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// ---- start and stop ----

Result<std::unique_ptr<RelayServer>> RelayServer::Start(RelayServerOptions options) {
  std::unique_ptr<RelayServer> s(new RelayServer());
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  impl->clock = impl->opt.clock != nullptr ? impl->opt.clock : &SystemClock();
  impl->host = s.get();
  auto registry = GroupRegistry::Open(impl->opt.dataDir, impl->opt.config, impl->opt.maxRoster);
  if (!registry) {
    return Fail(registry.error());
  }
  impl->registry = std::move(*registry);
  impl->MakeShares();
  // Set once the registry and shares exist, since Close walks the registry. From here on a failed
  // step returns through the destructor, which runs Close on what was started; before it, impl_ is
  // null and there is nothing to close.
  s->impl_ = impl;
  if (auto st = impl->saver.Start(); !st) {
    return Fail(st.error());
  }
  if (auto st = impl->WireTransfers(*s); !st) {
    return Fail(st.error());
  }

  net::HttpServerOptions ho;
  ho.host = impl->opt.host;
  ho.port = impl->opt.port;
  ho.certPEM = impl->opt.certPEM;
  ho.keyPEM = impl->opt.keyPEM;
  ho.plain = impl->opt.plain;
  ho.readHeaderTimeout = std::chrono::seconds(15);
  ho.stallTimeout = std::chrono::seconds(30);
  // Chunk bodies are 512 KiB: a handler wakes a few times for one.
  ho.bodyLowWaterBytes = 128 << 10;
  ho.maxHeaderBytes = 16 << 10;
  ho.maxFieldBytes = 16 << 10;
  ho.maxConnections = impl->opt.maxConnections;
  ho.maxConnectionsPerPeer = impl->opt.maxConnectionsPerPeer;
  ho.handlerThreads = impl->opt.handlerThreads;
  ho.clock = impl->clock;
  // The handler holds a plain pointer: a shared_ptr would let impl own itself through impl->http
  // and never be freed.
  Impl* raw = impl.get();
  // Requests can come in as soon as the listener is up, so the registry, shares, saver and
  // transfers are all ready by now.
  auto http = net::HttpServer::Start(
      ho, [raw](net::ServerRequest& req, net::ResponseWriter& w) { raw->Handle(req, w); });
  if (!http) {
    return Fail(Error::Wrap("listen", http.error()));
  }
  impl->http = std::move(*http);
  impl->ArmSweep();
  return s;
}

RelayServer::~RelayServer() {
  if (impl_) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    (void)Close(ctx);
  }
}

int RelayServer::WaitsHeld() const { return static_cast<int>(impl_->waitShares->HeldTotal()); }

int RelayServer::Port() const { return impl_->http->Port(); }

std::string RelayServer::Address() const {
  // A colon marks an IPv6 literal, which needs brackets before the port: "::1" on 8443 gives
  // "[::1]:8443".
  const std::string& h = impl_->opt.host;
  std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return host + ":" + std::to_string(Port());
}

// The first call does the work; a later or concurrent one returns Ok at once, even while the first
// is still closing. Handle, TryWait and the sweep read the flag to turn new work away.
Status RelayServer::Close(const Context& ctx) {
  if (impl_->closing.exchange(true)) {
    return Ok();
  }
  {
    // ArmSweep tests closing under this same lock, so it either sees the flag and arms nothing or
    // has left its timer here to be stopped. The lock is released before sweepRunMu is taken: a
    // running sweep holds that one and asks for sweepMu to re-arm, so holding both could deadlock.
    std::lock_guard lock(impl_->sweepMu);
    if (impl_->sweepTimer) {
      impl_->sweepTimer->Stop();
      impl_->sweepTimer.reset();
    }
  }
  // A sweep that fired just before is let finish; none starts after.
  { std::lock_guard running(impl_->sweepRunMu); }
  impl_->EndWaits();
  if (impl_->transfers.close) {
    impl_->transfers.close();
  }
  // Sessions end with the server: tell each device we are going away.
  for (const auto& g : impl_->registry->groups()) {
    // The pointers are copied under g->mu and closed after its release, so no close runs with the
    // group locked; the shared_ptr keeps a session alive that leaves the map meanwhile.
    std::vector<std::shared_ptr<net::WebSocketSession>> live;
    {
      std::lock_guard lock(g->mu);
      for (const auto& [_, s] : g->sessions) {
        live.push_back(s.ws);
      }
    }
    for (const auto& ws : live) {
      ws->Close(net::kWsGoingAway, "server shutting down");
    }
  }
  // A server whose start failed half-way has no listener to close.
  Status closed = impl_->http ? impl_->http->Close(ctx) : Status(Ok());
  // Every session has ended now: the states they left are written.
  impl_->saver.Close();
  return closed;
}

void RelayServer::Impl::MakeShares() {
  // With 64 threads and no option set, the handlers of all groups get 64 - 8 = 56 and one group at
  // most 32, while waits get 48 in all. Divisions round down, so max is what leaves a group one
  // handler when there is a single thread.
  const size_t groups = registry->groups().size();
  const auto threads = static_cast<int64_t>(opt.handlerThreads);
  int64_t perGroup = opt.handlersPerGroup > 0 ? static_cast<int64_t>(opt.handlersPerGroup)
                                              : std::max<int64_t>(1, threads / 2);
  // An eighth of the pool stays free of every group's share, so that a
  // refusal (429, 401) always finds a thread.
  handlerShares = std::make_unique<FairShares>(threads - threads / 8, groups, perGroup);
  // Waiting requests of all groups together leave a quarter of the pool to
  // requests that answer at once.
  waitShares = std::make_unique<FairShares>(threads * 3 / 4, groups, opt.waitsPerGroup);
  clipboardShares = std::make_unique<FairShares>(kClipboardBudget, groups, kClipboardBudget / 2);
}

// The hooks are set only after Open succeeded; until then they are empty, which is why Route,
// RoomLeft, Sweep and Close test them first. They capture the bare pointer, so they work only
// while transferState keeps the object.
Status RelayServer::Impl::WireTransfers(RelayServer& hostSide) {
  std::vector<std::string> ids;
  for (const auto& g : registry->groups()) {
    ids.push_back(g->id);
  }
  auto t = Transfers::Open(hostSide, ids);
  if (!t) {
    return Fail(Error::Wrap("open transfers", t.error()));
  }
  transferState = std::move(*t);
  Transfers* tp = transferState.get();
  transfers.handle = [tp](const std::string& g, net::ServerRequest& req, net::ResponseWriter& w) {
    return tp->Handle(g, req, w);
  };
  transfers.pendingItems = [tp](const std::string& g, const std::string& d) {
    return tp->PendingItems(g, d);
  };
  transfers.deviceOnline = [tp](const std::string& g, const std::string& d) {
    tp->DeviceOnline(g, d);
  };
  transfers.roomLeft = [tp](const std::string& g) { return tp->RoomLeft(g); };
  transfers.sweep = [tp] { tp->Sweep(); };
  transfers.close = [tp] { tp->Close(); };
  return Ok();
}

// The callback sets the timer again only after its sweep, so sweeps never overlap and the pause
// between two is 60 seconds however long one took.
void RelayServer::Impl::ArmSweep() {
  std::lock_guard lock(sweepMu);
  if (closing.load()) {
    return;
  }
  sweepTimer = clock->AfterFunc(kSweepInterval, [this] {
    std::lock_guard running(sweepRunMu);
    // Close may have set the flag after the timer fired. sweepRunMu is held through both Sweep and
    // the re-arming so that Close can wait for them.
    if (closing.load()) {
      return;
    }
    Sweep();
    ArmSweep();
  });
}

void RelayServer::Impl::Sweep() {
  MonoTime now = clock->Monotonic();
  control.Sweep(now);
  SweepSignalling(now);
  if (transfers.sweep) {
    transfers.sweep();
  }
}

// ---- dispatch ----

void RelayServer::Impl::Handle(net::ServerRequest& req, net::ResponseWriter& w) {
  if (closing.load()) {
    Refuse(w, 503, "SHUTTING_DOWN", "server is shutting down");
    return;
  }
  // The token is checked before anything of the request is read or looked
  // up; it is never logged.
  Group* g = registry->Authenticate(req.headers().Value("Authorization"));
  if (g == nullptr) {
    Refuse(w, 401, "UNAUTHORIZED", "invalid or missing bearer token");
    return;
  }
  // Slow requests of one group (a trickling upload, a long pull) hold
  // handler threads; past its share the group is refused at once, so the
  // pool always has threads for the others.
  if (!handlerShares->TryTake(g->index)) {
    Refuse(w, 429, "BUSY", "too many requests of this group at once");
    return;
  }
  // Gives the share back on every way out of Route; a missed release would shrink the group's
  // share for good.
  Deferred release([this, g] { handlerShares->Release(g->index); });
  Route(*g, req, w);
}

void RelayServer::Impl::Route(Group& g, net::ServerRequest& req, net::ResponseWriter& w) {
  const std::string& p = req.path();
  const std::string& m = req.method();
  auto only = [&](std::initializer_list<std::string_view> methods) {
    for (auto allowed : methods) {
      if (m == allowed) {
        return true;
      }
    }
    Refuse(w, 405, "METHOD_NOT_ALLOWED", "method not allowed");
    return false;
  };
  if (p == "/api/v1/ws") {
    if (only({"GET"})) {
      HandleWebSocket(g, req, w);
    }
  } else if (p == "/api/v1/devices") {
    if (only({"GET"})) {
      HandleDevices(g, req, w);
    }
  } else if (p == "/api/v1/server/config") {
    if (only({"GET", "PUT"})) {
      HandleServerConfig(g, req, w);
    }
  } else if (p == "/api/v1/routes") {
    if (only({"POST"})) {
      HandleRoutes(g, req, w);
    }
  } else if (p == "/api/v1/relay/control") {
    if (only({"POST"})) {
      HandleControl(g, req, w);
    }
  } else if (p == "/api/v1/p2p/offer") {
    if (only({"POST"})) {
      HandleOffer(g, req, w);
    }
  } else if (p == "/api/v1/clipboard/pull") {
    if (only({"POST"})) {
      HandleClipboardPull(g, req, w);
    }
  } else if (p.starts_with("/api/v1/clipboard/pull/")) {
    std::string id = p.substr(std::string_view("/api/v1/clipboard/pull/").size());
    // The id is whatever follows the prefix, further slashes included, so it is checked before any
    // use. It comes ahead of the method: a bad id with GET gets 400, not 405.
    if (!ValidClipboardRequestID(id)) {
      Refuse(w, 400, "INVALID_ID", "invalid request id");
    } else if (only({"HEAD", "POST"})) {
      HandleClipboardPullID(g, id, req, w);
    }
  } else if (!transfers.handle || !transfers.handle(g.id, req, w)) {
    Refuse(w, 404, "NOT_FOUND", "not found");
  }
}

// ---- roster and settings ----

void RelayServer::Impl::HandleDevices(Group& g, net::ServerRequest&, net::ResponseWriter& w) {
  OrderedJson devices = OrderedJson::array();
  {
    std::lock_guard lock(g.mu);
    for (const auto& d : g.Devices()) {
      devices.push_back(protocol::ToJson(d));
    }
  }
  AnswerJson(w, 200, OrderedJson{{"ok", true}, {"devices", std::move(devices)}});
}

int64_t RelayServer::Impl::QuotaBytes(const Group& g) const {
  // g.mu must be held, as g.settings is read. With 1000 MB for 4 groups a share is 250 MB; a
  // setting of 100 lowers it to 100, one of 400 has no effect and 0 means the whole share.
  const RelayConfig& c = registry->config();
  int64_t share = c.max_offline_total_mb * kMiB / static_cast<int64_t>(c.groups.size());
  if (g.settings.maxOfflineTotalMB > 0) {
    share = std::min(share, g.settings.maxOfflineTotalMB * kMiB);
  }
  return share;
}

int64_t RelayServer::Impl::RoomLeft(Group& g) {
  // The fallback takes g.mu itself, so the caller must not hold it. Without transfers nothing is
  // counted, and the whole quota is reported.
  if (transfers.roomLeft) {
    return transfers.roomLeft(g.id);
  }
  std::lock_guard lock(g.mu);
  return QuotaBytes(g);
}

void RelayServer::Impl::HandleServerConfig(Group& g, net::ServerRequest& req,
                                           net::ResponseWriter& w) {
  const RelayConfig& c = registry->config();
  if (req.method() == "PUT") {
    auto body = ReadJsonBody(req, w);
    if (!body) {
      return;
    }
    protocol::ServerConfigUpdateRequest u;
    if (auto st = protocol::DecodeJson(*body, "server config", u); !st) {
      Refuse(w, 400, "INVALID_CONFIG", st.error().message());
      return;
    }
    // Rounded down to whole MB, 1000 over 3 groups giving 333, so an accepted value never exceeds
    // the share QuotaBytes works out in bytes.
    int64_t groupShareMB = c.max_offline_total_mb / static_cast<int64_t>(c.groups.size());
    // Applied exactly as asked or not at all, so that what a GET answers
    // afterwards is what the PUT sent.
    if (u.max_offline_mb < kMinOfflineMB || u.max_offline_mb > c.max_item_mb) {
      Refuse(w, 400, "INVALID_CONFIG",
             "max_offline_mb must be between " + std::to_string(kMinOfflineMB) + " and " +
                 std::to_string(c.max_item_mb));
      return;
    }
    if (u.offline_ttl_seconds != 0 && (u.offline_ttl_seconds < kMinOfflineTTLSeconds ||
                                       u.offline_ttl_seconds > kMaxOfflineTTLSeconds)) {
      Refuse(w, 400, "INVALID_CONFIG", "offline_ttl_seconds must be at least 3600");
      return;
    }
    if (u.max_offline_total_mb < 0 || u.max_offline_total_mb > groupShareMB) {
      Refuse(w, 400, "INVALID_CONFIG",
             "max_offline_total_mb must be at most " + std::to_string(groupShareMB));
      return;
    }
    // Settings change only here, under writeMu: the old ones can be put
    // back when the write fails.
    std::lock_guard writing(g.writeMu);
    // g.mu is let go before the write, so readers are not held up by the disk; they may see the
    // new settings for a moment even if the write then fails and they are undone.
    GroupSettings before;
    {
      std::lock_guard lock(g.mu);
      before = g.settings;
      g.settings.maxOfflineMB = u.max_offline_mb;
      if (u.offline_ttl_seconds != 0) {
        g.settings.offlineTTLSeconds = u.offline_ttl_seconds;
      }
      if (u.max_offline_total_mb != 0) {
        g.settings.maxOfflineTotalMB = u.max_offline_total_mb;
      }
    }
    if (auto st = g.WriteStateLocked(); !st) {
      {
        std::lock_guard lock(g.mu);
        g.settings = before;
      }
      Logf("save group state: {}", st.error().message());
      Refuse(w, 500, "STORAGE_ERROR", "could not save settings");
      return;
    }
  }
  // Copied out so that g.mu is free again before RoomLeft, which may lock it.
  GroupSettings s;
  {
    std::lock_guard lock(g.mu);
    s = g.settings;
  }
  protocol::ServerConfigResponse r;
  r.ok = true;
  r.max_offline_mb = s.maxOfflineMB;
  r.min_offline_mb = kMinOfflineMB;
  r.max_offline_file_bytes = s.maxOfflineMB * kMiB;
  // The room free at this moment, not the configured total, so it falls as items are staged.
  r.max_offline_total_bytes = RoomLeft(g);
  r.offline_ttl_seconds = s.offlineTTLSeconds;
  AnswerJson(w, 200, protocol::ToJson(r));
}

// ---- routes ----

void RelayServer::Impl::HandleRoutes(Group& g, net::ServerRequest& req, net::ResponseWriter& w) {
  auto body = ReadJsonBody(req, w, kRoutesBodyLimit);
  if (!body) {
    return;
  }
  auto sync = ParseSyncRequest(*body);
  if (!sync) {
    Refuse(w, 400, "INVALID_ROUTES", sync.error().message());
    return;
  }
  // Routes change only here, under writeMu: the old book can be put back
  // when the write fails.
  std::lock_guard writing(g.writeMu);
  RouteBook before;
  bool changed = false;
  OrderedJson answer;
  {
    std::lock_guard lock(g.mu);
    before = g.routes;
    answer = g.routes.Sync(*sync, &changed);
  }
  // A sync that changed nothing costs no write. One that did is answered only after the write, so
  // no device is told a revision that could not be saved.
  if (changed) {
    if (auto st = g.WriteStateLocked(); !st) {
      {
        std::lock_guard lock(g.mu);
        g.routes = std::move(before);
      }
      Logf("save group state: {}", st.error().message());
      Refuse(w, 500, "STORAGE_ERROR", "could not save routes");
      return;
    }
  }
  AnswerJson(w, 200, answer);
}

// ---- control ----

void RelayServer::Impl::HandleControl(Group& g, net::ServerRequest& req, net::ResponseWriter& w) {
  const auto& h = req.headers();
  std::string task = h.Value("X-Murvane-Task");
  std::string state = h.Value("X-Murvane-State");
  std::string group = h.Value("X-Murvane-Group");
  std::string side = h.Value("X-Murvane-Side");
  if (!PrintableToken(task, kMaxControlField)) {
    Refuse(w, 400, "INVALID_ID", "invalid task id");
    return;
  }
  if ((!state.empty() && !PrintableToken(state, 64)) ||
      (!group.empty() && !PrintableToken(group, kMaxControlField))) {
    Refuse(w, 400, "INVALID_HEADERS", "invalid control state");
    return;
  }
  ControlBoard::Side s;
  if (side == "send") {
    s = ControlBoard::Side::kSend;
  } else if (side == "receive") {
    s = ControlBoard::Side::kReceive;
  } else {
    Refuse(w, 400, "INVALID_HEADERS", "X-Murvane-Side must be send or receive");
    return;
  }
  auto other = control.Exchange(g.id, task, s, {state, group}, clock->Monotonic());
  if (!other) {
    Refuse(w, 429, "BUSY", "too many running tasks");
    return;
  }
  AnswerJson(w, 200, OrderedJson{{"state", other->state}, {"group", other->group}});
}

// ---- wait bound ----

std::optional<WaitTicket> RelayServer::Impl::TryWait(Group& g) {
  // The order matters: a share taken while closing would have no ticket to give it back.
  if (closing.load() || !waitShares->TryTake(g.index)) {
    return std::nullopt;
  }
  // The ticket carries the release and captures this, so it must be gone before Impl is. The index
  // is copied so that the ticket does not refer to the Group.
  return WaitTicket([this, index = g.index] { waitShares->Release(index); });
}

// ---- TransferHost ----

namespace {

Group* Lookup(const std::unique_ptr<GroupRegistry>& r, const std::string& id) {
  return r->Find(id);
}

}  // namespace

// Locks g->mu, as do Online, SpeaksV2, UploadsAllowed and Limits, so code that already holds the
// group's lock must not call them.
bool RelayServer::InRoster(const std::string& group, const std::string& device) {
  Group* g = Lookup(impl_->registry, group);
  if (g == nullptr) {
    return false;
  }
  std::lock_guard lock(g->mu);
  return g->FindDevice(device) != nullptr;
}

bool RelayServer::Online(const std::string& group, const std::string& device) {
  Group* g = Lookup(impl_->registry, group);
  if (g == nullptr) {
    return false;
  }
  std::lock_guard lock(g->mu);
  return g->Online(device);
}

bool RelayServer::SpeaksV2(const std::string& group, const std::string& device) {
  Group* g = Lookup(impl_->registry, group);
  if (g == nullptr) {
    return false;
  }
  std::lock_guard lock(g->mu);
  // The flag belongs to the live session, so a device that is offline counts as not speaking v2,
  // whatever it did before.
  auto it = g->sessions.find(device);
  return it != g->sessions.end() && it->second.v2;
}

bool RelayServer::UploadsAllowed(const std::string& group, const std::string& from,
                                 const std::string& to) {
  Group* g = Lookup(impl_->registry, group);
  if (g == nullptr) {
    return false;
  }
  std::lock_guard lock(g->mu);
  // A pair without a record has mask 7 and may upload. Mask 5 still has the relay bit, 5 & 4 = 4,
  // while mask 3 does not, 3 & 4 = 0, and refuses.
  return (g->routes.Mask(from, to) & kChannelRelay) != 0;
}

bool RelayServer::Send(const std::string& group, const std::string& device,
                       const nlohmann::json& message) {
  Group* g = Lookup(impl_->registry, group);
  return g != nullptr && impl_->SendTo(*g, device, WriteJson(message));
}

GroupLimits RelayServer::Limits(const std::string& group) {
  GroupLimits l;
  Group* g = Lookup(impl_->registry, group);
  l.maxItemBytes = impl_->registry->config().max_item_mb * kMiB;
  if (g == nullptr) {
    return l;
  }
  std::lock_guard lock(g->mu);
  l.maxOfflineFileBytes = g->settings.maxOfflineMB * kMiB;
  l.quotaBytes = impl_->QuotaBytes(*g);
  l.offlineTTL = std::chrono::seconds(g->settings.offlineTTLSeconds);
  return l;
}

std::optional<WaitTicket> RelayServer::TryWait(const std::string& group) {
  Group* g = Lookup(impl_->registry, group);
  if (g == nullptr) {
    return std::nullopt;
  }
  return impl_->TryWait(*g);
}

std::filesystem::path RelayServer::GroupDir(const std::string& group) {
  Group* g = Lookup(impl_->registry, group);
  // An unknown group gives an empty path, and a name joined to that would be relative to the
  // working directory, so callers must test for it.
  return g == nullptr ? std::filesystem::path() : g->dir;
}

Clock& RelayServer::clock() { return *impl_->clock; }

}  // namespace murvane::relayd
