// shortcutKeys: parsing, the stages of a change, start-up and clean-up, and
// the dispatch of key events (global hot keys and the local hook).
#include "shell/shortcut_keys.h"

#include <algorithm>

#include "config/hotkeys.h"
#include "core/quote.h"

namespace murvane::shell {

namespace {

// Parses the three shortcut texts, moves the registrations from one set to the next and decides
// which key events fire. A change acquires before it releases: prepare adds, detach drops what the
// stage does not keep, and commit swaps the stage into st; rollback undoes a detach that failed
// midway. What discard cannot release stays in st as an orphan for recoverOrphans to retry.
// Platform calls go through ops, and onKey picks global or hook dispatch by st.local.
constexpr const char* kJoin = "；";

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += kJoin;
    out += t;
  }
  return out;
}

Status collected(const std::vector<std::string>& texts) {
  if (texts.empty()) return Ok();
  return Fail(joined(texts));
}

// One text as a binding, "快捷键 %q: %w" on failure.
Result<shortcutBinding> parseOne(const std::string& text, int action) {
  auto spec = config::ParseShortcut(text);
  if (!spec) {
    return Fail(
        Error::WithCause("快捷键 " + Quote(text) + ": " + spec.error().message(), spec.error()));
  }
  // The modifiers become one mask, so Ctrl+Alt gives 2 | 1 = 3. The virtual key is kept as it is;
  // dispatch turns it into a keycode when an event comes.
  shortcutBinding b;
  if (spec->Ctrl) b.mods |= platform::kModCtrl;
  if (spec->Alt) b.mods |= platform::kModAlt;
  if (spec->Shift) b.mods |= platform::kModShift;
  b.vk = spec->VKCode;
  b.action = action;
  return b;
}

// The position in this list is the action number, on which both parsing loops rely.
std::vector<std::string> keyTexts(const config::Config& cfg) {
  return {cfg.FilesKey, cfg.ClipboardKey, cfg.PullKey};
}

}  // namespace

// An empty text is skipped without shifting the numbers: with only PullKey set, the result is one
// binding with action 2. Repeats are judged by sameKey, so the same combination for two actions is
// refused even when the spelling differs in case.
Result<std::vector<shortcutBinding>> parseShortcuts(const config::Config& cfg) {
  std::vector<shortcutBinding> out;
  const auto texts = keyTexts(cfg);
  for (int action = 0; action < 3; ++action) {
    const std::string& text = texts[static_cast<size_t>(action)];
    if (text.empty()) continue;
    auto b = parseOne(text, action);
    if (!b) return Fail(b.error());
    for (const auto& earlier : out) {
      if (earlier.sameKey(*b)) return Fail("快捷键 " + Quote(text) + " 重复");
    }
    out.push_back(*b);
  }
  return out;
}

// Ids start at 100 and only rise: nextID 0 gives 100, then 101. A number is used up even when its
// registration fails, so a new key cannot collide with an id that is still orphaned.
uint64_t shortcutKeys::newID() {
  uint64_t id = st.nextID + 1;
  if (id < 100) id = 100;
  st.nextID = id;
  return id;
}

Result<shortcutStage> shortcutKeys::prepare(const std::vector<shortcutBinding>& bindings,
                                            bool local) {
  shortcutStage stage;
  stage.bindings = bindings;
  stage.local = local;
  if (!local) {
    for (const auto& b : bindings) {
      bool reused = false;
      for (const auto& [id, held] : st.ids) {
        // The same combination keeps its id and takes the new action in the stage. st.ids is
        // untouched until commit, so the old action stays in force up to then.
        if (held.sameKey(b)) {
          stage.ids[id] = b;
          reused = true;
          break;
        }
      }
      if (reused) continue;
      const uint64_t id = newID();
      Status reg = ops.registerKey ? ops.registerKey(id, b) : Status(Fail("no register operation"));
      if (!reg) {
        Status d = discard(stage);
        if (!d) {
          return Fail(Error::WithCause(
              "注册失败: " + reg.error().message() + kJoin + "清理失败: " + d.error().message(),
              d.error()));
        }
        return Fail(
            Error::WithCause("快捷键已被占用或无法注册: " + reg.error().message(), reg.error()));
      }
      // Recorded after the registration succeeded, so discard does not try to unregister an id
      // that was refused.
      stage.added.push_back(id);
      stage.ids[id] = b;
    }
    return stage;
  }
  // Local: a combination nobody can grab is refused now, not left to
  // never fire.
  if (ops.testKey) {
    for (const auto& b : bindings) {
      if (Status t = ops.testKey(b); !t) {
        return Fail(
            Error::WithCause("快捷键已被占用或无法注册: " + t.error().message(), t.error()));
      }
    }
  }
  // A hook that is already in place is shared by the new stage, and newHook stays false so that
  // discard will not remove it. An empty set installs none.
  if (st.hook == 0 && !bindings.empty()) {
    Result<uint64_t> h =
        ops.installHook ? ops.installHook() : Result<uint64_t>(Fail("no hook operation"));
    if (!h) return Fail(Error::Wrap("安装键盘监听失败", h.error()));
    // The handle goes into st at once, not into the stage; newHook is what lets discard undo it.
    st.hook = *h;
    stage.newHook = true;
  }
  return stage;
}

Status shortcutKeys::discard(shortcutStage& stage) {
  std::vector<std::string> errs;
  for (uint64_t id : stage.added) {
    Status s = ops.unregisterKey ? ops.unregisterKey(id) : Status(Fail("no unregister operation"));
    if (!s) {
      // The loop carries on past a failure, and the id is remembered here because the stage that
      // knew it is about to be dropped.
      st.orphans[id] = true;
      errs.push_back("注销新快捷键 " + std::to_string(id) + ": " + s.error().message());
    }
  }
  if (stage.newHook && st.hook != 0) {
    Status s = ops.removeHook ? ops.removeHook(st.hook) : Status(Fail("no hook operation"));
    if (!s) {
      // st.hook keeps its handle on this path, since recoverOrphans needs it for the next attempt.
      st.orphanHook = true;
      errs.push_back("卸载新监听: " + s.error().message());
    } else {
      st.hook = 0;
    }
  }
  return collected(errs);
}

Status shortcutKeys::detach(shortcutStage& stage) {
  stage.removed.clear();
  // The ids are collected first because the loop below erases from st.ids, which would invalidate
  // an iterator running over it.
  std::vector<uint64_t> old;
  for (const auto& [id, b] : st.ids) {
    if (stage.ids.count(id) == 0) old.push_back(id);
  }
  for (uint64_t id : old) {
    Status s = ops.unregisterKey ? ops.unregisterKey(id) : Status(Fail("no unregister operation"));
    if (!s) {
      return Fail(Error::WithCause(
          "注销旧快捷键 " + std::to_string(id) + ": " + s.error().message(), s.error()));
    }
    // Noted one by one as they go, so after a failure halfway stage.removed holds just the ids
    // that rollback has to register again.
    stage.removed[id] = st.ids[id];
    st.ids.erase(id);
  }
  if (!stage.local && st.hook != 0) {
    Status s = ops.removeHook ? ops.removeHook(st.hook) : Status(Fail("no hook operation"));
    if (!s) return Fail(Error::Wrap("卸载键盘监听", s.error()));
    st.hook = 0;
    stage.removedHook = true;
  }
  return Ok();
}

Status shortcutKeys::rollback(shortcutStage& stage) {
  std::vector<std::string> errs;
  if (Status d = discard(stage); !d) errs.push_back(d.error().message());
  // The old keys return under their old ids. Ids the stage reused are not in this list, as they
  // were never released.
  for (const auto& [id, b] : stage.removed) {
    Status s = ops.registerKey ? ops.registerKey(id, b) : Status(Fail("no register operation"));
    if (!s) {
      errs.push_back("恢复旧快捷键 " + std::to_string(id) + ": " + s.error().message());
    } else {
      st.ids[id] = b;
    }
  }
  if (stage.removedHook) {
    Result<uint64_t> h =
        ops.installHook ? ops.installHook() : Result<uint64_t>(Fail("no hook operation"));
    if (!h) {
      errs.push_back("恢复旧监听: " + h.error().message());
    } else {
      st.hook = *h;
    }
  }
  return collected(errs);
}

// The hook is not assigned here, since prepare and detach have already brought st.hook up to date.
// The key sets are emptied so that a press seen under the old set is not taken for a repeat under
// the new one.
void shortcutKeys::commit(shortcutStage& stage) {
  if (stopSelection) stopSelection();
  st.active = stage.bindings;
  st.ids = stage.ids;
  st.local = stage.local;
  st.pressed.clear();
  st.consumed.clear();
  st.globalDown.clear();
}

Status shortcutKeys::recoverOrphans() {
  std::vector<std::string> errs;
  std::vector<uint64_t> ids;
  // Copied out first, because a successful release erases from st.orphans.
  for (const auto& [id, _] : st.orphans) ids.push_back(id);
  for (uint64_t id : ids) {
    Status s = ops.unregisterKey ? ops.unregisterKey(id) : Status(Fail("no unregister operation"));
    if (!s) {
      errs.push_back("注销残留快捷键 " + std::to_string(id) + ": " + s.error().message());
    } else {
      st.orphans.erase(id);
    }
  }
  if (st.orphanHook) {
    Status s = ops.removeHook ? ops.removeHook(st.hook) : Status(Fail("no hook operation"));
    if (!s) {
      errs.push_back("卸载残留监听: " + s.error().message());
    } else {
      st.orphanHook = false;
      st.hook = 0;
    }
  }
  return collected(errs);
}

// Unlike parseShortcuts it skips a bad text and goes on; of two equal combinations the earlier
// action keeps the key. There is no detach step, so it expects nothing to be registered yet: after
// an earlier set, run cleanup first.
Status shortcutKeys::initialize(const config::Config& cfg) {
  std::vector<std::string> errs;
  std::vector<shortcutBinding> valid;
  const auto texts = keyTexts(cfg);
  for (int action = 0; action < 3; ++action) {
    const std::string& text = texts[static_cast<size_t>(action)];
    if (text.empty()) continue;
    auto b = parseOne(text, action);
    if (!b) {
      errs.push_back(b.error().message());
      continue;
    }
    const bool repeated = std::any_of(valid.begin(), valid.end(),
                                      [&](const shortcutBinding& v) { return v.sameKey(*b); });
    if (repeated) {
      errs.push_back("快捷键 " + Quote(text) + " 重复");
      continue;
    }
    valid.push_back(*b);
  }
  auto stage = prepare(valid, !cfg.HotkeysGlobal);
  if (!stage) {
    // prepare is all or nothing, so one refused combination leaves none of the valid ones
    // registered.
    errs.push_back(stage.error().message());
  } else {
    commit(*stage);
  }
  if (!errs.empty()) return Fail(joined(errs) + kJoin + "请在设置中修改");
  return Ok();
}

// Results are dropped and the ids forgotten whether or not the release worked; nothing is left
// here for a retry.
void shortcutKeys::cleanup() {
  if (stopSelection) stopSelection();
  for (const auto& [id, _] : st.ids) {
    if (ops.unregisterKey) (void)ops.unregisterKey(id);
  }
  for (const auto& [id, _] : st.orphans) {
    if (ops.unregisterKey) (void)ops.unregisterKey(id);
  }
  st.ids.clear();
  st.orphans.clear();
  if (st.hook != 0) {
    if (ops.removeHook) (void)ops.removeHook(st.hook);
    st.hook = 0;
  }
}

// ---- dispatch ----

bool shortcutKeys::onKey(const platform::KeyEvent& ev) {
  if (st.capture) return false;
  if (st.local) return keyboardHookProc(ev);
  const uint32_t k = ev.keycode;
  if (!ev.press) {
    st.globalDown.erase(k);
    return false;
  }
  // A hot key fires once per press: repeats of a held key give nothing.
  if (!st.globalDown.insert(k).second) return false;
  // Modifiers must be equal, not merely included: Ctrl+Alt+Shift does not fire Ctrl+Alt. The
  // keycode is looked up per event, so it follows the current keyboard mapping that keycodeFor
  // gives.
  for (const auto& [id, b] : st.ids) {
    if (b.mods == ev.mods && dispatch.keycodeFor && dispatch.keycodeFor(b.vk) == k) {
      return handleRegisteredShortcut(id, ev.time);
    }
  }
  return false;
}

bool shortcutKeys::handleRegisteredShortcut(uint64_t id, uint32_t time) {
  if (st.capture) return false;
  auto it = st.ids.find(id);
  if (it == st.ids.end()) return false;
  const shortcutBinding b = it->second;
  const uint64_t fg = dispatch.foreground ? dispatch.foreground() : 0;
  // The file action needs a shell window in front; the two clipboard actions go ahead in any
  // window.
  if (b.action == 0 && !(dispatch.isShell && dispatch.isShell(fg))) return false;
  if (dispatch.fire) dispatch.fire(b.action, fg, time);
  return true;
}

bool shortcutKeys::keyboardHookProc(const platform::KeyEvent& ev) {
  if (!st.local || st.capture) return false;
  const uint32_t k = ev.keycode;
  if (!ev.press) {
    st.pressed.erase(k);
    // erase returns how many entries it removed, so the release is swallowed exactly when the
    // press had fired, and a second release passes through.
    return st.consumed.erase(k) != 0;
  }
  // A repeat gets the same answer as the first press, without firing again.
  if (st.pressed.count(k) != 0) return st.consumed.count(k) != 0;
  // Entered before any test, so a key that went down without a match cannot fire on a repeat once
  // modifiers or the front window change.
  st.pressed.insert(k);
  for (const auto& b : st.active) {
    if (b.mods != ev.mods || !dispatch.keycodeFor || dispatch.keycodeFor(b.vk) != k) continue;
    if (dispatch.superDown && dispatch.superDown()) continue;
    const uint64_t fg = dispatch.foreground ? dispatch.foreground() : 0;
    const bool shell = dispatch.isShell && dispatch.isShell(fg);
    const bool desktop =
        b.action != 0 && fg != 0 && dispatch.isDesktopWindow && dispatch.isDesktopWindow(fg);
    if (!shell && !desktop) continue;
    st.consumed.insert(k);
    if (dispatch.fire) dispatch.fire(b.action, fg, ev.time);
    return true;
  }
  return false;
}

// Without this, a keycode left in pressed or globalDown would make its next real press look like a
// repeat, and the shortcut would stay silent once.
void shortcutKeys::forgetKeycode(uint32_t keycode) {
  st.pressed.erase(keycode);
  st.consumed.erase(keycode);
  st.globalDown.erase(keycode);
}

std::vector<shortcutBinding> shortcutKeys::hookWants(uint64_t window) const {
  std::vector<shortcutBinding> out;
  // An empty answer makes keyGrabTable::follow let go of all the hook's grabs, so during capture
  // the combinations are free.
  if (st.hook == 0 || st.capture || window == 0) return out;
  if (dispatch.isShell && dispatch.isShell(window)) return st.active;
  if (dispatch.isDesktopWindow && dispatch.isDesktopWindow(window)) {
    for (const auto& b : st.active) {
      if (b.action != 0) out.push_back(b);
    }
  }
  return out;
}

}  // namespace murvane::shell
