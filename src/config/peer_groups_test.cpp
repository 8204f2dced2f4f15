/*
 * Exercises the peer list on two levels: directly on a Config in memory, and through a Store on a
 * temporary file, where a save also switches groups, stamps versions and rechecks the pull source.
 * Base supplies a device with no list, and StoreWith saves a prepared Config, opens it and returns
 * the outcome of each update. The table tests apply one edit to a known start and compare the
 * fields that should move with those that should not. The last test begins from JSON without a
 * group key.
 */
#include "config/peer_groups.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/config_json.h"
#include "config/store.h"
#include "config/test_util.h"
#include "core/json.h"

namespace murvane::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The token is half of the group key, so replacing this one by the other moves a config to another
// pairing group.
constexpr const char* kTokenOne = "first-token-first-token-01234567";
constexpr const char* kTokenTwo = "other-token-other-token-01234567";

// Holds no list data, so it stays unbound until a test adds some.
Config Base() {
  Config c;
  c.DeviceID = "win-0a1b2c3d";
  c.DeviceName = "desk";
  c.Token = kTokenOne;
  return c;
}

// A store over a config that starts as `start` (normalised on the way in).
class StoreWith {
 public:
  // Goes through the file, so a test starts from what loading yields and not from the raw struct.
  // The empty second argument means there is no portable config to import. EXPECT is used because
  // ASSERT contains a return, which a constructor does not allow.
  explicit StoreWith(const Config& start) {
    EXPECT_TRUE(SaveToPath(path(), start).has_value());
    auto opened = OpenStore(path(), {});
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    store_ = std::move(opened->store);
  }
  Store* operator->() { return store_.get(); }
  // Hands back the config as saved, after the store's own adjustments. A failed update is recorded
  // and gives a default Config, so the test can go on to its comparisons.
  Config Update(const std::function<void(Config&)>& fn) {
    auto next = store_->Update(fn);
    EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().message());
    return next ? *next : Config{};
  }
  fs::path path() const { return dir_.path() / "config.json"; }

 private:
  // Declared before the store so that it is destroyed after it; the folder outlives the store that
  // writes there.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST(WindowsGroupKey, HashesDeviceZeroByteToken) {
  Config c = Base();
  c.Token = "tok";
  // sha256 of the bytes "win-0a1b2c3d" 0x00 "tok".
  EXPECT_EQ(WindowsGroupKey(c), "ef227c75e867e68f273fc1a6c7b7d0fe9628b7393771f02ae57acb061ef78ff9");
  // The zero byte keeps the two parts apart.
  Config a = Base();
  a.DeviceID = "ab";
  a.Token = "c";
  Config b = Base();
  b.DeviceID = "a";
  b.Token = "bc";
  // Joined without a separator, both would hash the same text "abc".
  EXPECT_NE(WindowsGroupKey(a), WindowsGroupKey(b));
}

TEST(BindWindowsGroup, StaysUnboundUntilTheFirstEntry) {
  Config c = Base();
  ASSERT_TRUE(c.Normalize().has_value());
  EXPECT_EQ(c.WindowsGroup, "");

  // One alias is enough for HoldsNoList to be false, so the next Normalize binds the group.
  c.Aliases["phone"] = "My phone";
  ASSERT_TRUE(c.Normalize().has_value());
  EXPECT_EQ(c.WindowsGroup, WindowsGroupKey(c));

  // Each part of a list that predates groups is adopted by the group.
  const std::vector<std::pair<const char*, std::function<void(Config&)>>> parts = {
      {"peer entry", [](Config& x) { x.WindowsPeers["p"]; }},
      {"hidden", [](Config& x) { x.HiddenDeviceIDs = {"p"}; }},
      {"pinned", [](Config& x) { x.Pinned["p"] = true; }},
      {"route", [](Config& x) { x.Routes["p"].Mask = 1; }},
      {"default target", [](Config& x) { x.DefaultTargetID = "p"; }},
      {"pull source", [](Config& x) { x.DefaultPullID = "p"; }},
      {"confirm marker", [](Config& x) { x.WindowsConfirm = 2; }},
  };
  // Calls bindWindowsGroup directly, so no other normalising step can touch the single part.
  // Adoption is not a switch, hence the empty stash.
  for (const auto& [name, add] : parts) {
    Config x = Base();
    add(x);
    bindWindowsGroup(x);
    EXPECT_EQ(x.WindowsGroup, WindowsGroupKey(x)) << name;
    EXPECT_TRUE(x.WindowsGroups.empty()) << name;
  }
}

TEST(BindWindowsGroup, SwitchingGroupsStashesAndRestoresTheList) {
  Config start = Base();
  // In order: version 4, no removal, not removed, added, then name and platform.
  start.WindowsPeers["p1"] = PeerState{4, 0, false, true, "Phone", "android"};
  start.HiddenDeviceIDs = {"p2"};
  start.Aliases["p1"] = "Mine";
  start.Pinned["p1"] = true;
  start.Routes["p1"].Mask = 3;
  start.Routes["p1"].Fingerprint = "AB:CD";
  start.DefaultTargetID = "p1";
  start.WindowsListVersion = 4;
  StoreWith s(start);
  // Choosing p1 in its own update proves the source was accepted, so its absence later is due to
  // the switch.
  Config one = s.Update([](Config& c) { SetPullSource(c, "p1", ""); });
  ASSERT_EQ(one.DefaultPullID, "p1");
  const std::string key_one = WindowsGroupKey(one);
  ASSERT_EQ(one.WindowsGroup, key_one);

  // Only the token is edited; stashing the old list is the work of the save itself.
  Config two = s.Update([](Config& c) { c.Token = kTokenTwo; });
  EXPECT_EQ(two.WindowsGroup, WindowsGroupKey(two));
  EXPECT_TRUE(two.WindowsPeers.empty());
  EXPECT_TRUE(two.HiddenDeviceIDs.empty());
  EXPECT_TRUE(two.Aliases.empty());
  EXPECT_TRUE(two.Pinned.empty());
  EXPECT_TRUE(two.Routes.empty());
  EXPECT_EQ(two.DefaultTargetID, "");
  EXPECT_EQ(two.WindowsConfirm, 0u);
  EXPECT_EQ(two.DefaultPullID, "");
  EXPECT_EQ(two.PullBinding, "");
  EXPECT_EQ(two.PullFingerprint, "");
  EXPECT_EQ(two.WindowsListVersion, 4u);  // counts across groups
  ASSERT_EQ(two.WindowsGroups.size(), 1u);
  // The stash must equal the list as it was last saved, versions included, not the raw start
  // value.
  const peerGroup& stashed = two.WindowsGroups.at(key_one);
  EXPECT_EQ(stashed.Peers, one.WindowsPeers);
  EXPECT_EQ(stashed.Hidden, one.HiddenDeviceIDs);
  EXPECT_EQ(stashed.Aliases, one.Aliases);
  EXPECT_EQ(stashed.Pinned, one.Pinned);
  EXPECT_EQ(stashed.Routes, one.Routes);
  EXPECT_EQ(stashed.Target, "p1");
  EXPECT_EQ(stashed.Confirm, 0u);

  // The second group gets a list of its own, with an open confirmation (its
  // default target was removed), then the device goes back.
  s.Update([](Config& c) {
    // Adding q raises the list version from 4 to 5. It has to be saved as the target here, because
    // the confirm marker looks at the target of the previous save.
    AddWindowsPeer(c, "q", "Tablet", "ipad");
    c.DefaultTargetID = "q";
  });
  // The removal is step 6, and since q was the default target the marker takes that same number.
  Config two_listed = s.Update([](Config& c) { RemoveWindowsPeer(c, "q"); });
  ASSERT_EQ(two_listed.WindowsConfirm, 6u);
  Config back = s.Update([](Config& c) { c.Token = kTokenOne; });
  EXPECT_EQ(back.WindowsGroup, key_one);
  EXPECT_EQ(back.WindowsPeers, one.WindowsPeers);
  EXPECT_EQ(back.HiddenDeviceIDs, one.HiddenDeviceIDs);
  EXPECT_EQ(back.Aliases, one.Aliases);
  EXPECT_EQ(back.Pinned, one.Pinned);
  EXPECT_EQ(back.Routes, one.Routes);
  EXPECT_EQ(back.DefaultTargetID, "p1");
  EXPECT_EQ(back.WindowsConfirm, 0u);
  EXPECT_EQ(back.DefaultPullID, "");  // a pull source is never carried over
  // Still one stash: the first group's list was taken out and the second group's list put in.
  ASSERT_EQ(back.WindowsGroups.size(), 1u);
  EXPECT_FALSE(back.WindowsGroups.contains(key_one));
  const peerGroup& other = back.WindowsGroups.at(WindowsGroupKey(two));
  EXPECT_EQ(other.Peers, two_listed.WindowsPeers);
  EXPECT_EQ(other.Confirm, 6u);
  // Empty because RemoveWindowsPeer had already cleared the target before the switch.
  EXPECT_EQ(other.Target, "");

  // A new device id is another group too.
  Config moved = s.Update([](Config& c) { c.DeviceID = "win-99999999"; });
  // The alias belongs to the first group, which is now stashed under the key built from the old
  // device id.
  EXPECT_TRUE(moved.Aliases.empty());
  EXPECT_TRUE(moved.WindowsGroups.contains(key_one));
}

TEST(WindowsListed, Table) {
  struct Case {
    const char* name;
    // Applied to a fresh Base for each case, so a single reason for listing is tested at a time.
    std::function<void(Config&)> edit;
    bool listed;
  };
  const Case cases[] = {
      {"unknown", [](Config&) {}, false},
      {"added", [](Config& c) { c.WindowsPeers["p"].Added = true; }, true},
      {"entry without added", [](Config& c) { c.WindowsPeers["p"].Version = 3; }, false},
      {"pinned", [](Config& c) { c.Pinned["p"] = true; }, true},
      {"pinned false", [](Config& c) { c.Pinned["p"] = false; }, false},
      {"default target", [](Config& c) { c.DefaultTargetID = "p"; }, true},
      {"pull source", [](Config& c) { c.DefaultPullID = "p"; }, true},
      {"route with address", [](Config& c) { c.Routes["p"].Address = "10.0.0.2:1"; }, true},
      {"route without address", [](Config& c) { c.Routes["p"].Mask = 7; }, false},
      {"alias", [](Config& c) { c.Aliases["p"] = "x"; }, true},
      {"empty alias", [](Config& c) { c.Aliases["p"] = ""; }, false},
      {"removed beats everything",
       [](Config& c) {
         // Both flags are set by hand, which AddWindowsPeer and RemoveWindowsPeer never do, to
         // show that removed outweighs added as well as pin and alias.
         c.WindowsPeers["p"] = PeerState{1, 1, true, true, "", ""};
         c.Pinned["p"] = true;
         c.Aliases["p"] = "x";
       },
       false},
  };
  for (const auto& c : cases) {
    Config cfg = Base();
    c.edit(cfg);
    EXPECT_EQ(WindowsListed(cfg, "p"), c.listed) << c.name;
  }
  // The device itself is never listed.
  Config self = Base();
  // validRoutePeer turns down the device's own id before the added flag is looked at.
  self.WindowsPeers[self.DeviceID].Added = true;
  EXPECT_FALSE(WindowsListed(self, self.DeviceID));
}

TEST(AddAndRemove, KeepVersionsAndTheRoute) {
  Config c = Base();
  c.WindowsPeers["p"] = PeerState{6, 2, false, false, "Old", "ios"};
  AddWindowsPeer(c, "p", "", "android");
  // The empty name left "Old" in place while "android" replaced "ios". Versions 6 and 2 stand,
  // since only a saved update stamps them.
  EXPECT_EQ(c.WindowsPeers["p"], (PeerState{6, 2, false, true, "Old", "android"}));

  Route& r = c.Routes["p"];
  r.Revision = 9;
  r.Address = "10.0.0.2:18443";
  r.Name = "Phone";
  r.Fingerprint = "ab:cd";
  r.apply(Policy{3, 1, 2, 5, "p"});
  c.Aliases["p"] = "Mine";
  c.Pinned["p"] = true;
  // p is listed twice so that the removal has to drop both marks.
  c.HiddenDeviceIDs = {"p", "q", "p"};
  c.DefaultTargetID = "p";
  SetPullSource(c, "q", "");
  ASSERT_EQ(c.DefaultPullID, "");  // hidden: refused
  c.HiddenDeviceIDs = {"p", "q", "p"};
  // Set by hand because p is hidden and SetPullSource would refuse it. The binding need not be
  // genuine: RemoveWindowsPeer compares the id alone.
  c.DefaultPullID = "p";
  c.PullBinding = "b";
  c.PullFingerprint = "ab:cd";

  RemoveWindowsPeer(c, "p");
  EXPECT_EQ(c.WindowsPeers["p"], (PeerState{6, 2, true, false, "", ""}));
  EXPECT_FALSE(c.Aliases.contains("p"));
  EXPECT_FALSE(c.Pinned.contains("p"));
  EXPECT_EQ(c.HiddenDeviceIDs, std::vector<std::string>{"q"});
  // Address and name are emptied, while revision 9, mask 3, the fingerprint and the policy values
  // 1, 2, 5 and "p" survive.
  EXPECT_EQ(c.Routes["p"], (Route{9, 3, 0, "", "", "ab:cd", "", 1, 2, 5, "p", 0, 0, 0}));
  EXPECT_EQ(c.DefaultTargetID, "");
  EXPECT_EQ(c.DefaultPullID, "");
  EXPECT_EQ(c.PullBinding, "");
  EXPECT_EQ(c.PullFingerprint, "");
  EXPECT_FALSE(WindowsListed(c, "p"));

  // A second removal is a no-op, even after the list grew again.
  c.Aliases["p"] = "again";
  Config before = c;
  RemoveWindowsPeer(c, "p");
  EXPECT_TRUE(c == before);

  // Re-adding clears the removal and keeps the history.
  AddWindowsPeer(c, "p", "Phone", "");
  // The platform is empty because the removal wiped it and none was given now.
  EXPECT_EQ(c.WindowsPeers["p"], (PeerState{6, 2, false, true, "Phone", ""}));

  // Ids a route would refuse are left alone.
  for (const char* bad : {"", "win-0a1b2c3d", "p "}) {
    Config x = Base();
    AddWindowsPeer(x, bad, "n", "android");
    RemoveWindowsPeer(x, bad);
    EXPECT_TRUE(x.WindowsPeers.empty()) << bad;
  }
}

// Each saved update that changes a peer's list state raises the list version
// by one and stamps the changed peers; windows_confirm follows the default
// target.
TEST(UpdatePeerVersions, Table) {
  struct Stamp {
    uint64_t version;
    uint64_t last_removal;
  };
  struct Case {
    const char* name;
    std::function<void(Config&)> start;  // before the store opens
    std::function<void(Config&)> edit;   // the saved update
    uint64_t version;                    // windows_list_version afterwards
    // Only the peers named here are checked, so an empty map leaves the stamps to the list version
    // check.
    std::map<std::string, Stamp> stamps;
    uint64_t confirm;
  };
  const auto none = [](Config&) {};
  // Read the results against the start of version 10, marker 7 and p1 stamped 3. Version 10 means
  // no list change and 11 means one step, however many peers changed. Marker 7 means untouched, 0
  // means a target is set, and 11 means the previous target was removed or hidden in this update.
  const Case cases[] = {
      {"unrelated save", none, [](Config& c) { c.Theme = "dark"; }, 10, {{"p1", {3, 0}}}, 7},
      {"alias and pin are not list state",
       none,
       [](Config& c) {
         c.Aliases["p1"] = "x";
         c.Pinned["p1"] = true;
       },
       10,
       {{"p1", {3, 0}}},
       7},
      {"hide",
       none,
       [](Config& c) { c.HiddenDeviceIDs.push_back("p2"); },
       11,
       {{"p1", {3, 0}}, {"p2", {11, 0}}},
       7},
      {"unhide",
       [](Config& c) { c.HiddenDeviceIDs = {"p2"}; },
       [](Config& c) { c.HiddenDeviceIDs.clear(); },
       11,
       {{"p2", {11, 0}}},
       7},
      {"remove", none, [](Config& c) { RemoveWindowsPeer(c, "p1"); }, 11, {{"p1", {11, 11}}}, 7},
      {"re-add",
       [](Config& c) { c.WindowsPeers["p1"] = PeerState{3, 2, true, false, "", ""}; },
       [](Config& c) { AddWindowsPeer(c, "p1", "", ""); },
       11,
       {{"p1", {11, 2}}},
       7},
      {"add a new peer",
       none,
       [](Config& c) { AddWindowsPeer(c, "p3", "Tab", "ipad"); },
       11,
       {{"p3", {11, 0}}},
       7},
      {"pinned fingerprint changed",
       none,
       [](Config& c) { c.Routes["p1"].Fingerprint = "ff"; },
       11,
       {{"p1", {11, 0}}},
       7},
      {"pinned route gone",
       none,
       [](Config& c) { c.Routes.erase("p1"); },
       11,
       {{"p1", {11, 0}}},
       7},
      {"first pin is no change",
       none,
       [](Config& c) { c.Routes["p3"].Fingerprint = "cc"; },
       10,
       {},
       7},
      {"two changes, one step",
       none,
       [](Config& c) {
         // Two peers change within one update, so both must carry 11 and neither 12.
         c.HiddenDeviceIDs.push_back("p2");
         RemoveWindowsPeer(c, "p1");
       },
       11,
       {{"p1", {11, 11}}, {"p2", {11, 0}}},
       7},
      {"default target removed",
       [](Config& c) { c.DefaultTargetID = "p1"; },
       [](Config& c) { RemoveWindowsPeer(c, "p1"); },
       11,
       {{"p1", {11, 11}}},
       11},
      {"default target hidden",
       [](Config& c) { c.DefaultTargetID = "p1"; },
       [](Config& c) { c.HiddenDeviceIDs.push_back("p1"); },
       11,
       {{"p1", {11, 0}}},
       11},
      {"default target cleared by the user",
       [](Config& c) { c.DefaultTargetID = "p1"; },
       [](Config& c) { c.DefaultTargetID.clear(); },
       10,
       {},
       7},
      {"a target chosen", none, [](Config& c) { c.DefaultTargetID = "p1"; }, 10, {}, 0},
      {"a target kept",
       [](Config& c) { c.DefaultTargetID = "p1"; },
       [](Config& c) { c.Theme = "dark"; },
       10,
       {},
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config start = Base();
    // Distinct numbers for the list version, the marker and p1's stamp let a failure show which
    // one was copied where.
    start.WindowsListVersion = 10;
    start.WindowsConfirm = 7;
    start.WindowsPeers["p1"] = PeerState{3, 0, false, true, "Phone", "android"};
    start.Routes["p1"].Fingerprint = "aa";
    // Runs after the common start so that a case can replace parts of it, as "re-add" does with
    // p1's entry, and before the save so that the result counts as the previous state.
    tc.start(start);
    StoreWith s(start);
    // Opening the store must not count as a list change, or the expected numbers below would be
    // off by one.
    ASSERT_EQ(s->Get().WindowsListVersion, 10u);

    Config next = s.Update(tc.edit);
    EXPECT_EQ(next.WindowsListVersion, tc.version);
    EXPECT_EQ(next.WindowsConfirm, tc.confirm);
    for (const auto& [peer, stamp] : tc.stamps) {
      // Stops the test before at(), which would throw for a missing peer.
      ASSERT_TRUE(next.WindowsPeers.contains(peer)) << peer;
      EXPECT_EQ(next.WindowsPeers.at(peer).Version, stamp.version) << peer;
      EXPECT_EQ(next.WindowsPeers.at(peer).LastRemoval, stamp.last_removal) << peer;
    }
    // Saved as it is held, and a later save with no change leaves it alone.
    auto on_disk = unmarshalConfigWithDefaults(ReadText(s.path()));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->config.WindowsPeers, next.WindowsPeers);
    // The device name is neither list state nor part of the group key, so the group stays the same
    // and no peer is stamped again.
    Config again = s.Update([](Config& c) { c.DeviceName = "renamed"; });
    EXPECT_EQ(again.WindowsListVersion, next.WindowsListVersion);
    EXPECT_EQ(again.WindowsPeers, next.WindowsPeers);
  }
}

TEST(PullBinding, KnownValue) {
  Config c = Base();
  c.Token = "tok";
  c.ReceiptEpoch = 3;
  // Sets the last part of the hashed text; without an entry it would be 0.
  c.WindowsPeers["android-1"].Version = 7;
  // sha256 of "win-0a1b2c3d"/"tok"/3/"android-1"/7 with the quotes.
  EXPECT_EQ(pullBinding(c, "android-1"),
            "3212a113137c187f439ac681a2a50fd0642357748ab4c7384f12c395014d2ba6");
  // Escaping keeps ids with separators or quotes apart.
  EXPECT_NE(pullBinding(c, "a\"/\"b"), pullBinding(c, "a/b"));
}

TEST(SetPullSource, Table) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* peer;
    const char* fingerprint;
    // An empty string differs from nullptr: the source is set, but no fingerprint is known for it.
    const char* stored;  // nullptr: no pull source
  };
  // Mixed letter case makes it visible whether the route's spelling or the given one was stored.
  auto pin = [](Config& c) { c.Routes["p"].Fingerprint = "AB:cd:EF"; };
  const Case cases[] = {
      {"route's fingerprint in another case", pin, "p", "ab:CD:ef", "AB:cd:EF"},
      {"no fingerprint given", pin, "p", "", "AB:cd:EF"},
      {"another fingerprint", pin, "p", "ab:cd:00", nullptr},
      {"nothing pinned: the given one", [](Config&) {}, "p", "12:34", "12:34"},
      {"nothing pinned, nothing given", [](Config&) {}, "p", "", ""},
      {"hidden", [](Config& c) { c.HiddenDeviceIDs = {"p"}; }, "p", "", nullptr},
      {"removed", [](Config& c) { c.WindowsPeers["p"].Removed = true; }, "p", "", nullptr},
      {"self", [](Config&) {}, "win-0a1b2c3d", "", nullptr},
      {"empty: clears", [](Config&) {}, "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Base();
    c.edit(cfg);
    // Whatever was there before goes first.
    cfg.DefaultPullID = "old";
    cfg.PullBinding = "old-binding";
    cfg.PullFingerprint = "old-fp";
    SetPullSource(cfg, c.peer, c.fingerprint);
    // The old values must be gone in both branches; a refused peer does not bring back the earlier
    // source.
    if (c.stored == nullptr) {
      EXPECT_EQ(cfg.DefaultPullID, "");
      EXPECT_EQ(cfg.PullBinding, "");
      EXPECT_EQ(cfg.PullFingerprint, "");
    } else {
      EXPECT_EQ(cfg.DefaultPullID, c.peer);
      // Can be recomputed here because nothing that enters the binding has changed since
      // SetPullSource ran.
      EXPECT_EQ(cfg.PullBinding, pullBinding(cfg, c.peer));
      EXPECT_EQ(cfg.PullFingerprint, c.stored);
    }
  }
}

TEST(ValidatePullSource, DroppedWhenItsBindingBreaks) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    bool kept;
  };
  // Most dropped cases break the binding: hiding, removing, unmarking or re-pinning p stamps it
  // with a new version, and the token and device id are hashed directly. "fingerprint swapped" is
  // different, as the binding still holds and "00" fails against the route's "ab".
  const Case cases[] = {
      {"unrelated save", [](Config& c) { c.Theme = "dark"; }, true},
      {"another peer hidden", [](Config& c) { c.HiddenDeviceIDs = {"q"}; }, true},
      {"its alias changes", [](Config& c) { c.Aliases["p"] = "Mine"; }, true},
      {"hidden", [](Config& c) { c.HiddenDeviceIDs = {"p"}; }, false},
      {"removed", [](Config& c) { RemoveWindowsPeer(c, "p"); }, false},
      {"no longer marked added", [](Config& c) { c.WindowsPeers["p"].Added = false; }, false},
      {"pinned fingerprint changed", [](Config& c) { c.Routes["p"].Fingerprint = "99"; }, false},
      {"token changed", [](Config& c) { c.Token = kTokenTwo; }, false},
      {"device id changed", [](Config& c) { c.DeviceID = "win-99999999"; }, false},
      {"binding tampered", [](Config& c) { c.PullBinding[0] ^= 1; }, false},
      {"fingerprint swapped", [](Config& c) { c.PullFingerprint = "00"; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config start = Base();
    start.WindowsPeers["p"] = PeerState{2, 0, false, true, "Phone", "android"};
    start.Routes["p"].Fingerprint = "ab";
    StoreWith s(start);
    // Given "AB" against the pinned "ab", the choice is accepted and the route's spelling is
    // stored.
    Config chosen = s.Update([](Config& c) { SetPullSource(c, "p", "AB"); });
    ASSERT_EQ(chosen.DefaultPullID, "p");
    ASSERT_EQ(chosen.PullFingerprint, "ab");

    Config next = s.Update(tc.edit);
    EXPECT_EQ(next.DefaultPullID, tc.kept ? "p" : "");
    // The three fields must come and go together, so a dropped source leaves no binding or
    // fingerprint behind.
    EXPECT_EQ(next.PullBinding.empty(), !tc.kept);
    EXPECT_EQ(next.PullFingerprint, tc.kept ? "ab" : "");
  }
}

TEST(PeerListFile, LoadsBindsAndSurvivesARoundTrip) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  Config older = Base();
  // Normalised first, so the keys added below are what differs from an ordinary saved config.
  ASSERT_TRUE(older.Normalize().has_value());
  OrderedJson j = ToJson(older);
  // p1 has no removal and p2 was removed at version 3, which is also the list version set below.
  // Keys left out here must load as zero, false or empty.
  j["windows_peers"] = {{"p1", {{"version", 2}, {"added", true}, {"name", "Phone"}}},
                        {"p2", {{"version", 3}, {"last_removal", 3}, {"removed", true}}}};
  j["windows_list_version"] = 3;
  j["device_aliases"] = {{"p1", "Mine"}};
  j["routes"] = {{"p1", {{"rev", 0}, {"mask", 1}, {"fingerprint", "ab"}}}};
  // Confirms that the file is unbound, so the group key found after loading must come from opening
  // the store.
  ASSERT_FALSE(j.contains("windows_group"));
  WriteText(path, WriteJson(j, {.indent = true, .final_newline = true}));

  auto first = OpenStore(path, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const Config loaded = first->store->Get();
  EXPECT_EQ(loaded.WindowsGroup, WindowsGroupKey(loaded));
  EXPECT_TRUE(WindowsListed(loaded, "p1"));
  EXPECT_FALSE(WindowsListed(loaded, "p2"));
  // A removed peer keeps its entry, and with it the version, after loading.
  EXPECT_EQ(WindowsPeerVersion(loaded, "p2"), 3u);
  EXPECT_TRUE(WindowsRemoved(loaded, "p2"));

  const std::string written = ReadText(path);
  // Opening has already written the bound config back, byte for byte as EncodeConfig renders it.
  EXPECT_EQ(written, EncodeConfig(loaded));
  auto again = unmarshalConfigWithDefaults(written);
  ASSERT_TRUE(again.has_value());
  // Loading the rewritten text needs no further change, so a file is adjusted once and not on each
  // start.
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(again->config == loaded);
}

}  // namespace
}  // namespace murvane::config
