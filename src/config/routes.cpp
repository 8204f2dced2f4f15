// Routes and channel policies: the merge both devices of a pair run, the
// user's local edit, and the checks each channel makes before it sends or
// admits content.
#include "config/routes.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "config/config.h"
#include "config/peer_groups.h"
#include "core/text.h"

namespace murvane::config {
namespace {

// Times further ahead than this, or times this close together, cannot order
// two concurrent policies with different masks.
constexpr int64_t kMaxClockAheadMs = 300000;
constexpr uint64_t kMinOrderingGapMs = 2000;
constexpr auto kAdmissionLifetime = std::chrono::hours(24);

// |a - b| without overflow, whatever the signs.
uint64_t Distance(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// t lies more than five minutes after now.
bool TooFarAhead(int64_t t, int64_t now_ms) {
  return t > now_ms && Distance(t, now_ms) > static_cast<uint64_t>(kMaxClockAheadMs);
}

bool SelfIsLower(std::string_view self, std::string_view peer) { return self < peer; }

const Route* FindRoute(const Config& c, std::string_view peer) {
  auto it = c.Routes.find(std::string(peer));
  return it == c.Routes.end() ? nullptr : &it->second;
}

bool HasUsableServer(const Config& c) { return !c.Disconnect && ValidServerURL(c.ServerURL); }

// The tie-break of two concurrent policies: the later edit wins, and on equal
// times the source whose id sorts last.
bool IncomingWinsTie(const Policy& local, const Policy& incoming) {
  if (local.At != incoming.At) {
    return local.At < incoming.At;
  }
  return incoming.Source > local.Source;
}

// Two concurrent policies with different masks whose times cannot be trusted
// to order them: either time unknown, either too far in the future, or the
// two too close for clocks that may drift a little.
bool Unorderable(const Policy& local, const Policy& incoming, int64_t now_ms) {
  return incoming.At == 0 || local.At == 0 || TooFarAhead(incoming.At, now_ms) ||
         TooFarAhead(local.At, now_ms) || Distance(incoming.At, local.At) <= kMinOrderingGapMs;
}

// One admission of a multi-item batch.
struct batchKey {
  std::string device;
  std::string peer;
  std::string batch;
  uint64_t generation = 0;
  int via = 0;

  friend auto operator<=>(const batchKey&, const batchKey&) = default;
};

struct AdmissionMemo {
  std::mutex mu;
  std::map<batchKey, MonoTime> admitted;
};

AdmissionMemo& admittedBatches() {
  static AdmissionMemo memo;
  return memo;
}

}  // namespace

bool Policy::dominates(const Policy& q) const {
  return A >= q.A && B >= q.B && (A > q.A || B > q.B);
}

bool Policy::valid(std::string_view self, std::string_view peer) const {
  return validRoutePeer(self, peer) && Mask >= 1 && Mask <= kAllChannels && A >= 0 &&
         A < kMaxPolicyCounter && B >= 0 && B < kMaxPolicyCounter && At >= 0 &&
         (Source == self || Source == peer);
}

Policy Route::policy(std::string_view self, std::string_view peer) const {
  Policy p{Effective(), A, B, At, Source};
  if (p.Mask != 0 && p.Source.empty()) {
    p.Source = std::string(self);
    if (SelfIsLower(self, peer)) {
      p.A = 1;
    } else {
      p.B = 1;
    }
  }
  return p;
}

void Route::apply(const Policy& p) {
  Mask = p.Mask;
  A = p.A;
  B = p.B;
  At = p.At;
  Source = p.Source;
  Edit = 0;
  Waiting.clear();
  Conflict = 0;
  OtherA = 0;
  OtherB = 0;
}

OrderedJson ToJson(const routeMeta& m) {
  OrderedJson o = OrderedJson::object();
  o["rev"] = m.Revision;
  o["mask"] = m.Mask;
  o["waiting"] = m.Waiting;
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, routeMeta& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  Status st = ReadField(v, "rev", out.Revision, where);
  if (st) st = ReadField(v, "mask", out.Mask, where);
  if (st) st = ReadField(v, "waiting", out.Waiting, where);
  return st;
}

bool validRoutePeer(std::string_view self, std::string_view peer) {
  return !peer.empty() && peer != self && peer.size() <= kMaxRoutePeerBytes &&
         TrimSpace(peer).size() == peer.size() && peer.find('\0') == std::string_view::npos;
}

int64_t Bump(int64_t counter) {
  return counter == std::numeric_limits<int64_t>::max() ? counter : counter + 1;
}

Route merge(std::string_view self, std::string_view peer, int64_t now_ms, const Route& r,
            const Policy& p) {
  if (!p.valid(self, peer)) {
    return r;
  }
  const Policy l = r.policy(self, peer);
  Route out = r;
  if (l.Mask == 0 || p.dominates(l)) {
    out.apply(p);
    return out;
  }
  if (l.dominates(p)) {
    return out;
  }
  if (l == p) {
    // The peer holds what we hold: a pending local edit is confirmed. An open
    // conflict stays until an edit or a dominating policy resolves it.
    out.Mask = p.Mask;
    out.A = p.A;
    out.B = p.B;
    out.At = p.At;
    out.Source = p.Source;
    out.Edit = 0;
    out.Waiting.clear();
    return out;
  }
  if (l.Mask != p.Mask && Unorderable(l, p, now_ms)) {
    out.Conflict = p.Mask;
    out.OtherA = p.A;
    out.OtherB = p.B;
    return out;
  }
  if (IncomingWinsTie(l, p)) {
    out.apply(p);
  }
  return out;
}

void SetRoute(Config& c, std::string_view peer, int64_t mask, std::string_view address,
              const Clock& clock) {
  if (!validRoutePeer(c.DeviceID, peer) || mask < 1 || mask > kAllChannels) {
    return;
  }
  const Route* existing = FindRoute(c, peer);
  Route r = existing != nullptr ? *existing : Route{};
  r.Address = std::string(address);
  const Policy l = r.policy(c.DeviceID, peer);
  if (l.Mask != mask || r.Conflict != 0) {
    // Starting from the larger of both counters makes the edit dominate the
    // local and the conflicting policy, so it settles a conflict on both
    // sides.
    Policy n;
    n.A = std::max(l.A, r.OtherA);
    n.B = std::max(l.B, r.OtherB);
    if (SelfIsLower(c.DeviceID, peer)) {
      n.A = Bump(n.A);
    } else {
      n.B = Bump(n.B);
    }
    n.At = UnixMillis(clock.Now());
    n.Source = c.DeviceID;
    n.Mask = mask;
    r.apply(n);
    r.Edit = mask;
  }
  put(c, peer, r);
}

void put(Config& c, std::string_view peer, const Route& r) { c.Routes[std::string(peer)] = r; }

int defaultMask(const Config& c) { return c.SendLANOnly ? ChannelLAN : kAllChannels; }

int Allowed(const Config& c, std::string_view peer) {
  const Route* r = FindRoute(c, peer);
  int64_t m = r != nullptr ? r->Effective() : 0;
  if (m == 0) {
    m = defaultMask(c);
  }
  if (!HasUsableServer(c)) {
    m &= ChannelLAN;
  }
  return static_cast<int>(m);
}

bool Accept(const Config& c, std::string_view peer, std::string_view batch, int64_t total, int via,
            const Clock& clock) {
  if (via != ChannelLAN && !HasUsableServer(c)) {
    return false;
  }
  const Route* r = FindRoute(c, peer);
  const int64_t m = r != nullptr ? r->Effective() : 0;
  const bool ok = m == 0 || (via & m) != 0;
  if (batch.empty() || total <= 1) {
    return ok;
  }

  batchKey key{c.DeviceID, std::string(peer), std::string(batch), c.GroupGeneration, via};
  const MonoTime now = clock.Monotonic();
  AdmissionMemo& memo = admittedBatches();
  std::lock_guard lk(memo.mu);
  for (auto it = memo.admitted.begin(); it != memo.admitted.end();) {
    if (now - it->second > kAdmissionLifetime) {
      it = memo.admitted.erase(it);
      continue;
    }
    const batchKey& k = it->first;
    if (k.device == key.device && k.peer == key.peer && k.batch == key.batch &&
        k.generation != key.generation) {
      return false;
    }
    ++it;
  }
  if (memo.admitted.contains(key)) {
    return true;
  }
  if (ok) {
    memo.admitted.emplace(std::move(key), now);
  }
  return ok;
}

bool sameGroup(const Config& c, const Config& o) {
  return c.DeviceID == o.DeviceID && c.Token == o.Token && c.GroupGeneration == o.GroupGeneration;
}

bool SameRoutePeer(const Config& c, const Config& o, std::string_view peer) {
  if (!sameGroup(c, o) || WindowsPeerVersion(c, peer) != WindowsPeerVersion(o, peer)) {
    return false;
  }
  static const Route kNoRoute;
  const Route* rc = FindRoute(c, peer);
  const Route* ro = FindRoute(o, peer);
  const Route& a = rc != nullptr ? *rc : kNoRoute;
  const Route& b = ro != nullptr ? *ro : kNoRoute;
  return a.Address == b.Address && a.Fingerprint == b.Fingerprint &&
         c.Hidden(peer) == o.Hidden(peer);
}

}  // namespace murvane::config
