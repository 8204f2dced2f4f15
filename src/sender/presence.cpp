// The presence question and the hooks that special senders take before
// their batch starts.
#include "sender/presence.h"

#include "config/peer_groups.h"
#include "core/json.h"
#include "core/text.h"
#include "net/diagnostics.h"
#include "net/url.h"
#include "sender/direct_send.h"
#include "sender/http_client.h"
#include "sender/internal.h"
#include "sender/json_tokens.h"
#include "sender/relay_messages.h"
#include "sender/storage_grant.h"

namespace murvane::sender {

const Error ErrPresenceUnknown = Error::Sentinel(std::string(messages::kPresenceUnknown));
const Error ErrIdentityConflict = Error::Sentinel(std::string(messages::kIdentityConflict));
const Error ErrPresenceMissing = Error::Sentinel(std::string(messages::kPresenceMissing));
const Error ErrPresenceUnreachable = Error::Sentinel(std::string(messages::kPresenceUnreachable));
const Error ErrPresenceRefused = Error::Sentinel(std::string(messages::kPresenceRefused));

namespace {

struct presenceEntry {
  std::optional<std::string> deviceID;
  std::optional<bool> online;
  std::string fingerprint;
  bool decoded = false;
};

presenceEntry DecodeEntry(std::string_view raw) {
  presenceEntry e;
  auto parsed = ParseJson(raw);
  if (!parsed || !parsed->is_object()) {
    return e;
  }
  bool ok = true;
  const auto& j = *parsed;
  if (auto it = j.find("device_id"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      e.deviceID = it->get<std::string>();
    } else {
      ok = false;
    }
  }
  if (auto it = j.find("online"); it != j.end() && !it->is_null()) {
    if (it->is_boolean()) {
      e.online = it->get<bool>();
    } else {
      ok = false;
    }
  }
  if (auto it = j.find("lan_cert_fp"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      e.fingerprint = it->get<std::string>();
    } else {
      ok = false;
    }
  }
  e.decoded = ok;
  return e;
}

// The raw entries of the top-level "devices" list; nullopt when the body is
// not an object with "ok" true and a list (or no list) there.
std::optional<std::vector<std::string_view>> DeviceEntries(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  auto ok = parsed->find("ok");
  if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>()) {
    return std::nullopt;
  }
  if (auto d = parsed->find("devices"); d != parsed->end() && !d->is_null() && !d->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string_view> entries;
  jsonTokenReader r(body);
  if (auto open = r.Token(); !open || open->kind != jsonTokenKind::BeginObject) {
    return std::nullopt;
  }
  while (r.More()) {
    auto name = r.Token();
    if (!name) {
      return std::nullopt;
    }
    if (name->text != "devices") {
      if (!r.RawValue()) {
        return std::nullopt;
      }
      continue;
    }
    auto list = r.RawValue();
    if (!list) {
      return std::nullopt;
    }
    entries.clear();
    jsonTokenReader items(*list);
    auto begin = items.Token();
    if (!begin) {
      return std::nullopt;
    }
    if (begin->kind != jsonTokenKind::BeginArray) {
      continue;  // null
    }
    while (items.More()) {
      auto raw = items.RawValue();
      if (!raw) {
        return std::nullopt;
      }
      entries.push_back(*raw);
    }
  }
  return entries;
}

}  // namespace

Result<Presence> presenceFromList(std::string_view body, const std::string& id,
                                  const std::string& pin, const std::string& routeFP) {
  if (!uniqueReceiptFields(body)) {
    return Fail(ErrPresenceUnknown);
  }
  auto entries = DeviceEntries(body);
  if (!entries) {
    return Fail(ErrPresenceUnknown);
  }
  bool found = false;
  Presence presence;
  std::optional<bool> online;
  for (std::string_view raw : *entries) {
    if (!uniqueReceiptFields(raw)) {
      return Fail(ErrIdentityConflict);
    }
    presenceEntry e = DecodeEntry(raw);
    if (!e.deviceID || *e.deviceID != id) {
      continue;
    }
    if (found) {
      return Fail(ErrIdentityConflict);
    }
    found = true;
    if (!e.fingerprint.empty()) {
      const bool conflict = !pin.empty()
                                ? !EqualFoldAscii(pin, e.fingerprint)
                                : !routeFP.empty() && !EqualFoldAscii(routeFP, e.fingerprint);
      if (conflict) {
        return Fail(ErrIdentityConflict);
      }
    }
    if (!e.decoded) {
      return Fail(ErrPresenceUnknown);
    }
    online = e.online;
    presence.Fingerprint = e.fingerprint;
  }
  if (!found) {
    return Fail(ErrPresenceMissing);
  }
  if (!online) {
    return Fail(ErrPresenceUnknown);
  }
  presence.Online = *online;
  return presence;
}

std::shared_ptr<Sender> NewPresenceClient(const config::Config& cfg, Options options) {
  auto copy = std::make_shared<const config::Config>(cfg);
  // Every snapshot is a private copy; the client follows no redirect.
  return std::shared_ptr<Sender>(
      new senderEngine([copy] { return *copy; }, nullptr, std::move(options)));
}

Result<Presence> senderEngine::ResolvePresence(const Context& ctx, const std::string& id,
                                               const std::string& pin) {
  const config::Config cfg = getConfig();
  if (id.empty() || cfg.Disconnect || cfg.ServerURL.empty() || cfg.Token.empty() ||
      cfg.Hidden(id) || config::WindowsRemoved(cfg, id)) {
    return Fail(ErrPresenceUnknown);
  }
  const std::string base(config::TrimTrailingSlashes(cfg.ServerURL));
  net::Request req{.method = "GET", .url = base + "/api/v1/devices"};
  if (!net::ParseUrl(req.url)) {
    return Fail(ErrPresenceUnknown);
  }
  req.headers.Set("Authorization", "Bearer " + cfg.Token);
  req.headers.Set("Cache-Control", "no-cache");
  auto r = relayClient.Do(ctx, std::move(req));
  net::Observe(ctx, r);
  if (!r) {
    if (auto err = ctx.Err()) {
      return Fail(*err);
    }
    return Fail(ErrPresenceUnreachable);
  }
  internal::Deferred close([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  if (r->status == 401 || r->status == 403) {
    return Fail(ErrPresenceRefused);
  }
  if (r->status != 200) {
    return Fail(ErrPresenceUnreachable);
  }
  auto body =
      r->Body ? ReadAtMost(*r->Body, kPresenceReplyLimit + 1) : Result<std::string>(std::string());
  if (!body || body->size() > kPresenceReplyLimit) {
    return Fail(ErrPresenceUnknown);
  }
  std::string routeFP;
  if (auto it = cfg.Routes.find(id); it != cfg.Routes.end()) {
    routeFP = it->second.Fingerprint;
  }
  auto presence = presenceFromList(*body, id, pin, routeFP);
  // A question whose context ended has no answer.
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  return presence;
}

Result<bool> senderEngine::CheckPresence(const Context& ctx, const std::string& id) {
  return CheckPinnedPresence(ctx, id, "");
}

Result<bool> senderEngine::CheckPinnedPresence(const Context& ctx, const std::string& id,
                                               const std::string& pin) {
  auto p = ResolvePresence(ctx, id, pin);
  if (!p) {
    return Fail(p.error());
  }
  return p->Online;
}

void senderEngine::GuardRelayUpload(
    std::function<Result<bool>(const Context&, bool online)> beforeUpload,
    std::function<void(int64_t batchIndex)> permitFailure,
    std::function<void(const std::string&, const std::string&, MonoTime,
                       const std::optional<Error>&)>
        trace,
    std::function<void()> bodyEvent) {
  if (!storage || storage->claimed() || !permitFailure) {
    return;
  }
  storage->beforeUpload = std::move(beforeUpload);
  storage->permitFailure = std::move(permitFailure);
  storage->trace = std::move(trace);
  storage->bodyEvent = std::move(bodyEvent);
}

void senderEngine::CheckBeforeRelayBatch(std::function<Status(const Context&)> check) {
  if (storage && !storage->claimed()) {
    storage->beforeBatch = std::move(check);
  }
}

void senderEngine::UseOnlineFallback(
    std::function<std::shared_ptr<Sender>(const Context&)> fallback) {
  if (direct) {
    direct->onlineFallback = true;
    OnDirectUnavailable = std::move(fallback);
  }
}

}  // namespace murvane::sender
