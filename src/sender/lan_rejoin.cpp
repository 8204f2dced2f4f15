// The rejoin record of a tracked item (lanRejoin) and the search for the
// peer's other addresses (receiptEndpoint::alternates).
#include <algorithm>
#include <set>

#include "core/id_patterns.h"
#include "core/text.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/lan_recovery.h"

namespace murvane::sender {

namespace {

bool TransferIDText(std::string_view s) { return IsIDToken(s); }

}  // namespace

void senderEngine::SetLANRediscovery(
    std::function<std::vector<protocol::DeviceInfo>(const Context&)> find) {
  lanRediscovery = std::move(find);
}

std::vector<std::string> receiptEndpoint::alternates(const Context& ctx,
                                                     const std::string& leaveOut) const {
  std::vector<protocol::DeviceInfo> found;
  if (s->lanRediscovery) {
    auto [limited, release] = WithTimeout(ctx, s->lanTimings().rediscoveryLimit);
    found = s->lanRediscovery(limited);
    release();
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string a = receiptAddress(raw);
    if (!a.empty() && a != leaveOut && seen.insert(a).second) {
      out.push_back(std::move(a));
    }
  };
  add(addr);
  if (auto it = cfg.Routes.find(peer.device_id); it != cfg.Routes.end()) {
    add(it->second.Address);
  }
  if (peer.lan_addrs) {
    for (const auto& a : *peer.lan_addrs) {
      add(a);
    }
  }
  for (const auto& d : found) {
    // Only the same device under the certificate that is pinned.
    if (d.device_id != peer.device_id || ToLower(d.lan_cert_fp) != ToLower(peer.lan_cert_fp) ||
        !d.lan_addrs) {
      continue;
    }
    for (const auto& a : *d.lan_addrs) {
      add(a);
    }
  }
  return out;
}

lanRejoin::lanRejoin(receiptEndpoint endpoint, uploadItem upload, std::string itemDigest)
    : ep(std::move(endpoint)), item(std::move(upload)), digest(std::move(itemDigest)) {
  gate_.Post();
}

Status lanRejoin::track(const std::string& transferID, int64_t size, int64_t chunks) {
  if (!TransferIDText(transferID) || size < 262144 || size > 16777216 || chunks < 1 ||
      chunks > 65536 || item.size <= 0 || chunks != (item.size - 1) / size + 1) {
    return Fail(ErrLANNoReceipt);
  }
  id = transferID;
  chunkSize = size;
  count = chunks;
  return Ok();
}

std::string lanRejoin::movedTo() const {
  std::lock_guard lock(addressMu_);
  return address_;
}

Status lanRejoin::active(const Context& ctx) const {
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  if (auto st = ep.check(); !st) {
    return st;
  }
  if (item.task.State() == transfer::kRunning && !item.task.Held()) {
    return Ok();
  }
  // A paused or held item does not search.
  return Fail(ErrLANSessionWait);
}

Result<bool> lanRejoin::verify(const Context& ctx, MonoTime after, int64_t index) {
  if (WaitAny({&gate_, &ctx.Done()}) != 0u) {
    return Fail(ctx.Err().value_or(ErrContextCanceled));
  }
  internal::Deferred giveBack([this] { gate_.Post(); });
  if (auto st = active(ctx); !st) {
    return Fail(st.error());
  }
  if (id.empty() || index < 0 || index >= count) {
    return Fail(ErrLANNoReceipt);
  }
  // A final failure of a search is never cleared. That includes the
  // context's error when the verifying attempt's own limit cut the search
  // off: the chunk then keeps failing until its budget ends ("局域网分片恢复
  // 超时，请重新发送") even if the receiver is back. Nothing is sent twice that
  // way, and the receiver keeps the partial upload for a later resume.
  if (failure_ && !failure_->Is(ErrLANSessionWait)) {
    return Fail(*failure_);
  }
  const lanRecoveryTimings& t = ep.s->lanTimings();
  Clock& clock = ctx.clock();
  const bool fresh =
      started_ && *started_ > after && finished_ && clock.Monotonic() - *finished_ <= t.searchReuse;
  if (!fresh) {
    if (finished_) {
      const Duration since = clock.Monotonic() - *finished_;
      if (since < t.searchSpacing) {
        if (auto st = ctx.SleepFor(t.searchSpacing - since); !st) {
          return Fail(st.error());
        }
      }
    }
    started_ = clock.Monotonic();
    auto found = locate(ctx);
    if (found) {
      proof_ = std::move(*found);
      failure_.reset();
    } else {
      proof_.reset();
      failure_ = found.error();
    }
    finished_ = clock.Monotonic();
  }
  if (failure_) {
    return Fail(*failure_);
  }
  if (auto st = active(ctx); !st) {
    return Fail(st.error());
  }
  return proof_ && proof_->has(index);
}

Result<LANPartial> lanRejoin::locate(const Context& ctx) {
  std::string start = movedTo();
  if (start.empty()) {
    start = ep.addr;
  }
  HTTPClient client =
      newPinnedLANClient(ep.s->io(), ep.peer.lan_cert_fp, ep.s->lanTimings().probeLimit);
  internal::Deferred closeIdle([&client] { client.CloseIdleConnections(); });
  auto first = probe(ctx, client, start);
  if (first || !first.error().Is(ErrLANSessionWait)) {
    return first;
  }
  if (auto st = active(ctx); !st) {
    return Fail(st.error());
  }
  for (const auto& a : ep.alternates(ctx, start)) {
    auto r = probe(ctx, client, a);
    if (r || !r.error().Is(ErrLANSessionWait)) {
      return r;
    }
  }
  return Fail(ErrLANSessionWait);
}

Result<LANPartial> lanRejoin::probe(const Context& ctx, const HTTPClient& client,
                                    const std::string& a) {
  if (auto st = active(ctx); !st) {
    return Fail(st.error());
  }
  receiptEndpoint pinged = ep;
  pinged.addr = a;
  if (!pinged.ping(ctx, client)) {
    return Fail(ErrLANSessionWait);
  }
  if (!pinged.resumable || (ep.gapCapable && item.batchTotal >= 2 && !pinged.gapCapable)) {
    return Fail(ErrLANNoReceipt);
  }
  if (auto st = active(ctx); !st) {
    return Fail(st.error());
  }
  lanInspection r = pinged.inspect(ctx, client, digest, std::nullopt, item);
  if (r.err) {
    if (r.err->Is(ErrLANSecureFailed) || temporaryLANFailure(*r.err)) {
      return Fail(ErrLANSessionWait);
    }
    return Fail(*r.err);
  }
  if (!r.partial || !r.partial->removalPause.empty() || r.partial->transferID != id ||
      r.partial->chunkSize != chunkSize || r.partial->count != count) {
    return Fail(ErrLANNoReceipt);
  }
  if (auto st = active(ctx); !st) {
    return Fail(st.error());
  }
  {
    std::lock_guard lock(addressMu_);
    address_ = a;
  }
  return std::move(*r.partial);
}

}  // namespace murvane::sender
