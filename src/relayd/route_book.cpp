/*
 * Moves a group's pair records by the route syncs of its devices and carries them to and from
 * JSON. ParseSyncRequest turns a body into a SyncRequest, Sync hands each named peer to Apply, and
 * the answer is then built from the updated pairs. Apply edits a copy of the record and stores it
 * only if its revision moved. The book has no lock of its own, so callers must serialise access to
 * it.
 */
#include "relayd/route_book.h"

#include "relayd/ids.h"

namespace murvane::relayd {

namespace {

constexpr int64_t kCounterLimit = int64_t{1} << 60;

Status DecodePolicy(const OrderedJson& v, std::string_view where, Policy& out) {
  if (auto st = RequireObject(v, where); !st) {
    return st;
  }
  std::string w(where);
  // The braced list runs all five reads before the first result is looked at, so on an error out
  // may be partly filled; both callers then give up the whole parse. Ranges are not checked here.
  for (auto st :
       {ReadField(v, "mask", out.mask, w), ReadField(v, "a", out.a, w), ReadField(v, "b", out.b, w),
        ReadField(v, "at", out.at, w), ReadField(v, "source", out.source, w)}) {
    if (!st) {
      return st;
    }
  }
  return Ok();
}

OrderedJson PolicyJson(const Policy& p) {
  OrderedJson j = OrderedJson::object();
  j["mask"] = p.mask;
  j["a"] = p.a;
  j["b"] = p.b;
  j["at"] = p.at;
  j["source"] = p.source;
  return j;
}

// The concurrent policy p wins over l: the later edit, or on equal times
// the source that sorts last.
bool WinsTieBreak(const Policy& p, const Policy& l) {
  return l.at < p.at || (l.at == p.at && p.source > l.source);
}

}  // namespace

bool ValidPolicy(const Policy& p, const std::string& self, const std::string& peer) {
  return !peer.empty() && peer != self && p.mask >= 1 && p.mask <= 7 && p.a >= 0 &&
         p.a < kCounterLimit && p.b >= 0 && p.b < kCounterLimit && p.at >= 0 &&
         (p.source == self || p.source == peer);
}

// Equal counters dominate in neither direction. Nor do (1, 0) and (0, 1): each side edited without
// the other's edit, and WinsTieBreak has to settle it.
bool Dominates(const Policy& p, const Policy& q) {
  return p.a >= q.a && p.b >= q.b && (p.a > q.a || p.b > q.b);
}

Result<SyncRequest> ParseSyncRequest(const OrderedJson& body) {
  if (auto st = RequireObject(body, "routes"); !st) {
    return Fail(st.error());
  }
  SyncRequest req;
  if (auto st = ReadField(body, "device", req.device, "routes"); !st) {
    return Fail(st.error());
  }
  if (!ValidDeviceID(req.device)) {
    return Fail("routes.device is not a valid device id");
  }
  // Entries for peers whose ids this server never issues sessions to are
  // left out rather than refusing the device's whole sync.
  if (auto it = body.find("changes"); it != body.end() && !it->is_null()) {
    if (auto st = RequireObject(*it, "routes.changes"); !st) {
      return Fail(st.error());
    }
    for (const auto& [peer, v] : it->items()) {
      SyncRequest::Change c;
      std::string where = "routes.changes." + peer;
      if (auto st = RequireObject(v, where); !st) {
        return Fail(st.error());
      }
      if (auto st = ReadField(v, "edit", c.edit, where); !st) {
        return Fail(st.error());
      }
      if (auto st = ReadField(v, "rev", c.rev, where); !st) {
        return Fail(st.error());
      }
      // Checked after the fields are read, so a wrong type under a dropped peer still refuses the
      // whole body.
      if (ValidDeviceID(peer) && peer != req.device) {
        req.changes[peer] = c;
      }
    }
  }
  if (auto it = body.find("policies"); it != body.end() && !it->is_null()) {
    if (auto st = RequireObject(*it, "routes.policies"); !st) {
      return Fail(st.error());
    }
    for (const auto& [peer, v] : it->items()) {
      Policy p;
      if (auto st = DecodePolicy(v, "routes.policies." + peer, p); !st) {
        return Fail(st.error());
      }
      if (ValidDeviceID(peer) && peer != req.device) {
        req.policies[peer] = p;
      }
    }
  }
  return req;
}

// Both argument orders give one key, ("pc", "phone") for either, so a pair cannot end up with two
// records.
RouteBook::Key RouteBook::KeyOf(const std::string& x, const std::string& y) {
  return x < y ? Key{x, y} : Key{y, x};
}

const PairRoute* RouteBook::Find(const std::string& x, const std::string& y) const {
  auto it = pairs_.find(KeyOf(x, y));
  return it == pairs_.end() ? nullptr : &it->second;
}

int RouteBook::Mask(const std::string& x, const std::string& y) const {
  const PairRoute* r = Find(x, y);
  return r == nullptr || r->mask == 0 ? kAllChannels : r->mask;
}

bool RouteBook::Apply(const std::string& device, const std::string& peer, const SyncRequest& req) {
  Key key = KeyOf(device, peer);
  auto it = pairs_.find(key);
  if (it == pairs_.end() && pairs_.size() >= kMaxPairs) {
    return false;
  }
  // An unknown pair starts at revision 0 and mask 0, so a first plain edit has to carry rev 0.
  PairRoute cur = it == pairs_.end() ? PairRoute{} : it->second;
  PairRoute next = cur;
  auto moveTo = [&](int mask) {
    next.mask = mask;
    next.waiting = peer;
    next.rev = cur.rev + 1;
  };
  auto confirm = [&] {
    if (cur.waiting == device) {
      next.waiting.clear();
      next.rev = cur.rev + 1;
    }
  };
  auto pol = req.policies.find(peer);
  auto change = req.changes.find(peer);
  if (pol != req.policies.end() && ValidPolicy(pol->second, device, peer)) {
    const Policy& q = pol->second;
    const Policy& s = cur.policy;
    // Mask 0 means no policy is stored yet, so a first valid one is taken. Otherwise, with (1, 0)
    // at 5000 stored, (1, 1) wins by dominating, (0, 1) at 6000 wins the tie-break and (0, 1) at
    // 4000 is ignored. Equal counters with different contents also go to the tie-break.
    if (s.mask == 0 || Dominates(q, s) || (!Dominates(s, q) && q != s && WinsTieBreak(q, s))) {
      next.policy = q;
      moveTo(q.mask);
    } else if (q == s && cur.mask == s.mask) {
      // Posting the stored policy confirms only while it still gives the pair's mask; once a plain
      // edit has moved the mask on, it no longer shows that the device took the current one.
      confirm();
    }
  } else if (change != req.changes.end() && change->second.rev == cur.rev) {
    // Reached only without a valid policy, and only at the stored revision, so an edit based on an
    // outdated state is dropped. A value of 0 changes no mask but confirms the current one.
    int64_t edit = change->second.edit;
    if (edit >= 1 && edit <= 7 && edit != cur.mask) {
      moveTo(static_cast<int>(edit));
    } else if ((edit == 0 && cur.mask != 0) || edit == cur.mask) {
      confirm();
    }
  }
  // Only moveTo and confirm raise the revision, so an equal one means there is nothing to store,
  // and no empty record is made for an unknown pair.
  if (next.rev == cur.rev) {
    return false;
  }
  pairs_[key] = std::move(next);
  return true;
}

OrderedJson RouteBook::Sync(const SyncRequest& req, bool* changed) {
  bool any = false;
  std::map<std::string, bool> peers;
  for (const auto& [peer, _] : req.changes) {
    peers[peer] = true;
  }
  for (const auto& [peer, _] : req.policies) {
    peers[peer] = true;
  }
  for (const auto& [peer, _] : peers) {
    // Apply stands first because || would skip it once any is true.
    any = Apply(req.device, peer, req) || any;
  }
  if (changed != nullptr) {
    *changed = any;
  }
  OrderedJson routes = OrderedJson::object();
  OrderedJson policies = OrderedJson::object();
  for (const auto& [key, r] : pairs_) {
    // FromJson does not check the mask's range, so a loaded record may hold one that clients must
    // not be sent.
    if (r.mask < 1 || r.mask > 7 || (key.first != req.device && key.second != req.device)) {
      continue;
    }
    const std::string& peer = key.first == req.device ? key.second : key.first;
    routes[peer] = OrderedJson{{"rev", r.rev}, {"mask", r.mask}, {"waiting", r.waiting}};
    // A policy is only answered while it still names the pair's mask: an
    // edit without a policy moved the mask past it.
    if (r.policy.mask != 0 && r.policy.mask == r.mask) {
      policies[peer] = PolicyJson(r.policy);
    }
  }
  OrderedJson answer = OrderedJson::object();
  answer["version"] = 2;
  answer["routes"] = std::move(routes);
  answer["policies"] = std::move(policies);
  return answer;
}

OrderedJson RouteBook::ToJson() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& [key, r] : pairs_) {
    OrderedJson e = OrderedJson::object();
    e["low"] = key.first;
    e["high"] = key.second;
    e["rev"] = r.rev;
    e["mask"] = r.mask;
    e["waiting"] = r.waiting;
    e["policy"] = PolicyJson(r.policy);
    list.push_back(std::move(e));
  }
  return list;
}

Result<RouteBook> RouteBook::FromJson(const OrderedJson& j) {
  RouteBook book;
  if (j.is_null()) {
    return book;
  }
  if (!j.is_array()) {
    return Fail("routes must be a list");
  }
  for (const auto& e : j) {
    std::string low, high;
    PairRoute r;
    if (auto st = RequireObject(e, "route"); !st) {
      return Fail(st.error());
    }
    for (auto st : {ReadField(e, "low", low, "route"), ReadField(e, "high", high, "route"),
                    ReadField(e, "rev", r.rev, "route"), ReadField(e, "mask", r.mask, "route"),
                    ReadField(e, "waiting", r.waiting, "route")}) {
      if (!st) {
        return Fail(st.error());
      }
    }
    if (auto it = e.find("policy"); it != e.end() && !it->is_null()) {
      if (auto st = DecodePolicy(*it, "route.policy", r.policy); !st) {
        return Fail(st.error());
      }
    }
    // Such entries are skipped, while a wrong type above fails the whole load. low must sort
    // before high, or KeyOf would never find the record again.
    if (!ValidDeviceID(low) || !ValidDeviceID(high) || low >= high ||
        book.pairs_.size() >= kMaxPairs) {
      continue;
    }
    book.pairs_[{low, high}] = std::move(r);
  }
  return book;
}

}  // namespace murvane::relayd
