/*
 * Decides, request by request, whether a sender tied to one target may still use the relay, and
 * pushes items under that decision. NewStorageSender copies the deciding settings into a grant and
 * puts grantTransport in front of the relay client. After the batch is claimed, pushStorage takes
 * each item through a permit, the optional hook, a second test of the grant and the upload. The
 * requests of these steps pass the same transport, which compares the current configuration with
 * the copy. The hooks and the onlineOnly flag must be set before the claim, since later steps read
 * them without a lock.
 */
#include "sender/storage_grant.h"

#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "net/diagnostics.h"
#include "net/url.h"
#include "protocol/header_names.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/http_client.h"
#include "sender/internal.h"
#include "sender/json_tokens.h"
#include "sender/relay_messages.h"
#include "sender/relay_upload.h"
#include "sender/transfer_headers.h"

namespace murvane::sender {

const Error ErrStorageTargetOffline = Error::Sentinel(std::string(messages::kStorageTargetOffline));
const Error ErrOnlineRelayDenied = Error::Sentinel(std::string(messages::kOnlineRelayDenied));

namespace {

std::string ServerBase(const std::string& server) {
  return std::string(config::TrimTrailingSlashes(server));
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The grant as the relay client's transport: nothing passes before the
// claim or once the grant no longer holds, and a body stops at the first
// read after that.
class grantTransport final : public Transport {
 public:
  grantTransport(std::shared_ptr<storageGrant> grant, std::shared_ptr<Transport> inner)
      : grant_(std::move(grant)), inner_(std::move(inner)) {}

  // Tests the grant once before sending and then again at each non-empty read of the body, by
  // wrapping the source the inner transport pulls from.
  Result<Response> RoundTrip(const Context& ctx, net::Request req) override {
    if (auto st = Gate(); !st) {
      return Fail(st.error());
    }
    // The query is cut off so that a push with parameters still counts as payload. A POST to
    // /api/v1/relay/authorize does not, so asking for a permit never triggers bodyEvent.
    std::string path = req.url;
    if (auto q = path.find('?'); q != std::string::npos) {
      path.resize(q);
    }
    const bool payload = req.method == "PUT" || path.ends_with("/relay/push");
    // A body held as a string becomes a source too, so it passes the same test per read as a
    // streamed one. Five bytes read through a 3-byte buffer come as 3, 2 and then 0.
    if (!req.source && !req.body.empty()) {
      auto bytes = std::make_shared<std::string>(std::move(req.body));
      // A moved-from string has an unspecified value; clearing it keeps the inner transport from
      // seeing a second body.
      req.body.clear();
      // Shared because std::function may copy the lambda, and copies must go on from the same
      // position.
      auto pos = std::make_shared<size_t>(0);
      req.content_length = bytes->size();
      req.source = [bytes, pos](std::span<char> buf) -> Result<size_t> {
        size_t n = std::min(buf.size(), bytes->size() - *pos);
        std::copy_n(bytes->data() + *pos, n, buf.data());
        *pos += n;
        return n;
      };
    }
    if (req.source) {
      req.source = [inner = std::move(req.source), grant = grant_,
                    payload](std::span<char> buf) -> Result<size_t> {
        auto n = inner(buf);
        if (n && *n > 0) {
          // The test follows the read, so bytes in hand when the configuration changed are dropped
          // and not sent. A failed or empty read is passed on untested.
          if (!grant->live(grant->current())) {
            return Fail(ErrStorageGrantInvalid);
          }
          if (payload) {
            grant->firstPayload();
          }
        }
        return n;
      };
    }
    return inner_->RoundTrip(ctx, std::move(req));
  }

  Status BeforeControl(net::Request& /*req*/) override { return Gate(); }

 private:
  // The claim is tested first: a request that comes too early is refused without calling live,
  // which could revoke the grant.
  Status Gate() {
    if (!grant_->claimed() || !grant_->live(grant_->current())) {
      return Fail(ErrStorageGrantInvalid);
    }
    return Ok();
  }

  std::shared_ptr<storageGrant> grant_;
  std::shared_ptr<Transport> inner_;
};

}  // namespace

std::string storageGrant::batch() const {
  std::lock_guard lock(mu_);
  return batch_;
}

// The answer is sticky. If the token goes from A to B and back to A, the call that sees B sets
// revoked, and later calls stop at the first test although the values match again.
bool storageGrant::live(const config::Config& c) {
  if (revoked.load()) {
    return false;
  }
  if (!allowed || c.DeviceID != device || c.Token != token || c.ServerURL != server ||
      c.GroupGeneration != generation || !storageAllowed(target, c)) {
    revoked.store(true);
    return false;
  }
  return true;
}

// Tests the batch, the device record and the configuration, in this order. With live last, a wrong
// batch or device gives false without revoking the grant.
bool storageGrant::valid(const std::string& batchID, const config::Config& c,
                         const protocol::DeviceInfo& d) {
  const std::string claimedBatch = batch();
  // Before the claim the stored id is empty, so an empty batchID must not be taken as a match.
  if (claimedBatch.empty() || claimedBatch != batchID || d.LANOnly) {
    return false;
  }
  if (onlineOnly && !d.online) {
    return false;
  }
  return d.device_id == target && live(c);
}

// The id is stored before the remaining tests, so a claim that fails on them still uses up the
// grant. An empty batchID does not.
bool storageGrant::claim(const std::string& batchID, const protocol::DeviceInfo& d) {
  if (batchID.empty()) {
    return false;
  }
  {
    // The lock must end with this block: valid calls batch, which locks mu_ again, and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mu_);
    if (!batch_.empty()) {
      return false;
    }
    batch_ = batchID;
  }
  if (!allowed) {
    return false;
  }
  return valid(batchID, current ? current() : config::Config{}, d);
}

// Looking up and recording are one insertion under the lock, so of two threads with the same
// permit just one gets true. The set keeps the SHA-256 digest, not the permit itself.
bool storageGrant::usePermit(std::string_view permit) {
  Sha256Digest digest = Sha256(permit);
  std::lock_guard lock(mu_);
  return usedPermits_.insert(digest).second;
}

// A second caller waits until bodyEvent has returned, so bodyEvent must not lead back into
// firstPayload.
void storageGrant::firstPayload() {
  std::call_once(firstBody_, [this] {
    if (bodyEvent) {
      bodyEvent();
    }
  });
}

bool routeAllowedWithBit(std::string_view t, const config::Config& c, int bit) {
  // An id with spaces around it is refused and not trimmed, because the grant later compares the
  // id exactly.
  if (t.empty() || TrimSpace(t) != t || t == c.DeviceID) {
    return false;
  }
  if (Blank(c.DeviceID) || Blank(c.Token) || Blank(c.ServerURL) || c.Disconnect || c.Hidden(t)) {
    return false;
  }
  // A target without a route entry has no conflict; any nonzero Conflict refuses it whatever its
  // mask says.
  if (auto it = c.Routes.find(std::string(t)); it != c.Routes.end() && it->second.Conflict != 0) {
    return false;
  }
  // With the relay bit 4, a mask of 1 gives 0 and is refused, while a mask of 5 gives 4 and is
  // allowed.
  return (config::Allowed(c, t) & bit) != 0;
}

bool storageAllowed(std::string_view t, const config::Config& c) {
  return routeAllowedWithBit(t, c, config::ChannelRelay);
}

// Reads token by token because a parsed tree may keep just one of two equal names and so hide a
// duplicate. The three flags catch repeats: a second "ok" finds okSeen set and ends with "".
std::string storageDecision(std::string_view body, std::string_view key, bool online) {
  jsonTokenReader r(body);
  auto open = r.Token();
  if (!open || open->kind != jsonTokenKind::BeginObject) {
    return "";
  }
  bool okSeen = false;
  bool onlineSeen = false;
  bool keySeen = false;
  std::string value;
  while (r.More()) {
    auto name = r.Token();
    if (!name || name->kind != jsonTokenKind::String) {
      return "";
    }
    auto v = r.Token();
    if (!v) {
      return "";
    }
    if (name->text == "ok") {
      if (okSeen || v->kind != jsonTokenKind::True) {
        return "";
      }
      okSeen = true;
    } else if (name->text == "online_only") {
      if (!online || onlineSeen || v->kind != jsonTokenKind::True) {
        return "";
      }
      onlineSeen = true;
    } else if (name->text == key) {
      if (keySeen || v->kind != jsonTokenKind::String || v->text.empty()) {
        return "";
      }
      keySeen = true;
      value = v->text;
    } else {
      return "";
    }
  }
  auto close = r.Token();
  if (!close || close->kind != jsonTokenKind::EndObject) {
    return "";
  }
  // Missing members are caught here. An absent key needs no test of its own, as value is still
  // empty then and means refusal.
  if (!okSeen || onlineSeen != online) {
    return "";
  }
  return value;
}

std::shared_ptr<Sender> NewStorageSender(std::function<config::Config()> source,
                                         const std::string& target, const config::Config& cfg,
                                         Options options) {
  // Noted before the move below, after which source no longer tells whether it was set.
  const bool hasSource = static_cast<bool>(source);
  std::function<config::Config()> current =
      hasSource ? std::move(source) : [] { return config::Config{}; };
  auto s = std::shared_ptr<senderEngine>(new senderEngine(current, nullptr, std::move(options)));
  // The values come from cfg and not from a call of source. If source returns other ones, the
  // first test of the grant revokes it.
  auto grant = std::make_shared<storageGrant>();
  grant->device = cfg.DeviceID;
  grant->token = cfg.Token;
  grant->server = cfg.ServerURL;
  grant->target = target;
  grant->generation = cfg.GroupGeneration;
  grant->allowed = hasSource && storageAllowed(target, cfg);
  grant->current = current;
  s->storage = grant;
  // Every relay request passes the grant; the client follows no redirect.
  s->relayClient =
      HTTPClient(s->relayClient.Direct(), s->relayClient.TLS(), Duration{0},
                 std::make_shared<grantTransport>(
                     grant, std::make_shared<directTransport>(s->relayClient.Direct())));
  return s;
}

// Narrows a storage sender: with onlineOnly set, valid refuses a device record that is offline,
// and pushStorage asks for a live permit from the start.
std::shared_ptr<Sender> NewOnlineSender(std::function<config::Config()> source,
                                        const std::string& target, const config::Config& cfg,
                                        Options options) {
  auto s = engineOf(NewStorageSender(std::move(source), target, cfg, std::move(options)));
  const auto& grant = s->Grant();
  grant->onlineOnly = true;
  if (!grant->claimed()) {
    grant->onlineRelay.store(true);
  }
  return s;
}

// Has no effect after the claim, so a batch under way does not change its upload path.
void senderEngine::EnableOnlineRelay() {
  if (storage && !storage->claimed()) {
    storage->onlineRelay.store(true);
  }
}

// Gets one permit for one item. The permit is returned if the reply is a 200 within the size
// limit, reads as a strict decision and holds 64 lowercase hex digits not seen before on this
// grant.
Result<std::string> senderEngine::authorizeStorage(const Context& ctx, bool online,
                                                   const config::Config& cfg,
                                                   const protocol::DeviceInfo& target,
                                                   const uploadItem& item) {
  const std::string url = ServerBase(cfg.ServerURL) + "/api/v1/relay/authorize";
  if (!net::ParseUrl(url)) {
    return Fail(ErrStorageGrantInvalid);
  }
  const MonoTime start = ctx.clock().Monotonic();
  std::optional<Error> final;
  std::string outcome = "transport";
  if (storage && storage->trace) {
    storage->trace("permit", "start", start, std::nullopt);
  }
  // Declared before the other deferred actions and therefore run after them, when outcome and
  // final have their last values.
  internal::Deferred trace([&] {
    if (storage && storage->trace) {
      storage->trace("permit", outcome, start, final);
    }
  });
  auto failed = [&](const Error& e) -> Result<std::string> {
    final = e;
    return Fail(e);
  };

  net::Request req{.method = "POST", .url = url};
  applyMurvaneHeaders(req.headers, cfg, target, item);
  req.headers.Set(std::string(protocol::kHeaderStorage), online ? "online" : "allow");
  auto [limited, cancel] = WithTimeout(ctx, kPermitTimeout);
  internal::Deferred end([cancel = cancel] { cancel(); });
  auto r = relayClient.Do(limited, std::move(req));
  if (!r) {
    outcome = net::Outcome(nullptr, &r.error());
    // The order decides what the caller sees: a refusal by the grant, then a timeout or
    // cancellation, and any other transport error as not authorised.
    if (r.error().Is(ErrStorageGrantInvalid)) {
      return failed(ErrStorageGrantInvalid);
    }
    if (auto err = limited.Err()) {
      return failed(*err);
    }
    return failed(ErrStorageNotAuthorized);
  }
  outcome = net::Outcome(&*r, nullptr);
  internal::Deferred closeBody([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  if (r->status == 200) {
    // Asking for one byte more than the limit tells a reply that just fits from a longer one: 4096
    // bytes pass, 4097 are refused.
    auto body =
        r->Body ? ReadAtMost(*r->Body, kPermitReplyLimit + 1) : Result<std::string>(std::string());
    if (!body || body->size() > kPermitReplyLimit || !ParseJson(*body)) {
      return failed(ErrStorageNotAuthorized);
    }
    std::string permit = storageDecision(*body, "permit", online);
    // usePermit comes last so that a malformed permit is not recorded.
    if (!IsLowerHex(permit, 64) || !storage || !storage->usePermit(permit)) {
      return failed(ErrStorageNotAuthorized);
    }
    return permit;
  }
  auto api = AsAPIError(ReplyError(*r));
  // Needs a live request and a beforeUpload hook. pushStorage hands this error on, while it turns
  // ErrStorageNotAuthorized for a live item into ErrOnlineRelayDenied.
  if (online && storage && storage->beforeUpload && r->status == 409 && api &&
      api->Code == "TARGET_OFFLINE") {
    return failed(ErrStorageTargetOffline);
  }
  return failed(ErrStorageNotAuthorized);
}

// Waits for the task and asks the hook again with the mode the item was settled on. A different
// answer fails with ErrStorageGrantInvalid, since the permit was asked for in the other mode.
// Without a grant or a hook there is nothing to test.
Status senderEngine::checkNegotiatedRelay(const Context& ctx, const uploadItem& item) {
  if (!storage) {
    return Ok();
  }
  if (auto st = item.task.Wait(ctx); !st) {
    return st;
  }
  if (!storage->beforeUpload) {
    return Ok();
  }
  auto online = storage->beforeUpload(ctx, item.onlineOnly);
  std::optional<Error> err;
  if (!online) {
    err = online.error();
  } else if (*online != item.onlineOnly) {
    err = ErrStorageGrantInvalid;
  }
  if (err) {
    if (storage->permitFailure) {
      storage->permitFailure(item.batchIndex);
    }
    return Fail(*err);
  }
  return Ok();
}

PushOutcome senderEngine::pushStorage(const Context& ctx, int workers, const config::Config& cfg,
                                      const protocol::DeviceInfo& target, uploadItem item) {
  const std::shared_ptr<storageGrant> grant = storage;
  auto report = [&] {
    if (grant->permitFailure) {
      grant->permitFailure(item.batchIndex);
    }
  };
  auto body = [&](const Context& bound) -> PushOutcome {
    if (!grant->valid(item.batchID, cfg, target)) {
      return {{}, ErrStorageGrantInvalid};
    }
    bool live = grant->onlineOnly;
    // Runs at most twice, because live can change from false to true but not back.
    for (;;) {
      // A permit or an error the item already carries is used as it is, without a request.
      if (item.permit.empty() && !item.permitErr) {
        auto permit = authorizeStorage(bound, live, cfg, target, item);
        if (permit) {
          item.permit = *permit;
        } else {
          item.permitErr = permit.error();
        }
      }
      if (item.permitErr) {
        report();
        if (live && item.permitErr->Is(ErrStorageNotAuthorized)) {
          return {{}, ErrOnlineRelayDenied};
        }
        return {{}, *item.permitErr};
      }
      if (auto st = item.task.Wait(bound); !st) {
        return {{}, st.error()};
      }
      if (!grant->beforeUpload) {
        break;
      }
      auto online = grant->beforeUpload(bound, live);
      if (!online) {
        report();
        return {{}, online.error()};
      }
      if (*online && !live) {
        // The target came online: the item is authorised again, live.
        live = true;
        item.permit.clear();
        item.permitErr.reset();
        continue;
      }
      break;
    }
    // The permit, the wait and the hook take time, so the grant is tested again, now with the
    // current configuration in place of cfg.
    if (!grant->valid(item.batchID, getConfig(), target)) {
      report();
      return {{}, ErrStorageGrantInvalid};
    }
    // Must be set before the upload, as checkNegotiatedRelay compares the hook's answer with it.
    item.onlineOnly = live;

    transfer::StopFunc stop;
    if (item.task) {
      stop = item.task.Sync(bound, relayClient.ControlClient(),
                            ServerBase(cfg.ServerURL) + "/api/v1/relay/control", cfg.Token);
    }
    internal::Deferred endSync([&stop] {
      if (stop) {
        stop();
      }
    });
    const MonoTime start = bound.clock().Monotonic();
    PushOutcome out;
    // The chunked upload needs an online target and a non-empty item that can be opened by range.
    // Text goes the legacy way even on an online sender.
    if (grant->onlineRelay.load() && target.online && item.kind != "text" && item.size > 0 &&
        item.openRange) {
      relayUpload up = newRelayUpload(engineOf(shared_from_this()), cfg, target, item, workers);
      out = up.runAuthorized(bound);
    } else {
      out = pushRelayLegacy(bound, workers, cfg, target, item);
    }
    if (out.err && grant->trace) {
      grant->trace("upload", "relay", start, out.err);
    }
    if (live && !out.err && out.result.Mode != "stream") {
      // A live-only item must never be left stored.
      return {{}, ErrLANNoReceipt};
    }
    return out;
  };
  PushOutcome out = item.controlled(ctx, relayClient, "", cfg.Token, "stream", body);
  // Failures from all the returns in body end up here, so the task is marked in one place.
  if (out.err) {
    item.task.Fail(FriendlyError(*out.err), nullptr);
  }
  return out;
}

}  // namespace murvane::sender
