/*
 * Pins down the route rules by comparing whole Route and Config values with expected ones, so a
 * field changed by accident fails a test as surely as a wrong decision. The merge tests treat the
 * function as pure: they feed it a route, a policy and a fixed time, then replay the exchange from
 * both devices' sides. SetRoute and the batch test of Accept run on a fake clock, which makes edit
 * times and memo ages exact. The Accept memo is shared by the whole process, so its steps depend
 * on their order and on a fresh batch id. The last tests follow routes through a real store file
 * and back.
 */
#include "config/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "config/config.h"
#include "config/config_json.h"
#include "config/store.h"
#include "config/test_util.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/quote.h"

namespace murvane::config {
namespace {

using testing::ReadText;
using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000'000;  // Unix ms
// Written out instead of using kMaxPolicyCounter, so moving the header's limit either way breaks a
// row of the merge table.
constexpr int64_t kTop = int64_t{1} << 60;

// Device a1 sorts before b2: a1 edits counter A, b2 counter B.
constexpr const char* kSelf = "a1";
constexpr const char* kPeer = "b2";

// Sets the five policy fields directly and leaves Edit, Waiting and Conflict at their defaults.
// With a mask and a source given, policy() hands back exactly these five values. Mask 0 with
// non-zero counters can be built too, which the merge table needs.
Route WithPolicy(int64_t mask, int64_t a, int64_t b, int64_t at, std::string source) {
  Route r;
  r.Mask = mask;
  r.A = a;
  r.B = b;
  r.At = at;
  r.Source = std::move(source);
  return r;
}

// Works on a copy, so the route passed in stays usable as the input of the same row. Expected
// values built here rest on the real apply(): such a row proves that merge chose to apply the
// policy, not what apply() does field by field.
Route Applied(Route r, const Policy& p) {
  r.apply(p);
  return r;
}

// The expected result of an unordered merge. Only the incoming mask and its two counters are
// recorded; the local mask, counters, time and source stay, as do a pending edit and Waiting.
Route Conflicted(Route r, const Policy& p) {
  r.Conflict = p.Mask;
  r.OtherA = p.A;
  r.OtherB = p.B;
  return r;
}

// A mask without a source becomes a first edit by whichever device is asking. From a1, the lower
// id, that is A = 1; from b2 it is B = 1. The time is 0, meaning unknown.
TEST(Route, PolicyOfARouteWithoutPolicyFields) {
  Route r;
  r.Mask = 3;
  EXPECT_EQ(r.policy("a1", "b2"), (Policy{3, 1, 0, 0, "a1"}));
  EXPECT_EQ(r.policy("b2", "a1"), (Policy{3, 0, 1, 0, "b2"}));
  // A pending edit is what the local side acts on and offers.
  r.Edit = 5;
  EXPECT_EQ(r.Effective(), 5);
  EXPECT_TRUE(r.Pending());
  // The offered mask comes from Effective(), so the edit 5 hides the agreed 3.
  EXPECT_EQ(r.policy("a1", "b2").Mask, 5);
  // No mask: no policy, and nothing synthesised.
  EXPECT_EQ(Route{}.policy("a1", "b2"), Policy{});
  // Waiting alone is enough for Pending(), with neither a mask nor an edit set.
  Route waiting;
  waiting.Waiting = "b2";
  EXPECT_TRUE(waiting.Pending());
  EXPECT_FALSE(Route{}.Pending());
}

TEST(Route, ValidRoutePeer) {
  struct Case {
    std::string peer;
    bool ok;
  };
  // The limit counts bytes, so 160 passes and 161 does not. U+3000 takes three bytes in UTF-8, so
  // a check of single ASCII characters would miss it. The NUL row passes its length, 4, because
  // building the string from the bare literal would stop at the NUL and leave "b", a valid id.
  const Case cases[] = {
      {"b2", true},
      {std::string(160, 'p'), true},
      {std::string(161, 'p'), false},
      {"", false},
      {"a1", false},  // self
      {" b2", false},
      {"b2\n", false},
      {"b2\u3000", false},  // Unicode white space counts too
      {std::string("b\0 2", 4), false},
      {"phone 2", true},  // inner space is fine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validRoutePeer("a1", c.peer), c.ok) << Quote(c.peer);
  }
}

// The merge as both devices compute it: (local route, incoming policy, now)
// to the resulting route.
TEST(Merge, Table) {
  // Has values in fields that apply() keeps (revision, address, fingerprint, name) as well as in
  // Waiting and the conflict fields, which it clears.
  Route rich = WithPolicy(7, 1, 1, kNow - 5000, kSelf);
  rich.Revision = 4;
  rich.Waiting = kPeer;
  rich.Address = "10.0.0.2:18443";
  rich.Fingerprint = "ab:cd";
  rich.Name = "Phone";
  rich.Conflict = 2;
  rich.OtherB = 3;

  // Mask 7 is still the agreed one, but policy() reads the edit and gives (3, 2, 1, kNow, a1). The
  // peer confirms by sending back exactly that policy.
  Route pending = WithPolicy(7, 2, 1, kNow, kSelf);
  pending.Edit = 3;
  pending.Waiting = kPeer;
  pending.Conflict = 4;
  pending.OtherA = 1;
  pending.OtherB = 1;
  // A confirmation moves the edit into Mask and clears Edit and Waiting. Conflict 4 and its
  // counters are kept, because an equal policy says nothing about the conflicting one.
  Route confirmed = pending;
  confirmed.Mask = 3;
  confirmed.Edit = 0;
  confirmed.Waiting.clear();

  // Counters (1, 0) lose to an incoming (1, 1) but are concurrent with (0, 1). In that second case
  // the unknown local time rules out ordering by time, so differing masks end in a conflict.
  Route legacy;
  legacy.Mask = 3;  // reads as (3, A 1, B 0, at 0, a1)

  // Input and expected result of the rows that merge must ignore. Their policies, such as counters
  // (5, 5) against (1, 1), would be applied or recorded as a conflict if validation let them
  // through.
  const Route local = WithPolicy(7, 1, 1, kNow, kSelf);
  // Nine seconds later than newer_local, yet (1, 1) is dominated by (2, 1): time counts only when
  // the counters give no order.
  const Policy older{1, 1, 1, kNow + 9000, kPeer};
  const Route newer_local = WithPolicy(7, 2, 1, kNow, kSelf);

  struct Case {
    const char* name;
    Route r;
    Policy p;
    Route want;
  };
  // Local (1, 1) and incoming (2, 0) each lead in one counter, so neither dominates. Masks 7 and 1
  // differ as well, which leaves the two times to decide.
  auto concurrent = [&](int64_t local_at, int64_t incoming_at) {
    return std::pair{WithPolicy(7, 1, 1, local_at, kSelf), Policy{1, 2, 0, incoming_at, kPeer}};
  };
  // With differing masks, time orders two edits only if both times are known, they lie more than
  // 2000 ms apart and neither is over five minutes ahead of now. A local time of kNow + 300001
  // therefore gives a conflict although the gap to kNow + 100000 is large.
  auto conflict = [&](const char* name, int64_t local_at, int64_t incoming_at) {
    auto [r, p] = concurrent(local_at, incoming_at);
    return Case{name, r, p, Conflicted(r, p)};
  };
  auto incoming_wins = [&](const char* name, int64_t local_at, int64_t incoming_at) {
    auto [r, p] = concurrent(local_at, incoming_at);
    return Case{name, r, p, Applied(r, p)};
  };
  // The local edit is clearly later, so the route comes back unchanged and no conflict is
  // recorded.
  auto local_stays = [&](const char* name, int64_t local_at, int64_t incoming_at) {
    auto [r, p] = concurrent(local_at, incoming_at);
    return Case{name, r, p, r};
  };

  // Concurrent policies with equal masks never need the 2000 ms gap or known times, as there is no
  // disagreement about channels. The later edit wins by as little as 1 ms; at equal times the
  // larger source string wins, so b2 beats a1 even when both times are 0.
  const Case cases[] = {
      {"dominating policy applied; edit, waiting and conflict cleared", rich,
       Policy{1, 2, 1, kNow - 1000, kPeer}, Applied(rich, Policy{1, 2, 1, kNow - 1000, kPeer})},
      {"no local policy: incoming applied whatever its counters", WithPolicy(0, 5, 5, kNow, kSelf),
       Policy{3, 0, 1, 0, kPeer},
       Applied(WithPolicy(0, 5, 5, kNow, kSelf), Policy{3, 0, 1, 0, kPeer})},
      {"older incoming kept out", newer_local, older, newer_local},
      {"equal policy confirms a pending edit, conflict stays", pending,
       Policy{3, 2, 1, kNow, kSelf}, confirmed},
      conflict("masks differ, 1000 ms apart", kNow + 1000, kNow),
      conflict("masks differ, exactly 2000 ms apart", kNow, kNow + 2000),
      incoming_wins("masks differ, 2001 ms apart, incoming later", kNow, kNow + 2001),
      local_stays("masks differ, 3000 ms apart, local later", kNow + 3000, kNow),
      incoming_wins("masks differ, 3000 ms apart, incoming later", kNow, kNow + 3000),
      conflict("incoming time unknown", kNow, 0),
      conflict("local time unknown", 0, kNow),
      conflict("incoming 6 minutes ahead of now", kNow, kNow + 360000),
      conflict("local more than 5 minutes ahead of now", kNow + 300001, kNow + 100000),
      incoming_wins("incoming exactly 5 minutes ahead is still ordered", kNow, kNow + 300000),
      {"equal masks, equal times: larger source wins", WithPolicy(3, 1, 0, 0, kSelf),
       Policy{3, 0, 1, 0, kPeer},
       Applied(WithPolicy(3, 1, 0, 0, kSelf), Policy{3, 0, 1, 0, kPeer})},
      {"equal masks, equal times: smaller source loses", WithPolicy(3, 0, 1, kNow, kPeer),
       Policy{3, 1, 0, kNow, kSelf}, WithPolicy(3, 0, 1, kNow, kPeer)},
      {"equal masks, later time wins over source order", WithPolicy(3, 0, 1, kNow + 1, kSelf),
       Policy{3, 1, 0, kNow, kPeer}, WithPolicy(3, 0, 1, kNow + 1, kSelf)},
      {"legacy route holds self's first edit: dominated", legacy, Policy{1, 1, 1, kNow, kPeer},
       Applied(legacy, Policy{1, 1, 1, kNow, kPeer})},
      {"legacy route holds self's first edit: concurrent", legacy, Policy{1, 0, 1, kNow, kPeer},
       Conflicted(legacy, Policy{1, 0, 1, kNow, kPeer})},
      {"foreign source ignored", local, Policy{1, 5, 5, kNow, "c3"}, local},
      {"counter at 2^60 ignored", local, Policy{1, kTop, 0, kNow, kPeer}, local},
      {"counter B above 2^60 ignored", local, Policy{1, 2, kTop + 1, kNow, kPeer}, local},
      {"counter just below 2^60 accepted", local, Policy{1, kTop - 1, 1, kNow, kPeer},
       Applied(local, Policy{1, kTop - 1, 1, kNow, kPeer})},
      {"negative counter ignored", local, Policy{1, -1, 5, kNow, kPeer}, local},
      {"negative time ignored", local, Policy{1, 5, 5, -1, kPeer}, local},
      {"mask 0 ignored", local, Policy{0, 5, 5, kNow, kPeer}, local},
      {"mask 8 ignored", local, Policy{8, 5, 5, kNow, kPeer}, local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Route equality covers all fields, so a row also fails when merge touches something its rule
    // should leave alone, such as the revision or the name.
    EXPECT_EQ(merge(kSelf, kPeer, kNow, c.r, c.p), c.want);
  }
  // An unacceptable peer id makes every policy invalid.
  EXPECT_EQ(merge(kSelf, kSelf, kNow, local, Policy{1, 5, 5, kNow, kSelf}), local);
}

// Each device merges the other's policy into its own; afterwards both hold
// the same policy, or both have recorded the conflict.
TEST(Merge, BothDevicesReachTheSameOutcome) {
  // The pairs cover dominance, equality, concurrency and unknown times. For example, mask 3 at
  // kNow + 5000 from a1 against mask 1 at kNow from b2 is concurrent but 5000 ms apart, so both
  // devices end with mask 3. Mask 7 at kNow against that same mask 1 has no gap, so both record a
  // conflict.
  const Policy policies[] = {
      {7, 1, 0, kNow, "a1"},
      {1, 0, 1, kNow, "b2"},
      {3, 0, 1, kNow + 1500, "b2"},
      {3, 1, 0, kNow + 5000, "a1"},
      {5, 2, 1, kNow - 8000, "a1"},
      {6, 1, 2, kNow - 8000, "b2"},
      {7, 0, 0, 0, "a1"},
      {1, 0, 0, 0, "b2"},
      {7, 0, 0, 0, "b2"},
      {2, 3, 0, kNow + 400000, "a1"},
      {2, 0, 3, kNow + 10000, "b2"},
  };
  for (const auto& pa : policies) {
    for (const auto& pb : policies) {
      Route on_a;
      on_a.apply(pa);
      Route on_b;
      on_b.apply(pb);
      // Both merges take the policies held before the exchange, as when two messages cross. Self
      // and peer swap places, but A and B do not: they belong to the order of the ids, not to the
      // side computing.
      Route a_after = merge("a1", "b2", kNow, on_a, pb);
      Route b_after = merge("b2", "a1", kNow, on_b, pa);
      SCOPED_TRACE(WriteJson(ToJson(pa)) + " vs " + WriteJson(ToJson(pb)));
      EXPECT_EQ(a_after.Conflict != 0, b_after.Conflict != 0);
      if (a_after.Conflict == 0) {
        EXPECT_EQ(a_after.policy("a1", "b2"), b_after.policy("b2", "a1"));
      } else {
        // Each side records the other's mask and keeps its own.
        EXPECT_EQ(a_after.Conflict, pb.Mask);
        EXPECT_EQ(b_after.Conflict, pa.Mask);
      }
    }
  }
}

// Has a usable server and is not disconnected, so relay and P2P are open until a case takes one of
// these away.
Config Device(const std::string& id) {
  Config c;
  c.DeviceID = id;
  c.Token = "tok";
  c.ServerURL = "https://relay.example.com";
  return c;
}

TEST(SetRoute, LocalEdits) {
  FakeClock clock(FromUnixMillis(kNow));
  struct Case {
    const char* name;
    std::string self;
    std::function<void(Config&)> prepare;
    int64_t mask;
    Route want;
  };
  Route base = WithPolicy(3, 2, 5, kNow - 9000, "b2");
  base.Revision = 8;
  base.Fingerprint = "ab:cd";
  base.Name = "Phone";
  base.Address = "10.0.0.9:1";
  auto with_base = [base](Config& c) { c.Routes["peer"] = base; };
  // Edit must be set after apply(), which clears it. Mask and Edit both end up holding the new
  // mask, and the pending Edit is what marks the change as unconfirmed.
  auto edited = [&](int64_t a, int64_t b, int64_t mask, const std::string& self) {
    Route r = base;
    r.Address = "10.0.0.2:18443";
    r.apply(Policy{mask, a, b, kNow, self});
    r.Edit = mask;
    return r;
  };
  // Neither counter, time nor source moves when the mask stays and no conflict is open, so the
  // peer has nothing new to confirm.
  Route address_only = base;
  address_only.Address = "10.0.0.2:18443";

  // The two sides hold (2, 5) and (9, 1). An edit by the lower device takes the larger of each
  // counter and then bumps its own: A = 9 + 1 = 10 and B = 5.
  Route conflicted = base;
  conflicted.Conflict = 1;
  conflicted.OtherA = 9;
  conflicted.OtherB = 1;
  conflicted.Waiting = "peer";

  // The counter follows the order of the ids: a1 sorts before "peer" and turns A from 2 into 3,
  // while zz sorts after it and turns B from 5 into 6. An unknown peer starts from zero counters,
  // so its first edit by a1 is (1, 0).
  const Case cases[] = {
      {"same mask: only the address", "a1", with_base, 3, address_only},
      {"new mask on the lower device bumps A", "a1", with_base, 1, edited(3, 5, 1, "a1")},
      {"new mask on the higher device bumps B", "zz", with_base, 1, edited(2, 6, 1, "zz")},
      {"same mask with a conflict: dominates both sides", "a1",
       [conflicted](Config& c) { c.Routes["peer"] = conflicted; }, 3, edited(10, 5, 3, "a1")},
      {"first edit of an unknown peer", "a1", [](Config&) {}, 7,
       [] {
         Route r;
         r.Address = "10.0.0.2:18443";
         r.apply(Policy{7, 1, 0, kNow, "a1"});
         r.Edit = 7;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Device(c.self);
    c.prepare(cfg);
    SetRoute(cfg, "peer", c.mask, "10.0.0.2:18443", clock);
    EXPECT_EQ(cfg.Routes["peer"], c.want);
    const Route& r = cfg.Routes["peer"];
    EXPECT_TRUE(r.Effective() == c.mask);
  }

  // A conflict edit dominates the local and the conflicting policy, so the
  // peer takes it whatever it held.
  Config cfg = Device("a1");
  cfg.Routes["peer"] = conflicted;
  SetRoute(cfg, "peer", 3, "", clock);
  // Yields counters (10, 5), ahead of the local (2, 5) in A and ahead of the conflicting (9, 1) in
  // both.
  Policy mine = cfg.Routes["peer"].policy("a1", "peer");
  EXPECT_TRUE(mine.dominates(base.policy("a1", "peer")));
  EXPECT_TRUE(mine.dominates(Policy{1, 9, 1, 0, "peer"}));

  // A counter already at the top of its range (a damaged file) stays there
  // instead of wrapping to a negative value.
  Config top = Device("a1");
  // Adding one to this value would overflow a signed integer, which is undefined behaviour. The
  // counter stays put, but the new mask is still taken as a pending edit.
  top.Routes["peer"] = WithPolicy(3, std::numeric_limits<int64_t>::max(), 0, kNow, "a1");
  SetRoute(top, "peer", 1, "", clock);
  EXPECT_EQ(top.Routes["peer"].A, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(top.Routes["peer"].Edit, 1);

  // Refused edits change nothing at all.
  for (int64_t mask : {0, 8, -1}) {
    Config before = Device("a1");
    with_base(before);
    Config after = before;
    SetRoute(after, "peer", mask, "10.0.0.2:18443", clock);
    // Compares the whole config: a refused mask must not let the new address through either.
    EXPECT_TRUE(after == before) << mask;
  }
  for (const char* peer : {"", "a1", " peer"}) {
    Config after = Device("a1");
    SetRoute(after, peer, 1, "10.0.0.2:18443", clock);
    // Even an empty entry would fail here, so the peer has to be checked before the route map is
    // indexed with it.
    EXPECT_TRUE(after.Routes.empty()) << peer;
  }
}

TEST(Allowed, Table) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    int want;
  };
  // The inner lambda captures by value because it outlives the call whose parameters it uses.
  auto route = [](int64_t mask, int64_t edit) {
    return [=](Config& c) {
      c.Routes["peer"].Mask = mask;
      c.Routes["peer"].Edit = edit;
    };
  };
  // Without a usable server the effective mask is cut down to its LAN bit: 7 gives 1, while 6
  // gives 0, meaning that no channel may carry the send. SendLANOnly shows up only through the
  // default mask of a peer without a route.
  const Case cases[] = {
      {"no route", [](Config&) {}, 7},
      {"no route, LAN only", [](Config& c) { c.SendLANOnly = true; }, 1},
      {"route mask", route(6, 0), 6},
      {"pending edit wins", route(6, 3), 3},
      {"conflict is not looked at",
       [](Config& c) {
         c.Routes["peer"].Mask = 5;
         c.Routes["peer"].Conflict = 1;
       },
       5},
      {"no server: mask 7 keeps LAN", [](Config& c) { c.ServerURL.clear(); }, 1},
      {"no server: mask 6 keeps nothing",
       [](Config& c) {
         c.ServerURL.clear();
         c.Routes["peer"].Mask = 6;
       },
       0},
      {"invalid server", [](Config& c) { c.ServerURL = "ftp://relay.example.com"; }, 1},
      {"disconnected", [](Config& c) { c.Disconnect = true; }, 1},
      {"disconnected, mask 6",
       [](Config& c) {
         c.Disconnect = true;
         c.Routes["peer"].Mask = 6;
       },
       0},
  };
  for (const auto& c : cases) {
    Config cfg = Device("a1");
    c.edit(cfg);
    EXPECT_EQ(Allowed(cfg, "peer"), c.want) << c.name;
  }
}

TEST(Accept, SingleItems) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    int via;
    bool want;
  };
  auto mask = [](int64_t m) { return [=](Config& c) { c.Routes["peer"].Mask = m; }; };
  // Two conditions must hold: the route, if there is one, contains the channel bit, and P2P or
  // relay also has a usable server. LAN needs no server. A peer without a route is admitted on all
  // three channels, even with SendLANOnly, which limits sending and not receiving.
  const Case cases[] = {
      {"LAN item without a route", [](Config&) {}, ChannelLAN, true},
      {"relay item without a route", [](Config&) {}, ChannelRelay, true},
      {"send_lan_only plays no part here", [](Config& c) { c.SendLANOnly = true; }, ChannelP2P,
       true},
      {"route allows the channel", mask(ChannelP2P | ChannelLAN), ChannelP2P, true},
      {"route refuses the channel", mask(ChannelLAN), ChannelRelay, false},
      {"relay item while disconnected, route allows relay",
       [](Config& c) {
         c.Disconnect = true;
         c.Routes["peer"].Mask = 7;
       },
       ChannelRelay, false},
      {"relay item without a server", [](Config& c) { c.ServerURL.clear(); }, ChannelRelay, false},
      {"P2P item with an invalid server", [](Config& c) { c.ServerURL = "https://a b"; },
       ChannelP2P, false},
      {"LAN item while disconnected", [](Config& c) { c.Disconnect = true; }, ChannelLAN, true},
      {"LAN item refused by the route", mask(ChannelRelay), ChannelLAN, false},
  };
  for (const auto& c : cases) {
    Config cfg = Device("a1");
    c.edit(cfg);
    // A lone item and an empty batch id never touch the memo.
    EXPECT_EQ(Accept(cfg, "peer", "single-" + std::string(c.name), 1, c.via), c.want) << c.name;
    EXPECT_EQ(Accept(cfg, "peer", "", 5, c.via), c.want) << c.name;
  }
}

TEST(Accept, BatchStaysAdmittedForItsGeneration) {
  // Shared by the calls below, so the age of a memo entry changes only where the test advances it.
  FakeClock clock;
  Config cfg = Device("a1");
  cfg.Routes["peer"].Mask = ChannelLAN | ChannelP2P;
  // The memo lives for the process: a fresh batch id keeps repeated runs apart.
  const std::string batch = "accept-batch-" + RandomHex(8).value();

  // Creates the memo entry that the later expectations build on, hence the ASSERT.
  ASSERT_TRUE(Accept(cfg, "peer", batch, 3, ChannelLAN, clock));
  // The user clears the LAN bit in the middle of the batch.
  Config changed = cfg;
  changed.Routes["peer"].Mask = ChannelP2P;
  // Mask 2 has no LAN bit, so only the memo can admit this item. The repeated call shows that
  // using the entry does not consume it.
  EXPECT_TRUE(Accept(changed, "peer", batch, 3, ChannelLAN, clock));
  EXPECT_TRUE(Accept(changed, "peer", batch, 3, ChannelLAN, clock));
  // The admission covers that channel only.
  Config relay_off = changed;
  relay_off.Routes["peer"].Mask = ChannelLAN;
  EXPECT_FALSE(Accept(relay_off, "peer", batch, 3, ChannelP2P, clock));
  // A fresh batch on the cleared channel is refused, and not remembered.
  EXPECT_FALSE(Accept(changed, "peer", batch + "-new", 3, ChannelLAN, clock));
  EXPECT_TRUE(Accept(cfg, "peer", batch + "-new", 3, ChannelLAN, clock));

  // Another group generation: the same batch id from the same peer is
  // refused, even where the route would admit it, while the old entry lives.
  Config regrouped = cfg;
  regrouped.GroupGeneration = cfg.GroupGeneration + 1;
  EXPECT_FALSE(Accept(regrouped, "peer", batch, 3, ChannelLAN, clock));
  // The batch was never admitted on P2P, yet it is refused there too: the generation check goes by
  // peer and batch, not by channel.
  EXPECT_FALSE(Accept(regrouped, "peer", batch, 3, ChannelP2P, clock));
  // Other peers and other devices are not affected.
  EXPECT_TRUE(Accept(regrouped, "other", batch, 3, ChannelLAN, clock));

  // The old entry still blocks at exactly 24 hours and has expired one second later. The admission
  // that follows is stored under the new generation, which turns the refusal around for the first
  // one.
  clock.Advance(std::chrono::hours(24));
  EXPECT_FALSE(Accept(regrouped, "peer", batch, 3, ChannelLAN, clock));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Accept(regrouped, "peer", batch, 3, ChannelLAN, clock));
  // Now the first generation is the stranger.
  EXPECT_FALSE(Accept(cfg, "peer", batch, 3, ChannelLAN, clock));
}

TEST(SameRoutePeer, Table) {
  // Gives the compared fields non-default values, so that losing a route or list entry differs
  // from the base just as an edit does.
  Config base = Device("a1");
  base.Routes["peer"].Address = "10.0.0.2:18443";
  base.Routes["peer"].Fingerprint = "ab:cd";
  base.WindowsPeers["peer"].Version = 3;
  base.HiddenDeviceIDs = {"someone"};
  base.GroupGeneration = 2;
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    bool same;
  };
  // Mask, policy and name may change while work for the peer is under way, since they do not alter
  // who the peer is. The fingerprint is compared as exact text, so a change of letter case alone
  // already counts as another peer.
  const Case cases[] = {
      {"unchanged", [](Config&) {}, true},
      {"another peer's route", [](Config& c) { c.Routes["other"].Address = "x"; }, true},
      {"mask and policy", [](Config& c) { c.Routes["peer"].Mask = 4; }, true},
      {"name", [](Config& c) { c.Routes["peer"].Name = "renamed"; }, true},
      {"device id", [](Config& c) { c.DeviceID = "a2"; }, false},
      {"token", [](Config& c) { c.Token = "other"; }, false},
      {"group generation", [](Config& c) { ++c.GroupGeneration; }, false},
      {"list version", [](Config& c) { c.WindowsPeers["peer"].Version = 4; }, false},
      {"list entry gone", [](Config& c) { c.WindowsPeers.clear(); }, false},
      {"address", [](Config& c) { c.Routes["peer"].Address = "10.0.0.3:18443"; }, false},
      {"fingerprint", [](Config& c) { c.Routes["peer"].Fingerprint = "AB:CD"; }, false},
      {"route gone", [](Config& c) { c.Routes.clear(); }, false},
      {"hidden", [](Config& c) { c.HiddenDeviceIDs.push_back("peer"); }, false},
  };
  for (const auto& c : cases) {
    Config other = base;
    c.edit(other);
    EXPECT_EQ(SameRoutePeer(base, other, "peer"), c.same) << c.name;
    // Swapping the arguments must give the same answer, so callers need not care which copy is the
    // older one.
    EXPECT_EQ(SameRoutePeer(other, base, "peer"), c.same) << c.name;
  }
}

TEST(RouteJson, SavedAfterSetRoute) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  auto opened = OpenStore(path, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Store& store = *opened->store;
  FakeClock clock(FromUnixMillis(kNow));
  ASSERT_TRUE(store
                  .Update([&](Config& c) {
                    // Has to come before the edits: SetRoute takes the device id from this config
                    // to choose the counter and fill in the source.
                    c.DeviceID = "a1";
                    SetRoute(c, "b2", ChannelLAN | ChannelP2P, "10.0.0.2:18443", clock);
                    SetRoute(c, "0peer", ChannelLAN, "", clock);  // self is the higher device
                  })
                  .has_value());
  auto file = ParseJson(ReadText(path));
  ASSERT_TRUE(file.has_value());
  // Keys come out sorted, not in order of insertion. Zero counters and the empty address are left
  // out, so "0peer" shows only "b" and "b2" only "a", while "rev" stays even at 0.
  EXPECT_EQ(WriteJson((*file)["routes"]),
            R"({"0peer":{"rev":0,"mask":1,"edit":1,"b":1,"at":1700000000000,"source":"a1"},)"
            R"("b2":{"rev":0,"mask":3,"edit":3,"address":"10.0.0.2:18443","a":1,)"
            R"("at":1700000000000,"source":"a1"}})");
  // And the route comes back as it was stored.
  auto reopened = OpenStore(path, {});
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->store->Get().Routes, store.Get().Routes);
}

TEST(RouteJson, RouteMeta) {
  EXPECT_EQ(WriteJson(ToJson(routeMeta{})), R"({"rev":0,"mask":0,"waiting":""})");
  auto parsed = ParseJson(R"({"rev":12,"mask":3,"waiting":"b2","extra":1})");
  ASSERT_TRUE(parsed.has_value());
  routeMeta m;
  // The unknown key "extra" is skipped without an error.
  ASSERT_TRUE(DecodeJson(*parsed, "meta", m).has_value());
  EXPECT_EQ(m, (routeMeta{12, 3, "b2"}));
  auto bad = ParseJson(R"({"rev":"12"})");
  ASSERT_TRUE(bad.has_value());
  // A number in quotes is an error and is not converted. Only the failure is checked, not what m
  // holds afterwards.
  EXPECT_FALSE(DecodeJson(*bad, "meta", m).has_value());
}

}  // namespace
}  // namespace murvane::config
