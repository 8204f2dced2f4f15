// keyGrabTable: counted grabs, the hot-key ids over them and the local
// hook's holdings.
#include "shell/shortcut_grabs.h"

#include <cstdio>

namespace murvane::shell {

// Keeps one server grab per keycode and modifier pair, however many holders share it. Registered
// ids and the hook both go through acquire and release: the first holder causes the grab, the last
// one the ungrab and then the forget_ call. counts_ decides when the server is asked, while ids_
// and hookHeld_ record whose share is whose. testKey grabs outside the count, and so must first
// ask whether the pair is already held.
keyGrabTable::keyGrabTable(platform::GlobalKeys& keys, std::function<void(uint32_t)> forget)
    : keys_(keys), forget_(std::move(forget)) {}

Result<keyGrabTable::combo> keyGrabTable::comboOf(const shortcutBinding& b) const {
  const uint32_t keycode = keys_.keycodeForVK(b.vk);
  if (keycode == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "no key for virtual key 0x%02X", b.vk);
    return Fail(text);
  }
  return combo{keycode, b.mods};
}

Status keyGrabTable::acquire(combo c) {
  // operator[] creates a zero entry, which a refused grab erases again, so a pair found in counts_
  // has at least one holder.
  int& n = counts_[c];
  if (n == 0) {
    if (Status s = keys_.grab(c.first, c.second); !s) {
      counts_.erase(c);
      return s;
    }
  }
  ++n;
  return Ok();
}

Status keyGrabTable::release(combo c) {
  auto it = counts_.find(c);
  if (it == counts_.end()) return Ok();
  if (--it->second > 0) return Ok();
  counts_.erase(it);
  Status s = keys_.ungrab(c.first, c.second);
  if (forget_) forget_(c.first);
  return s;
}

int keyGrabTable::holders(uint32_t keycode, uint32_t mods) const {
  auto it = counts_.find({keycode, mods});
  return it == counts_.end() ? 0 : it->second;
}

void keyGrabTable::follow(const std::vector<shortcutBinding>& wanted) {
  std::set<combo> want;
  // With the hook off, want stays empty and the loop below lets go of whatever is held.
  if (hookOn_) {
    for (const auto& b : wanted) {
      if (auto c = comboOf(b)) want.insert(*c);
    }
  }
  for (auto it = hookHeld_.begin(); it != hookHeld_.end();) {
    if (want.count(*it) == 0) {
      (void)release(*it);
      it = hookHeld_.erase(it);
    } else {
      ++it;
    }
  }
  for (const combo& c : want) {
    // A combination another program took in the meantime is simply not
    // held; the prepare step tested it when it was set.
    if (hookHeld_.count(c) == 0 && acquire(c)) hookHeld_.insert(c);
  }
}

shortcutOps keyGrabTable::ops() {
  shortcutOps o;
  o.registerKey = [this](uint64_t id, const shortcutBinding& b) -> Status {
    auto c = comboOf(b);
    if (!c) return Fail(c.error());
    if (Status s = acquire(*c); !s) return s;
    ids_[id] = *c;
    return Ok();
  };
  o.unregisterKey = [this](uint64_t id) -> Status {
    auto it = ids_.find(id);
    if (it == ids_.end()) return Ok();
    const combo c = it->second;
    ids_.erase(it);
    return release(c);
  };
  o.installHook = [this]() -> Result<uint64_t> {
    hookOn_ = true;
    return ++nextHook_;
  };
  o.removeHook = [this](uint64_t) -> Status {
    follow({});
    hookOn_ = false;
    return Ok();
  };
  o.testKey = [this](const shortcutBinding& b) -> Status {
    auto c = comboOf(b);
    if (!c) return Fail(c.error());
    // Already grabbed through this table: a trial grab and ungrab would take the key from its
    // present holder.
    if (holders(c->first, c->second) > 0) return Ok();
    if (Status s = keys_.grab(c->first, c->second); !s) return s;
    return keys_.ungrab(c->first, c->second);
  };
  return o;
}

}  // namespace murvane::shell
