// The drop zone's tiles: building from a device list (order, numbers,
// reachability, the four kept), alias subtitles, marking against a newer
// list, and the line under a tile's name.
#include "shell/drop_slots.h"

#include <gtest/gtest.h>

namespace murvane::shell {
namespace {

// The defaults describe a reachable device: online, with the relay allowed. LANFound is not set
// here, so LAN cases turn it on themselves.
app::TargetOption target(const std::string& id, int number, bool online = true, int allowed = 4,
                         uint64_t version = 1) {
  app::TargetOption t;
  t.DeviceID = id;
  t.Name = "name-" + id;
  t.Number = number;
  t.Online = online;
  t.Allowed = allowed;
  t.PeerVersion = version;
  return t;
}

config::PeerState peer(uint64_t version, std::string name) {
  config::PeerState p;
  p.Version = version;
  p.Name = std::move(name);
  return p;
}

// Joins id and number, so that one comparison checks the order, the selection and the numbering.
std::vector<std::string> ids(const std::vector<dropSlot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s.deviceID + "#" + std::to_string(s.number));
  return out;
}

TEST(DropSlots, BuildingOrdersNumbersAndLeavesOutTheUnreachable) {
  struct tcase {
    const char* name;
    app::MenuState state;
    std::vector<std::string> want;
  };
  auto five = [](const std::string& def) {
    app::MenuState st;
    st.DefaultID = def;
    // The list order is shuffled on purpose for the check: a result in number order can only come
    // from the sort.
    for (int n : {5, 2, 4, 1, 3}) st.Targets.push_back(target("d" + std::to_string(n), n));
    return st;
  };
  app::MenuState zeroNumber;
  // The third target has number 0 and takes 3 from its place, which then sorts it ahead of 7 and
  // 8.
  zeroNumber.Targets = {target("a", 7), target("b", 8), target("c", 0)};
  app::MenuState channels;
  // The first is online but allowed only the LAN, the second is on the LAN but allowed only the
  // relay, and both drop out. The two blank ids would pass dropOnline and are refused for the id
  // alone.
  channels.Targets = {target("relayOnlyLAN", 1, true, 1),
                      target("lanRelay", 2, false, 4),
                      target("lanOk", 3, false, 1),
                      target("tunnel", 4, true, 2),
                      target("  ", 5),
                      target("", 6)};
  channels.Targets[1].LANFound = true;
  channels.Targets[2].LANFound = true;
  std::vector<tcase> cases = {
      {"five reachable, no default: the four lowest", five(""), {"d1#1", "d2#2", "d3#3", "d4#4"}},
      {"a default and four: the default, then three", five("d5"), {"d5#5", "d1#1", "d2#2", "d3#3"}},
      {"Number 0 in third place takes 3", zeroNumber, {"c#3", "a#7", "b#8"}},
      {"LAN-only on the relay and relay-only on the LAN are left out",
       channels,
       {"lanOk#3", "tunnel#4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(dropSlots(c.state)), c.want) << c.name;
  }
  auto built = dropSlots(five("d5"));
  EXPECT_TRUE(built[0].primary);
  EXPECT_FALSE(built[1].primary);
  EXPECT_EQ(built[0].version, 1u);
  EXPECT_EQ(built[0].name, "name-d5");
}

TEST(DropSlots, AliasSubtitleNeedsTheSameGroupAndPeerVersion) {
  app::MenuState st;
  st.GroupGeneration = 3;
  // Each target has peer version 5, so only the record of p2, with version 4, fails the version
  // check.
  st.Targets = {target("p1", 1, true, 4, 5), target("p2", 2, true, 4, 5),
                target("p3", 3, true, 4, 5), target("p4", 4, true, 4, 5)};
  for (auto& t : st.Targets) t.Name = "Alias " + t.DeviceID;
  config::Config cfg;
  cfg.GroupGeneration = 3;
  cfg.Aliases = {{"p1", "Alias p1"}, {"p2", "Alias p2"}, {"p3", "Alias p3"}, {"p4", "Alias p4"}};
  // The mixed blanks check that the subtitle is tidied by joinWords before it is shown.
  cfg.WindowsPeers["p1"] = peer(5, "  Pixel \t 8  ");
  cfg.WindowsPeers["p2"] = peer(4, "Lagging");   // version lags
  cfg.WindowsPeers["p3"] = peer(5, "Alias p3");  // same as the name
  // The peer name of p3 repeats the tile's name, so the route name is tried next. p4 has no route
  // to fall back on and stays without a subtitle.
  cfg.Routes["p3"].Name = "Route name";
  cfg.WindowsPeers["p4"] = peer(5, "p4");  // same as the id
  auto slots = panelSlots(st, cfg);
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0].subtitle, "Pixel 8");
  EXPECT_EQ(slots[1].subtitle, "");
  EXPECT_EQ(slots[2].subtitle, "Route name");
  EXPECT_EQ(slots[3].subtitle, "");
  cfg.GroupGeneration = 4;  // another group: no subtitles at all
  EXPECT_EQ(panelSlots(st, cfg)[0].subtitle, "");
  EXPECT_EQ(panelSlots(st, std::nullopt)[0].subtitle, "");
}

// One list goes through several newer states in turn, so each step relies on the marks the earlier
// ones left.
TEST(DropSlots, RefreshMarksOfflineBothWaysAndDisablesForGood) {
  app::MenuState st;
  st.GroupGeneration = 1;
  st.Targets = {target("a", 1), target("b", 2), target("c", 3)};
  auto slots = dropSlots(st);
  bool stale = false;

  app::MenuState later = st;
  later.Targets[0].Online = false;                 // a goes offline
  // The erase moves c up in the state, yet slots[2] is still c: tiles are matched by id and
  // version, not by position.
  later.Targets.erase(later.Targets.begin() + 1);  // b leaves
  EXPECT_TRUE(refreshSlots(slots, 1, stale, later));
  EXPECT_TRUE(slots[0].offline);
  EXPECT_TRUE(slots[1].disabled);
  EXPECT_FALSE(slots[2].offline || slots[2].disabled);
  // A second pass over the same state must report no change, although b is still missing from it.
  EXPECT_FALSE(refreshSlots(slots, 1, stale, later)) << "nothing new";

  EXPECT_TRUE(refreshSlots(slots, 1, stale, st));  // a back online, b back
  EXPECT_FALSE(slots[0].offline);
  EXPECT_TRUE(slots[1].disabled) << "a device that left stays disabled";

  app::MenuState bumped = st;
  // By now b is disabled, so this step strikes the remaining two, each for a different reason: c
  // by its version, a by its channels.
  bumped.Targets[2].PeerVersion = 2;  // another peer version is another device
  bumped.Targets[0].Allowed = 0;      // every channel lost
  EXPECT_TRUE(refreshSlots(slots, 1, stale, bumped));
  EXPECT_TRUE(slots[0].disabled && slots[2].disabled);

  // A new list is needed because all the old tiles are disabled by now.
  auto fresh = dropSlots(st);
  app::MenuState regroup = st;
  // The targets themselves are unchanged, so the new group alone must turn stale on and disable
  // each tile.
  regroup.GroupGeneration = 2;
  EXPECT_TRUE(refreshSlots(fresh, 1, stale, regroup));
  EXPECT_TRUE(stale);
  for (const auto& s : fresh) EXPECT_TRUE(s.disabled) << s.deviceID;
}

// The cases walk down the order in secondary(): disabled, offline, subtitle, platform label, end
// of the id, and last the text for an empty id.
TEST(DropSlots, SecondaryLine) {
  struct tcase {
    dropSlot slot;
    std::string want;
  };
  auto slot = [](std::string id, std::string platform = "", std::string subtitle = "") {
    dropSlot s;
    s.deviceID = std::move(id);
    s.platform = std::move(platform);
    s.subtitle = std::move(subtitle);
    return s;
  };
  dropSlot disabled = slot("abcdefgh", "android", "Sub");
  disabled.disabled = true;
  // Both flags are set to show that disabled is tested first.
  disabled.offline = true;
  dropSlot offline = slot("abcdefgh", "android", "Sub");
  offline.offline = true;
  // Seven runes lose one and show six; six would fit whole, so the first is dropped and five
  // remain. The Chinese id has seven runes of three bytes each, which shows that runes are counted
  // and not bytes.
  std::vector<tcase> cases = {
      {disabled, "已失效"},
      {offline, "已离线"},
      {slot("abcdefgh", "android", "Sub"), "Sub"},
      {slot("abcdefgh", "ANDROID"), "Android"},
      {slot("abcdefgh", "toaster"), "…cdefgh"},
      {slot("abcdefg"), "…bcdefg"},
      {slot("abcdef"), "…bcdef"},
      {slot("a"), "…"},
      {slot("设备甲乙丙丁戊"), "…备甲乙丙丁戊"},
      {slot(""), "自动选择"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.slot.secondary(), c.want) << c.slot.deviceID << " " << c.slot.platform;
  }
}

}  // namespace
}  // namespace murvane::shell
