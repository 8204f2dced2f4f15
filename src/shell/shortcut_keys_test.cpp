// shortcutKeys over the real grab table and a scripted X server: parsing,
// the stages of a change (ids, reuse, modes, rollback, orphans), start-up
// with bad and repeated keys, and the dispatch of key events in both modes.
#include "shell/shortcut_keys.h"

#include <gtest/gtest.h>

#include "shell/shortcut_grabs.h"

namespace murvane::shell {
namespace {

using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;

// Runs shortcutKeys and keyGrabTable together, with just the X server and the window answers
// scripted. Most tests go through rig::change, which takes the steps in the order the class needs
// them, and then look at the outcome from up to three sides: the state in sk.st, the grabs the
// server still holds, and the actions in fired. Hook grabs do not follow the front window by
// themselves; activate or follow has to be called.
constexpr uint32_t kCtrlAlt = kModCtrl | kModAlt;
// Virtual keys of letters equal their capital ASCII codes. The scripted keyboard's keycodes are 8
// higher, so the keycode of C is 0x4B, the same number as kK: a keycode given where a virtual key
// is due would silently mean another key.
constexpr uint32_t kK = 0x4B, kC = 0x43, kV = 0x56;
// Nonzero, since hookWants takes window 0 as no window at all.
constexpr uint64_t kShellWin = 10, kPlainWin = 20, kDesktopWin = 30;

struct rig {
  platform::ScriptedGlobalKeys keys;
  // The callback uses sk, which is declared later; that works because it runs on a release, never
  // during construction.
  keyGrabTable grabs{keys, [this](uint32_t k) { sk.forgetKeycode(k); }};
  shortcutKeys sk;
  std::vector<std::pair<int, uint64_t>> fired;
  std::set<uint64_t> failUnregister;
  int stops = 0;

  rig() {
    sk.ops = grabs.ops();
    // The table's own operation is saved before the member is replaced; the wrapper would
    // otherwise end up calling itself.
    auto unreg = sk.ops.unregisterKey;
    sk.ops.unregisterKey = [this, unreg](uint64_t id) -> Status {
      if (failUnregister.count(id) != 0) return Fail("denied");
      return unreg(id);
    };
    sk.stopSelection = [this] { ++stops; };
    sk.dispatch.keycodeFor = [this](uint32_t vk) { return keys.keycodeForVK(vk); };
    sk.dispatch.superDown = [this] { return keys.superDown(); };
    sk.dispatch.foreground = [this] { return keys.activeWindow(); };
    sk.dispatch.isShell = [](uint64_t w) { return w == kShellWin; };
    sk.dispatch.isDesktopWindow = [](uint64_t w) { return w == kDesktopWin; };
    sk.dispatch.fire = [this](int action, uint64_t w, uint32_t) { fired.emplace_back(action, w); };
    (void)keys.start([this](const platform::KeyEvent& e) { sk.onKey(e); }, [] {});
  }

  // One whole change: orphans, prepare, detach, commit or rollback.
  Status change(const config::Config& cfg) {
    auto bindings = parseShortcuts(cfg);
    if (!bindings) return Fail(bindings.error());
    // Comes before prepare, so while an orphan cannot be released a change takes no new ids and
    // leaves the present set alone.
    if (Status o = sk.recoverOrphans(); !o) return o;
    auto stage = sk.prepare(*bindings, !cfg.HotkeysGlobal);
    if (!stage) return Fail(stage.error());
    if (Status d = sk.detach(*stage); !d) {
      (void)sk.rollback(*stage);
      return d;
    }
    sk.commit(*stage);
    // commit replaced the active set, so the hook's grabs are matched to it again even though the
    // front window is the same.
    follow();
    return Ok();
  }
  void follow() { grabs.follow(sk.hookWants(keys.activeWindow())); }
  void activate(uint64_t w) {
    keys.active = w;
    follow();
  }
  // The map is ordered by id, so the result can be compared with an ascending list.
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const auto& [id, _] : sk.st.ids) out.push_back(id);
    return out;
  }
};

config::Config keysCfg(std::string files, std::string clip, std::string pull, bool global) {
  config::Config c;
  c.FilesKey = std::move(files);
  c.ClipboardKey = std::move(clip);
  c.PullKey = std::move(pull);
  c.HotkeysGlobal = global;
  return c;
}

TEST(ShortcutParse, TextsBecomeBindingsOrTheFirstFaultIsNamed) {
  struct tc {
    std::string files, clip, pull;
    size_t bindings;
    std::string error;  // prefix of the error, empty: success
  } cases[] = {
      {"", "", "", 0, ""},
      {"Ctrl+Alt+K", "", "Ctrl+Alt+C", 2, ""},
      {"Ctrl+Alt+K", "ctrl+alt+k", "", 0, "快捷键 \"ctrl+alt+k\" 重复"},
      {" ", "", "", 0, "快捷键 \" \": "},
      {"", "Ctrl+C", "", 0, "快捷键 \"Ctrl+C\": "},
  };
  for (const auto& c : cases) {
    auto got = parseShortcuts(keysCfg(c.files, c.clip, c.pull, true));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.files << "|" << c.clip;
      EXPECT_EQ(got->size(), c.bindings);
    } else {
      ASSERT_FALSE(got) << c.files << "|" << c.clip;
      // rfind from position 0 can match at the very start alone, which makes this a prefix test.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0U) << got.error().message();
    }
  }
  auto two = parseShortcuts(keysCfg("Ctrl+Alt+K", "", "Ctrl+Shift+V", true));
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0], (shortcutBinding{kCtrlAlt, kK, 0}));
  // The pull key is second in the list but keeps action 2, since the empty clipboard text gives up
  // its place and not its number.
  EXPECT_EQ((*two)[1], (shortcutBinding{kModCtrl | kModShift, kV, 2}));
}

TEST(ShortcutStages, EmptyRegistersNothingAndHooksNothing) {
  for (bool global : {true, false}) {
    rig r;
    ASSERT_TRUE(r.change(keysCfg("", "", "", global)));
    EXPECT_TRUE(r.sk.st.active.empty());
    EXPECT_TRUE(r.sk.st.ids.empty());
    EXPECT_EQ(r.sk.st.hook, 0U);
    EXPECT_TRUE(r.keys.held.empty());
  }
}

TEST(ShortcutStages, UnchangedKeysKeepTheirIdsAndNewOnesCountOnFrom100) {
  rig r;
  ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+K", "", "", true)));
  EXPECT_EQ(r.ids(), (std::vector<uint64_t>{100}));
  EXPECT_TRUE(r.keys.holds(kK, kCtrlAlt));
  // K moves to the clipboard action and keeps its id; C is new.
  ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+C", "Ctrl+Alt+K", "", true)));
  // C is the file key and comes first in the set, yet gets 101, because K is recognised by its
  // combination and stays at 100.
  EXPECT_EQ(r.ids(), (std::vector<uint64_t>{100, 101}));
  EXPECT_EQ(r.sk.st.ids[100].action, 1);
  // C dropped: its grab goes, the next new key gets 102, never 101 again.
  ASSERT_TRUE(r.change(keysCfg("", "Ctrl+Alt+K", "Ctrl+Alt+V", true)));
  EXPECT_EQ(r.ids(), (std::vector<uint64_t>{100, 102}));
  EXPECT_FALSE(r.keys.holds(kC, kCtrlAlt));
  EXPECT_TRUE(r.keys.holds(kV, kCtrlAlt));
  EXPECT_EQ(r.stops, 3);  // every commit stops a pending selection
}

TEST(ShortcutStages, GlobalToLocalReleasesAndHooksBackUnhooksRollbackRehooks) {
  rig r;
  ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+K", "Ctrl+Alt+C", "", true)));
  ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+K", "Ctrl+Alt+C", "", false)));
  EXPECT_TRUE(r.sk.st.ids.empty());
  EXPECT_NE(r.sk.st.hook, 0U);
  EXPECT_TRUE(r.keys.held.empty());  // no shell window in front
  r.activate(kShellWin);
  EXPECT_TRUE(r.keys.holds(kK, kCtrlAlt));
  EXPECT_TRUE(r.keys.holds(kC, kCtrlAlt));
  r.activate(kDesktopWin);  // the desktop window: only the clipboard key
  EXPECT_FALSE(r.keys.holds(kK, kCtrlAlt));
  EXPECT_TRUE(r.keys.holds(kC, kCtrlAlt));
  r.activate(kPlainWin);
  EXPECT_TRUE(r.keys.held.empty());

  // Back to global: the detach removes the hook.
  r.activate(kShellWin);
  ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+K", "", "", true)));
  EXPECT_EQ(r.sk.st.hook, 0U);
  // 100 and 101 went to the first global set and the local stage took no ids, so K comes back as
  // 102 although nothing was registered in between.
  EXPECT_EQ(r.ids(), (std::vector<uint64_t>{102}));
  EXPECT_TRUE(r.keys.holds(kK, kCtrlAlt));
  EXPECT_FALSE(r.keys.holds(kC, kCtrlAlt));

  // A rollback of a stage that removed the hook installs a new one.
  ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+K", "", "", false)));
  const uint64_t firstHook = r.sk.st.hook;
  // Registers V as 103 while the local hook is still in, so the rollback has two things to undo:
  // the new id and the removed hook.
  auto stage = r.sk.prepare({{kCtrlAlt, kV, 0}}, false);
  ASSERT_TRUE(stage);
  stage->local = false;  // detach as a global stage would
  ASSERT_TRUE(r.sk.detach(*stage));
  EXPECT_EQ(r.sk.st.hook, 0U);
  ASSERT_TRUE(r.sk.rollback(*stage));
  EXPECT_NE(r.sk.st.hook, 0U);
  // Handles count up like ids: the second local change got 2 and the reinstalled hook gets 3, so a
  // handle saved earlier is stale.
  EXPECT_NE(r.sk.st.hook, firstHook);
}

TEST(ShortcutStages, AGrabHeldByAnotherProgramLeavesNothingRegistered) {
  rig r;
  // The refusal list is keyed by keycode, hence the + 8. K comes before C and is already
  // registered when C is refused, so the empty held list below shows that discard took it back.
  r.keys.refused.insert({kC + 8, kCtrlAlt});
  Status st = r.change(keysCfg("Ctrl+Alt+K", "Ctrl+Alt+C", "", true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "快捷键已被占用或无法注册: BadAccess (attempt to access private resource denied)");
  EXPECT_TRUE(r.keys.held.empty());
  EXPECT_TRUE(r.sk.st.ids.empty());
  // Local mode tests the combination too, instead of a key that never fires.
  Status local = r.change(keysCfg("", "Ctrl+Alt+C", "", false));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message().rfind("快捷键已被占用或无法注册: BadAccess", 0), 0U);
  // The trial grab comes before the hook is installed, so its refusal leaves no hook behind.
  EXPECT_EQ(r.sk.st.hook, 0U);
  // A key this keyboard does not have.
  r.keys.noKey.insert(kV);
  Status missing = r.change(keysCfg("Ctrl+Alt+V", "", "", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "快捷键已被占用或无法注册: no key for virtual key 0x56");
}

TEST(ShortcutStages, AnUnreleasableIdBlocksEveryChangeUntilItHeals) {
  rig r;
  r.keys.refused.insert({kC + 8, kCtrlAlt});
  // 100 is the id K is about to get. C is refused next, discard fails to release 100, and the id
  // becomes an orphan whose grab still stands.
  r.failUnregister.insert(100);
  Status st = r.change(keysCfg("Ctrl+Alt+K", "Ctrl+Alt+C", "", true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "注册失败: BadAccess (attempt to access private resource denied)；清理失败: "
            "注销新快捷键 100: denied");
  EXPECT_EQ(r.sk.st.orphans.count(100), 1U);
  // Twice, to show that a failed retry keeps the orphan and so blocks the following change as
  // well.
  for (int i = 0; i < 2; ++i) {
    Status blocked = r.change(keysCfg("Ctrl+Alt+V", "", "", true));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "注销残留快捷键 100: denied");
  }
  r.failUnregister.clear();
  ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+V", "", "", true)));
  EXPECT_TRUE(r.sk.st.orphans.empty());
  EXPECT_TRUE(r.keys.holds(kV, kCtrlAlt));
  // K's grab belonged to the orphan and went when recoverOrphans finally released 100.
  EXPECT_FALSE(r.keys.holds(kK, kCtrlAlt));
}

TEST(ShortcutStages, StartUpKeepsTheValidKeysAndReportsTheOthers) {
  rig r;
  // The clipboard text is bad and the pull text repeats the file key, so two of the three are
  // reported and K alone is registered.
  Status st = r.sk.initialize(keysCfg("Ctrl+Alt+K", "Ctrl+C", "Ctrl+Alt+K", true));
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "快捷键 \"Ctrl+C\": 不能占用常用编辑快捷键；快捷键 \"Ctrl+Alt+K\" 重复；请在设置中修改");
  EXPECT_EQ(r.ids(), (std::vector<uint64_t>{100}));
  EXPECT_TRUE(r.keys.holds(kK, kCtrlAlt));
  r.keys.key(true, kK, kCtrlAlt);
  EXPECT_EQ(r.fired.size(), 0U);  // the file key needs a shell window
  // Set directly, without follow: grabs of global ids do not depend on the front window.
  r.keys.active = kShellWin;
  // The release is needed although nothing fired: the first press put the keycode into globalDown,
  // and another press without a release would count as a repeat.
  r.keys.key(false, kK, kCtrlAlt);
  r.keys.key(true, kK, kCtrlAlt);
  ASSERT_EQ(r.fired.size(), 1U);
  EXPECT_EQ(r.fired[0].first, 0);

  rig taken;
  taken.keys.refused.insert({kK + 8, kCtrlAlt});
  Status refused = taken.sk.initialize(keysCfg("Ctrl+Alt+K", "", "Ctrl+Alt+V", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "快捷键已被占用或无法注册: BadAccess (attempt to access private resource "
            "denied)；请在设置中修改");
  // K is refused first, so V was not even tried: a refusal by the server stops the whole set,
  // unlike a bad text.
  EXPECT_TRUE(taken.keys.held.empty());
}

TEST(ShortcutStages, TheHookAndAGlobalIdNeverReleaseEachOthersGrab) {
  rig r;
  ASSERT_TRUE(r.change(keysCfg("", "Ctrl+Alt+C", "", false)));
  r.activate(kShellWin);
  ASSERT_EQ(r.grabs.holders(kC + 8, kCtrlAlt), 1);
  // A hot-key id of the same combination (a global stage being
  // prepared) is a second holder.
  ASSERT_TRUE(r.sk.ops.registerKey(500, {kCtrlAlt, kC, 1}));
  EXPECT_EQ(r.grabs.holders(kC + 8, kCtrlAlt), 2);
  r.activate(kPlainWin);  // the hook lets go; the id still holds
  EXPECT_TRUE(r.keys.holds(kC, kCtrlAlt));
  // The count goes from 1 to 0 here, and it is this step that ungrabs on the server.
  ASSERT_TRUE(r.sk.ops.unregisterKey(500));
  EXPECT_FALSE(r.keys.holds(kC, kCtrlAlt));
}

struct keyStep {
  bool press;
  uint32_t vk;
  uint32_t mods;
};

TEST(ShortcutDispatch, KeysFireOnlyWhereTheirModeAndWindowAllow) {
  struct tc {
    const char* name;
    bool global;
    uint64_t front;
    bool super;
    std::vector<keyStep> steps;
    std::vector<int> fired;  // actions in order
  } cases[] = {
      {"global held: one fire",
       true,
       kPlainWin,
       false,
       {{true, kC, kCtrlAlt}, {true, kC, kCtrlAlt}, {true, kC, kCtrlAlt}, {false, kC, kCtrlAlt}},
       {1}},
      {"global press, release, press: two",
       true,
       kPlainWin,
       false,
       {{true, kC, kCtrlAlt}, {false, kC, kCtrlAlt}, {true, kC, kCtrlAlt}},
       {1, 1}},
      {"global file key in a plain window: nothing; clipboard and pull fire",
       true,
       kPlainWin,
       false,
       {{true, kK, kCtrlAlt}, {false, kK, kCtrlAlt}, {true, kC, kCtrlAlt}, {true, kV, kCtrlAlt}},
       {1, 2}},
      {"global file key in a shell window", true, kShellWin, false, {{true, kK, kCtrlAlt}}, {0}},
      {"local held in a shell window: one fire",
       false,
       kShellWin,
       false,
       {{true, kK, kCtrlAlt}, {true, kK, kCtrlAlt}, {false, kK, kCtrlAlt}},
       {0}},
      {"local fewer modifiers: no", false, kShellWin, false, {{true, kC, kModCtrl}}, {}},
      {"local more modifiers: no", false, kShellWin, false, {{true, kC, kCtrlAlt | kModShift}}, {}},
      {"local with Super down: no", false, kShellWin, true, {{true, kC, kCtrlAlt}}, {}},
      {"local plain window: no", false, kPlainWin, false, {{true, kC, kCtrlAlt}}, {}},
      {"local desktop window: clipboard keys only",
       false,
       kDesktopWin,
       false,
       {{true, kK, kCtrlAlt}, {true, kC, kCtrlAlt}, {true, kV, kCtrlAlt}},
       {1, 2}},
  };
  for (const auto& c : cases) {
    rig r;
    // All three keys are set in each row, so an empty expectation shows that a key was held back,
    // not that it was missing.
    ASSERT_TRUE(r.change(keysCfg("Ctrl+Alt+K", "Ctrl+Alt+C", "Ctrl+Alt+V", c.global)));
    // The window is chosen before the first key, so in local mode the hook holds the combinations
    // that belong to it.
    r.activate(c.front);
    r.keys.super = c.super;
    for (const auto& s : c.steps) r.keys.key(s.press, s.vk, s.mods);
    std::vector<int> got;
    // The steps of a row may leave keys down: presses are tracked per keycode, so C still held
    // does not stop V from firing.
    for (const auto& [a, w] : r.fired) got.push_back(a);
    EXPECT_EQ(got, c.fired) << c.name;
  }
}

TEST(ShortcutDispatch, ALocalKeyThatFiredIsSwallowedToItsReleaseAndCaptureFiresNothing) {
  rig r;
  ASSERT_TRUE(r.change(keysCfg("", "Ctrl+Shift+K", "", false)));
  r.activate(kShellWin);
  const uint32_t mods = kModCtrl | kModShift;
  // Right Ctrl gives the same state bit as the left one.
  EXPECT_TRUE(r.sk.keyboardHookProc({true, kK + 8, mods, 5}));
  EXPECT_TRUE(r.sk.keyboardHookProc({true, kK + 8, mods, 6}));   // repeat: swallowed
  EXPECT_TRUE(r.sk.keyboardHookProc({false, kK + 8, mods, 7}));  // release: swallowed
  // The first release removed the entry from consumed, so this one belongs to no fired press and
  // is passed on.
  EXPECT_FALSE(r.sk.keyboardHookProc({false, kK + 8, mods, 8}));
  EXPECT_EQ(r.fired.size(), 1U);
  // A released grab forgets a key that was down.
  EXPECT_TRUE(r.sk.keyboardHookProc({true, kK + 8, mods, 9}));
  r.activate(kPlainWin);
  // Leaving the shell window makes follow drop the grab, its last holder; release then calls
  // forgetKeycode, which clears both sets though no key release arrived.
  EXPECT_TRUE(r.sk.st.pressed.empty());
  EXPECT_TRUE(r.sk.st.consumed.empty());
  // Capture: nothing fires, in either mode.
  r.activate(kShellWin);
  r.sk.st.capture = true;
  r.keys.key(true, kK, mods);
  ASSERT_TRUE(r.change(keysCfg("", "Ctrl+Shift+K", "", true)));
  r.sk.st.capture = true;
  // The release and new press would count as a fresh press of the global key, so capture alone
  // holds it back.
  r.keys.key(false, kK, mods);
  r.keys.key(true, kK, mods);
  // The two are the presses at times 5 and 9, both before capture was set.
  EXPECT_EQ(r.fired.size(), 2U);
}

}  // namespace
}  // namespace murvane::shell
