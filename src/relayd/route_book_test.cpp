/*
 * Drives a RouteBook through syncs from two devices, "a" and "b", and checks the mask, the
 * revision and the awaited device as they move. Since "a" sorts first, the first counter of a
 * policy belongs to it and the second to "b". Policies, tie-breaks, plain edits, the JSON round
 * trip and the parser are covered.
 */
#include "relayd/route_book.h"

#include <gtest/gtest.h>

namespace murvane::relayd {
namespace {

SyncRequest Req(std::string device) {
  SyncRequest r;
  r.device = std::move(device);
  return r;
}

Policy Pol(int mask, int64_t a, int64_t b, int64_t at, std::string source) {
  return Policy{mask, a, b, at, std::move(source)};
}

TEST(RouteBookTest, PolicyMovesThePairAndTheAwaitedDeviceConfirmsIt) {
  RouteBook book;
  auto a = Req("a");
  a.policies["b"] = Pol(5, 1, 0, 1000, "a");
  bool changed = false;
  auto answer = book.Sync(a, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(answer["version"], 2);
  EXPECT_EQ(answer["routes"]["b"]["mask"], 5);
  EXPECT_EQ(answer["routes"]["b"]["rev"], 1);
  EXPECT_EQ(answer["routes"]["b"]["waiting"], "b");
  EXPECT_EQ(answer["policies"]["b"]["source"], "a");
  EXPECT_EQ(book.Mask("b", "a"), 5);

  // The sender posting again changes nothing: it is not the awaited one.
  answer = book.Sync(a, &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(answer["routes"]["b"]["waiting"], "b");

  // b posts an older policy: the stored one stays and b is answered it.
  auto b = Req("b");
  // Mask 7 with counters (0, 0) is a valid policy, so it loses for being dominated by the stored
  // (1, 0), not in ValidPolicy.
  b.policies["a"] = Pol(7, 0, 0, 0, "b");
  answer = book.Sync(b, &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(answer["policies"]["a"]["mask"], 5);

  // b posts the agreed policy back: the wait clears, the revision moves.
  b.policies["a"] = Pol(5, 1, 0, 1000, "a");
  answer = book.Sync(b, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(answer["routes"]["a"]["waiting"], "");
  EXPECT_EQ(answer["routes"]["a"]["rev"], 2);
}

TEST(RouteBookTest, ConcurrentPoliciesFollowTheTieBreakAndInvalidOnesAreIgnored) {
  RouteBook book;
  bool changed = false;
  auto a = Req("a");
  a.policies["b"] = Pol(3, 1, 0, 5000, "a");
  (void)book.Sync(a, &changed);
  // The last two cases carry counters that dominate the stored ones, so they would win if
  // ValidPolicy did not stop them.
  struct Case {
    Policy p;
    bool wins;
    std::string why;
  } cases[] = {
      {Pol(6, 0, 1, 4000, "b"), false, "concurrent, earlier"},
      {Pol(6, 0, 1, 6000, "b"), true, "concurrent, later"},
      {Pol(1, 0, 0, 9000, "c"), false, "source not of the pair"},
      {Pol(9, 5, 5, 9000, "b"), false, "mask out of range"},
      {Pol(1, int64_t{1} << 60, 0, 9000, "b"), false, "counter at 2^60"},
  };
  for (const auto& c : cases) {
    // Each case starts from the stored (1, 0) at 5000, so a winning case cannot change the next.
    RouteBook copy = book;
    auto b = Req("b");
    b.policies["a"] = c.p;
    (void)copy.Sync(b, &changed);
    EXPECT_EQ(changed, c.wins) << c.why;
    EXPECT_EQ(copy.Mask("a", "b"), c.wins ? c.p.mask : 3) << c.why;
  }
}

TEST(RouteBookTest, EditsWithoutPolicyCountOnlyAtTheStoredRevision) {
  RouteBook book;
  bool changed = false;
  auto a = Req("a");
  // A pair without a record stands at revision 0, so this first edit is made at the current one.
  a.changes["b"] = {5, 0};
  auto answer = book.Sync(a, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(answer["routes"]["b"]["mask"], 5);
  // An edit stores no policy, so there is none to answer.
  EXPECT_FALSE(answer["policies"].contains("b"));

  a.changes["b"] = {3, 0};  // stale revision
  (void)book.Sync(a, &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(book.Mask("a", "b"), 5);

  auto b = Req("b");
  b.changes["a"] = {0, 1};  // the awaited device took the mask
  answer = book.Sync(b, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(answer["routes"]["a"]["waiting"], "");
  EXPECT_EQ(answer["routes"]["a"]["rev"], 2);
  EXPECT_EQ(book.Mask("x", "y"), kAllChannels);
}

TEST(RouteBookTest, RoundTripsThroughJsonAndParsesRequests) {
  RouteBook book;
  bool changed = false;
  auto a = Req("a");
  a.policies["b"] = Pol(5, 1, 0, 1000, "a");
  (void)book.Sync(a, &changed);
  auto back = RouteBook::FromJson(book.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Mask("a", "b"), 5);
  // Asked in the reverse order, the lookup must reach the same record.
  ASSERT_NE(back->Find("b", "a"), nullptr);
  EXPECT_EQ(back->Find("b", "a")->waiting, "b");

  auto ok = ParseSyncRequest(OrderedJson::parse(
      R"({"changes":{"b":{"edit":0,"rev":1},"bad id!":{"edit":1,"rev":0}},"device":"a","policies":{},"version":2})"));
  ASSERT_TRUE(ok) << ok.error().message();
  // "bad id!" is dropped without failing the request, which leaves only b.
  EXPECT_EQ(ok->changes.size(), 1u);
  // In turn: an invalid device id, text for a number, a fraction for a whole number, and a list
  // where an object is needed.
  for (const char* bad : {R"({"device":"../a"})", R"({"device":"a","changes":{"b":{"edit":"x"}}})",
                          R"({"device":"a","policies":{"b":{"mask":1.5}}})", R"([])"}) {
    EXPECT_FALSE(ParseSyncRequest(OrderedJson::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace murvane::relayd
